// Keeping the local rules in step with the cloud: the paged full download
// of rule type 0, the rule-update notices and the single-rule updates they
// queue, and the localize report that tells the cloud which rules run here.
//
// Every timer-message callback runs on "scene"; the notice handler runs on
// the MQTT thread and only queues. A full download builds the new set aside
// and replaces the old one only once every page has arrived, so a failure
// half-way never leaves the gateway without its rules. The localize report
// never holds the module mutex across its network call, so that DP reports
// never wait for the cloud.
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include <cjson/cJSON.h>

#include "iot_httpc_catalogue.h"
#include "mem_pool.h"
#include "mqc_app.h"
#include "scene_linkage.h"
#include "scene_linkage_exec.h"
#include "scene_linkage_priv.h"
#include "uni_log.h"
#include "vexo_guard.h"
#include "vexo_ws_db.h"

namespace
{

constexpr u32 kPageLimit = 10;
constexpr u32 kNoNetDownloadMs = 10000;
constexpr u32 kFirstPageRetryStepMs = 1000;
constexpr u32 kFirstPageMaxFailures = 4;
constexpr u32 kFallbackMs = 3600000;
constexpr u32 kQuietMs = 7200000;
constexpr u32 kNoticeDuringDownloadMs = 2000;
constexpr u32 kFailedDownloadMs = 60000;
constexpr u32 kNoticeDownloadMs = 1500;
constexpr u32 kSingleUpdateMs = 2000;
constexpr u32 kSingleFallbackMs = 50;
constexpr i32 kSingleBatchMax = 4;
constexpr u32 kLocalizeNoNetMs = 5000;
constexpr u32 kLocalizeFailedMs = 60000;
constexpr u32 kModifyTimeLen = 30;
constexpr u32 kNoticeTypeMulti = 6;
constexpr u32 kNoticeTypeRemove = 1;
constexpr u32 kNoticeTypeSingleMax = 5;
constexpr const char *kRulePrefix = "sclnk_";
// More pages than this in one download is a broken answer, not a rule set.
constexpr i32 kMaxTotal = 100000;

struct ll_update_node_s {
    hlist_node_s link;
    i32 notice_type;
    u8 rule_type;
    char rule_id[kRuleIdLen + 3];
};

const linkage_cloud_ops_s kRealCloud = {get_mqc_conn_stat, http_gw_get_linkage_content,
                                        http_gw_update_linkage_rule_localize};

std::atomic<const linkage_cloud_ops_s *> cloud_ops{&kRealCloud};

// Consecutive failed first pages of the full download; only "scene" uses it.
u32 download_err_cnt = 0;

// Bumped by every localize report, so that a report whose call failed
// does not put back its list over a newer one.
std::atomic<u32> localize_gen[LINKAGE_RULE_NUM];

const linkage_cloud_ops_s &cloud()
{
    return *cloud_ops.load(std::memory_order_acquire);
}

bool mqtt_up()
{
    return cloud().mqtt_connected() == 1;
}

struct JsonTree {
    cJSON *j = nullptr;
    JsonTree() = default;
    JsonTree(const JsonTree &) = delete;
    JsonTree &operator=(const JsonTree &) = delete;
    ~JsonTree() { cJSON_Delete(j); }
};

void restart_full(u8 rule_type, u32 delay_ms)
{
    scene_linkage_update_from_server(rule_type, delay_ms);
}

u32 update_cnt_get(u8 rule_type)
{
    vexo::MutexGuard lock(ll_update_list[rule_type].mutex);
    return scene_lnkage_mag.update_cnt[rule_type];
}

u32 update_cnt_raise(u8 rule_type)
{
    vexo::MutexGuard lock(ll_update_list[rule_type].mutex);
    return ++scene_lnkage_mag.update_cnt[rule_type];
}

// A member that must be a number, clamped into [lo, hi].
bool number_of(const cJSON *obj, const char *name, double lo, double hi, i64 *out)
{
    const cJSON *item = cJSON_GetObjectItem(obj, name);
    if (!cJSON_IsNumber(item)) {
        return false;
    }
    const double v = item->valuedouble;
    *out = static_cast<i64>(v < lo ? lo : (v > hi ? hi : v));
    return true;
}

bool total_of(const cJSON *obj, i32 *out)
{
    i64 v = 0;
    // A negative count is no count: it must not empty the rules.
    const bool ok = number_of(obj, "totalCount", -1, kMaxTotal, &v) && v >= 0;
    *out = static_cast<i32>(v);
    return ok;
}

// The set's stamp as the store keeps it ("%u" text): its low 32 bits, so
// that a stamp in milliseconds still changes when the set does.
bool gmt_of(const cJSON *obj, u32 *out)
{
    i64 v = 0;
    const bool ok = number_of(obj, "gmtModified", -1, 9007199254740992.0, &v) && v >= 0;
    *out = static_cast<u32>(static_cast<u64>(v) & 0xFFFFFFFFu);
    return ok;
}

i32 stored_or_zero(i32 (*get)(u8, i32 *), u8 rule_type)
{
    i32 v = 0;
    return get(rule_type, &v) == 0 ? v : 0;
}

/* ---- the new set of a full download ---- */

// One rule of the new set: its id and its text as it will be stored.
struct NewRule {
    char id[kRuleIdLen + 1] = {};
    char *text = nullptr;
};

// The rules of a full download, gathered page by page beside the ones that
// run now; only a complete set replaces them.
class NewSet
{
   public:
    NewSet() = default;
    NewSet(const NewSet &) = delete;
    NewSet &operator=(const NewSet &) = delete;
    ~NewSet()
    {
        for (NewRule &r : rules_) {
            cJSON_free(r.text);
        }
    }
    size_t size() const { return rules_.size(); }
    const std::vector<NewRule> &rules() const { return rules_; }
    bool has(const char *id) const { return find(id) != nullptr; }

