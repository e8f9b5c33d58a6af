// The protocol-15 notice handler and the schema notice on arbitrary JSON,
// with the upgrade service not started: a malformed notice changes no
// state, and one that cannot be handed on returns the gateway to normal;
// nothing leaks.
//
// FUZZ_WRITE_SEEDS=<dir> writes a gateway and a sub-device notice.
#include <cjson/cJSON.h>

#include <fstream>
#include <string>

#include "fuzz_quiet_runtime.h"
#include "fuzz_util.h"
#include "gw_intf.h"
#include "svc_upgrade_priv.h"

namespace fuzz_target
{

void run(const u8 *data, size_t size)
{
    fuzz::quiet_runtime();
    set_gw_ext_stat(GW_EXT_STAT_NORMAL);
    cJSON *root = cJSON_ParseWithLength(reinterpret_cast<const char *>(data), size);
    const i32 rc = vexo::upgrade::notice_handler(root);
    fuzz::check(rc == -2 || rc == -9 || rc != 0, "a notice nobody can take is not accepted");
    fuzz::check(get_gw_ext_stat() == GW_EXT_STAT_NORMAL, "state back to normal");
    fuzz::check(vexo_svc_upgrade_schema_notify() == 0, "schema notice");
    cJSON_Delete(root);
}

void write_seeds(const std::string &dir)
{
    std::ofstream(dir + "gateway") << R"({"protocol":15,"t":1,"data":{"firmwareType":0}})";
    std::ofstream(dir + "subdev") << R"({"protocol":15,"t":1,"data":{"firmwareType":3,"cid":"abcdefabcdefabcdefabcdef12345"}})";
}

}  // namespace fuzz_target
