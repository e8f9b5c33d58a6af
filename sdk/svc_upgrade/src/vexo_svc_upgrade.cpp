// The firmware upgrade service: notices and silent detection produce a
// firmware record for the pre-callback and the host's callbacks; one
// download at a time runs on its own thread into a data callback, with
// progress reports and the HMAC check; main gateway firmware goes to the
// platform's OTA table through the built-in pre-callback.
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <atomic>
#include <initializer_list>
#include <new>

#include "ct_equal.h"
#include "gw_dev_cntl.h"
#include "gw_intf.h"
#include "iot_httpc_catalogue.h"
#include "lazy_mutex.h"
#include "log_seq.h"
#include "mem_pool.h"
#include "mqc_app.h"
#include "settings.h"
#include "svc_upgrade.h"
#include "svc_upgrade_priv.h"
#include "sys_timer.h"
#include "uni_log.h"
#include "uni_module.h"
#include "uni_thread.h"
#include "uni_time.h"
#include "uni_work_queue.h"
#include "vexo_guard.h"
#include "vexo_hal.h"
#include "vexo_svc_schema_upgrade.h"
#include "vexo_svc_upgrade_http.h"

namespace vexo::upgrade
{
namespace
{

constexpr char kSeq[] = "upgrade";
constexpr u8 kItemBadInfo = 10;
constexpr u8 kItemNoticeFail = 12;
constexpr u8 kItemSilentFail = 13;
constexpr u8 kItemStartArg = 20;
constexpr u8 kItemStartFail = 21;

constexpr u8 kStatusDownloading = 2;
constexpr u8 kStatusFailed = 4;

constexpr i32 kNoMember = -9;
constexpr i32 kSilentIncomplete = -6400;
constexpr i32 kProtocolNotice = 15;

constexpr u32 kDefaultBufSize = 15360;
constexpr u32 kProgressPeriodMs = 2000;
constexpr u32 kGwFirstDetectMs = 15000;
constexpr u32 kSubFirstDetectMs = 300000;
constexpr u32 kLaterMs = 5000;
// The constants ending in S are seconds and are multiplied by 1000 when a timer is armed; those
// ending in Ms go in as they are. A gateway finding is followed by a check after two hours, an
// idle or failed one after six.
constexpr u32 kFoundS = 7200;
constexpr u32 kIdleS = 21600;
constexpr u32 kSubNextS = 5;
constexpr u32 kUdddSilent = 1u << 25;
constexpr u32 kUdddNoSilent = 1u << 24;

// Gives the network state the u8 signature that the table of calls expects.
u8 nw_status_real()
{
    return get_gw_nw_status();
}

const Ops kRealOps = {mqc_app_register_cb, mqc_upgd_progress_rept_v41, nw_status_real, log_seq_insert_error_log};
Ops g_ops = kRealOps;

// The running download.
struct UpgMgr {
    u32 report = 0;
    get_file_data_cb data_cb = nullptr;
    upgrd_notify_cb notify_cb = nullptr;
    void *user = nullptr;
    THRD_HANDLE thread = nullptr;
    thrd_param_s param = {4096, 2, "dev_upgrade_func"};
    // A copy, so the caller's record may go away as soon as vexo_svc_upgrade_start() returns.
    fw_ug_info_s fw = {};
    char dev_id[26] = {};
    u32 buf_size = 0;
    timer_id progress_timer = 0;
    // Tells the failure path of the start whether there is a timer to delete.
    bool timer_added = false;
    // Written by the download thread for each block and read by the progress timer's callback,
    // hence atomic.
    std::atomic<u32> percent{0};
};

// The service's single state. The slot "running" limits it to one download: the start claims it,
// and the download thread empties it as its last act. The timers are created once by the init and
// live on after it succeeds.
struct Service {
    std::atomic<bool> inited{false};
    std::atomic<UpgMgr *> running{nullptr};
    msg_id notice_msg = INVALID_MSG_ID;
    tm_msg_s *gw_detect = nullptr;
    tm_msg_s *sub_detect = nullptr;
    tm_msg_s *finding_guard = nullptr;
    std::atomic<gw_ug_inform_cb> gw_cb{nullptr};
    std::atomic<dev_ug_inform_cb> dev_cb{nullptr};
    std::atomic<upgrade_pre_cb> pre_cb{nullptr};
} s_mgr;

// A silent finding that has not yet been answered by a start or a refusal.
std::atomic<bool> g_finding_pending{false};

// Sub-device detection's pass over the device list (work-queue worker only).
bool g_sub_pass = false;
dev_cntl_s *g_sub_cursor = nullptr;

// The progress reports of all downloads (download thread only).
u32 g_last_percent = 0;
u32 g_last_report_s = 0;

// The progress timer's callback and the download's teardown meet under
// this lock: the callback reads the record only while it is the current
// one, and the teardown clears it before the record is freed.
std::atomic<mutex_handle> g_progress_slot{nullptr};
// Null while no download reports progress. It is compared with a callback's pointer before that
// pointer is followed.
UpgMgr *g_progress_owner = nullptr;

mutex_handle progress_lock()
{
    return vexo::lazy_mutex(g_progress_slot);
}

void error_item(u8 id, i32 value)
{
    (void)g_ops.seq_error(kSeq, id, LOG_SEQ_TYPE_INT, log_seq_int(value));
}

void copy_text(char *dst, size_t size, const char *src)
{
    snprintf(dst, size, "%s", src != nullptr ? src : "");
}

i32 report_status(const char *dev_id, u8 tp, u8 status)
{
    // Null and "" both mean the gateway, so a zeroed dev_id field can be passed in directly.
    if (dev_id != nullptr && dev_id[0] != '\0') {
        return http_dev_update_upgd_stat_v41(dev_id, tp, status);
    }
    return http_gw_update_upgrade_status_v41(tp, status);
}

const char *text_of(const cJSON *obj, const char *name)
{
    // A member of another type counts as missing: "size": 1024 as a number is refused where
    // "size": "1024" is taken.
    const cJSON *item = cJSON_GetObjectItemCaseSensitive(obj, name);
    return cJSON_IsString(item) && item->valuestring != nullptr ? item->valuestring : nullptr;
}

bool has(const cJSON *obj, const char *name)
{
    return text_of(obj, name) != nullptr;
}

u32 to_u32(double v)
{
    // Written as a negated test so that NaN also ends up as 0. Values beyond the range are
    // clamped, since converting them would be undefined: 5000000000 gives 0xFFFFFFFF.
    if (!(v > 0)) {
        return 0;
    }
    return v >= 4294967295.0 ? 0xFFFFFFFFu : static_cast<u32>(v);
}

u8 to_u8(const cJSON *number)
{
    // Keeps the low eight bits, so 257 becomes 1 and -1 becomes 255. The callers have checked that
    // the item is a number.
    return static_cast<u8>(static_cast<u32>(number->valueint) & 0xFFu);
}

u8 url_mode()
{
    gw_actv_if_s ai;
    gw_cntl_copy_actv_if(&ai);
    const u8 mode = ai.dy_tls_m;
    memset(&ai, 0, sizeof(ai));
    return mode;
}

// Size, HMAC and URL of the full or the differential package, the URL
// chosen by the gateway's URL/TLS mode.
void fill_package(const cJSON *answer, UgReq *req)
{
    fw_ug_info_s &fw = req->fw;
    // All three differential members must be there; if one is missing, the full package is used
    // for size, HMAC and URL alike, so the three belong together.
    fw.diff = has(answer, "diffHmac") && has(answer, "diffSize") && has(answer, "diffUrl") ? 1 : 0;
    const bool diff = fw.diff == 1;
    const char *size = text_of(answer, diff ? "diffSize" : "size");
    // The size arrives as decimal text; a text without leading digits gives 0.
    fw.file_size = size != nullptr ? static_cast<u32>(strtoul(size, nullptr, 10)) : 0;
    copy_text(fw.fw_hmac, sizeof(fw.fw_hmac), text_of(answer, diff ? "diffHmac" : "hmac"));
    const char *plain = text_of(answer, diff ? "diffUrl" : "url");
    copy_text(fw.fw_url, sizeof(fw.fw_url), plain);
    const char *https = text_of(answer, diff ? "httpsDiffUrl" : "httpsUrl");
    // The URL is settled in layers: the plain one, then the HTTPS one over it, then the one for
    // the current mode. A later layer that is missing leaves the earlier one in place.
    if (https != nullptr) {
        copy_text(fw.fw_url, sizeof(fw.fw_url), https);
    }
    const char *chosen = nullptr;
    switch (url_mode()) {
        case DYNAMIC_TLS_MODE_PLAIN:
            // Needed although the plain URL was copied above, because an HTTPS URL in the answer
            // has replaced it by now.
            chosen = plain;
            break;
        case DYNAMIC_TLS_MODE_PSK:
        case DYNAMIC_TLS_MODE_PSK_API_CERT_ACTV:
            chosen = text_of(answer, diff ? "pskDiffUrl" : "pskUrl");
            break;
        case DYNAMIC_TLS_MODE_CERT:
            chosen = https;
            break;
        case DYNAMIC_TLS_MODE_CERT_HTTP:
            chosen = text_of(answer, "httpsVerifyUrl");
            break;
        default:
            break;
    }
    // In a PSK mode without a PSK URL nothing is chosen, so the HTTPS URL stays, or the plain one
    // if that is missing too.
    if (chosen != nullptr) {
        copy_text(fw.fw_url, sizeof(fw.fw_url), chosen);
    }
}

// ---- the finding guard ------------------------------------------------------

// A silent finding was handed to the callbacks: unless a start or a
// refusal answers it in time, the guard returns the state to normal.
void finding_armed()
{
    g_finding_pending.store(true, std::memory_order_release);
    const i64 guard_s = vexo::settings::num(vexo::settings::Key::UpgradeFindingGuardS);
    // The upper bound keeps the product within a u32: 4294966 s gives 4294966000 ms. Zero,
    // negative and larger settings fall back to 600000 ms.
    const u32 ms = guard_s > 0 && guard_s < 4294967 ? static_cast<u32>(guard_s) * 1000u : 600000u;
    const i32 rc = cmmod_start_tm_msg(s_mgr.finding_guard, ms, TIMER_ONCE);
    if (rc != OPRT_OK) {
        PR_ERR("ret:%d", rc);
    }
}

void finding_answered()
{
    // The exchange lets only one caller take the finding, and without a pending one nothing is
    // stopped. Starts and refusals may therefore call this for notices too.
    if (g_finding_pending.exchange(false, std::memory_order_acq_rel) && s_mgr.finding_guard != nullptr) {
        (void)cmmod_stop_tm_msg(s_mgr.finding_guard);
    }
}

void finding_guard_cb(tm_msg_s *)
{
    // A finding answered in the meantime leaves nothing to do, and with a download running the
    // state is set back by the download thread when it ends.
    if (!g_finding_pending.exchange(false, std::memory_order_acq_rel) || download_running()) {
        return;
    }
    PR_ERR("upgrade finding neither started nor refused in time, ext stat back to normal");
    error_item(kItemSilentFail, OPRT_COM_ERROR);
    set_gw_ext_stat(GW_EXT_STAT_NORMAL);
}

// ---- handing a record to the callbacks --------------------------------------

// Gateway firmware: the pre-callback first, the host's callback unless the
// pre-callback took it. True when something received the record.
bool offer_gw(const fw_ug_info_s *fw)
{
    // Only the exact value 1 keeps the record from the host. Without a pre-callback it stays 0 and
    // the host is asked directly.
    int handled = 0;
    const upgrade_pre_cb pre = s_mgr.pre_cb.load(std::memory_order_acquire);
    if (pre != nullptr) {
        pre(&handled, fw);
        PR_DEBUG("pre gw ug is set:%d", handled);
    }
    const gw_ug_inform_cb gw = s_mgr.gw_cb.load(std::memory_order_acquire);
    if (gw != nullptr && handled != 1) {
        gw(fw);
        return true;
    }
    // Reached when the host was not called: the record counts as received only if the pre-callback
    // took it.
    return pre != nullptr && handled == 1;
}

bool offer_dev(const char *dev_id, const fw_ug_info_s *fw)
{
    const dev_ug_inform_cb dev = s_mgr.dev_cb.load(std::memory_order_acquire);
    if (dev == nullptr) {
        return false;
    }
    dev(dev_id, fw);
    return true;
}

// A silent finding: the state says upgrading until the download ends or
// the host refuses; with no receiver at all it is normal again at once.
void offer_silent(const UgReq *req)
{
    const bool sub = req->dev_id[0] != '\0';
    // State and guard are set before the callbacks, because a callback may start or refuse right
    // away. Set afterwards, they would overwrite the normal state a refusal had restored and arm a
    // guard for a finding already answered.
    set_gw_ext_stat(sub ? GW_EXT_STAT_DEV_UPGRADING : GW_EXT_STAT_GW_UPGRADING);
    finding_armed();
    const bool taken = sub ? offer_dev(req->dev_id, &req->fw) : offer_gw(&req->fw);
    if (!taken) {
        PR_WARN("no receiver for the firmware of dev:%s", req->dev_id);
        finding_answered();
        set_gw_ext_stat(GW_EXT_STAT_NORMAL);
    }
}

// ---- notices ----------------------------------------------------------------

void notice_work(void *data)
{
    // The worker owns the request from here on and frees it on both paths.
    auto *req = static_cast<UgReq *>(data);
    const bool sub = req->dev_id[0] != '\0';
    cJSON *answer = nullptr;
    i32 rc = sub ? http_dev_chk_upgd_info(req->dev_id, req->tp, &answer) : http_gw_chk_upgd_info(req->tp, &answer);
    if (rc != OPRT_OK) {
        PR_ERR("ret:%d", rc);
    } else if (answer == nullptr) {
        PR_ERR("%s null", "result");
    } else {
        rc = notice_fill(answer, req);
        if (rc != OPRT_OK) {
            PR_ERR("ret:%d", rc);
        }
    }
    // The second test matters: a call can return 0 without an answer, and that case has to take
    // the failure path below.
    if (rc == OPRT_OK && answer != nullptr) {
        // The record holds copies of the texts, so the answer can go before the callbacks run.
        cJSON_Delete(answer);
        if (sub) {
            (void)offer_dev(req->dev_id, &req->fw);
        } else {
            (void)offer_gw(&req->fw);
        }
        set_gw_ext_stat(GW_EXT_STAT_NORMAL);
        Free(req);
        return;
    }
    // Failure path: the cloud hears status 4, the gateway returns to normal, and rc is kept as the
    // value of the error item.
    cJSON_Delete(answer);
    (void)report_status(req->dev_id, req->tp, kStatusFailed);
    set_gw_ext_stat(GW_EXT_STAT_NORMAL);
    Free(req);
    error_item(kItemNoticeFail, rc);
}

void notice_msg_cb(msg_entry_s *msg)
{
    auto *req = static_cast<UgReq *>(msg->pMsgData);
    if (req == nullptr) {
        return;
    }
    // Ownership of the request passes from the MQTT handler through the message to the worker. If
    // queueing fails nobody else will free it or reset the state, so both are done here.
    const i32 rc = vx_work_queue_add(notice_work, req);
    if (rc != OPRT_OK) {
        PR_ERR("ret:%d", rc);
        Free(req);
        set_gw_ext_stat(GW_EXT_STAT_NORMAL);
        error_item(kItemNoticeFail, rc);
    }
}

// ---- silent detection -------------------------------------------------------

std::atomic<u32> g_gw_period_ms{0};
std::atomic<u32> g_sub_period_ms{0};

// Arms a detection timer for a single shot and notes the period for last_detect_ms(). Each path
// through the two detection routines has to end in this call, or detection stops.
void restart(tm_msg_s *tm, u32 ms)
{
    (tm == s_mgr.sub_detect ? g_sub_period_ms : g_gw_period_ms).store(ms, std::memory_order_release);
    const i32 rc = cmmod_start_tm_msg(tm, ms, TIMER_ONCE);
    if (rc != OPRT_OK) {
        PR_ERR("ret:%d", rc);
    }
}

// The silent query for the gateway (dev_id NULL) or a sub-device into req.
i32 silent_query(const char *dev_id, UgReq *req)
{
    cJSON *answer = nullptr;
    i32 rc = http_get_self_fm_ug_info(dev_id, &answer);
    if (rc != OPRT_OK) {
        PR_ERR("ret:%d", rc);
    } else if (answer == nullptr) {
        PR_ERR("%s null", "result");
        // A missing answer is turned into an error, so the callers need to test only the status.
        rc = OPRT_COM_ERROR;
    } else {
        rc = silent_fill(answer, req);
        if (rc != OPRT_OK) {
            PR_ERR("ret:%d", rc);
        }
    }
    cJSON_Delete(answer);
    return rc;
}

// Seconds until the next check when exectime lies ahead, else 0.
u32 wait_for_exectime(const UgReq *req)
{
    const u32 now = uni_time_get_posix();
    // A request without exectime holds 0 and is due at once.
    if (now >= req->exectime) {
        return 0;
    }
    const u32 ahead = req->exectime - now;
    // A time 100 s ahead gives 100. One a day ahead is capped at 21600, after which the cloud is
    // asked again, so a changed plan is noticed within six hours.
    return ahead < kIdleS ? ahead : kIdleS;
}

UgReq *new_req()
{
    auto *req = static_cast<UgReq *>(Malloc(sizeof(UgReq)));
    if (req == nullptr) {
        PR_ERR("%s null", "notify");
        return nullptr;
    }
    // The zeros carry meaning: an empty dev_id stands for the gateway and exectime 0 for "due
    // now".
    memset(req, 0, sizeof(*req));
    return req;
}

void gw_detect_work(void *)
{
    const u8 ext = get_gw_ext_stat();
    // A download of gateway firmware still runs: a second finding would
    // open the OTA table again under it.
    if (g_ops.nw_status() < GW_NW_CLOUD || download_running()) {
        if (download_running()) {
            PR_DEBUG("Dev silent upgrade later:%d.", ext);
        }
        restart(s_mgr.gw_detect, kLaterMs);
        return;
    }
    UgReq *req = new_req();
    // Without memory the query is skipped and the failure handled like one from the cloud.
    const i32 rc = req != nullptr ? silent_query(nullptr, req) : OPRT_MALLOC_FAILED;
    if (rc != OPRT_OK) {
        PR_ERR("silent get firmware fail");
        error_item(kItemSilentFail, rc);
        Free(req);
        restart(s_mgr.gw_detect, kIdleS * 1000u);
        return;
    }
    u32 next = wait_for_exectime(req);
    if (next == 0) {
        // Offered only when due. With exectime 100 s ahead nothing is handed out; the timer is
        // armed for 100000 ms and the next run asks again.
        offer_silent(req);
        PR_DEBUG("silent get firmware finish");
        next = kFoundS;
    }
    // The callbacks see the record only during their call; a download started there works on its
    // own copy.
    Free(req);
    restart(s_mgr.gw_detect, next * 1000u);
    PR_DEBUG("next detect timer:%ds", static_cast<i32>(next));
}

bool subdev_takes_silent(const dev_desc_if_s *desc)
{
    const u32 uddd = static_cast<u32>(desc->uddd);
    // Bit 25 has to be set and bit 24 clear: 0x02000000 passes, 0x03000000 does not.
    return (uddd & kUdddSilent) != 0 && (uddd & kUdddNoSilent) == 0;
}

// The next capable sub-device of the pass into id; false at the end.
bool next_subdev(char *id, size_t size)
{
    // Held for the whole search, which is why the lookup below is the variant for callers that
    // already hold the lock.
    vexo::upgrade::DevListLock lock;
    for (;;) {
        const dev_desc_if_s *desc = gw_dev_traversal_unlock(0, &g_sub_cursor);
        if (desc == nullptr) {
            return false;
        }
        if (desc->bind != 1) {
            continue;
        }
        PR_DEBUG("devid:%s UDDD:0x%04x", desc->id, static_cast<u32>(desc->uddd));
        const dev_cntl_s *dev = get_dev_cntl_unlock(desc->id);
        if (dev == nullptr) {
            PR_ERR("no found devid:%s", desc->id);
            continue;
        }
        // An offline device is passed over for this round and gets its next chance in the
        // following one, as the cursor does not go back.
        if (dev->online != 1) {
            PR_DEBUG("Dev:%s do not support update for offline", desc->id);
            continue;
        }
        if (!subdev_takes_silent(desc)) {
            PR_DEBUG("Dev:%s do not support update", desc->id);
            continue;
        }
        PR_DEBUG("Dev:%s is support update", desc->id);
        // Copied out under the lock, because the description belongs to the list; the query then
        // runs without the lock.
        copy_text(id, size, desc->id);
        return true;
    }
}

void sub_detect_work(void *)
{
    const u8 ext = get_gw_ext_stat();
    // A sub-device finding sets the state to upgrading itself, so the next device waits, polling
    // every 5 s, until a download ends, the host refuses or the guard expires.
    if (g_ops.nw_status() < GW_NW_CLOUD || ext == GW_EXT_STAT_GW_UPGRADING || ext == GW_EXT_STAT_DEV_UPGRADING) {
        PR_DEBUG("Dev silent upgrade later:%d.", ext);
        restart(s_mgr.sub_detect, kLaterMs);
        return;
    }
    if (!g_sub_pass) {
        g_sub_pass = true;
        g_sub_cursor = nullptr;
    }
    char id[sizeof(UgReq::dev_id)] = {};
    // The end of the list closes the pass; the next one begins at the head after six hours.
    if (!next_subdev(id, sizeof(id))) {
        restart(s_mgr.sub_detect, kIdleS * 1000u);
        PR_DEBUG("silent get firmware finish");
        g_sub_pass = false;
        return;
    }
    UgReq *req = new_req();
    const i32 rc = req != nullptr ? silent_query(id, req) : OPRT_MALLOC_FAILED;
    if (rc != OPRT_OK) {
        Free(req);
        // The cursor has already moved on, so the retry in 5 s tries the next device rather than
        // this one.
        restart(s_mgr.sub_detect, kLaterMs);
        error_item(kItemSilentFail, rc);
        return;
    }
    // offer_silent() tells sub-device from gateway by this field; left empty, the firmware would
    // be offered as the gateway's.
    copy_text(req->dev_id, sizeof(req->dev_id), id);
    u32 next = wait_for_exectime(req);
    if (next == 0) {
        offer_silent(req);
        next = kSubNextS;
    }
    Free(req);
    restart(s_mgr.sub_detect, next * 1000u);
}

void queue_work(work_cb work)
{
    const i32 rc = vx_work_queue_add(work, nullptr);
    if (rc != OPRT_OK) {
        PR_ERR("ret:%d", rc);
    }
}

void gw_detect_cb(tm_msg_s *)
{
    queue_work(gw_detect_work);
}

void sub_detect_cb(tm_msg_s *)
{
    queue_work(sub_detect_work);
}

// ---- the download -----------------------------------------------------------

void progress_run(UpgMgr *m)
{
    // Runs on the timer's thread and, through block_cb(), on the download thread. The lock is held
    // during the report as well, so a teardown waits until the report is out.
    vexo::MutexGuard lock(progress_lock());
    // The order of the tests matters: after a teardown m may be freed, so its members are read
    // only once it is known to be the current record.
    if (g_progress_owner != m || m->report != 1) {
        return;
    }
    const u32 percent = m->percent.load(std::memory_order_relaxed);
    PR_DEBUG("mqtt report download percent:%d", static_cast<i32>(percent));
    const i32 rc = g_ops.progress_rept(percent, m->dev_id, m->fw.tp);
    if (rc != OPRT_OK) {
        PR_ERR("ret:%d", rc);
    }
    (void)sys_start_timer(m->progress_timer, kProgressPeriodMs, TIMER_ONCE);
}

void progress_timer_cb(timer_id, void *arg)
{
    progress_run(static_cast<UpgMgr *>(arg));
}

i32 block_cb(void *ctx, u32 total, u32 offset, u8 *buf, u32 len, u32 *remain)
{
    auto *m = static_cast<UpgMgr *>(ctx);
    // Counts the bytes before this block, so the first block reports 0.
    const u32 percent = progress_percent(offset, total);
    m->percent.store(percent, std::memory_order_relaxed);
    const u32 now = uni_time_get_posix();
    // A due report goes out at once and arms the timer anew; between such reports the timer
    // repeats the latest percentage every 2 s.
    if (progress_due(percent, &g_last_percent, g_last_report_s, now)) {
        g_last_report_s = now;
        g_last_percent = percent;
        PR_DEBUG("percent %d offset:%u total:%u report:%d", static_cast<i32>(percent), offset, total,
                 static_cast<i32>(m->report));
        progress_run(m);
    }
    // Called without the progress lock, so a slow host does not hold up the timer callback. Its
    // result goes back to the downloader unchanged.
    return m->data_cb(&m->fw, total, offset, buf, len, remain, m->user);
}

i32 hex_digit(char c)
{
    if (c >= '0' && c <= '9') {
        return c - '0';
    }
    if (c >= 'a' && c <= 'f') {
        return c - 'a' + 10;
    }
    if (c >= 'A' && c <= 'F') {
        return c - 'A' + 10;
    }
    return -1;
}

// 64 hexadecimal digits of either case that spell the 32 bytes.
bool hmac_matches(const char *hex, const u8 check[32])
{
    u8 want[32];
    for (u32 i = 0; i < 32; ++i) {
        // "a3" gives 10 << 4 | 3 = 0xA3. The second digit is read only if the first is valid, so a
        // short text ends at its terminator and is never read past it.
        const i32 hi = hex_digit(hex[2 * i]);
        const i32 lo = hi < 0 ? -1 : hex_digit(hex[2 * i + 1]);
        if (hi < 0 || lo < 0) {
            return false;
        }
        want[i] = static_cast<u8>(hi << 4 | lo);
    }
    // The terminator at index 64 has to be there, so exactly 64 digits are accepted. The bytes are
    // compared with ct_equal(), not memcmp().
    return hex[64] == '\0' && vexo::ct_equal(want, check, sizeof(want));
}

// Stops progress reporting for good: a callback already running finishes
// first, and none reads the record afterwards.
void progress_teardown(UpgMgr *m)
{
    vexo::MutexGuard lock(progress_lock());
    // A callback that was waiting for the lock finds no owner and returns without touching the
    // record or arming the timer again.
    g_progress_owner = nullptr;
    (void)sys_delete_timer(m->progress_timer);
}

void destroy(UpgMgr *m)
{
    // The record was built by placement new in memory from Malloc(), so it is taken down in two
    // steps; delete would not match.
    m->~UpgMgr();
    Free(m);
}

void download_thread(void *arg)
{
    auto *m = static_cast<UpgMgr *>(arg);
    PR_DEBUG("download begin, set upgrade stat:%d", kStatusDownloading);
    // A failed status report is only logged; the download goes ahead.
    i32 rc = report_status(m->dev_id, m->fw.tp, kStatusDownloading);
    if (rc != OPRT_OK) {
        PR_ERR("ret:%d", rc);
    }
    PR_DEBUG("set download buf size:%u", m->buf_size);
    {
        // The owner is set before the timer starts. A callback that found no owner would return
        // without arming the timer again.
        vexo::MutexGuard lock(progress_lock());
        g_progress_owner = m;
    }
    (void)sys_start_timer(m->progress_timer, kProgressPeriodMs, TIMER_ONCE);

    gw_actv_if_s ai;
    gw_cntl_copy_actv_if(&ai);
    u8 check[32] = {};
    // The download call fills check with the HMAC of the received bytes, keyed with the device key
    // from the activation data.
    rc = http_gw_download_file(m->fw.fw_url, m->buf_size, block_cb, m, m->fw.file_size,
                               reinterpret_cast<const u8 *>(ai.key), static_cast<u32>(strnlen(ai.key, sizeof(ai.key))),
                               check);
    memset(&ai, 0, sizeof(ai));
    i32 result = rc;
    if (rc != OPRT_OK) {
        PR_ERR("downlaod file fail:%d %s", rc, m->fw.fw_url);
    } else {
        PR_DEBUG("target file hmac:%s", m->fw.fw_hmac);
        // The code computed over the downloaded bytes is never logged: a log
        // window may show it to the LAN, and it is the device key's answer
        // for bytes whoever served the download chose.
        if (hmac_matches(m->fw.fw_hmac, check)) {
            PR_DEBUG("file hmac check success");
            result = OPRT_OK;
        } else {
            PR_ERR("file hmac check fail");
            // A whole file with the wrong HMAC is treated like a failed download: the host's
            // callback gets the error and the cloud gets status 4.
            result = OPRT_COM_ERROR;
        }
    }
    // Has to come before the host's callback and the release of the record, so that no progress
    // report follows the result or reads freed memory.
    progress_teardown(m);
    // The record passed here dies with m, so the host must copy what it wants to keep. A new start
    // from inside this callback is refused, because the slot is still taken.
    m->notify_cb(&m->fw, result, m->user);
    // Only failures are reported to the cloud here; a success is left to the receiver.
    if (result != OPRT_OK) {
        rc = report_status(m->dev_id, m->fw.tp, kStatusFailed);
        if (rc != OPRT_OK) {
            PR_ERR("ret:%d", rc);
        }
    }
    set_gw_ext_stat(GW_EXT_STAT_NORMAL);
    (void)DeleteThrdHandle(m->thread);
    // The record goes first and the slot last, so a new download is accepted only when this one is
    // fully gone. Other threads merely compare the slot with null and do not follow the pointer.
    destroy(m);
    s_mgr.running.store(nullptr, std::memory_order_release);
}

// ---- the built-in gateway pre-callback ----------------------------------------

i32 ota_data_cb(const fw_ug_info_s *, u32 total, u32 offset, const u8 *data, u32 len, u32 *remain, void *user)
{
    return vexo_hal_ota_data_process(total, offset, data, len, remain, user);
}

void ota_notify_cb(const fw_ug_info_s *, i32 result, void *)
{
    // The platform is told the end only after a whole file with a matching HMAC; on failure the
    // call is left out.
    if (result != OPRT_OK) {
        PR_ERR("upgrade fail");
        return;
    }
    const i32 rc = vexo_hal_ota_end_inform(true);
    if (rc != OPRT_OK) {
        PR_ERR("%d", rc);
    }
}

}  // namespace

Ops &ops()
{
    return g_ops;
}

u32 last_detect_ms(bool sub)
{
    return (sub ? g_sub_period_ms : g_gw_period_ms).load(std::memory_order_acquire);
}

bool download_running()
{
    return s_mgr.running.load(std::memory_order_acquire) != nullptr;
}

i32 notice_fill(const cJSON *answer, UgReq *req)
{
    // These four texts are required in a notice answer. The first one missing ends the check, and
    // the error routine's own status becomes the result.
    for (const char *name : {"url", "size", "hmac", "version"}) {
        if (!has(answer, name)) {
            const i32 rc = http_upgrade_err_proc(answer);
            PR_ERR("ret:%d", rc);
            error_item(kItemBadInfo, rc);
            return rc;
        }
    }
    fill_package(answer, req);
    fw_ug_info_s &fw = req->fw;
    copy_text(fw.sw_ver, sizeof(fw.sw_ver), text_of(answer, "version"));
    // The type comes from the notice, not from the answer.
    fw.tp = req->tp;
    fw.silent = 0;
    PR_DEBUG("hmac:%s,ver:%s,url:%s,file_size:%u,dev_id:%s,cloud tp:%d, local tp:%d", fw.fw_hmac, fw.sw_ver,
             fw.fw_url, fw.file_size, req->dev_id, fw.tp, req->tp);
    return OPRT_OK;
}

i32 silent_fill(const cJSON *answer, UgReq *req)
{
    const cJSON *type = cJSON_GetObjectItemCaseSensitive(answer, "type");
    // Checked before anything is written, so an incomplete answer leaves the request untouched.
    // Unlike a notice answer, this one has to carry the type itself, as a number.
    if (!has(answer, "url") || !has(answer, "hmac") || !has(answer, "version") || !cJSON_IsNumber(type) ||
        !has(answer, "size")) {
        PR_ERR("json err");
        error_item(kItemBadInfo, kSilentIncomplete);
        return kSilentIncomplete;
    }
    const cJSON *exectime = cJSON_GetObjectItemCaseSensitive(answer, "exectime");
    if (cJSON_IsNumber(exectime)) {
        // Taken from valuedouble because cJSON limits valueint to the int range, which ends at
        // 2147483647 and so in 2038.
        req->exectime = to_u32(exectime->valuedouble);
        PR_DEBUG("exectime:%d", static_cast<i32>(req->exectime));
    }
    fill_package(answer, req);
    fw_ug_info_s &fw = req->fw;
    copy_text(fw.sw_ver, sizeof(fw.sw_ver), text_of(answer, "version"));
    req->tp = to_u8(type);
    fw.tp = req->tp;
    fw.silent = 1;
    PR_DEBUG("silent get firmware, hmac:%s, ver:%s, url:%s, file_size:%d, cloud tp:%d, local tp:%d", fw.fw_hmac,
             fw.sw_ver, fw.fw_url, static_cast<i32>(fw.file_size), fw.tp, req->tp);
    return OPRT_OK;
}

i32 notice_handler(cJSON *root)
{
    PR_NOTICE("Rev Upgrade Cmd");
    const cJSON *data = cJSON_GetObjectItemCaseSensitive(root, "data");
    if (data == nullptr) {
        PR_ERR("%s null", "cjson");
        return OPRT_INVALID_PARM;
    }
    const cJSON *type = cJSON_GetObjectItemCaseSensitive(data, "firmwareType");
    if (!cJSON_IsNumber(type)) {
        PR_ERR("%s null", "firmwareType");
        return kNoMember;
    }
    auto *req = static_cast<UgReq *>(Malloc(sizeof(UgReq)));
    if (req == nullptr) {
        PR_ERR("%s null", "notify");
        return OPRT_MALLOC_FAILED;
    }
    memset(req, 0, sizeof(*req));
    req->tp = to_u8(type);
    // Without a "cid" the field becomes "", which addresses the gateway.
    copy_text(req->dev_id, sizeof(req->dev_id), text_of(data, "cid"));
    // Set before the message is posted: the worker resets the state when it is done and could
    // otherwise do so before it was set, leaving the gateway in the upgrading state.
    set_gw_ext_stat(req->dev_id[0] != '\0' ? GW_EXT_STAT_DEV_UPGRADING : GW_EXT_STAT_GW_UPGRADING);
    // From a successful post on the request belongs to the receiver; after a failure it is freed
    // and the state taken back here.
    const i32 rc = cmmod_post_msg(s_mgr.notice_msg, req, sizeof(*req));
    if (rc != OPRT_OK) {
        PR_ERR("ret:%d", rc);
        Free(req);
        set_gw_ext_stat(GW_EXT_STAT_NORMAL);
        return rc;
    }
    return OPRT_OK;
}

u32 progress_percent(u32 offset, u32 total)
{
    u32 percent = 0;
    // The product stays within a u32, since 42949671 * 100 = 4294967100. The + 1 avoids a division
    // by zero: 524288 of 1048576 gives 52428800 / 1048577 = 49.
    if (total <= 42949671u) {
        percent = offset * 100u / (total + 1u);
    } else {
        // Both sides are scaled down first: 50000000 of 100000000 gives 500000 / 10001 = 49.
        percent = (offset / 100u) / (total / 10000u + 1u);
    }
    return percent > 98u ? 98u : percent;
}

bool progress_due(u32 percent, u32 *last_percent, u32 last_s, u32 now_s)
{
    // With the last value set to 0 the rise to 98 is 98 points, so the first arrival at 98 passes
    // the test below however recent the last report was.
    if (*last_percent != 98u && percent == 98u) {
        *last_percent = 0;
    }
    const bool quiet = now_s - last_s < 5u;
    // Unsigned on purpose of the wrap: when a new download starts at 0 after an earlier one ended
    // at 98, the difference is 4294967198 and the report goes out.
    const bool small_rise = percent - *last_percent < 30u;
    const bool holds = percent < 98u || now_s == last_s;
    // Held back only if all three hold. At 40 percent, 2 s after a report of 35, nothing is sent;
    // at 65 the rise of 30 is enough. Once at 98, a report may go out each new second.
    return !(quiet && small_rise && holds);
}

void progress_reset()
{
    g_last_percent = 0;
    g_last_report_s = 0;
}

void builtin_pre_cb(int *handled, const fw_ug_info_s *fw)
{
    PR_DEBUG("Rev Pre_GW Upgrade Info, tp:%d, url:%s, hmac:%s, ver:%s, file_size:%d", fw->tp, fw->fw_url,
             fw->fw_hmac, fw->sw_ver, static_cast<i32>(fw->file_size));
    // Only type 0 is handled here; with *handled at 0 the record goes on to the host's gateway
    // callback.
    if (fw->tp != 0) {
        *handled = 0;
        return;
    }
    *handled = 1;
    // The OTA table is opened only when the download can start: a second
    // open would restart the platform's image under a running download.
    i32 rc = download_running() ? OPRT_COM_ERROR : vexo_hal_ota_start_inform(fw->file_size);
    if (rc == OPRT_OK) {
        // Report flag 1 turns progress reports on and size 0 selects the default buffer. A
        // successful start also answers a pending silent finding.
        rc = vexo_svc_upgrade_start(nullptr, fw, ota_data_cb, nullptr, ota_notify_cb, 1, 0);
    }
    if (rc != OPRT_OK) {
        // Nobody else will answer this record: the cloud learns of the
        // failure and the gateway takes commands again.
        PR_ERR("err:%d", rc);
        finding_answered();
        const i32 st = report_status(nullptr, fw->tp, kStatusFailed);
        if (st != OPRT_OK) {
            PR_ERR("ret:%d", st);
        }
        set_gw_ext_stat(GW_EXT_STAT_NORMAL);
    }
}

}  // namespace vexo::upgrade