    // Takes text; a later page's rule of the same id replaces the earlier.
    void put(const char *id, char *text)
    {
        if (NewRule *old = find(id)) {
            cJSON_free(old->text);
            old->text = text;
            return;
        }
        NewRule r;
        memcpy(r.id, id, strlen(id) + 1);
        r.text = text;
        rules_.push_back(r);
    }

   private:
    NewRule *find(const char *id) const
    {
        for (const NewRule &r : rules_) {
            if (strcmp(r.id, id) == 0) {
                return const_cast<NewRule *>(&r);
            }
        }
        return nullptr;
    }
    std::vector<NewRule> rules_;
};

// The "id" of a rule object when it can name a record key.
const char *usable_id(const cJSON *rule)
{
    const cJSON *id = cJSON_GetObjectItem(rule, "id");
    if (!cJSON_IsString(id)) {
        return nullptr;
    }
    const size_t len = strlen(id->valuestring);
    return len > 0 && len <= kRuleIdLen ? id->valuestring : nullptr;
}

bool rule_key(const char *id, char (&key)[32])
{
    const int n = snprintf(key, sizeof key, "%s%s", kRulePrefix, id);
    return n > 0 && static_cast<size_t>(n) < sizeof key;
}

// The old value of a record that a commit overwrote, to put back on failure.
struct Overwritten {
    char key[32] = {};
    u8 *old = nullptr;
    u32 len = 0;
};

// Puts storage back as it was before the first `done` writes of a commit.
void roll_back(std::vector<Overwritten> &done)
{
    for (Overwritten &o : done) {
        const i32 rc = o.old != nullptr ? wd_common_write(o.key, o.old, static_cast<i32>(o.len))
                                        : wd_common_delete(o.key);
        if (rc != 0) {
            PR_ERR("restore %s err.%d", o.key, rc);
        }
        Free(o.old);
        o.old = nullptr;
    }
}

// The ids of the stored rules that the new set no longer has.
void delete_stale(const NewSet &set)
{
    std::vector<NewRule> stale;
    __scan_stored_rules(0, [&set, &stale](const char *text) {
        JsonTree tree;
        tree.j = cJSON_Parse(text);
        // A stored single update holds a one-rule array.
        const cJSON *rule = cJSON_IsArray(tree.j) ? cJSON_GetArrayItem(tree.j, 0) : tree.j;
        const char *id = usable_id(rule);
        if (id != nullptr && !set.has(id)) {
            NewRule r;
            memcpy(r.id, id, strlen(id) + 1);
            stale.push_back(r);
        }
        return true;
    });
    for (const NewRule &r : stale) {
        PR_DEBUG("remove stale rule:%s", r.id);
        __delete_rule_from_nvram(r.id, 0);
    }
}

// Replaces the stored rules of type 0 with the new set: every rule written
// under its key, stale ones removed, then the counts and the modify time.
// A failed rule write puts the overwritten records back.
i32 commit_set(const NewSet &set, i32 total, u32 gmt)
{
    std::vector<Overwritten> done;
    for (const NewRule &r : set.rules()) {
        Overwritten o;
        if (!rule_key(r.id, o.key)) {
            roll_back(done);
            return OPRT_COM_ERROR;
        }
        if (wd_common_read(o.key, &o.old, &o.len) != 0) {
            o.old = nullptr;
        }
        const i32 rc = __store_rule_to_nvram(r.id, r.text, 0);
        if (rc != 0) {
            PR_ERR("write %s err.%d", r.id, rc);
            Free(o.old);
            roll_back(done);
            return rc;
        }
        done.push_back(o);
    }
    for (Overwritten &o : done) {
        Free(o.old);
        o.old = nullptr;
    }
    delete_stale(set);
    const i32 real = static_cast<i32>(set.size());
    i32 rc = __set_total_count_to_nvram(total, 0);
    if (rc == 0) {
        rc = __set_real_count_to_nvram(real, 0);
    }
    if (rc == 0) {
        rc = __set_modify_time_to_nvram(static_cast<i32>(gmt), 0);
    }
    // What is stored now differs from memory: the next load reads it.
    __scene_linkage_parse_status_set(0, 0);
    if (rc == 0) {
        PR_DEBUG("scene linkage write db file rule_type:%d, total num=%d, real num=%d, lastTime=%d", 0, total,
                 real, static_cast<i32>(gmt));
    }
    return rc;
}

// One page of the answer into the new set; 0 or -9 for a malformed rule,
// -7 for a rule that cannot be printed.
i32 gather_page(const cJSON *answer, NewSet *set, u32 *added)
{
    *added = 0;
    const cJSON *rules = cJSON_GetObjectItem(answer, "rules");
    if (rules == nullptr) {
        PR_DEBUG("no rules");
        return 0;
    }
    if (!cJSON_IsArray(rules)) {
        PR_ERR("rules is not an array");
        return OPRT_JSON_MEMBER_INVALID;
    }
    const int n = cJSON_GetArraySize(rules);
    if (n == 0) {
        PR_DEBUG("vx_cJSON_GetArraySize arr_sz is 0");
        return 0;
    }
    PR_DEBUG("__update_scene_lnkage, arr_sz: %d", n);
    for (const cJSON *rule = rules->child; rule != nullptr; rule = rule->next) {
        const char *id = usable_id(rule);
        if (!cJSON_IsObject(rule) || id == nullptr) {
            PR_ERR("Can't found rule id");
            return OPRT_JSON_MEMBER_INVALID;
        }
        char *text = cJSON_PrintUnformatted(rule);
        if (text == nullptr) {
            PR_ERR("scene datas is null");
            return kLinkageRuleNotPrinted;
        }
        set->put(id, text);
        ++*added;
    }
    return 0;
}

enum class Download { kOk, kFailed };

// Pages after the first, into the set.
Download rest_of_pages(i32 total, NewSet *set)
{
    for (i32 offset = static_cast<i32>(kPageLimit); offset < total; offset += static_cast<i32>(kPageLimit)) {
        JsonTree page;
        const i32 rc = cloud().query(offset, static_cast<i32>(kPageLimit), nullptr, 1, &page.j);
        if (rc != 0 || page.j == nullptr) {
            PR_ERR("get linkage fail %d. maybe network error. %d:%d", rc, offset, kPageLimit);
            return Download::kFailed;
        }
        u32 added = 0;
        const i32 grc = gather_page(page.j, set, &added);
        if (grc != 0) {
            PR_ERR("write flash err.%d", grc);
            return Download::kFailed;
        }
        if (added == 0) {
            // The set shrank while it was read, or the count is wrong:
            // nothing follows an empty page.
            break;
        }
    }
    return Download::kOk;
}

void load_and_restart(u32 delay_ms)
{
    __load_scene_info_from_disk(0);
    restart_full(0, delay_ms);
}

/* ---- localize ---- */

enum class Localize { kDone, kFailed };

Localize localize_call(const char *list, u8 rule_type)
{
    const i32 rc = cloud().localize(list, rule_type + 1);
    if (rc != 0) {
        PR_ERR("http_gw_update_linkage_rule_localize failed:%d", rc);
        return Localize::kFailed;
    }
    PR_NOTICE("gw update linkage rule localize success.");
    return Localize::kDone;
}

// After a failed call: the list waits for the retry unless a newer report
// came meanwhile. Takes list.
void localize_keep(char *list, u8 rule_type, u32 gen, u32 delay_ms)
{
    auto &m = scene_lnkage_mag;
    vexo::MutexGuard lock(m.mutex);
    if (localize_gen[rule_type].load() != gen) {
        Free(list);
        return;
    }
    Free(m.pending_localize[rule_type]);
    m.pending_localize[rule_type] = list;
    scene_linkage_mod_start_tm_msg(m.localize_tm[rule_type], delay_ms, TIMER_ONCE);
}

/* ---- pending single updates ---- */

void nodes_free(hlist_node_s *n)
{
    while (n != nullptr) {
        hlist_node_s *next = n->next;
        Free(vexo_list_entry(n, ll_update_node_s, link));
        n = next;
    }
}

}  // namespace

