// A firmware answer ("vexo.device.upgrade.get" or ".silent.get") on
// arbitrary JSON, under every URL/TLS mode: each text of the firmware
// record ends within its field, the package is full or differential, and
// an incomplete silent answer is refused with -6400.
//
// FUZZ_WRITE_SEEDS=<dir> writes a full, a differential and a silent answer.
#include <cjson/cJSON.h>

#include <fstream>
#include <string>

#include "fuzz_quiet_runtime.h"
#include "fuzz_util.h"
#include "gw_intf.h"
#include "svc_upgrade_priv.h"

namespace
{

template <size_t N>
void terminated(const char (&f)[N], const char *what)
{
    fuzz::check(strnlen(f, N) < N, what);
}

void check_record(const vexo::upgrade::UgReq &req)
{
    terminated(req.fw.fw_url, "fw_url");
    terminated(req.fw.sw_ver, "sw_ver");
    terminated(req.fw.fw_hmac, "fw_hmac");
    terminated(req.dev_id, "dev_id");
    fuzz::check(req.fw.diff <= 1, "diff");
}

}  // namespace

namespace fuzz_target
{

void run(const u8 *data, size_t size)
{
    fuzz::quiet_runtime();
    if (size == 0) {
        return;
    }
    gw_actv_if_s ai = {};
    ai.dy_tls_m = static_cast<u8>(data[0] % 8);
    gw_cntl_set_actv_if(&ai);
    cJSON *answer = cJSON_ParseWithLength(reinterpret_cast<const char *>(data + 1), size - 1);
    vexo::upgrade::UgReq notice = {};
    notice.tp = 3;
    if (vexo::upgrade::notice_fill(answer, &notice) == 0) {
        check_record(notice);
        fuzz::check(notice.fw.tp == 3 && notice.fw.silent == 0, "notice tp");
    }
    vexo::upgrade::UgReq silent = {};
    const i32 rc = vexo::upgrade::silent_fill(answer, &silent);
    fuzz::check(rc == 0 || rc == -6400, "silent result");
    if (rc == 0) {
        check_record(silent);
        fuzz::check(silent.fw.silent == 1 && silent.fw.tp == silent.tp, "silent tp");
    }
    cJSON_Delete(answer);
}

void write_seeds(const std::string &dir)
{
    std::ofstream(dir + "full") << '\x04' << R"({"url":"http://f/x","size":"1000","hmac":"AB","version":"1.0.0",)"
                                << R"("httpsUrl":"https://f/x","pskUrl":"psk://f/x","httpsVerifyUrl":"https://v/x"})";
    std::ofstream(dir + "diff") << '\x02' << R"({"url":"u","size":"9","hmac":"h","version":"2","diffUrl":"d",)"
                                << R"("diffSize":"3","diffHmac":"dh","pskDiffUrl":"pd","httpsDiffUrl":"hd"})";
    std::ofstream(dir + "silent") << '\x01' << R"({"url":"u","size":"9","hmac":"h","version":"2","type":0,)"
                                  << R"("exectime":1700000000})";
}

}  // namespace fuzz_target
