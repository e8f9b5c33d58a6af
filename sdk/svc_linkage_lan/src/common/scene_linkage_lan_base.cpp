// LAN scene linkage: reports queued to the master, the master's actions
// run as DP commands of source 6, toggles, local rules and group scenes.
#include "scene_linkage_lan_base.h"

#include <cjson/cJSON.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <new>

#include "lan_cluster.h"
#include "lan_dev_base.h"
#include "lan_simple_mq.h"
#include "scene_linkage_exec.h"
#include "smart_frame.h"
#include "mem_pool.h"
#include "uni_log.h"
#include "vexo_hal.h"

namespace
{

constexpr i32 kNotJson = -8;
// The JSON-RPC request around a merged text: method, "param" key, "seq"
// and "id" numbers and the members' names.
constexpr size_t kRpcEnvelope = 128;
// Large enough for the longest command the toggle builds: a 25-character cid, DP 255 and "false"
// come to 55 characters and the terminator.
constexpr size_t kToggleCmdCap = 128;

// Integers, not addresses: add_recv casts one to a pointer as the service's user data, and
// lan_linkage_mq_recv casts it back to learn which side sent the message.
enum : intptr_t { FROM_NODE = 1, FROM_MASTER = 2 };

// The module's state. Each queue handle is null until its start step has run, and linkage_svc
// stays null without the master capability; __lan_msg_send turns a null handle into
// OPRT_INVALID_PARM.
struct lan_scene_lnkage_mag_s {
    char gw_id[LAN_LINKAGE_ID_LEN + 1];
    lan_smp_mq_send_node_s *report_svc;
    lan_smp_mq_send_node_s *linkage_svc;
    // Replaced by the host at any time while reports are routed.
    std::atomic<lan_linkage_detect_local_cb> detect_local;
};

std::atomic<lan_scene_lnkage_mag_s *> lan_scene_lnkage_mag{nullptr};

// The zero fill matters: lan_msg_master_to_normal_req copies prepared text without a terminator
// and relies on the byte after it being 0. Null when memory runs out.
char *alloc_text(size_t n)
{
    auto *p = static_cast<char *>(Malloc(u32(n)));
    if (p != nullptr) {
        memset(p, 0, n);
    }
    return p;
}

// The length of text once written as a JSON string's contents.
size_t escaped_len(const char *text)
{
    size_t n = 0;
    // Read as unsigned so that UTF-8 bytes from 0x80 up count as 1 instead of comparing below
    // 0x20. {"a":1} has 7 characters and counts 9, for its two quotes.
    for (const unsigned char *p = reinterpret_cast<const unsigned char *>(text); *p != 0; ++p) {
        if (*p == '"' || *p == '\\' || *p == '\b' || *p == '\f' || *p == '\n' || *p == '\r' || *p == '\t') {
            n += 2;
        } else if (*p < 0x20) {
            n += 6;
        } else {
            n += 1;
        }
    }
    return n;
}

// The merge callback of both send services. It joins the waiting JSON objects into one array,
// which lan_linkage_mq_recv walks item by item. merged is set only when the whole array has been
// built.
void __send_msg_merge(lan_msg_merge_s *merge, void *)
{
    if (merge == nullptr || merge->count == 0) {
        return;
    }
    size_t total = 16;
    // Two brackets and count - 1 commas. The array travels as a string inside the request, so its
    // escaped length decides: two messages of 400 escaped characters give 803 + 128 = 931 and fit
    // in 959, two of 420 give 971 and do not.
    size_t escaped = 2 + (merge->count - 1);
    for (u8 i = 0; i < merge->count; ++i) {
        const char *t = static_cast<const char *>(merge->msgs[i]);
        total += strlen(t);
        escaped += escaped_len(t);
    }
    // A merged request the master's receiver would cut is never made: the
    // messages go out one by one instead.
    if (escaped + kRpcEnvelope > LAN_LINKAGE_RPC_TEXT_MAX) {
        PR_DEBUG("merge of %d would exceed the frame, sent one by one", int(merge->count));
        return;
    }
    char *out = alloc_text(total);
    if (out == nullptr) {
        PR_ERR("Malloc error. [%d] ", int(total));
        return;
    }
    size_t pos = 0;
    out[pos++] = '[';
    for (u8 i = 0; i < merge->count; ++i) {
        if (i != 0) {
            out[pos++] = ',';
        }
        const char *t = static_cast<const char *>(merge->msgs[i]);
        const size_t n = strlen(t);
        memcpy(out + pos, t, n);
        pos += n;
    }
    out[pos++] = ']';
    out[pos] = '\0';
    merge->merged = out;
}

// Takes over text, which must come from alloc_text: on success it is left to the queue, on failure
// it is freed here. Callers must not use it afterwards.
i32 __lan_msg_send(lan_smp_mq_send_node_s *svc, const char *dest, char *text)
{
    const i32 rc = svc != nullptr ? lan_simple_mq_send(svc, dest, text, nullptr) : OPRT_INVALID_PARM;
    if (rc != OPRT_OK) {
        PR_ERR("__lan_msg_send %d", rc);
        Free(text);
    }
    return rc;
}

// dps goes in unquoted, so it must already be the text of a JSON object;
// __lan_msg_master_from_normal_req refuses other kinds.
i32 __lan_msg_normal_to_master_req(lan_scene_lnkage_mag_s *m, const char *dev_id, const char *dps)
{
    const size_t n = strlen(dev_id) + strlen(dps) + 64;
    char *text = alloc_text(n);
    if (text == nullptr) {
        PR_ERR("Malloc Fails %d", int(n));
        return OPRT_MALLOC_FAILED;
    }
    snprintf(text, n, "{\"dps\":%s,\"cid\":\"%s\"}", dps, dev_id);
    PR_DEBUG("normal_to_master:%s", text);
    return __lan_msg_send(m->report_svc, "", text);
}

bool is_true(const cJSON *obj, const char *name) { return cJSON_IsTrue(cJSON_GetObjectItemCaseSensitive(obj, name)); }

// The string belongs to the parsed tree and dies with it. Null stands for both a missing member
// and one that is not a string.
const char *string_member(const cJSON *obj, const char *name)
{
    const cJSON *item = cJSON_GetObjectItemCaseSensitive(obj, name);
    return cJSON_IsString(item) ? item->valuestring : nullptr;
}

// Posts a command the engine then owns; on failure it is deleted here.
i32 post_cmd(cJSON *cmd)
{
    const sf_gw_dev_cmd_s c = {LAN_LINKAGE_CMD_SRC, cmd};
    const i32 rc = sf_send_gw_dev_cmd(&c);
    if (rc != OPRT_OK) {
        cJSON_Delete(cmd);
    }
    return rc;
}

// Expects dps as a bare DP number, as lan_scene_linkage_base_toggle_2_json writes it. The message
// carries no value, so the new one is worked out from this gateway's own DP record.
i32 __toggle_action_execute_in_dst_dev(const cJSON *item)
{
    const char *act = string_member(item, "act_type");
    const cJSON *cmd = cJSON_GetObjectItemCaseSensitive(item, "dp_cmd");
    if (act == nullptr || strcmp(act, "toggle") != 0 || !cJSON_IsObject(cmd)) {
        return OPRT_INVALID_PARM;
    }
    const char *cid = string_member(cmd, "cid");
    const cJSON *dps = cJSON_GetObjectItemCaseSensitive(cmd, "dps");
    if (cid == nullptr || !cJSON_IsNumber(dps)) {
        return OPRT_INVALID_PARM;
    }
    lan_linkage_toggle_s t = {};
    const size_t n = strnlen(cid, LAN_LINKAGE_ID_LEN);
    memcpy(t.cid, cid, n);
    t.dp_id = static_cast<u8>(dps->valueint);
    t.check = is_true(item, "check") ? 1 : 0;
    const dp_cntl_s *dp = sf_dp_data_get(t.cid, t.dp_id);
    if (dp == nullptr) {
        PR_ERR("dp cntl is null, cid:%s, dp_id:%d.", t.cid, int(t.dp_id));
        return -1;
    }
    // A DP of another type has no opposite value, so the action is dropped with a warning and
    // counts as handled.
    if (dp->desc.prop_tp != PROP_BOOL) {
        PR_WARN("cid:%s, dp id:%d, dp type:%d, don't support toggle.", t.cid, int(t.dp_id), int(dp->desc.prop_tp));
        return OPRT_OK;
    }
    // The opposite of where the DP is heading.
    bool value = true;
    // The commanded value, when is_set is 1, counts before the reported one: reported 0 but
    // commanded 1 gives false. With neither available the toggle turns the DP on.
    if (dp->is_set == 1) {
        value = dp->cmd_prop.prop_bool.value == 0;
    } else if (dp->pv_stat != PV_STAT_INVALID) {
        value = dp->prop.prop_bool.value == 0;
    }
    char text[kToggleCmdCap];
    snprintf(text, sizeof(text), "{\"cid\":\"%s\",\"dps\":{\"%d\":%s}}", t.cid, int(t.dp_id), value ? "true" : "false");
    PR_DEBUG("toggle action: %s", text);
    cJSON *cmd_json = cJSON_Parse(text);
    if (cmd_json == nullptr) {
        PR_ERR("vx_cJSON_Parse error cmd:%s", text);
        return -1;
    }
    // The parsed command is still owned here, so skipping it means deleting it; post_cmd settles
    // the ownership on both of its outcomes.
    if (t.check != 0 && sf_dp_data_is_equl(cmd_json) == 1) {
        PR_DEBUG("action check equl, so not send cmd");
        cJSON_Delete(cmd_json);
        return OPRT_OK;
    }
    const i32 rc = post_cmd(cmd_json);
    if (rc != OPRT_OK) {
        PR_ERR("sf_send_gw_dev_cmd error:%d", rc);
    }
    return OPRT_OK;
}

i32 __scene_execute_in_dst_dev(const cJSON *item)
{
    const char *act = string_member(item, "act_type");
    const char *scene = string_member(item, "sceneId");
    if (act == nullptr || strcmp(act, "scene") != 0 || scene == nullptr) {
        return OPRT_INVALID_PARM;
    }
    PR_DEBUG("scene exe:%s", scene);
    scene_linkage_scene_exe(scene);
    return OPRT_OK;
}

// The group scene is named by gid and sid together, and both must be strings. As with a plain
// scene, OPRT_OK only says that the request was well formed and passed on.
i32 __local_scene_execute_in_dst_dev(const cJSON *item)
{
    const char *act = string_member(item, "act_type");
    const char *gid = string_member(item, "gid");
    const char *sid = string_member(item, "sid");
    if (act == nullptr || strcmp(act, "local_scene") != 0 || gid == nullptr || sid == nullptr) {
        return OPRT_INVALID_PARM;
    }
    PR_DEBUG("local scene exe gid:%s sid:%s", gid, sid);
    (void)sf_gw_scene_exce(gid, sid);
    return OPRT_OK;
}

// Runs one action from the master. A known act_type selects its runner; with a missing or unknown
// one the item is treated as a plain DP command, so {"act_type":"x","dp_cmd":{...}} still reaches
// the code below the table.
i32 __lan_msg_normal_from_master_req(const cJSON *item)
{
    if (const char *act = string_member(item, "act_type")) {
        struct Kind {
            const char *name;
            i32 (*run)(const cJSON *);
            const char *error;
        };
        static constexpr Kind kinds[] = {
            {"toggle", __toggle_action_execute_in_dst_dev, "do toggle_action_execute error:%d"},
            {"scene", __scene_execute_in_dst_dev, "do scene_execute error:%d"},
            {"local_scene", __local_scene_execute_in_dst_dev, "do local scene_execute error:%d"},
        };
        for (const Kind &k : kinds) {
            if (strcmp(act, k.name) == 0) {
                const i32 rc = k.run(item);
                if (rc != OPRT_OK) {
                    PR_ERR(k.error, rc);
                }
                return rc;
            }
        }
    }
    const cJSON *cmd = cJSON_GetObjectItemCaseSensitive(item, "dp_cmd");
    if (!cJSON_IsObject(cmd)) {
        PR_ERR("vx_cJSON_Parse  error. no dp cmd");
        return kNotJson;
    }
    if (is_true(item, "check") && sf_dp_data_is_equl(const_cast<cJSON *>(cmd)) == 1) {
        PR_DEBUG("action check equl, so not send cmd");
        return OPRT_OK;
    }
    // item belongs to the tree that lan_linkage_mq_recv deletes, while the engine keeps a posted
    // command, so it gets a deep copy.
    cJSON *copy = cJSON_Duplicate(cmd, 1);
    if (copy == nullptr) {
        return OPRT_MALLOC_FAILED;
    }
    return post_cmd(copy);
}

// dps is printed back to text because the host's callback takes strings. Having no callback is not
// an error: the report is dropped with OPRT_OK.
i32 __lan_msg_master_from_normal_req(lan_scene_lnkage_mag_s *m, const cJSON *item, const char *sender)
{
    const char *cid = string_member(item, "cid");
    const cJSON *dps = cJSON_GetObjectItemCaseSensitive(item, "dps");
    char *dps_text = cJSON_IsObject(dps) ? cJSON_PrintUnformatted(dps) : nullptr;
    if (cid == nullptr || dps_text == nullptr || sender == nullptr) {
        PR_ERR("id[%p] dp_cmd[%p] gw_id[%p]", static_cast<const void *>(cid), static_cast<void *>(dps_text),
               static_cast<const void *>(sender));
        cJSON_free(dps_text);
        return kNotJson;
    }
    if (lan_linkage_detect_local_cb cb = m->detect_local.load()) {
        cb(cid, dps_text, sender);
    }
    // Freed as soon as the callback returns, so a callback that needs dps later must copy it.
    cJSON_free(dps_text);
    return OPRT_OK;
}

i32 handle_item(lan_scene_lnkage_mag_s *m, const cJSON *item, const char *sender, intptr_t role)
{
    return role == FROM_NODE ? __lan_msg_master_from_normal_req(m, item, sender)
                             : __lan_msg_normal_from_master_req(item);
}

i32 add_send(const char *name, lan_smp_mq_send_node_s **out, u8 direction)
{
    lan_smp_mq_send_svc_s s = {};
    snprintf(s.name, sizeof(s.name), "%s", name);
    s.merge = __send_msg_merge;
    s.direction = direction;
    const i32 rc = lan_simple_mq_add_send_service(&s, out);
    if (rc != OPRT_OK) {
        PR_ERR("lan_simple_mq_add_send_service %d", rc);
    }
    return rc;
}

i32 add_recv(const char *name, u8 role, intptr_t user)
{
    lan_smp_mq_recv_svc_s r = {};
    snprintf(r.name, sizeof(r.name), "%s", name);
    r.role = role;
    r.handler = lan_linkage_mq_recv;
    r.user_data = reinterpret_cast<void *>(user);
    const i32 rc = lan_simple_mq_add_recv_service(&r);
    if (rc != OPRT_OK) {
        PR_ERR("lan_simple_mq_add_recv_service %d", rc);
    }
    return rc;
}

// The registrations of the start, in order; the master's two only with
// the master capability.
using StartStep = i32 (*)(lan_scene_lnkage_mag_s *m);
// The master capability is read when its step runs; a step skipped for lack of it counts as done
// and is not tried again.
constexpr StartStep kStartSteps[] = {
    [](lan_scene_lnkage_mag_s *m) { return add_send("LAN_DP_REPORT", &m->report_svc, LAN_SMP_MQ_TO_MASTER); },
    [](lan_scene_lnkage_mag_s *) {
        return lan_dev_master_cap() != 0 ? add_recv("LAN_DP_REPORT", LAN_SMP_MQ_ROLE_MASTER, FROM_NODE) : OPRT_OK;
    },
    [](lan_scene_lnkage_mag_s *m) {
        return lan_dev_master_cap() != 0 ? add_send("LAN_LINKAGE", &m->linkage_svc, LAN_SMP_MQ_TO_NODE) : OPRT_OK;
    },
    [](lan_scene_lnkage_mag_s *) { return add_recv("LAN_LINKAGE", LAN_SMP_MQ_ROLE_NODE, FROM_MASTER); },
};
constexpr size_t kStartStepCount = sizeof(kStartSteps) / sizeof(kStartSteps[0]);
// Steps done: a start that failed goes on from the failed step, and
// answers 0 only once every step has run.
std::atomic<size_t> s_steps_done{0};

}  // namespace