using namespace vexo::upgrade;

VEXO_API i32 vexo_svc_upgrade_init(gw_ug_inform_cb gw_cb, dev_ug_inform_cb dev_cb)
{
    // Stored before the test below, so a repeated init swaps the callbacks without creating the
    // timers twice.
    s_mgr.gw_cb.store(gw_cb, std::memory_order_release);
    s_mgr.dev_cb.store(dev_cb, std::memory_order_release);
    if (s_mgr.inited.load(std::memory_order_acquire)) {
        // Another start-up variant: the new callbacks, the same timers.
        return OPRT_OK;
    }
    // Each step runs only if the ones before it succeeded, so rc keeps the first failure.
    i32 rc = cmmod_reg_msgcb(notice_msg_cb, &s_mgr.notice_msg);
    if (rc == OPRT_OK) {
        rc = cmmod_cr_tm_msg_hand(gw_detect_cb, nullptr, &s_mgr.gw_detect);
    }
    if (rc == OPRT_OK) {
        rc = cmmod_cr_tm_msg_hand(sub_detect_cb, nullptr, &s_mgr.sub_detect);
    }
    if (rc == OPRT_OK) {
        rc = cmmod_cr_tm_msg_hand(finding_guard_cb, nullptr, &s_mgr.finding_guard);
    }
    // Last in the chain because it releases its own timers on failure; the unwinding below then
    // has to cover only what was created here.
    if (rc == OPRT_OK) {
        rc = vx_schema_upgrade_init();
    }
    if (rc == OPRT_OK) {
        s_mgr.inited.store(true, std::memory_order_release);
        PR_NOTICE("vexo svc upgrade init success!");
        return OPRT_OK;
    }
    PR_ERR("ret:%d", rc);
    // Released handles go back to their empty values, so a later init can start over; the
    // callbacks stay stored.
    if (s_mgr.notice_msg != INVALID_MSG_ID) {
        (void)cmmod_unreg_msgcb(s_mgr.notice_msg);
        s_mgr.notice_msg = INVALID_MSG_ID;
    }
    for (tm_msg_s **tm : {&s_mgr.gw_detect, &s_mgr.sub_detect, &s_mgr.finding_guard}) {
        if (*tm != nullptr) {
            (void)cmmod_release_tm_msg(*tm);
            *tm = nullptr;
        }
    }
    return rc;
}