void __linkage_sync_release(void)
{
    for (ll_update_list_s &l : ll_update_list) {
        if (l.mutex == nullptr) {
            continue;
        }
        vexo::MutexGuard lock(l.mutex);
        nodes_free(l.head);
        l.head = nullptr;
        l.count = 0;
    }
}

void linkage_cloud_set_ops(const linkage_cloud_ops_s *ops)
{
    cloud_ops.store(ops != nullptr ? ops : &kRealCloud, std::memory_order_release);
}

/* ---- full download ---- */

i32 __check_modify_time_changed(u8 rule_type, u32 gmt_modified)
{
    static constexpr const char *kModifyKey[LINKAGE_RULE_NUM] = {"sl_modify_time", nullptr};
    u8 *data = nullptr;
    u32 len = 0;
    const i32 rc = rule_type < LINKAGE_RULE_NUM && kModifyKey[rule_type] != nullptr
                       ? wd_common_read(kModifyKey[rule_type], &data, &len)
                       : OPRT_COM_ERROR;
    if (rc != 0) {
        PR_DEBUG("read rule_type:%d, sl_modify_time err. %d maybe not exist", rule_type, rc);
        return 1;
    }
    char text[kModifyTimeLen] = {};
    snprintf(text, sizeof text, "%u", static_cast<unsigned>(gmt_modified));
    const bool same = len == kModifyTimeLen && memcmp(data, text, kModifyTimeLen) == 0;
    Free(data);
    return same ? 0 : 1;
}

