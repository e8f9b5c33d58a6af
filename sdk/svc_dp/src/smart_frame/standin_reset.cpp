// Stand-ins for the engine's group and scene operations, which are being
// built now: the least the gateway's cloud commands need to hand them over.
#include <cjson/cJSON.h>
#include <stdlib.h>
#include <string.h>

#include <mutex>

#include "gw_intf.h"
#include "group_scene.h"
#include "mem_pool.h"
#include "mqc_app.h"
#include "smart_frame.h"
#include "uni_module.h"

namespace
{

// Doubles as the registration failure mark: queue_id() leaves it in place and post() then refuses
// the command.
constexpr msg_id kNoMsg = 0xFFFF;

// Passed to the queue by address and size, so it must stay plain bytes. The cmd.data tree is not
// cloned; on_msg() deletes it after handling.
struct Queued {
    sf_gw_dev_cmd_s cmd;
    bool scene;
};

const char *text_of(const cJSON *o, const char *name)
{
    const cJSON *m = cJSON_GetObjectItem(o, name);
    return cJSON_IsString(m) ? m->valuestring : "";
}

// Limits a host result to 0..5 for the report: 3 stays 3, while -1 and 9 both become 5.
i32 code_of(i32 host)
{
    return host >= 0 && host <= 5 ? host : 5;
}

void handle(const Queued &q)
{
    gw_cbs_intf_s cbs;
    gw_cntl_copy_gw_cbs(&cbs);
    cJSON *o = q.cmd.data;
    const cJSON *cids = cJSON_GetObjectItem(o, "cids");
    const cJSON *act = cJSON_GetObjectItem(o, "action");
    // Returning here sends no answer; on_msg() still frees the tree.
    if (!cJSON_IsArray(cids) || act == nullptr || cbs.gw_dev_grp_cb == nullptr ||
        (q.scene && cbs.gw_dev_scene_cb == nullptr)) {
        return;
    }
    // Any non-zero number counts as 1, so 2 gives 1; a JSON true or the string "1" gives 0.
    const u8 action = cJSON_IsNumber(act) && act->valuedouble != 0 ? 1 : 0;
    // gid and sid point into the command tree, so they are valid only until on_msg() deletes it.
    const char *gid = text_of(o, "gid");
    const char *sid = text_of(o, "sid");
    cJSON *rets = cJSON_CreateArray();
    cJSON *done = cJSON_CreateArray();
    const cJSON *cid = nullptr;
    cJSON_ArrayForEach(cid, cids)
    {
        const char *id = cJSON_IsString(cid) ? cid->valuestring : "";
        i32 rc = cbs.gw_dev_grp_cb(action, id, gid);
        // The scene callback runs only for action 0 and after the group callback succeeded; its
        // result then replaces rc.
        if (rc == 0 && q.scene && action == 0) {
            rc = cbs.gw_dev_scene_cb(0, id, gid, sid);
        }
        if (rc == 0) {
            cJSON_AddItemToArray(done, cJSON_CreateString(id));
        }
        // Every input id gets a code, but only successes enter done: A returning 0 and B returning
        // 7 give rets [0,5] and done [A].
        cJSON_AddItemToArray(rets, cJSON_CreateNumber(code_of(rc)));
    }
    cJSON *answer = cJSON_CreateObject();
    cJSON_AddNumberToObject(answer, "action", action);
    if (q.scene) {
        cJSON_AddItemToObject(answer, "cids", done);
        cJSON_AddItemToObject(answer, "rets", rets);
        cJSON_AddStringToObject(answer, "sid", sid);
    } else {
        cJSON_Delete(done);
        // The original array still belongs to the command tree, so attaching it directly would
        // free it twice.
        cJSON_AddItemToObject(answer, "cids", cJSON_Duplicate(cids, 1));
        cJSON_AddItemToObject(answer, "rets", rets);
    }
    cJSON_AddStringToObject(answer, "gid", gid);
    char *text = cJSON_PrintUnformatted(answer);
    cJSON_Delete(answer);
    if (text != nullptr) {
        (void)mqc_prot_data_rept_seq(q.scene ? 205 : 203, text, 0, 0, nullptr, nullptr);
        cJSON_free(text);
    }
}

void on_msg(msg_entry_s *msg)
{
    auto *q = static_cast<Queued *>(msg->pMsgData);
    if (q != nullptr) {
        handle(*q);
        cJSON_Delete(q->cmd.data);
        Free(q);
        msg->pMsgData = nullptr;
    }
}

msg_id queue_id()
{
    static std::once_flag once;
    static msg_id id = kNoMsg;
    // Concurrent first callers register once. A failed registration is not retried, so later posts
    // keep returning OPRT_COM_ERROR.
    std::call_once(once, [] {
        if (cmmod_reg_msgcb(on_msg, &id) != 0) {
            id = kNoMsg;
        }
    });
    return id;
}

// Once the message is queued, on_msg() owns cmd->data; the two early refusals leave it untouched.
i32 post(const sf_gw_dev_cmd_s *cmd, bool scene)
{
    if (cmd == nullptr || cmd->data == nullptr) {
        return OPRT_INVALID_PARM;
    }
    const msg_id id = queue_id();
    if (id == kNoMsg) {
        return OPRT_COM_ERROR;
    }
    const Queued q{*cmd, scene};
    return cmmod_post_msg_malloc(id, &q, sizeof(q));
}

}  // namespace

extern "C" {

VEXO_API i32 sf_send_grp_oper_cmd(const sf_gw_dev_cmd_s *cmd)
{
    return post(cmd, false);
}

VEXO_API i32 sf_send_scene_oper_cmd(const sf_gw_dev_cmd_s *cmd)
{
    return post(cmd, true);
}

// Runs on the calling thread without the queue. The group command gets numeric ids, the host
// callback the original texts, and only the callback's result is returned.
VEXO_API i32 sf_gw_scene_exce(const char *gid, const char *sid)
{
    gw_cbs_intf_s cbs;
    gw_cntl_copy_gw_cbs(&cbs);
    if (cbs.gw_dev_scene_cb == nullptr || gid == nullptr || sid == nullptr) {
        return OPRT_INVALID_PARM;
    }
    (void)group_scene_cmd_exce(static_cast<u16>(strtoul(gid, nullptr, 10)), static_cast<u16>(strtoul(sid, nullptr, 10)),
                               "", 0);
    return cbs.gw_dev_scene_cb(2, "FFFFFFFFFFFFFFFF", gid, sid);
}

}  // extern "C"