VEXO_API i32 vexo_svc_upgrade_register_pre_cb(upgrade_pre_cb cb)
{
    // The activation installs the built-in one through this same slot, so a host's own
    // pre-callback has to be registered after it to stay in force.
    s_mgr.pre_cb.store(cb, std::memory_order_release);
    return OPRT_OK;
}

VEXO_API i32 vexo_svc_upgrade_active(void)
{
    (void)vexo_svc_upgrade_register_pre_cb(builtin_pre_cb);
    i32 rc = g_ops.register_cb(kProtocolNotice, notice_handler);
    // Without the notice handler the activation ends here, and neither detection nor the schema
    // refresh is started.
    if (rc != OPRT_OK) {
        PR_ERR("ret:%d", rc);
        return rc;
    }
    // A failed timer start is logged and does not stop the activation; rc is overwritten by the
    // steps that follow.
    rc = cmmod_start_tm_msg(s_mgr.gw_detect, kGwFirstDetectMs, TIMER_ONCE);
    if (rc != OPRT_OK) {
        PR_ERR("ret:%d", rc);
    }
    rc = cmmod_start_tm_msg(s_mgr.sub_detect, kSubFirstDetectMs, TIMER_ONCE);
    if (rc != OPRT_OK) {
        PR_ERR("ret:%d", rc);
    }
    rc = vx_schema_upgrade_active();
    PR_NOTICE("upgrade active success");
    return rc;
}

