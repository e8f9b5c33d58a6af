// Cloud-delivered gateway settings: the dynamic configuration (time zone,
// summer-time windows, DP report-rate rules) with its acknowledgement, the
// reset-log upload, and the small host settings and getters beside them.
//
// The fetch and the upload run on the work-queue worker while the LAN, MQTT
// and host threads read what they write: the zone texts of the activation
// record change only under the data lock, and every rate rule (the global
// one too) only under the device mutex, which the DP engine holds when it
// reads and counts them.
#include "gw_cloud_cfg.h"

#include <math.h>
#include <stdlib.h>
#include <string.h>

#include <atomic>

#include "atomic_field.h"
#include "gw_cntl_priv.h"
#include "gw_dev_cntl.h"
#include "gw_prod.h"
#include "iot_httpc.h"
#include "iot_httpc_catalogue.h"
#include "mem_pool.h"
#include "mqc_pending.h"
#include "smart_frame.h"
#include "uni_log.h"
#include "uni_module.h"
#include "uni_time.h"
#include "uni_work_queue.h"
#include "vexo_guard.h"
#include "vexo_hal.h"
#include "ws_db_gw.h"

namespace
{

// Waits in milliseconds between runs: an offline fetch comes back after 5 s, an empty answer or a
// refused time zone after 5 min, an applied configuration after a day.
constexpr u32 kOfflineRetryMs = 5000;
constexpr u32 kRetryLaterMs = 300000;
constexpr u32 kDailyMs = 86400000;
// The failure count stops here, and reaching it also widens the random part of the retry delay.
constexpr i32 kFailCap = 20;
constexpr u32 kMinuteMs = 60000;
constexpr u32 kRstLogRetryMs = 5000;
constexpr i32 kRstLogTries = 5;
constexpr u32 kTokenRetryMs = 3000;
constexpr u32 kTokenRefreshMs = 300000;
constexpr u32 kVersionPushMs = 1000;
// Counts the terminator, so the longest text gw_set_udf accepts has 255 characters.
constexpr size_t kUdfMax = 256;
// The short rule each DP falls back to on a reset: period 60, limit 200.
constexpr u32 kBindPeriod = 60;
constexpr u32 kBindLimit = 200;
constexpr u8 kNwCloud = 2;
constexpr i32 kNotJson = -8;

// 0 until a fetched configuration has been applied, then 1; the fetch passes it on as its first
// argument.
std::atomic<i32> m_ug_cfg_get_finished{0};
std::atomic<i32> s_cfg_fail_cnt{0};
// Counts failed uploads only; waiting for the network does not use up a try.
std::atomic<i32> s_rst_log_tries{0};
std::atomic<i32> is_upload_rst_log{1};
std::atomic<i32> is_oem{0};
std::atomic<i32> s_cpu_lp_mode{0};
std::atomic<u8> s_cpu_lp_set_cnt{0};

// The host sets the text before start-up; the lock only keeps a late set
// from tearing the pointer.
std::atomic<mutex_handle> s_udf_mutex{nullptr};
// Owned here and allocated with Malloc, so it must be released with Free, under the mutex.
char *s_udf = nullptr;
// record_mutex mirrors the lazily created handle here; the atomic slot stays the one that decides.
mutex_handle s_udf_mutex_member = nullptr;

// One rate rule pair as the cloud sends it: the short rule {btime, blimit},
// the long one {time, limit}; 0 leaves a rule off.
struct dp_rate_rule_s {
    u32 btime;
    u32 blimit;
    u32 time;
    u32 limit;
};

// Holds the device mutex for a scope, so early returns release it too.
class DevLock
{
   public:
    DevLock() { gw_dev_lock(); }
    ~DevLock() { gw_dev_unlock(); }
    DevLock(const DevLock &) = delete;
    DevLock &operator=(const DevLock &) = delete;
};

// The gateway's own device record, given back when the holder ends.
class GwDev
{
   public:
    // The record may be null, so users test get() before they touch it.
    GwDev() : dev_(get_gw_dev_cntl()) {}
    ~GwDev() { put_dev_cntl(dev_); }
    GwDev(const GwDev &) = delete;
    GwDev &operator=(const GwDev &) = delete;
    dev_cntl_s *get() const { return dev_; }