// Takes a single item or an array of them. An object's error is returned; in an array errors are
// only logged and the rest still run, so [bad, good] runs the second and answers OPRT_OK.
VEXO_API i32 lan_linkage_mq_recv(const char *sender_id, const char *text, void *user_data)
{
    lan_scene_lnkage_mag_s *m = lan_scene_lnkage_mag.load();
    if (sender_id == nullptr || text == nullptr || m == nullptr) {
        PR_ERR("Invalid Param");
        return OPRT_INVALID_PARM;
    }
    cJSON *root = cJSON_Parse(text);
    if (root == nullptr) {
        PR_ERR("vx_cJSON_Parse [%s] error", text);
        return kNotJson;
    }
    const intptr_t role = reinterpret_cast<intptr_t>(user_data);
    i32 result = OPRT_OK;
    if (cJSON_IsObject(root)) {
        result = handle_item(m, root, sender_id, role);
        if (result != OPRT_OK) {
            PR_ERR("msg_hdl [%d] error", result);
        }
    } else if (cJSON_IsArray(root)) {
        const cJSON *item = nullptr;
        cJSON_ArrayForEach(item, root)
        {
            const i32 rc = handle_item(m, item, sender_id, role);
            if (rc != OPRT_OK) {
                PR_ERR("msg_hdl [%d] error", rc);
            }
        }
    } else {
        PR_ERR("vx_cJSON_Parse type[%u] error", unsigned(root->type));
        result = kNotJson;
    }
    cJSON_Delete(root);
    return result;
}