VEXO_API i32 vexo_svc_upgrade_detect_reset(u32 ms)
{
    if (!s_mgr.inited.load(std::memory_order_acquire)) {
        return OPRT_OK;
    }
    i32 rc = OPRT_OK;
    for (tm_msg_s *tm : {s_mgr.gw_detect, s_mgr.sub_detect}) {
        rc = cmmod_stop_tm_msg(tm);
        if (rc != OPRT_OK) {
            PR_ERR("ret:%d", rc);
        }
        rc = cmmod_start_tm_msg(tm, ms, TIMER_ONCE);
        if (rc != OPRT_OK) {
            PR_ERR("ret:%d", rc);
        }
    }
    PR_DEBUG("upgrade detect reset success");
    return rc;
}

VEXO_API i32 vexo_svc_upgrade_refuse(const fw_ug_info_s *fw, const char *dev_id)
{
    if (fw == nullptr) {
        PR_ERR("%s null", "fw");
        return OPRT_INVALID_PARM;
    }
    PR_DEBUG("refuse to upgrade dev:%s", dev_id != nullptr ? dev_id : "");
    // Comes before the cloud call, which may take a while; otherwise the guard could expire during
    // it and log a finding that was in fact refused.
    finding_answered();
    const i32 rc = report_status(dev_id, fw->tp, kStatusFailed);
    // Done even if the report failed, so a refusal always frees the gateway's state; the caller
    // still gets the report's status.
    set_gw_ext_stat(GW_EXT_STAT_NORMAL);
    return rc;
}