void __tmm_update_scene_lnkage_cb(tm_msg_s *)
{
    const LinkagePass pass;
    if (!pass.live()) {
        return;
    }
    constexpr u8 kType = 0;
    PR_DEBUG("__tmm_update_scene_lnkage_cb, rule_type:%d", kType);
    const u32 c0 = update_cnt_get(kType);
    if (!mqtt_up()) {
        PR_WARN("Network is not good, so update scene_linkage after 10s.");
        restart_full(kType, kNoNetDownloadMs);
        return;
    }
    JsonTree first;
    const i32 rc = cloud().query(0, static_cast<i32>(kPageLimit), nullptr, kType + 1, &first.j);
    if (rc != 0) {
        ++download_err_cnt;
        PR_ERR("get linkage fail %d. maybe network error, num:%d.", rc, download_err_cnt);
        if (download_err_cnt < kFirstPageMaxFailures) {
            restart_full(kType, download_err_cnt * kFirstPageRetryStepMs);
        } else {
            download_err_cnt = 0;
            load_and_restart(kFallbackMs);
        }
        return;
    }
    download_err_cnt = 0;
    if (first.j == nullptr) {
        PR_ERR("get linkage conntent is null.");
        load_and_restart(kFallbackMs);
        return;
    }
    i32 total = 0;
    if (!total_of(first.j, &total)) {
        PR_ERR("resp do not have totalCount, can not happen");
        load_and_restart(kFallbackMs);
        return;
    }
    PR_DEBUG("get linkage totalcnt:%d", total);
    if (total <= 0) {
        restart_full(kType, kQuietMs);
        __scene_linkage_module_reinit(kType);
        __reset_scene_info_to_disk(kType);
        return;
    }
    const i32 t_cnt = stored_or_zero(__get_total_count_from_nvram, kType);
    const i32 r_cnt = stored_or_zero(__get_real_count_from_nvram, kType);
    const i32 m_time = stored_or_zero(__get_modify_time_from_nvram, kType);
    PR_DEBUG("rule_type:%d, local_total_cnt:%d, local_real_cnt:%d", kType, t_cnt, r_cnt);
    u32 gmt = 0;
    if (!gmt_of(first.j, &gmt)) {
        PR_ERR("resp do not have lastGmtModified, can not happen");
        load_and_restart(kFallbackMs);
        return;
    }
    if (__check_modify_time_changed(kType, gmt) == 0 && t_cnt == total) {
        PR_DEBUG("scene no changed.");
        load_and_restart(kQuietMs);
        return;
    }
    PR_DEBUG("modify time not match. download");
    NewSet set;
    u32 added = 0;
    Download result = Download::kOk;
    const i32 grc = gather_page(first.j, &set, &added);
    cJSON_Delete(first.j);
    first.j = nullptr;
    if (grc != 0) {
        PR_ERR("write flash err.%d", grc);
        result = Download::kFailed;
    }
    if (result == Download::kOk) {
        result = rest_of_pages(total, &set);
    }
    if (result == Download::kOk && commit_set(set, total, gmt) != 0) {
        result = Download::kFailed;
    }
    if (result == Download::kFailed) {
        PR_ERR("linkage download failed, the rules in use stay");
        restart_full(kType, kFailedDownloadMs);
        return;
    }
    // Memory takes the stored new set at once (and reports it localized).
    __load_scene_info_from_disk(kType);
    const u32 now_cnt = update_cnt_get(kType);
    if (now_cnt != c0) {
        PR_INFO("scene linkage update all retry. rule_type:%d cnt:%d newcnt:%d ", kType, c0, now_cnt);
        restart_full(kType, kNoticeDuringDownloadMs);
    } else if (static_cast<u32>(m_time) != gmt || r_cnt != static_cast<i32>(set.size())) {
        PR_DEBUG("rule set changed; the next download comes when asked for");
    } else {
        PR_DEBUG("scene no changed.");
        restart_full(kType, kQuietMs);
    }
}

