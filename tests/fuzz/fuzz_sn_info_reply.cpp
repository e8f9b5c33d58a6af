// The carrier code answer ("vexo.device.sn.info.get") on arbitrary JSON:
// every field of the code record ends within its width, and a reply
// without both codes gives the defaults.
//
// FUZZ_WRITE_SEEDS=<dir> writes a full answer and a bare one.
#include <cjson/cJSON.h>

#include <fstream>
#include <string>

#include "fuzz_quiet_runtime.h"
#include "fuzz_util.h"
#include "vexo_operator_priv.h"

namespace
{

template <size_t N>
void terminated(const char (&f)[N], const char *what)
{
    fuzz::check(strnlen(f, N) < N, what);
}

}  // namespace

namespace fuzz_target
{

void run(const u8 *data, size_t size)
{
    fuzz::quiet_runtime();
    cJSON *reply = cJSON_ParseWithLength(reinterpret_cast<const char *>(data), size);
    operator_code_info_s out;
    memset(&out, 0, sizeof(out));
    operator_code_from_reply(reply, &out);
    terminated(out.code, "code");
    terminated(out.ctei, "ctei");
    terminated(out.sn, "sn");
    terminated(out.report_code, "report_code");
    terminated(out.manuf_id, "manuf_id");
    terminated(out.version, "version");
    terminated(out.encrypt_key, "encrypt_key");
    fuzz::check(out.code[0] != '\0' || cJSON_IsString(cJSON_GetObjectItem(reply, "code")), "no code at all");
    cJSON_Delete(reply);
}

void write_seeds(const std::string &dir)
{
    std::ofstream(dir + "full") << R"({"code":"CTCC","cteiCode":"C1","reportCode":"CTCC-NJ","sn":"S1",)"
                                   R"("channelInfo":{"manufacturerId":"M","encryptKey":"K","version":"1.0"}})";
    std::ofstream(dir + "bare") << R"({"code":"CMCC"})";
}

}  // namespace fuzz_target