VEXO_API i32 vexo_svc_upgrade_result_report(const char *dev_id, u8 tp, u8 status)
{
    return report_status(dev_id, tp, status);
}

VEXO_API i32 vexo_svc_upgrade_schema_notify(void)
{
    return vx_schema_upgrade_notify();
}

VEXO_API i32 vexo_svc_upgrade_start(const char *dev_id, const fw_ug_info_s *fw, get_file_data_cb data_cb,
                                    void *user, upgrd_notify_cb notify_cb, u8 report, u32 buf_size)
{
    const char *missing = fw == nullptr ? "fw" : data_cb == nullptr ? "get_file_cb"
                                             : notify_cb == nullptr ? "upgrd_nofity_cb"
                                                                    : nullptr;
    if (missing != nullptr) {
        PR_ERR("%s null", missing);
        error_item(kItemStartArg, OPRT_INVALID_PARM);
        return OPRT_INVALID_PARM;
    }
    // An early way out that saves the allocation; the exchange further down is what decides
    // between two starts at the same time.
    if (download_running()) {
        return OPRT_COM_ERROR;
    }
    void *mem = Malloc(sizeof(UpgMgr));
    if (mem == nullptr) {
        PR_ERR("%s null", "p_upg_mgr");
        error_item(kItemStartFail, OPRT_MALLOC_FAILED);
        return OPRT_MALLOC_FAILED;
    }
    auto *m = new (mem) UpgMgr();
    // The test of the slot and its claim are one step: the worker's built-in
    // pre-callback and host threads start downloads.
    UpgMgr *expected = nullptr;
    // The loser takes down its own record, which nobody else has seen, and leaves the running
    // download alone.
    if (!s_mgr.running.compare_exchange_strong(expected, m, std::memory_order_acq_rel)) {
        destroy(m);
        return OPRT_COM_ERROR;
    }
    m->report = report;
    m->data_cb = data_cb;
    m->notify_cb = notify_cb;
    m->user = user;
    m->fw = *fw;
    copy_text(m->dev_id, sizeof(m->dev_id), dev_id);
    m->buf_size = buf_size != 0 ? buf_size : kDefaultBufSize;
    // The timer has to exist before the thread does, because the thread starts it right away.
    i32 rc = sys_add_timer(progress_timer_cb, m, &m->progress_timer);
    if (rc == OPRT_OK) {
        m->timer_added = true;
        // Once this succeeds the record belongs to the new thread, which may free it at any
        // moment, so nothing below reads it on the success path.
        rc = CreateAndStart(&m->thread, nullptr, nullptr, download_thread, m, &m->param);
    }
    if (rc != OPRT_OK) {
        PR_ERR("ret:%d", rc);
        if (m->timer_added) {
            (void)sys_delete_timer(m->progress_timer);
        }
        destroy(m);
        s_mgr.running.store(nullptr, std::memory_order_release);
        error_item(kItemStartFail, rc);
        return rc;
    }
    // Only a successful start answers a finding. After a failed one the guard stays armed and
    // still brings the state back to normal.
    finding_answered();
    return OPRT_OK;
}