VEXO_API void scene_linkage_update_from_server(u8 type, u32 delay_ms)
{
    if (!__linkage_runtime_live()) {
        PR_ERR("sceme don't init.");
        return;
    }
    if (type >= LINKAGE_RULE_NUM) {
        PR_ERR("scene_linkage_update_from_server linkage_type:%d LINKAGE_RULE_NUM:%d", type, LINKAGE_RULE_NUM);
        return;
    }
    // Logged once the timer runs, so whoever reads the line may count on it.
    const i32 rc = scene_linkage_mod_start_tm_msg(scene_lnkage_mag.full_update_tm[type], delay_ms, TIMER_ONCE);
    PR_DEBUG("scene_linkage_update_from_server linkage_type:%d delaymS:%d", type, delay_ms);
    if (rc != 0) {
        PR_ERR("scene_linkage_mod_start_tm_msg error:%d", rc);
    }
}

/* ---- notices and single updates ---- */

void __scene_linkage_single_update_from_server(i32 notice_type, const char *rule_id, u8 rule_type)
{
    if (!__linkage_runtime_live()) {
        PR_ERR("sceme don't init.");
        return;
    }
    if (rule_id == nullptr || rule_type >= LINKAGE_RULE_NUM) {
        PR_ERR("param null.");
        return;
    }
    auto *node = static_cast<ll_update_node_s *>(Calloc(1, sizeof(ll_update_node_s)));
    if (node == nullptr) {
        PR_ERR("Malloc %d error.", static_cast<i32>(sizeof(ll_update_node_s)));
        return;
    }
    node->notice_type = notice_type;
    node->rule_type = rule_type;
    strncpy(node->rule_id, rule_id, kRuleIdLen);
    ll_update_list_s &l = ll_update_list[rule_type];
    {
        vexo::MutexGuard lock(l.mutex);
        node->link.next = l.head;
        node->link.pprev = nullptr;
        l.head = &node->link;
        ++l.count;
    }
    scene_linkage_mod_start_tm_msg(scene_lnkage_mag.single_update_tm, kSingleUpdateMs, TIMER_ONCE);
}