// May be called again: after a full start it answers OPRT_OK at once, even for a null gw_id. After
// a partial start it keeps the first call's state and gw_id and takes up the missing steps.
VEXO_API i32 lan_scene_linkage_base_init(const char *gw_id)
{
    if (s_steps_done.load() == kStartStepCount) {
        return OPRT_OK;
    }
    if (gw_id == nullptr) {
        return OPRT_INVALID_PARM;
    }
    lan_scene_lnkage_mag_s *m = lan_scene_lnkage_mag.load();
    if (m == nullptr) {
        void *mem = Malloc(sizeof(lan_scene_lnkage_mag_s));
        if (mem == nullptr) {
            PR_ERR("Malloc %d error", int(sizeof(lan_scene_lnkage_mag_s)));
            PR_ERR("__init_lan_Linkage_mag %d", OPRT_MALLOC_FAILED);
            return OPRT_MALLOC_FAILED;
        }
        memset(mem, 0, sizeof(lan_scene_lnkage_mag_s));
        // Malloc gives raw bytes; constructing in place starts the life of the std::atomic member
        // before another thread can load it.
        m = new (mem) lan_scene_lnkage_mag_s();
        const size_t n = strnlen(gw_id, LAN_LINKAGE_ID_LEN);
        memcpy(m->gw_id, gw_id, n);
        m->gw_id[n] = '\0';
        // Published before the services: a message may arrive as soon as
        // its service is registered, and the state is never released.
        lan_scene_lnkage_mag.store(m);
    }
    // Counted after each success: if the step at index 2 fails, the count stays 2 and the next
    // call begins there, so the steps at 0 and 1 are not registered twice.
    for (size_t i = s_steps_done.load(); i < kStartStepCount; ++i) {
        const i32 rc = kStartSteps[i](m);
        if (rc != OPRT_OK) {
            return rc;
        }
        s_steps_done.store(i + 1);
    }
    return OPRT_OK;
}