   private:
    dev_cntl_s *dev_;
};

// Copies at most max characters, and never more than N - 1, then zeroes the rest. The result is
// always terminated, and no tail of a longer old value stays behind: with N = 8 and max = 7,
// "abcdefghij" becomes "abcdefg" and one zero byte.
template <size_t N>
void copy_cut(char (&dst)[N], const char *src, size_t max)
{
    const size_t n = strnlen(src, max < N - 1 ? max : N - 1);
    memcpy(dst, src, n);
    memset(dst + n, 0, N - n);
}

// A JSON number taken as u32 when above 0, else 0.
u32 positive(const cJSON *obj, const char *name)
{
    const cJSON *item = cJSON_GetObjectItemCaseSensitive(obj, name);
    // Written as a negated >= so that NaN is turned away as well; 0.5 also gives 0, as it would
    // truncate to nothing.
    if (!cJSON_IsNumber(item) || !(item->valuedouble >= 1.0)) {
        return 0;
    }
    // Clamped before the cast, because converting a double outside the u32 range is undefined.
    // 60.9 becomes 60.
    return item->valuedouble >= 4294967295.0 ? 0xFFFFFFFFu : static_cast<u32>(item->valuedouble);
}

// One end of a summer-time window: POSIX seconds, 0 when not a number in
// range.
u32 window_end(const cJSON *item)
{
    // Unlike positive(), a value too large gives 0 here and is not clamped.
    if (!cJSON_IsNumber(item) || !(item->valuedouble >= 0.0) || item->valuedouble > 4294967295.0) {
        return 0;
    }
    return static_cast<u32>(item->valuedouble);
}

// A DP id element: a decimal text (or an integral number) in 0..255.
bool dp_id_of(const cJSON *item, i32 *id)
{
    // Stays -1 for an empty string, a fraction or another JSON type, which the range test below
    // then refuses.
    long v = -1;
    if (cJSON_IsString(item) && item->valuestring[0] != '\0') {
        char *end = nullptr;
        v = strtol(item->valuestring, &end, 10);
        // strtol stops at the first character it can't use and accepts a sign, so both are checked
        // here: "12" passes, "12x", "abc", "+5" and "-0" do not.
        if (*end != '\0' || item->valuestring[0] == '-' || item->valuestring[0] == '+') {
            return false;
        }
    } else if (cJSON_IsNumber(item) && item->valuedouble == floor(item->valuedouble)) {
        // The bound comes before the cast, since a huge double has no defined value as a long; 1e6
        // lies above the range test's limit, so no valid id is lost.
        v = item->valuedouble >= 0 && item->valuedouble <= 1e6 ? static_cast<long>(item->valuedouble) : -1;
    }
    if (v < 0 || v > 0xFFFF) {
        return false;
    }
    *id = static_cast<i32>(v);
    return true;
}

// Loads the timer pointer atomically from the control record at each use, so no caller keeps an
// old one.
tm_msg_s *tm_of(tm_msg_s *gw_cntl_s::*member)
{
    return vexo::field_load(&(get_gw_cntl()->*member));
}

// The timers fire once, so work that wants to run again has to start its own timer anew.
i32 start_tm(tm_msg_s *gw_cntl_s::*member, u32 ms)
{
    return cmmod_start_tm_msg(tm_of(member), ms, TIMER_ONCE);
}

void start_ug_cfg(u32 ms)
{
    const i32 rc = start_tm(&gw_cntl_s::tm_ug_cfg, ms);
    if (rc != 0) {
        PR_ERR("start tm err:%d", rc);
    }
}

// Both pairs are overwritten, zeros included, so a rule replaces the default set by the reset.
// With only time 3600 and limit 10, the long rule becomes 3600/10 and the short one 0/0, which is
// off. An unknown id changes nothing.
void __gw_set_dp_flow_ctrl_cfg(i32 dp_id, const dp_rate_rule_s &rule)
{
    GwDev dev;
    if (dev.get() == nullptr) {
        return;
    }
    DevLock lock;
    for (u32 i = 0; i < dev.get()->dp_num; ++i) {
        dp_cntl_s &dp = dev.get()->dps[i];
        if (dp.desc.dp_id == dp_id) {
            dp.flow_ctrl_s.period = rule.btime;
            dp.flow_ctrl_s.limit = rule.blimit;
            dp.flow_ctrl_l.period = rule.time;
            dp.flow_ctrl_l.limit = rule.limit;
            PR_DEBUG("<set_dp_rate_rule> dpId:%d, btime:%u, blimit:%u, time:%u, limit:%u", dp_id, rule.btime,
                     rule.blimit, rule.time, rule.limit);
            return;
        }
    }
    PR_ERR("no found dp id:%d", dp_id);
}

// The global rule has a single pair and takes the long one; btime and blimit are not used for it.
void __gw_set_all_dp_flow_ctrl_cfg(const dp_rate_rule_s &rule)
{
    {
        DevLock lock;
        dp_rept_flow_ctrl_s *all = get_all_dp_flow_ctrl_rule();
        all->period = rule.time;
        all->limit = rule.limit;
    }
    PR_DEBUG("<set_all_dp_rate_rule> time:%u, limit:%u", rule.time, rule.limit);
}

// Runs before new rules are read, so a rule the cloud has dropped does not live on. Without a
// device record the global rule is still cleared.
i32 __gw_reset_dp_rate_rule()
{
    // Declared before the lock, so it is destroyed after it: the mutex is released first, then the
    // record is given back.
    GwDev dev;
    {
        DevLock lock;
        if (dev.get() != nullptr) {
            for (u32 i = 0; i < dev.get()->dp_num; ++i) {
                dp_cntl_s &dp = dev.get()->dps[i];
                dp.flow_ctrl_s = dp_rept_flow_ctrl_s{kBindPeriod, kBindLimit, 0, 0};
                dp.flow_ctrl_l = dp_rept_flow_ctrl_s{};
            }
        }
        *get_all_dp_flow_ctrl_rule() = dp_rept_flow_ctrl_s{};
    }
    PR_DEBUG("reset dp rate rule finish.");
    return 0;
}

// Rules apply in array order, so when a DP id appears in two of them the later one wins.
i32 __gw_parse_rate_rule_info(cJSON *rules)
{
    const int n = cJSON_GetArraySize(rules);
    for (int i = 0; i < n; ++i) {
        const cJSON *rule = cJSON_GetArrayItem(rules, i);
        if (rule == nullptr) {
            PR_ERR("no find dp rate rule");
            continue;
        }
        const dp_rate_rule_s pair{positive(rule, "btime"), positive(rule, "blimit"), positive(rule, "time"),
                                  positive(rule, "limit")};
        const cJSON *ids = cJSON_GetObjectItemCaseSensitive(rule, "dpIds");
        // A missing dpIds skips the rule, while an empty array below means the global rule; the
        // two must stay apart.
        if (!cJSON_IsArray(ids)) {
            continue;
        }
        const int m = cJSON_GetArraySize(ids);
        if (m == 0) {
            __gw_set_all_dp_flow_ctrl_cfg(pair);
            continue;
        }
        for (int j = 0; j < m; ++j) {
            i32 id = 0;
            // A bad id drops only itself; the other ids of the rule still get it.
            if (!dp_id_of(cJSON_GetArrayItem(ids, j), &id)) {
                PR_ERR("get dpid failed:%d.", j);
                continue;
            }
            __gw_set_dp_flow_ctrl_cfg(id, pair);
        }
    }
    return 0;
}

// The time-zone part: the clock first, so that a zone it refuses leaves
// the record as it was; then both texts under the data lock and the record
// stored. 0, or the clock's refusal.
i32 apply_time_zone(const cJSON *tz)
{
    // cJSON lookups accept a null object and return null, so a missing "config" simply leaves zone
    // and table unchanged.
    const cJSON *config = cJSON_GetObjectItemCaseSensitive(tz, "config");
    const cJSON *zone = cJSON_GetObjectItemCaseSensitive(config, "stdTimeZone");
    // Has the exact size of the record's field, which lets the whole buffer be copied over it
    // below.
    char zone_text[sizeof(gw_actv_if_s::time_z)] = {};
    if (cJSON_IsString(zone)) {
        copy_cut(zone_text, zone->valuestring, sizeof(zone_text) - 1);
        // The clock gets the cut text, the same one the record will hold.
        const i32 rc = uni_set_time_zone(zone_text);
        if (rc != 0) {
            PR_ERR("set timezone err:%d", rc);
            return rc;
        }
        PR_DEBUG("timezone:%s", zone_text);
    }
    // Null when the table is absent or does not fit; the old table then stays in the record and
    // the clock. Otherwise the text is owned here and ends with cJSON_free.
    char *dst = gw_summer_table_text(cJSON_GetObjectItemCaseSensitive(config, "dstIntervals"));
    // A copy of the record is taken under the lock and written after it, so other threads do not
    // wait for the storage. If the allocation fails, the live record still changes but is not
    // stored.
    auto *ai = static_cast<gw_actv_if_s *>(Malloc(sizeof(gw_actv_if_s)));
    {
        vexo::gw::DataLock lock;
        gw_actv_if_s &live = get_gw_cntl()->gw_ai;
        if (cJSON_IsString(zone)) {
            memcpy(live.time_z, zone_text, sizeof(live.time_z));
        }
        if (dst != nullptr) {
            copy_cut(live.s_time_z, dst, sizeof(live.s_time_z) - 1);
        }
        if (ai != nullptr) {
            memcpy(ai, &live, sizeof(*ai));
        }
    }
    if (dst != nullptr) {
        (void)gw_load_sum_time_zone_tbl(dst);
        PR_DEBUG("summer_time_zone:%s", dst);
        cJSON_free(dst);
    }
    if (ai == nullptr) {
        PR_ERR("Malloc Fail");
        return 0;
    }
    const i32 rc = wd_gw_actv_if_write(ai);
    // The copy is wiped before its memory goes back to the pool.
    memset(ai, 0, sizeof(*ai));
    Free(ai);
    if (rc != 0) {
        PR_ERR("actv write err:%d", rc);
    }
    return 0;
}

// Every way out starts tm_ug_cfg again, because the timer fires once; a new return path must do
// the same or the periodic fetch ends.
void __gw_ug_cfg_work(void *)
{
    const u8 nw = get_gw_nw_status();
    // Any status above 1 goes on to fetch, while the reset-log upload waits for exactly 2.
    if (nw <= 1) {
        const i32 rc = start_tm(&gw_cntl_s::tm_ug_cfg, kOfflineRetryMs);
        if (rc != 0) {
            tm_msg_s *tm = tm_of(&gw_cntl_s::tm_ug_cfg);
            PR_ERR("tm_msg start timerID[%d] err", tm != nullptr ? tm->timer : 0);
        }
        return;
    }
    cJSON *cfg = nullptr;
    const i32 op_ret = http_dynamic_cfg_get(m_ug_cfg_get_finished.load() != 0 ? 1 : 0, &cfg);
    if (op_ret != 0) {
        PR_ERR("op_ret:%d", op_ret);
        // The count climbs to 20 and stays there until a fetch succeeds or the state is reset.
        const i32 fails = s_cfg_fail_cnt.load() < kFailCap ? s_cfg_fail_cnt.load() + 1 : kFailCap;
        s_cfg_fail_cnt.store(fails);
        const u32 range = fails < kFailCap ? 6 : 20;
        // The modulo bounds the random part whatever the HAL returns. Failures 1 to 19 use range 6
        // and wait 5 + 0..5, so 5 to 10 minutes; from the 20th on, range 20 gives 5 to 24 minutes.
        const u32 next_min = 5 + vexo_hal_get_random_data(range) % range;
        PR_DEBUG("next_min:%u", next_min);
        start_ug_cfg(next_min * kMinuteMs);
        return;
    }
    s_cfg_fail_cnt.store(0);
    // A fetch that succeeds without a body clears the failure count, but sends no acknowledgement
    // and leaves the finished flag as it was.
    if (cfg == nullptr) {
        start_ug_cfg(kRetryLaterMs);
        return;
    }
    // Both ack ids point into cfg, so cfg may be deleted only after the acknowledgement is sent.
    const char *tz_ack = nullptr;
    const cJSON *tz = cJSON_GetObjectItemCaseSensitive(cfg, "timezone");
    if (tz != nullptr) {
        // A refused zone ends the run before the rate rules are touched: nothing is acknowledged,
        // the finished flag keeps its value, and the fetch is repeated in 5 minutes.
        if (apply_time_zone(tz) != 0) {
            const i32 rc = start_tm(&gw_cntl_s::tm_ug_cfg, kRetryLaterMs);
            if (rc != 0) {
                PR_ERR("strat tm err:%d", rc);
            }
            cJSON_Delete(cfg);
            return;
        }
        const cJSON *ack = cJSON_GetObjectItemCaseSensitive(tz, "ackId");
        tz_ack = cJSON_IsString(ack) ? ack->valuestring : nullptr;
    }
    // Called even when the configuration has no rate rules, since it also brings back the
    // defaults.
    const char *rate_ack = __gw_dp_flow_ctrl_cfg_proc(cfg);
    if (tz_ack != nullptr || rate_ack != nullptr) {
        const i32 rc = http_dynamic_cfg_ack_v20(tz_ack, rate_ack);
        if (rc != 0) {
            PR_ERR("dynamic cfg ack err:%d", rc);
        }
    }
    cJSON_Delete(cfg);
    // Set even if the acknowledgement failed, because the settings are already in force by then.
    m_ug_cfg_get_finished.store(1);
    start_ug_cfg(kDailyMs);
}

// Repeats every 5 s until one upload succeeds or five have failed. Any status other than 2 goes
// straight to the timer without counting a try.
void __gw_rst_log_work(void *)
{
    if (get_gw_nw_status() == kNwCloud) {
        const i32 rc = http_put_rst_log();
        if (rc == 0) {
            PR_DEBUG("put rst log finish");
            return;
        }
        // fetch_add returns the old value, hence the + 1: failures 1 to 4 fall through to the
        // timer, the fifth stops the upload.
        const i32 tries = s_rst_log_tries.fetch_add(1) + 1;
        PR_ERR("put rst log err:%d %d", rc, tries);
        if (tries >= kRstLogTries) {
            return;
        }
    }
    const i32 rc = start_tm(&gw_cntl_s::tm_rst_log, kRstLogRetryMs);
    if (rc != 0) {
        PR_ERR("start tm err:%d", rc);
    }
}

// Moves the job from the timer callback to the worker, where a blocking HTTP call does not hold up
// other timer messages.
void post_work(work_cb work)
{
    const i32 rc = vx_work_queue_add(work, nullptr);
    if (rc != 0) {
        PR_ERR("work add err:%d", rc);
    }
}

// The text as the inside of a JSON string: cJSON escapes quotes,
// backslashes and control characters, so the text comes back whole when
// the copy is read as a JSON string.
char *escape_for_json_string(const char *text)
{
    cJSON *s = cJSON_CreateString(text);
    char *printed = s != nullptr ? cJSON_PrintUnformatted(s) : nullptr;
    cJSON_Delete(s);
    if (printed == nullptr) {
        return nullptr;
    }
    const size_t len = strlen(printed);  // with its two quotes
    // len - 1 is the text without its two quotes plus a terminator. {"a":1} has 7 characters and
    // prints as 11 with quotes and backslashes; 10 bytes are allocated and 9 copied.
    char *out = static_cast<char *>(Malloc(static_cast<u32>(len - 1)));
    if (out != nullptr) {
        memcpy(out, printed + 1, len - 2);
        out[len - 2] = '\0';
    }
    // cJSON's text and the Malloc copy come from different allocators, so each needs its own
    // release call; the caller ends the copy with Free.
    cJSON_free(printed);
    return out;
}

}  // namespace

