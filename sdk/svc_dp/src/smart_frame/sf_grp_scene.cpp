// Group and scene membership changes from the cloud and the LAN, carried out
// through the host's callbacks and mirrored in the local group/scene store,
// and the local execution of a group scene.
#include <stdlib.h>
#include <string.h>

#include <memory>

#include "group_scene.h"
#include "lan_data_report.h"
#include "mem_pool.h"
#include "sf_priv.h"
#include "uni_log.h"
#include "uni_module.h"

using namespace vexo::sf;

namespace
{

constexpr u32 kLanFrameGroup = 208;
constexpr i32 kProtoGroupAnswer = 203;
constexpr i32 kProtoSceneAnswer = 205;
// Five characters are enough for 65535, the largest number the store takes, but 70000 has five as
// well, so store_number still checks the range.
constexpr size_t kGidMaxLen = 5;
constexpr i32 kStoreRefused = 4;
constexpr i32 kOtherFailure = 5;
constexpr char kAllDevices[] = "FFFFFFFFFFFFFFFF";
constexpr char kLanFailText[] = "scene oper failed";

struct FreeDeleter {
    void operator()(void *p) const { Free(p); }
};
template <typename T>
using MemPtr = std::unique_ptr<T, FreeDeleter>;

// The store keys groups and scenes by 16-bit numbers: the decimal value of
// the text (leading digits, as the cloud writes them), or -1 when it does
// not fit, so that a large id never lands on another group.
i32 store_number(const char *text)
{
    // For example, "65535" is kept and "70000" becomes -1. Digits too many for a long saturate at
    // LONG_MAX, which is over the limit as well.
    const long v = strtol(text, nullptr, 10);
    return v >= 0 && v <= 0xFFFF ? static_cast<i32>(v) : -1;
}

// The pointer is borrowed from the tree and dies with it. A null item gives nullptr, since
// cJSON_IsString is false for it.
const char *text_of(const cJSON *item)
{
    return cJSON_IsString(item) ? item->valuestring : nullptr;
}

// The operation's message: its copy and its tree go at scope end.
class OperMsg
{
   public:
    // Takes ownership of the message's payload, but not of msg itself.
    explicit OperMsg(msg_entry_s *msg) : cmd_(static_cast<sf_gw_dev_cmd_s *>(msg->pMsgData)) {}
    ~OperMsg()
    {
        if (cmd_ != nullptr) {
            // The tree goes first because the pointer to it lives in the block freed next.
            cJSON_Delete(cmd_->data);
            Free(cmd_);
        }
    }
    OperMsg(const OperMsg &) = delete;
    OperMsg &operator=(const OperMsg &) = delete;
    sf_gw_dev_cmd_s *get() const { return cmd_; }