VEXO_API i32 lan_scene_linkage_init(const char *gw_id) { return lan_scene_linkage_base_init(gw_id); }

// Routes one report by cluster state. A joined node queues it for the master, and a master with a
// callback handles it directly. In the remaining cases it is queued if a master's id is known,
// else dropped with OPRT_OK.
VEXO_API i32 lan_dp_condition_base_detect(const char *dev_id, const char *dps)
{
    if (dev_id == nullptr || dps == nullptr) {
        PR_ERR("Invalid Param");
        return OPRT_INVALID_PARM;
    }
    lan_scene_lnkage_mag_s *m = lan_scene_lnkage_mag.load();
    if (m == nullptr) {
        PR_ERR("Invalid init");
        return -1;
    }
    u8 st = 0;
    lan_cluster_node_s master = {};
    lan_cluster_get_state(&st, &master);
    PR_DEBUG("lan_dp_condition_detect id[%s] dp_cmd[%s] state[%d]", dev_id, dps, int(st));
    if (st == LAN_CLUSTER_JOINED) {
        return __lan_msg_normal_to_master_req(m, dev_id, dps);
    }
    if (st == LAN_CLUSTER_IS_MASTER) {
        if (lan_linkage_detect_local_cb cb = m->detect_local.load()) {
            // The own gw_id takes the sender's place, so the callback gets the same three
            // arguments as for a node's report; here its result becomes the answer.
            return cb(dev_id, dps, m->gw_id);
        }
    }
    if (master.id[0] != '\0') {
        return __lan_msg_normal_to_master_req(m, dev_id, dps);
    }
    PR_DEBUG("not found master id[%s] dp_cmd[%s]", dev_id, dps);
    return OPRT_OK;
}