VEXO_API i32 scene_linkage_rule_update(cJSON *data)
{
    if (data == nullptr) {
        return OPRT_INVALID_PARM;
    }
    const cJSON *nt = cJSON_GetObjectItem(data, "noticeType");
    if (!cJSON_IsNumber(nt)) {
        PR_ERR("Scene linkage update json param noticeType invalid.");
        return OPRT_JSON_MEMBER_INVALID;
    }
    const cJSON *lt = cJSON_GetObjectItem(data, "linkageType");
    const u8 rule_type = cJSON_IsNumber(lt) ? static_cast<u8>(lt->valueint - 1) : 0;
    if (rule_type >= LINKAGE_RULE_NUM) {
        PR_ERR("Scene linkage update json param linkageType[%d] invalid.", lt->valueint);
        return OPRT_JSON_MEMBER_INVALID;
    }
    const u32 notice = static_cast<u32>(nt->valueint);
    if (notice <= kNoticeTypeSingleMax) {
        const cJSON *id = cJSON_GetObjectItem(data, "ruleId");
        if (!cJSON_IsString(id)) {
            PR_ERR("Scene linkage update json param ruleId invalid.");
            return OPRT_JSON_MEMBER_INVALID;
        }
        if (id->valuestring[0] == '\0') {
            PR_NOTICE("Scene linkage update mutil rule. rule_type:%d update_cnt:%d", rule_type,
                      update_cnt_get(rule_type));
            scene_linkage_update_from_server(rule_type, kNoticeDownloadMs);
            return 0;
        }
        const u32 cnt = update_cnt_raise(rule_type);
        PR_NOTICE("Scene linkage update signgle rule_type:%d ruleId:%s nt_type:%d update_cnt:%d.", rule_type,
                  id->valuestring, static_cast<i32>(notice), cnt);
        __scene_linkage_single_update_from_server(static_cast<i32>(notice), id->valuestring, rule_type);
        return 0;
    }
    if (notice == kNoticeTypeMulti) {
        if (!cJSON_IsNumber(lt)) {
            PR_ERR("Scene linkage update json param linkageType invalid.");
            return OPRT_JSON_MEMBER_INVALID;
        }
        const u32 cnt = update_cnt_raise(rule_type);
        PR_NOTICE("Scene linkage update mutil rule. rule_type:%d update_cnt:%d", rule_type, cnt);
        scene_linkage_update_from_server(rule_type, kNoticeDownloadMs);
    }
    return 0;
}

i32 __delete_single_scene_lnkage(const char *rule_id, u8 rule_type)
{
    PR_DEBUG("remove rule,ruleId:%s", rule_id);
    if (__is_rule_exist_in_flash(rule_id, rule_type) == 1) {
        __delete_rule_from_nvram(rule_id, rule_type);
        __add_real_count_to_nvram(-1, rule_type);
        __add_total_count_to_nvram(-1, rule_type);
    }
    auto &m = scene_lnkage_mag;
    vexo::MutexGuard lock(m.mutex);
    linkage_rule_s *rule = __get_ll_rule(rule_id, rule_type);
    if (rule != nullptr) {
        __delete_scene_linkage_2_manage(rule, rule_type);
        __free_scene_linkage(rule);
    } else {
        PR_DEBUG("rule not exist,ruleId:%s.", rule_id);
    }
    return 0;
}

i32 __update_ll_ruleId_localize(const char *rule_ids, u8 rule_type)
{
    if (rule_ids == nullptr) {
        PR_ERR("Param is null.");
        return OPRT_INVALID_PARM;
    }
    return localize_call(rule_ids, rule_type) == Localize::kDone ? 0 : OPRT_COM_ERROR;
}

