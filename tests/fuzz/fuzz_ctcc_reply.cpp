// The CTCC reply check on arbitrary texts of at most 100 bytes (what is
// read of a reply): the result is 0, -1 or -6, and 0 only when the member
// is the expected number.
//
// FUZZ_WRITE_SEEDS=<dir> writes accepted and refused replies of both forms.
#include <cjson/cJSON.h>

#include <fstream>
#include <string>

#include "fuzz_quiet_runtime.h"
#include "fuzz_util.h"
#include "operator_ctcc_priv.h"

namespace fuzz_target
{

void run(const u8 *data, size_t size)
{
    fuzz::quiet_runtime();
    char buf[101] = {};
    memcpy(buf, data, size < 100 ? size : 100);
    const bool regional = size > 0 && (data[0] & 1) != 0;
    const char *member = regional ? "code" : "Status Code";
    const int expected = regional ? 0 : 200;
    const i32 rc = operator_ctcc_judge_reply(buf, member, expected);
    fuzz::check(rc == 0 || rc == -1 || rc == -6, "unexpected result");
    if (rc == 0) {
        cJSON *j = cJSON_Parse(buf);
        const cJSON *m = cJSON_GetObjectItem(j, member);
        fuzz::check(cJSON_IsNumber(m) && m->valueint == expected, "accepted a wrong value");
        cJSON_Delete(j);
    }
}

void write_seeds(const std::string &dir)
{
    std::ofstream(dir + "regional") << R"({"code":0})";
    std::ofstream(dir + "national") << R"({"Status Code":200})";
    std::ofstream(dir + "refused") << R"({"Status Code":404})";
}

}  // namespace fuzz_target