VEXO_API i32 lan_dp_condition_detect(const char *dev_id, const char *dps)
{
    return lan_dp_condition_base_detect(dev_id, dps);
}

// Takes effect only after lan_scene_linkage_base_init has made the state, so start first. A null
// cb switches the callback off.
VEXO_API i32 lan_scene_linkage_base_reg_detect_local(lan_linkage_detect_local_cb cb)
{
    if (lan_scene_lnkage_mag_s *m = lan_scene_lnkage_mag.load()) {
        m->detect_local.store(cb);
    }
    return OPRT_OK;
}

VEXO_API i32 lan_scene_linkage_base_cmp_gwid(const char *id)
{
    lan_scene_lnkage_mag_s *m = lan_scene_lnkage_mag.load();
    return (m != nullptr && id != nullptr && strcmp(id, m->gw_id) == 0) ? 1 : 0;
}

// Writes the item a node's toggle reads: cid "a1", dp_id 3 and check 1 give
// {"dp_cmd":{"cid":"a1","dps":3}, "act_type": "toggle", "check": true}. size must cover the whole
// text and its terminator, because the answer does not show a cut.
VEXO_API i32 lan_scene_linkage_base_toggle_2_json(const lan_linkage_toggle_s *t, char *buf, i32 size)
{
    if (t == nullptr || buf == nullptr || size <= 0) {
        return OPRT_INVALID_PARM;
    }
    snprintf(buf, size_t(size), "{\"dp_cmd\":{\"cid\":\"%s\",\"dps\":%d}, \"act_type\": \"toggle\"%s}", t->cid,
             int(t->dp_id), t->check != 0 ? ", \"check\": true" : "");
    return OPRT_OK;
}

