// The mutual check's cloud replies on arbitrary JSON: a reply is taken
// whole or not at all, and only with every member of its exact length.
//
// FUZZ_WRITE_SEEDS=<dir> writes a config reply and a relation reply.
#include <cjson/cJSON.h>

#include <cstring>
#include <fstream>
#include <string>

#include "fuzz_quiet_runtime.h"
#include "fuzz_util.h"
#include "vexo_iot_dev_check_priv.h"

namespace fuzz_target
{

void run(const u8 *data, size_t size)
{
    fuzz::quiet_runtime();
    cJSON *reply = cJSON_ParseWithLength(reinterpret_cast<const char *>(data), size);
    u8 a[32], b[32], hb[32], sk[16];
    memset(a, 0xEE, sizeof(a));
    memset(sk, 0xEE, sizeof(sk));
    const i32 rc = dev_check_config_reply_take(reply, a, b, hb, sk);
    fuzz::check(rc == 0 || rc == -2062, "config result");
    if (rc != 0) {
        for (u8 v : a) {
            fuzz::check(v == 0xEE, "copied on failure");
        }
    } else {
        const cJSON *k = cJSON_GetObjectItemCaseSensitive(reply, "sessionKey");
        fuzz::check(cJSON_IsString(k) && strlen(k->valuestring) == 32, "session key length");
    }
    u8 ind = 9, sub = 9, fam = 9;
    const i32 rr = dev_check_relation_reply_take(reply, &ind, &sub, &fam);
    fuzz::check(rr == 0 ? (ind <= 1 && sub <= 1 && fam <= 1) : (rr == -2062 && fam == 9), "relation flags");
    cJSON_Delete(reply);
}

void write_seeds(const std::string &dir)
{
    const std::string h(64, 'A');
    std::ofstream(dir + "config") << "{\"hmacRandomA\":\"" << h << "\",\"hmacRandomB\":\"" << h
                                  << "\",\"aesRandomB\":\"" << h << "\",\"sessionKey\":\"" << std::string(32, 'b')
                                  << "\"}";
    std::ofstream(dir + "relation") << R"({"isIndependent":"0","isSub":"0","isFamily":"1"})";
}

}  // namespace fuzz_target