namespace
{

// The stored modify time follows a newer one of the answer.
i32 follow_modify_time(u8 rule_type, u32 gmt)
{
    i32 stored = 0;
    const i32 rc = __get_modify_time_from_nvram(rule_type, &stored);
    if (rc == 0 && static_cast<u32>(stored) >= gmt) {
        return 0;
    }
    PR_DEBUG("ret:%d,sl_last_mod_time:%d,stored_mod_time:%d", rc, static_cast<i32>(gmt), stored);
    const i32 wrc = __set_modify_time_to_nvram(static_cast<i32>(gmt), rule_type);
    if (wrc != 0) {
        PR_ERR("__set_modify_time_to_nvram fail.");
    }
    return wrc;
}

// Replaces the rule with the cloud's one-rule answer: storage first, so a
// failed write keeps the rule as it was.
i32 replace_single(const char *rule_id, u8 rule_type, const cJSON *rules)
{
    const cJSON *rule = cJSON_GetArrayItem(rules, 0);
    if (rule == nullptr) {
        PR_ERR("no rule");
        return OPRT_COM_ERROR;
    }
    const cJSON *id = cJSON_GetObjectItem(rule, "id");
    if (id == nullptr) {
        PR_ERR("no id");
        return OPRT_COM_ERROR;
    }
    // Another rule under this rule's key would load twice.
    if (!cJSON_IsString(id) || strcmp(id->valuestring, rule_id) != 0) {
        PR_ERR("answer holds another rule");
        return OPRT_COM_ERROR;
    }
    char *text = cJSON_PrintUnformatted(rules);
    if (text == nullptr) {
        PR_ERR("scene datas is null");
        return OPRT_COM_ERROR;
    }
    auto drop_from_memory = [rule_id, rule_type] {
        auto &m = scene_lnkage_mag;
        vexo::MutexGuard lock(m.mutex);
        linkage_rule_s *old = __get_ll_rule(rule_id, rule_type);
        if (old != nullptr) {
            __delete_scene_linkage_2_manage(old, rule_type);
            __free_scene_linkage(old);
        }
    };
    if (rule_type != 0) {
        // Rules of type 1 have no records: the notice removes the rule from
        // memory and asks the cloud, and storing it fails below.
        drop_from_memory();
    }
    const bool existed = __is_rule_exist_in_flash(rule_id, rule_type) == 1;
    i32 rc = __store_rule_to_nvram(rule_id, text, rule_type);
    if (rc != 0) {
        PR_ERR("write %s err.%d", rule_id, rc);
        cJSON_free(text);
        return rc;
    }
    if (!existed) {
        __add_real_count_to_nvram(1, rule_type);
        __add_total_count_to_nvram(1, rule_type);
    }
    drop_from_memory();
    rc = __scene_linkage_parse_and_add_2_mag(text, rule_type, nullptr);
    cJSON_free(text);
    if (rc != 0) {
        PR_ERR("__scene_linkage_parse_and_add_2_mag err.");
        return rc;
    }
    if (__update_ll_ruleId_localize(rule_id, rule_type) != 0) {
        PR_ERR("__update_ll_ruleId_localize err.");
        return OPRT_COM_ERROR;
    }
    return 0;
}

}  // namespace

i32 __update_single_scene_lnkage(const char *rule_id, u8 rule_type)
{
    JsonTree answer;
    const i32 rc = cloud().query(0, 1, rule_id, rule_type + 1, &answer.j);
    if (rc != 0 || answer.j == nullptr) {
        PR_ERR("get linkage fail %d. maybe network error,begin whole linkage rules get.", rc);
        return OPRT_COM_ERROR;
    }
    i32 total = 0;
    if (!total_of(answer.j, &total)) {
        PR_ERR("resp do not have totalCount, can not happen");
        return OPRT_COM_ERROR;
    }
    if (total == 0) {
        PR_NOTICE("Go to whole update process.");
        return kLinkageRuleGone;
    }
    u32 gmt = 0;
    if (!gmt_of(answer.j, &gmt)) {
        PR_ERR("resp do not have lastGmtModified, can not happen");
        return OPRT_COM_ERROR;
    }
    const cJSON *rules = cJSON_GetObjectItem(answer.j, "rules");
    const int n = cJSON_IsArray(rules) ? cJSON_GetArraySize(rules) : 0;
    if (rules != nullptr && !cJSON_IsArray(rules)) {
        PR_ERR("rules is not an array");
        return OPRT_COM_ERROR;
    }
    if (n > 1) {
        PR_ERR("array size more than 1,num:%d", n);
        return OPRT_COM_ERROR;
    }
    if (n == 0) {
        // The cloud no longer has it.
        if (rules == nullptr) {
            PR_NOTICE("no rules");
        } else {
            PR_NOTICE("no array size");
        }
        __delete_single_scene_lnkage(rule_id, rule_type);
        return follow_modify_time(rule_type, gmt);
    }
    PR_DEBUG("scene num:%d lastTime:%d", n, static_cast<i32>(gmt));
    const i32 rrc = replace_single(rule_id, rule_type, rules);
    if (rrc != 0) {
        return rrc;
    }
    return follow_modify_time(rule_type, gmt);
}