// The result is a complete item, so it is to be sent with prepared set; otherwise
// lan_msg_master_to_normal_req would wrap it as a DP command.
VEXO_API i32 lan_scene_linkage_base_scene_2_json(const char *scene_id, char *buf, i32 size)
{
    if (scene_id == nullptr || buf == nullptr || size <= 0) {
        return OPRT_INVALID_PARM;
    }
    snprintf(buf, size_t(size), "{\"sceneId\":\"%s\", \"act_type\": \"scene\"}", scene_id);
    return OPRT_OK;
}

VEXO_API i32 lan_scene_linkage_base_local_scene_2_json(const char *gid, const char *sid, char *buf, i32 size)
{
    if (gid == nullptr || sid == nullptr || buf == nullptr || size <= 0) {
        return OPRT_INVALID_PARM;
    }
    snprintf(buf, size_t(size), "{\"gid\":\"%s\", \"sid\":\"%s\", \"act_type\": \"local_scene\"}", gid, sid);
    return OPRT_OK;
}

// With prepared nonzero, text goes out as it stands and check is ignored. Otherwise text must be a
// DP command object and is wrapped in "dp_cmd"; check asks the node to skip a command its DPs
// already match. Without the master capability the call ends in OPRT_INVALID_PARM.
VEXO_API i32 lan_msg_master_to_normal_req(const char *node_id, i32 prepared, const char *text, i32 check)
{
    if (node_id == nullptr || text == nullptr) {
        PR_ERR("Invalid Param");
        return OPRT_INVALID_PARM;
    }
    lan_scene_lnkage_mag_s *m = lan_scene_lnkage_mag.load();
    if (m == nullptr) {
        PR_ERR("Invalid init");
        return -1;
    }
    const size_t len = strlen(text);
    // The wrappers need 27 bytes with check and 12 without, terminator included, so 64 and 32 are
    // enough. Prepared text needs just 1 more, which the zero fill provides.
    const size_t n = len + (prepared != 0 ? 16 : (check != 0 ? 64 : 32));
    char *out = alloc_text(n);
    if (out == nullptr) {
        PR_ERR("Malloc Fails %d", int(n));
        return OPRT_MALLOC_FAILED;
    }
    if (prepared != 0) {
        memcpy(out, text, len);
    } else if (check != 0) {
        snprintf(out, n, "{\"dp_cmd\":%s, \"check\": true}", text);
    } else {
        snprintf(out, n, "{\"dp_cmd\":%s}", text);
    }
    return __lan_msg_send(m->linkage_svc, node_id, out);
}