   private:
    sf_gw_dev_cmd_s *cmd_;
};

// Only the struct is posted; the tree behind data is shared, not duplicated. After a successful
// post it belongs to the handler, whose OperMsg deletes it, so the caller must leave it alone. On
// -2 or -1 nothing was posted and the caller still owns the tree.
i32 post_copy(msg_id id, const sf_gw_dev_cmd_s *cmd)
{
    if (cmd == nullptr || cmd->data == nullptr) {
        return -2;
    }
    if (id == INVALID_MSG_ID) {
        return -1;
    }
    return cmmod_post_msg_malloc(id, cmd, sizeof(*cmd));
}

// Prints the answer (NULL when out of memory) and logs it.
char *print_answer(cJSON *answer)
{
    char *text = print_json(answer);
    // Deleted whether or not printing worked, so callers give the answer away and must not touch
    // it again.
    cJSON_Delete(answer);
    if (text == nullptr) {
        PR_ERR("Malloc err");
    }
    return text;
}

cJSON *rets_array(const i32 *rets, i32 n)
{
    cJSON *arr = cJSON_CreateArray();
    for (i32 i = 0; arr != nullptr && i < n; ++i) {
        cJSON_AddItemToArray(arr, cJSON_CreateNumber(rets[i]));
    }
    return arr;
}

// One device of a group operation: the host's code (0..5, others 5), and
// on success the store's change; a group the store cannot number is
// refused like any store refusal.
i32 group_one(const gw_cbs_intf_s &cbs, u8 action, const cJSON *id_item, const char *gid, i32 grp_no)
{
    const char *dev_id = text_of(id_item);
    if (dev_id == nullptr) {
        PR_ERR("cid not text");
        return kOtherFailure;
    }
    const i32 rc = cbs.gw_dev_grp_cb(action, dev_id, gid);
    if (rc != 0) {
        // For example, 3 passes unchanged, while -1 and 9 both become 5.
        return rc > 0 && rc <= kOtherFailure ? rc : kOtherFailure;
    }
    if (grp_no < 0) {
        PR_ERR("grp id out of range:%s", gid);
        return kStoreRefused;
    }
    if (action == 0) {
        group_add_store_handle(static_cast<u16>(grp_no), dev_id);
    } else {
        group_scene_del_store_by_grp_dev(static_cast<u16>(grp_no), dev_id);
    }
    return 0;
}

// The group operation; a failure text (the answer is then the LAN's
// failure frame) or nullptr.
const char *group_oper(const sf_gw_dev_cmd_s &cmd)
{
    cJSON *root = cmd.data;
    const cJSON *action = cJSON_GetObjectItemCaseSensitive(root, "action");
    cJSON *cids = cJSON_GetObjectItemCaseSensitive(root, "cids");
    const cJSON *gid_item = cJSON_GetObjectItemCaseSensitive(root, "gid");
    const char *gid = text_of(gid_item);
    if (action == nullptr || cids == nullptr || gid == nullptr) {
        return "para null";
    }
    const i32 n = cJSON_GetArraySize(cids);
    if (n < 1) {
        return "no dev";
    }
    MemPtr<i32> rets(static_cast<i32 *>(Malloc(static_cast<u32>(n) * sizeof(i32))));
    if (!rets) {
        return "Malloc err";
    }
    gw_cbs_intf_s cbs{};
    gw_cntl_copy_gw_cbs(&cbs);
    // The empty text makes the caller return without a log line or a LAN failure frame.
    if (cbs.gw_dev_grp_cb == nullptr) {
        return "";
    }
    // Reduces the action to 0 for adding or 1 for removing: the number 2 becomes 1, while anything
    // that is not a number becomes 0.
    const u8 act = cJSON_IsNumber(action) && action->valuedouble != 0 ? 1 : 0;
    if (strlen(gid) > kGidMaxLen) {
        return "gid too long";
    }
    const i32 grp_no = store_number(gid);
    i32 i = 0;
    // n was counted from this same list, so each slot of rets is filled and rets[i] belongs to
    // cids[i]. Following the links avoids a search from the head for each index.
    for (const cJSON *e = cids->child; e != nullptr && i < n; e = e->next, ++i) {
        rets.get()[i] = group_one(cbs, act, e, gid, grp_no);
    }
    MemPtr<char> cid_str(print_json(cids));
    PR_DEBUG("cid str:%s", cid_str ? cid_str.get() : "");
    cJSON *answer = cJSON_CreateObject();
    if (answer == nullptr) {
        return "Malloc err";
    }
    cJSON_AddNumberToObject(answer, "action", act);
    // cids still belongs to the command's tree, which OperMsg deletes later. Adding it without a
    // copy would put it in two trees and free it twice.
    cJSON_AddItemToObject(answer, "cids", cJSON_Duplicate(cids, 1));
    cJSON_AddItemToObject(answer, "rets", rets_array(rets.get(), n));
    cJSON_AddStringToObject(answer, "gid", gid);
    MemPtr<char> text(print_answer(answer));
    if (!text) {
        return "Malloc err";
    }
    PR_DEBUG("ret_str: %s", text.get());
    i32 rc = 0;
    // The answer goes back the way the command came; for another source nothing is sent and rc
    // stays 0.
    if (cmd.cmd_src == DP_CMD_LAN) {
        rc = lan_data_report_cb(kLanFrameGroup, 0, text.get(), static_cast<u32>(strlen(text.get())));
    } else if (cmd.cmd_src == DP_CMD_MQ) {
        rc = mqc_rept_seq(kProtoGroupAnswer, text.get(), 0, 0, nullptr, nullptr);
    }
    if (rc != 0) {
        PR_ERR("report[%d] fail:%d", 1, rc);
    }
    // A failed report is only logged: the devices have been processed by now, and a failure text
    // would make the caller send the LAN failure frame as well.
    return nullptr;
}

// One device of a scene operation; true when it was done.
bool scene_one(const gw_cbs_intf_s &cbs, u8 action, const char *dev_id, const char *gid, const char *sid,
               i32 *ret)
{
    if (dev_id == nullptr) {
        PR_ERR("cid not text");
        *ret = kOtherFailure;
        return false;
    }
    // The group callback comes first for both actions; the scene callback is reached only for an
    // add, and only after this one returned 0.
    i32 rc = cbs.gw_dev_grp_cb(action, dev_id, gid);
    if (rc != 0) {
        PR_ERR("gw_dev_grp_cb err, action:%d dev_id:%s grp_id:%s", action, dev_id, gid);
        *ret = rc > 0 && rc < kOtherFailure ? rc : kOtherFailure;
        return false;
    }
    const i32 grp_no = store_number(gid);
    if (action == 1) {
        // The range check has to come before the cast, because -1 cast to u16 would be 65535, a
        // valid group number. The -2 only leads into the refusal branch below.
        rc = grp_no < 0 ? -2 : group_scene_del_store_by_grp_dev(static_cast<u16>(grp_no), dev_id);
        if (rc != 0) {
            PR_ERR("group_scene_del_store fail:%d.", rc);
            *ret = kStoreRefused;
            return false;
        }
        *ret = 0;
        return true;
    }
    rc = cbs.gw_dev_scene_cb(0, dev_id, gid, sid);
    if (rc != 0) {
        *ret = rc > 0 && rc < kOtherFailure ? rc : kOtherFailure;
        return false;
    }
    const i32 sce_no = store_number(sid);
    // Both texts must give a number: with gid "12" and sid "70000", sce_no is -1, the store is not
    // called and the device gets code 4.
    rc = grp_no < 0 || sce_no < 0
             ? -2
             : scene_add_store_handle(static_cast<u16>(grp_no), static_cast<u16>(sce_no), dev_id);
    if (rc != 0) {
        PR_ERR("scene_add_store fail:%d", rc);
        *ret = kStoreRefused;
        return false;
    }
    *ret = 0;
    return true;
}

// Unlike group_oper, it reports no failure text to its caller, so a command that stops early gets
// no answer, whatever its source.
void scene_oper(const sf_gw_dev_cmd_s &cmd)
{
    cJSON *root = cmd.data;
    const cJSON *action = cJSON_GetObjectItemCaseSensitive(root, "action");
    const cJSON *cids = cJSON_GetObjectItemCaseSensitive(root, "cids");
    const char *sid = text_of(cJSON_GetObjectItemCaseSensitive(root, "sid"));
    const char *gid = text_of(cJSON_GetObjectItemCaseSensitive(root, "gid"));
    if (action == nullptr || cids == nullptr || sid == nullptr || gid == nullptr) {
        PR_ERR("para null");
        return;
    }
    const i32 n = cJSON_GetArraySize(cids);
    if (n < 1) {
        PR_ERR("no dev");
        return;
    }
    MemPtr<i32> rets(static_cast<i32 *>(Malloc(static_cast<u32>(n) * sizeof(i32))));
    cJSON *done = cJSON_CreateArray();
    if (!rets || done == nullptr) {
        cJSON_Delete(done);
        PR_ERR("Malloc fail");
        return;
    }
    gw_cbs_intf_s cbs{};
    gw_cntl_copy_gw_cbs(&cbs);
    if (cbs.gw_dev_scene_cb == nullptr || cbs.gw_dev_grp_cb == nullptr) {
        cJSON_Delete(done);
        return;
    }
    const u8 act = cJSON_IsNumber(action) && action->valuedouble != 0 ? 1 : 0;
    i32 i = 0;
    i32 done_cnt = 0;
    for (const cJSON *e = cids->child; e != nullptr && i < n; e = e->next, ++i) {
        const char *dev_id = text_of(e);
        // rets gets a code for each device, but done lists only those that succeeded, so the two
        // need not match by index. With three devices of which the second fails with 2, cids holds
        // two ids and rets is 0, 2, 0.
        if (scene_one(cbs, act, dev_id, gid, sid, &rets.get()[i])) {
            cJSON_AddItemToArray(done, cJSON_CreateString(dev_id));
            ++done_cnt;
        }
    }
    PR_DEBUG("dev_num:%d,success:%d", n, done_cnt);
    cJSON *answer = cJSON_CreateObject();
    if (answer == nullptr) {
        // done is not attached to the answer yet, so it has to be freed here; once added below, it
        // is freed with the answer.
        cJSON_Delete(done);
        PR_ERR("Malloc fail");
        return;
    }
    cJSON_AddNumberToObject(answer, "action", act);
    cJSON_AddItemToObject(answer, "cids", done);
    cJSON_AddItemToObject(answer, "rets", rets_array(rets.get(), n));
    cJSON_AddStringToObject(answer, "sid", sid);
    cJSON_AddStringToObject(answer, "gid", gid);
    MemPtr<char> text(print_answer(answer));
    if (!text) {
        return;
    }
    PR_DEBUG("ret_str:%s", text.get());
    const i32 rc = mqc_rept_seq(kProtoSceneAnswer, text.get(), 0, 0, nullptr, nullptr);
    if (rc != 0) {
        PR_ERR("mqc_prot_data_rept fail:%d", rc);
    }
}

}  // namespace