void __tmm_update_scene_lnkage_single_cb(tm_msg_s *)
{
    const LinkagePass pass;
    if (!pass.live()) {
        return;
    }
    hlist_node_s *taken[LINKAGE_RULE_NUM] = {};
    i32 counts[LINKAGE_RULE_NUM] = {};
    for (u8 t = 0; t < LINKAGE_RULE_NUM; ++t) {
        ll_update_list_s &l = ll_update_list[t];
        vexo::MutexGuard lock(l.mutex);
        taken[t] = l.head;
        counts[t] = l.count;
        l.head = nullptr;
        l.count = 0;
    }
    for (u8 t = 0; t < LINKAGE_RULE_NUM; ++t) {
        if (counts[t] <= 0) {
            nodes_free(taken[t]);
            continue;
        }
        if (counts[t] > kSingleBatchMax) {
            PR_NOTICE("Need update all rules,ll_update_list.type:%d, rule_num:%d", t, counts[t]);
            nodes_free(taken[t]);
            restart_full(t, kSingleFallbackMs);
            continue;
        }
        i32 rc = 0;
        hlist_node_s *n = taken[t];
        while (n != nullptr && rc == 0) {
            hlist_node_s *next = n->next;
            auto *node = vexo_list_entry(n, ll_update_node_s, link);
            PR_DEBUG("scene_linkage_update_task rule_type:%d ruleId:%s nt_type:%d.", node->rule_type, node->rule_id,
                     node->notice_type);
            rc = node->notice_type == static_cast<i32>(kNoticeTypeRemove)
                     ? __delete_single_scene_lnkage(node->rule_id, node->rule_type)
                     : __update_single_scene_lnkage(node->rule_id, node->rule_type);
            Free(node);
            n = next;
        }
        if (rc != 0) {
            nodes_free(n);
            PR_NOTICE("__tmm_update_scene_lnkage_single_cb, restart timer 50ms, rule_type:%d", t);
            restart_full(t, kSingleFallbackMs);
        } else {
            PR_DEBUG("__tmm_update_scene_lnkage_single_cb, restart timer after 2 hour. rule_type:%d", t);
            restart_full(t, kQuietMs);
        }
    }
}

/* ---- localize report ---- */

void __update_ruleId(char *list, u8 rule_type)
{
    if (list == nullptr || rule_type >= LINKAGE_RULE_NUM) {
        PR_ERR("Param is null.");
        Free(list);
        return;
    }
    PR_DEBUG("update ruleId len:%d,  ruleid:%s.", static_cast<i32>(strlen(list)), list);
    if (list[0] == '\0') {
        PR_DEBUG("ruleId len is 0.");
        Free(list);
        return;
    }
    auto &m = scene_lnkage_mag;
    u32 gen = 0;
    {
        vexo::MutexGuard lock(m.mutex);
        scene_linkage_mod_stop_tm_msg(m.localize_tm[rule_type]);
        Free(m.pending_localize[rule_type]);
        m.pending_localize[rule_type] = nullptr;
        gen = ++localize_gen[rule_type];
        if (!mqtt_up()) {
            PR_WARN("Net is not good, update ruleId after 5s");
            m.pending_localize[rule_type] = list;
            scene_linkage_mod_start_tm_msg(m.localize_tm[rule_type], kLocalizeNoNetMs, TIMER_ONCE);
            return;
        }
    }
    // The call runs without the module mutex: reports go on meanwhile.
    if (localize_call(list, rule_type) == Localize::kFailed) {
        localize_keep(list, rule_type, gen, kLocalizeFailedMs);
        return;
    }
    Free(list);
}

void __tmm_update_ruleId_cb(tm_msg_s *tm)
{
    const LinkagePass pass;
    if (!pass.live()) {
        return;
    }
    constexpr u8 kType = 0;
    auto &m = scene_lnkage_mag;
    if (!mqtt_up()) {
        PR_WARN("Net is not good, update ruleId after 5s");
        scene_linkage_mod_start_tm_msg(tm, kLocalizeNoNetMs, TIMER_ONCE);
        return;
    }
    char *list = nullptr;
    u32 gen = 0;
    {
        vexo::MutexGuard lock(m.mutex);
        list = m.pending_localize[kType];
        m.pending_localize[kType] = nullptr;
        gen = localize_gen[kType].load();
    }
    if (list == nullptr) {
        PR_DEBUG("rule id is null.");
        return;
    }
    PR_DEBUG("time update ruleid len:%d,  ruleid:%s.", static_cast<i32>(strlen(list)), list);
    if (localize_call(list, kType) == Localize::kFailed) {
        localize_keep(list, kType, gen, kLocalizeFailedMs);
        return;
    }
    Free(list);
}
