// The cloud's DP commands (protocol 5) and DP queries (protocol 31).
#include <cjson/cJSON.h>

#include "sf_priv.h"
#include "uni_log.h"

namespace
{
constexpr i32 kProtoCmd = 5;
constexpr i32 kProtoQuery = 31;
}  // namespace

i32 __mqc_proto_cb_CMD_5(cJSON *msg)
{
    PR_DEBUG("Rev DP Cmd");
    cJSON *data = cJSON_GetObjectItemCaseSensitive(msg, "data");
    // A missing "data" is caught here too, because a cJSON lookup in a null object gives null.
    if (cJSON_GetObjectItemCaseSensitive(data, "dps") == nullptr) {
        PR_ERR("dps null");
        return -1;
    }
    // After the detach, deleting msg no longer frees data, so the command can keep using the tree.
    // In return this function has to free it itself when the send fails.
    cJSON_DetachItemViaPointer(msg, data);
    const sf_gw_dev_cmd_s cmd{DP_CMD_MQ, data};
    const i32 rc = sf_send_gw_dev_cmd(&cmd);
    if (rc != 0) {
        cJSON_Delete(data);
        PR_ERR("send_gw_dev_cmd err:%d", rc);
        return -1;
    }
    return 0;
}

i32 __mqc_proto_cb_QUERY_31(cJSON *msg)
{
    PR_DEBUG("Rev DP Query");
    cJSON *data = cJSON_GetObjectItemCaseSensitive(msg, "data");
    // Either argument is null when its member, or "data" as a whole, is missing.
    sf_respone_obj_dp_query(cJSON_GetObjectItemCaseSensitive(data, "cid"),
                            cJSON_GetObjectItemCaseSensitive(data, "dpId"));
    return 0;
}

VEXO_API i32 sf_register_mqc_cb(void)
{
    vexo::sf::mqc_register(kProtoCmd, __mqc_proto_cb_CMD_5);
    return vexo::sf::mqc_register(kProtoQuery, __mqc_proto_cb_QUERY_31);
}