VEXO_API i32 sf_send_grp_oper_cmd(const sf_gw_dev_cmd_s *cmd)
{
    return post_copy(sf_cntl_ref().grp_oper_msg, cmd);
}

VEXO_API i32 sf_send_scene_oper_cmd(const sf_gw_dev_cmd_s *cmd)
{
    return post_copy(sf_cntl_ref().scene_oper_msg, cmd);
}

void __sf_gw_group_oper_cmd_cb(msg_entry_s *msg)
{
    // Has to stay in scope for the whole function, because cmd and the strings group_oper reads
    // from its tree die with it.
    const OperMsg owned(msg);
    const sf_gw_dev_cmd_s *cmd = owned.get();
    if (cmd == nullptr) {
        return;
    }
    PR_DEBUG("Rev Cmd %d", cmd->cmd_src);
    const char *fail = group_oper(*cmd);
    if (fail == nullptr || fail[0] == '\0') {
        return;
    }
    PR_ERR("%s", fail);
    if (cmd->cmd_src == DP_CMD_LAN) {
        // The LAN gets this fixed text, with 1 where the normal answer passes 0; the actual reason
        // goes to the log only. The length leaves out the terminating zero, as strlen does for the
        // normal answer.
        const i32 rc = lan_data_report_cb(kLanFrameGroup, 1, kLanFailText, sizeof(kLanFailText) - 1);
        if (rc != 0) {
            PR_ERR("report[%d] fail:%d", 1, rc);
        }
    }
}

