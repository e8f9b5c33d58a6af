// The newest-schema answer on arbitrary JSON: a usable answer is one whose
// "schema" is longer than "{}" and whose "version" is not empty, and what
// it hands out are the answer's own texts.
//
// FUZZ_WRITE_SEEDS=<dir> writes a usable answer, "{}" and an empty version.
#include <cjson/cJSON.h>

#include <fstream>
#include <string>

#include "fuzz_quiet_runtime.h"
#include "fuzz_util.h"
#include "svc_upgrade_priv.h"

namespace fuzz_target
{

void run(const u8 *data, size_t size)
{
    fuzz::quiet_runtime();
    cJSON *answer = cJSON_ParseWithLength(reinterpret_cast<const char *>(data), size);
    const char *schema = nullptr;
    const char *version = nullptr;
    if (vexo::schema_upgrade::answer_usable(answer, &schema, &version)) {
        const cJSON *s = cJSON_GetObjectItemCaseSensitive(answer, "schema");
        const cJSON *v = cJSON_GetObjectItemCaseSensitive(answer, "version");
        fuzz::check(s != nullptr && schema == s->valuestring && strlen(schema) > 2, "schema");
        fuzz::check(v != nullptr && version == v->valuestring && version[0] != '\0', "version");
    }
    cJSON_Delete(answer);
}

void write_seeds(const std::string &dir)
{
    std::ofstream(dir + "usable") << R"({"schema":"[{\"id\":1,\"type\":\"obj\"}]","version":"1.0.1"})";
    std::ofstream(dir + "empty_object") << R"({"schema":"{}","version":"1.0.1"})";
    std::ofstream(dir + "no_version") << R"({"schema":"[1,2,3]","version":""})";
}

}  // namespace fuzz_target