void __gw_ug_cfg_cb(tm_msg_s *)
{
    post_work(__gw_ug_cfg_work);
}

void __gw_rst_log__cb(tm_msg_s *)
{
    post_work(__gw_rst_log_work);
}

extern "C" {

char *gw_summer_table_text(const cJSON *intervals)
{
    if (intervals == nullptr) {
        return nullptr;
    }
    char *text = cJSON_PrintUnformatted(intervals);
    // >= keeps room for the terminator. A longer table is refused whole, since JSON cut in the
    // middle would no longer parse.
    if (text != nullptr && strlen(text) >= sizeof(gw_actv_if_s::s_time_z)) {
        cJSON_free(text);
        return nullptr;
    }
    return text;
}

char *__gw_dp_flow_ctrl_cfg_proc(cJSON *config)
{
    if (config == nullptr) {
        PR_ERR("param null");
        return nullptr;
    }
    // Printed for the log only; if this fails, the rules are still applied.
    char *text = cJSON_PrintUnformatted(config);
    PR_DEBUG("set dp rate_rule:%s.", text != nullptr ? text : "");
    cJSON_free(text);
    (void)__gw_reset_dp_rate_rule();
    // Looked up after the reset, so a configuration without "rateRule" leaves the defaults in
    // force.
    const cJSON *rate = cJSON_GetObjectItemCaseSensitive(config, "rateRule");
    if (rate == nullptr) {
        return nullptr;
    }
    cJSON *rules = cJSON_GetObjectItemCaseSensitive(rate, "rules");
    if (rules != nullptr) {
        (void)__gw_parse_rate_rule_info(rules);
    }
    const cJSON *ack = cJSON_GetObjectItemCaseSensitive(rate, "ackId");
    // Borrowed from config: the caller must not free it, nor use it once config is deleted.
    return cJSON_IsString(ack) ? ack->valuestring : nullptr;
}

// Makes the next fetch count as the first again and gives the reset log its five tries back; it
// starts no timer.
void gw_cloud_cfg_reset_state(void)
{
    m_ug_cfg_get_finished.store(0);
    s_cfg_fail_cnt.store(0);
    s_rst_log_tries.store(0);
}

VEXO_API i32 gw_load_sum_time_zone_tbl(const char *json)
{
    if (json == nullptr || json[0] == '\0') {
        PR_ERR("count:%d", 0);
        return OPRT_INVALID_PARM;
    }
    cJSON *root = cJSON_Parse(json);
    if (root == nullptr) {
        PR_ERR("json parse err:%s", json);
        return kNotJson;
    }
    const int count = cJSON_GetArraySize(root);
    // cJSON_GetArraySize counts an object's members too, so the type is checked along with the
    // limit that keeps the loop inside zones.
    if (!cJSON_IsArray(root) || count > SUM_ZONE_TAB_LMT) {
        PR_ERR("count:%d", count);
        cJSON_Delete(root);
        return OPRT_INVALID_PARM;
    }
    // Zeroed so that a malformed window keeps its place as 0/0: [[100,200],[5]] gives two entries,
    // 100/200 and 0/0, and a count of 2.
    sum_zone_s zones[SUM_ZONE_TAB_LMT] = {};
    for (int i = 0; i < count; ++i) {
        const cJSON *w = cJSON_GetArrayItem(root, i);
        if (cJSON_IsArray(w) && cJSON_GetArraySize(w) == 2) {
            zones[i].start = window_end(cJSON_GetArrayItem(w, 0));
            zones[i].end = window_end(cJSON_GetArrayItem(w, 1));
        }
    }
    cJSON_Delete(root);
    // An empty array is valid and sets a table of zero windows.
    uni_set_sum_zone_tbl(zones, static_cast<u32>(count));
    return OPRT_OK;
}

VEXO_API void gw_upload_rst_log_set(i32 on)
{
    is_upload_rst_log.store(on);
}

VEXO_API i32 gw_upload_rst_log_get(void)
{
    return is_upload_rst_log.load();
}

VEXO_API void gw_oem_set(i32 oem)
{
    // Folded to 0 or 1, unlike the reset-log switch above, which keeps the host's value as given.
    is_oem.store(oem != 0 ? 1 : 0);
}

VEXO_API i32 gw_oem_get(void)
{
    return is_oem.load();
}

VEXO_API i32 is_gw_oem(void)
{
    // Reads the flag in the control record, which is separate from the is_oem value that
    // gw_oem_set changes.
    return gw_cntl_get_flag(GW_FLAG_OEM);
}

VEXO_API i32 gw_set_udf(const char *json)
{
    if (json == nullptr) {
        PR_ERR("param null");
        return OPRT_INVALID_PARM;
    }
    // The bounded length keeps the scan within 256 bytes even if the host's text has no
    // terminator.
    const size_t len = strnlen(json, kUdfMax);
    // len == 0 is tested first, so json[len - 1] can't reach before the text. Only the outer
    // braces are checked; the JSON is not parsed.
    if (len == 0 || len >= kUdfMax || json[0] != '{' || json[len - 1] != '}') {
        PR_ERR("param err");
        return OPRT_INVALID_PARM;
    }
    // Made before the mutex is taken, so only the swap is locked, and a failure leaves the
    // previous text in place.
    char *copy = escape_for_json_string(json);
    if (copy == nullptr) {
        PR_ERR("malloc error");
        return OPRT_MALLOC_FAILED;
    }
    PR_DEBUG("ori[%s] new[%s]", json, copy);
    vexo::MutexGuard lock(vexo::gw::record_mutex(s_udf_mutex, s_udf_mutex_member));
    Free(s_udf);
    s_udf = copy;
    return OPRT_OK;
}

VEXO_API const char *gw_get_udf(void)
{
    vexo::MutexGuard lock(vexo::gw::record_mutex(s_udf_mutex, s_udf_mutex_member));
    // This is the stored pointer, not a copy: it is valid only until the next gw_set_udf or
    // gw_udf_clear frees it.
    return s_udf;
}

void gw_udf_clear(void)
{
    vexo::MutexGuard lock(vexo::gw::record_mutex(s_udf_mutex, s_udf_mutex_member));
    Free(s_udf);
    s_udf = nullptr;
}

VEXO_API i32 gw_update_versions(void)
{
    {
        vexo::gw::DataLock lock;
        // Marked before the timer starts, so the callback a second later finds the mark.
        get_gw_cntl()->gw_if.sync = 1;
    }
    return start_tm(&gw_cntl_s::tm_gw_if_sync, kVersionPushMs);
}

VEXO_API void tmm_get_dev_token_cb(tm_msg_s *tm)
{
    // The short retry is the default; only a stored token changes it to 5 minutes. With no token
    // held yet, no request is sent and the check repeats after 3 s.
    u32 next = kTokenRetryMs;
    gw_wsm_s wsm;
    gw_cntl_copy_wsm(&wsm);
    if (wsm.token[0] != '\0') {
        cJSON *result = nullptr;
        const i32 rc = http_get_dev_token_create_v20(&result);
        // Done before the result is checked, which works because cJSON lookups return null for a
        // null object.
        const cJSON *token = cJSON_GetObjectItemCaseSensitive(result, "token");
        const cJSON *secret = cJSON_GetObjectItemCaseSensitive(result, "secret");
        if (rc != 0) {
            PR_ERR("post msg error:%d", rc);
        } else if (result == nullptr) {
            PR_ERR("result null");
        } else if (!cJSON_IsString(token) || !cJSON_IsString(secret)) {
            PR_ERR("token_create_v20 failed");
        } else {
            // Token and key change under one lock, so a reader that copies the record gets a
            // matching pair.
            vexo::gw::DataLock lock;
            gw_wsm_s &live = get_gw_cntl()->gw_wsm;
            copy_cut(live.token, token->valuestring, sizeof(live.token) - 1);
            copy_cut(live.reg_key, secret->valuestring, sizeof(live.reg_key) - 1);
            next = kTokenRefreshMs;
            PR_DEBUG("device token received");
        }
        cJSON_Delete(result);
    }
    // The local copy holds the token and key, so it is wiped before the stack is reused.
    memset(&wsm, 0, sizeof(wsm));
    // A null tm makes this a single run without a restart.
    if (tm != nullptr) {
        const i32 rc = cmmod_start_tm_msg(tm, next, TIMER_ONCE);
        if (rc != 0) {
            PR_ERR("start tm err:%d", rc);
        }
    }
}

VEXO_API void vexo_cpu_set_lp_mode(i32 on)
{
    u8 expected = 0;
    // Only the first call counts, whatever its value: after a call with 0, a later call with 1 is
    // ignored and the mode stays 0.
    if (!s_cpu_lp_set_cnt.compare_exchange_strong(expected, 1)) {
        return;
    }
    if (on != 0) {
        (void)vexo_hal_set_cpu_lp_mode(true, 0);
    }
    PR_DEBUG("set cpu lp mode:%d", on);
    s_cpu_lp_mode.store(on);
}

VEXO_API u8 vexo_cpu_get_lp_mode(void)
{
    return s_cpu_lp_mode.load() != 0 ? 1 : 0;
}

VEXO_API char *vexo_get_serialno(void)
{
    return nullptr;
}

VEXO_API i32 gw_is_support_home_security(void)
{
    return 0;
}

VEXO_API i32 gw_set_support_home_security(void)
{
    return OPRT_COM_ERROR;
}

VEXO_API i32 gw_get_gpd_type(i32 type, u8 *out)
{
    // Indexed by type: 0 gives 255, 1 gives 3, 2 gives 1. The elements are one byte each, so
    // sizeof is also the number of entries.
    static constexpr u8 kDevTypes[] = {255, 3, 1};
    if (out == nullptr || type < 0 || type >= static_cast<i32>(sizeof(kDevTypes))) {
        return OPRT_INVALID_PARM;
    }
    *out = kDevTypes[type];
    return OPRT_OK;
}

}  // extern "C"