void __sf_gw_scene_oper_cmd_cb(msg_entry_s *msg)
{
    const OperMsg owned(msg);
    const sf_gw_dev_cmd_s *cmd = owned.get();
    if (cmd == nullptr) {
        return;
    }
    PR_DEBUG("Rev Cmd %d", cmd->cmd_src);
    scene_oper(*cmd);
}

VEXO_API i32 sf_gw_scene_exce(const char *gid, const char *sid)
{
    gw_cbs_intf_s cbs{};
    gw_cntl_copy_gw_cbs(&cbs);
    if (cbs.gw_dev_scene_cb == nullptr || gid == nullptr || sid == nullptr) {
        return -2;
    }
    const i32 grp_no = store_number(gid);
    const i32 sce_no = store_number(sid);
    if (grp_no < 0 || sce_no < 0) {
        // The host still runs the scene it knows by its texts; only the
        // store's re-query, which numbers groups in 16 bits, is left out.
        PR_ERR("grp/scene id out of range:%s %s", gid, sid);
    } else {
        group_scene_cmd_exce(static_cast<u16>(grp_no), static_cast<u16>(sce_no), "", 0);
    }
    // Passes the all-devices id in place of a single device, and returns the host's own result;
    // the outcome of the store step above does not change it.
    return cbs.gw_dev_scene_cb(2, kAllDevices, gid, sid);
}
