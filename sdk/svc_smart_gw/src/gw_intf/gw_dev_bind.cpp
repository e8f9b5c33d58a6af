// Cloud binding of sub-devices and their version pushes.
//
// The host registers a sub-device; the bind work later binds it with the
// cloud on the work-queue worker. The cloud calls are made without the
// device mutex, so reports and command lookups never wait for the network:
// each run copies what a call needs under the mutex, holds a reference to
// the record across the call, and applies the answer only when the id still
// names that same record.
#include "gw_dev_bind.h"

#include <cjson/cJSON.h>
#include <string.h>

#include "gw_cntl_priv.h"
#include "gw_dev_priv.h"
#include "gw_dev_walk.h"
#include "iot_httpc_catalogue.h"
#include "mem_pool.h"
#include "mqc_pending.h"
#include "uni_base.h"
#include "uni_log.h"
#include "uni_module.h"
#include "uni_time_queue.h"
#include "uni_work_queue.h"
#include "ws_db_subdev.h"

namespace
{

using vexo::gw::DevMutex;

// Both work items test for equality with this value; in another network state they make no cloud
// call and try again after kRetryMs.
constexpr u8 kNwCloudConnected = 2;
constexpr u32 kBindFirstMs = 100;
constexpr u32 kRetryMs = 1000;
constexpr u32 kIfSyncFirstMs = 2000;
// Caps bind_cnt and ver_sync_cnt alike: counts 0, 1 and 2 still allow a call, 3 does not. Code
// that wants no further attempt writes this value straight into the counter.
constexpr u8 kMaxAttempts = 3;
constexpr i32 kAbiPowerSaving = 1024;
constexpr i32 kAbiAlwaysOnline = 32768;
constexpr u8 kResetTypeCloud = 1;

gw_cntl_s &gw()
{
    return *get_gw_cntl();
}

// Copies at most cap - 1 bytes and always ends the text.
void copy_text(char *dst, size_t cap, const char *src)
{
    if (src == nullptr) {
        dst[0] = '\0';
        return;
    }
    // cap must be at least 1, or cap - 1 wraps around. With cap 16 and a text of 20 characters, n
    // is 15 and the terminator lands in dst[15].
    const size_t n = strnlen(src, cap - 1);
    memcpy(dst, src, n);
    dst[n] = '\0';
}

// Another cloud-bound record uses the schema stored under dev's schema id.
bool schema_shared_unlock(const dev_cntl_s *dev)
{
    for (const dev_cntl_s *d = gw().dev_list; d != nullptr; d = d->next) {
        // dev itself is skipped because it matches its own schema id and would make its schema
        // look shared.
        if (d != dev && d->deleted == 0 && d->dev_if.bind == 1 &&
            vexo_strncasecmp(d->dev_if.s_id, dev->dev_if.s_id, sizeof(dev->dev_if.s_id)) == 0) {
            return true;
        }
    }
    return false;
}

// n is not checked here: the callers bound it by GW_ATTR_NUM_MAX or by the record's own attr_num.
// With n 0 neither array is touched, so from may be null.
void copy_attrs(gw_attr_s *to, const gw_attr_s *from, u32 n)
{
    for (u32 i = 0; i < n; ++i) {
        to[i].tp = from[i].tp;
        copy_text(to[i].ver, sizeof(to[i].ver), from[i].ver);
    }
}

// What a bind or version push sends, copied from the record under the
// mutex, with a reference that keeps the record's memory while the call
// runs.
struct Request {
    dev_cntl_s *dev = nullptr;
    dev_desc_if_s desc{};

    // Both users declare the Request ahead of their locks, so the reference is dropped after the
    // mutex is released. A copied Request would drop the same reference twice.
    ~Request() { put_dev_cntl(dev); }
    // Mutex held: true when the id still names the record the call was
    // made for.
    bool still_current() const { return dev->deleted == 0 && __get_dev_cntl_unlock(desc.id) == dev; }
};

// Mutex held: takes the request for the registered record of id when
// pick says it still wants a call.
template <typename Pick>
bool take_request(const char *id, Pick pick, Request *req)
{
    dev_cntl_s *dev = __get_dev_cntl_unlock(id);
    if (dev == nullptr || !pick(dev)) {
        return false;
    }
    // Taken before the caller lets go of the mutex; otherwise an unbind could free the record
    // while the cloud call runs.
    __gw_dev_add_ref_unlock(dev);
    req->dev = dev;
    // A full copy, because gw_subdevice_update may rewrite dev_if during the call; push_versions
    // also compares against it afterwards.
    memcpy(&req->desc, &dev->dev_if, sizeof(req->desc));
    return true;
}

// Null for a missing member and for one that is not a text. The result points into the JSON tree,
// so it must be copied before cJSON_Delete.
const char *text_member(const cJSON *obj, const char *name)
{
    const cJSON *item = cJSON_GetObjectItemCaseSensitive(obj, name);
    return cJSON_IsString(item) ? item->valuestring : nullptr;
}

// The list flag is set by __tmm_get_dev_list_work after a successful query or the third failure in
// a row, so a failing list query delays binding but does not block it for good.
bool bind_preconditions()
{
    return get_gw_nw_status() == kNwCloudConnected && gw_cntl_get_wsm_stat() == GW_WSM_ACTIVATED &&
           gw_cntl_get_flag(GW_FLAG_LIST_SYNCED) == 1;
}

// Called without the device mutex, since the host's callback may call gateway functions that take
// it.
void bind_result(const char *id, i32 result)
{
    gw_cbs_intf_s cbs;
    gw_cntl_copy_gw_cbs(&cbs);
    if (cbs.gw_dev_bind_result_cb != nullptr) {
        cbs.gw_dev_bind_result_cb(id, result);
    }
}

// kSkipped covers both a record that wants no call and an answer that came too late. kBound ends
// the loop in __tmm_dev_bind_work; after the other two it goes on to the next device.
enum class BindOutcome { kSkipped, kBound, kFailed };

// Mutex held, the request still current: applies a bind answer. On
// success *reset tells whether the cloud asked for a factory reset.
i32 apply_bind_answer(const Request &req, const cJSON *answer, bool *reset)
{
    dev_cntl_s *dev = req.dev;
    const char *schema_id = text_member(answer, "schemaId");
    const char *schema = text_member(answer, "schema");
    if (schema_id == nullptr || schema == nullptr) {
        PR_ERR("data null");
        dev->online_sync = 0;
        // An answer without a schema is final: the count jumps to 3, so bind_one reports the error
        // at once and later runs pass over the record.
        dev->bind_cnt = kMaxAttempts;
        return OPRT_INVALID_PARM;
    }
    dev->online = 1;
    dev->online_sync = 2;
    // bind and s_id must be in place before __gw_bind_device_inner_unlock, which uses s_id as the
    // key of the stored schema and writes the whole dev_if to storage.
    dev->dev_if.bind = 1;
    copy_text(dev->dev_if.s_id, sizeof(dev->dev_if.s_id), schema_id);
    const cJSON *abi = cJSON_GetObjectItemCaseSensitive(answer, "ability");
    if (cJSON_IsNumber(abi)) {
        dev->dev_if.abi = abi->valueint;
        PR_DEBUG("dev_cntl->dev_if.abi:%d", dev->dev_if.abi);
        // These two values override the sub_tp given at registration; with another number it
        // stays. An answer of 1024 gives sub_tp 1 and takes back the online state set above.
        if (dev->dev_if.abi == kAbiAlwaysOnline) {
            dev->dev_if.sub_tp = 0;
        } else if (dev->dev_if.abi == kAbiPowerSaving) {
            dev->dev_if.sub_tp = 1;
            dev->online = 0;
        }
    }
    const char *virt_id = text_member(answer, "devId");
    if (virt_id != nullptr) {
        PR_DEBUG("virt_id:%s", virt_id);
    } else {
        PR_WARN("devId not exist.");
    }
    // On success the registry puts a new record with a DP table in this one's place. dev is then
    // retired and may live on through the request's reference alone, so state meant to last has to
    // be set before this call.
    const i32 rc = __gw_bind_device_inner_unlock(dev, schema);
    if (rc != OPRT_OK) {
        PR_ERR("bind_device_inner err:%d", rc);
        dev->bind_cnt = kMaxAttempts;
        dev->dev_if.bind = 0;
        return rc;
    }
    const cJSON *rst = cJSON_GetObjectItemCaseSensitive(answer, "resetFactory");
    if (cJSON_IsBool(rst)) {
        PR_NOTICE("cloud_reset:%d sub-devID:%s", cJSON_IsTrue(rst) ? 1 : 0, req.desc.id);
        *reset = cJSON_IsTrue(rst);
    }
    return OPRT_OK;
}

// One device's cloud bind. Callbacks run without the mutex.
BindOutcome bind_one(const char *id, bool *again)
{
    Request req;
    {
        DevMutex lock;
        auto wants_bind = [](const dev_cntl_s *d) {
            return d->dev_if.bind != 1 && d->bind_cnt < kMaxAttempts;
        };
        if (!take_request(id, wants_bind, &req)) {
            return BindOutcome::kSkipped;
        }
        // 1 marks a call under way; a failed call puts it back to 0 and an accepted answer sets 2.
        req.dev->online_sync = 1;
    }
    const dev_desc_if_s &d = req.desc;
    cJSON *answer = nullptr;
    i32 rc = http_device_bind(d.id, d.pk, d.fk, d.sw_ver, 1, d.tp, d.attr, d.attr_num, d.oem, &answer);
    bool reset = false;
    bool report = false;
    {
        DevMutex lock;
        // The id may have been unbound or registered anew during the call. The answer then belongs
        // to a retired record and is dropped without a count or a report.
        if (!req.still_current()) {
            PR_NOTICE("dev %s changed while binding", d.id);
            cJSON_Delete(answer);
            return BindOutcome::kSkipped;
        }
        dev_cntl_s *dev = req.dev;
        if (rc != OPRT_OK) {
            dev->online_sync = 0;
            PR_ERR("dev bind err:%d", rc);
            // The failures that raise the count to 1 and 2 stay silent; the third makes it 3 and
            // report true. The run started after that finds the attempts used up and skips the
            // device.
            ++dev->bind_cnt;
            *again = true;
        } else {
            rc = apply_bind_answer(req, answer, &reset);
        }
        // A failed step that used the last attempt tells the host once.
        report = rc != OPRT_OK && dev->bind_cnt >= kMaxAttempts;
    }
    cJSON_Delete(answer);
    if (rc != OPRT_OK) {
        if (report) {
            bind_result(d.id, rc);
        }
        return BindOutcome::kFailed;
    }
    // The host hears of the reset before it hears of the successful bind.
    if (reset) {
        iot_cbs_intf_s cbs;
        gw_cntl_copy_cbs(&cbs);
        if (cbs.dev_reset_cb != nullptr) {
            cbs.dev_reset_cb(d.id, kResetTypeCloud);
        }
    }
    bind_result(d.id, OPRT_OK);
    *again = true;
    return BindOutcome::kBound;
}

// One device's version push.
void push_versions(const char *id, bool *again)
{
    Request req;
    {
        DevMutex lock;
        auto wants_push = [](const dev_cntl_s *d) {
            return d->dev_if.sync == 1 && d->ver_sync_cnt < kMaxAttempts;
        };
        if (!take_request(id, wants_push, &req)) {
            return;
        }
    }
    const dev_desc_if_s &d = req.desc;
    const i32 rc = http_device_update_versions_v41(d.id, d.sw_ver, d.tp, d.attr, d.attr_num);
    DevMutex lock;
    if (!req.still_current()) {
        return;
    }
    dev_cntl_s *dev = req.dev;
    if (rc != OPRT_OK) {
        PR_ERR("dev upd ver err:%d", rc);
        // sync stays 1, so the next run's snapshot holds the device again; after the third failure
        // wants_push refuses it until gw_subdevice_update clears the count.
        ++dev->ver_sync_cnt;
        *again = true;
        return;
    }
    // An update that came in during the call is pushed by its own timer.
    if (strcmp(dev->dev_if.sw_ver, d.sw_ver) != 0 || dev->dev_if.attr_num != d.attr_num ||
        memcmp(dev->dev_if.attr, d.attr, sizeof(d.attr)) != 0) {
        return;
    }
    dev->dev_if.sync = 0;
    const i32 wrc = wd_dev_if_write(&dev->dev_if);
    if (wrc != OPRT_OK) {
        PR_ERR("wd_dev_if_write error:%d", wrc);
        // The cloud has accepted these versions already, so the full count keeps the record,
        // though marked pending again, from being sent once more.
        dev->dev_if.sync = 1;
        dev->ver_sync_cnt = kMaxAttempts;
    }
}

}  // namespace

// Mutex held by the caller. Registers the sub-device locally and leaves the cloud to the bind
// work: an existing record of the id goes first, then a fresh descriptor is stored, a record
// without DPs is published and the timer is started.
i32 __gw_bind_device_unlock(u8 tp, u32 uddd, u32 uddd2, const char *id, const char *pk, const char *fk,
                            const char *sw_ver, const gw_attr_s *attrs, u32 attr_num, u32 oem, u32, u32, u32,
                            u8 sub_tp)
{
    if (id == nullptr || sw_ver == nullptr || attr_num > GW_ATTR_NUM_MAX ||
        (attr_num != 0 && attrs == nullptr)) {
        PR_ERR("invalid param");
        return OPRT_INVALID_PARM;
    }
    dev_cntl_s *old = __get_dev_cntl_unlock(id);
    // A known id replaces its own record, so the limit applies to new ids alone.
    if (old == nullptr && __gw_is_subdev_cnt_over_max_unlock() == 1) {
        PR_ERR("sub-devive cnt over max, cur:%d", __gw_get_subdev_cnt_unlock());
        return OPRT_COM_ERROR;
    }
    if (old != nullptr) {
        i32 rc = OPRT_OK;
        // The schema is judged while old is still there, as the unbind below may free it. Errors
        // in these three steps are logged and do not stop the new registration.
        if (old->dev_if.bind == 1 && !schema_shared_unlock(old) &&
            (rc = wd_dev_schema_delete(old->dev_if.s_id)) != OPRT_OK) {
            PR_ERR("schema del err:%d", rc);
        }
        if ((rc = wd_dev_if_delete(id)) != OPRT_OK) {
            PR_ERR("dev del err:%d", rc);
        }
        if ((rc = __gw_lc_unbind_device_unlock(id)) != OPRT_OK) {
            PR_ERR("unbind dev err:%d", rc);
        }
    }
    auto *desc = static_cast<dev_desc_if_s *>(Malloc(sizeof(dev_desc_if_s)));
    if (desc == nullptr) {
        PR_ERR("malloc fail");
        return OPRT_COM_ERROR;
    }
    // Zeroing leaves bind at 0, which is what makes __tmm_dev_bind_work pick the device.
    memset(desc, 0, sizeof(*desc));
    if (fk != nullptr && fk[0] != '\0') {
        copy_text(desc->fk, sizeof(desc->fk), fk);
    }
    copy_text(desc->pk, sizeof(desc->pk), pk);
    copy_text(desc->id, sizeof(desc->id), id);
    copy_text(desc->sw_ver, sizeof(desc->sw_ver), sw_ver);
    desc->tp = tp;
    desc->sub_tp = sub_tp;
    desc->uddd = static_cast<i32>(uddd);
    desc->uddd2 = static_cast<i32>(uddd2);
    desc->oem = static_cast<i32>(oem);
    copy_attrs(desc->attr, attrs, attr_num);
    desc->attr_num = static_cast<u8>(attr_num);
    i32 rc = wd_dev_if_write(desc);
    if (rc == OPRT_OK) {
        // The registry copies the descriptor into its record, so desc can be freed right after.
        rc = __gw_lc_bind_dev_not_attach_dp(desc, 0);
    }
    Free(desc);
    if (rc != OPRT_OK) {
        return rc;
    }
    vexo::gw::start_subdev_tm(gw().tm_dev_bind, kBindFirstMs);
    return OPRT_OK;
}

// The schema is stored before the descriptor that refers to it, and the registry comes last; the
// first error ends the sequence. A caller that uses dev afterwards needs a reference, since the
// install retires it.
i32 __gw_bind_device_inner_unlock(dev_cntl_s *dev, const char *schema)
{
    if (dev == nullptr || schema == nullptr) {
        return OPRT_INVALID_PARM;
    }
    i32 rc = wd_dev_schema_write(dev->dev_if.s_id, schema);
    if (rc != OPRT_OK) {
        PR_ERR("schema write err:%d", rc);
        return rc;
    }
    rc = wd_dev_if_write(&dev->dev_if);
    if (rc != OPRT_OK) {
        PR_ERR("dev write err:%d", rc);
        return rc;
    }
    rc = __gw_lc_bind_device(&dev->dev_if, schema, 0);
    if (rc != OPRT_OK) {
        PR_ERR("bind dev err:%d", rc);
    }
    return rc;
}

// Storage is cleared before the registry, and an error on the way returns with the record still
// registered. The last step may free dev, so a caller that goes on using it needs its own
// reference.
i32 __gw_unbind_device_inner_unlock(dev_cntl_s *dev)
{
    if (dev == nullptr) {
        return OPRT_INVALID_PARM;
    }
    const char *id = dev->dev_if.id;
    i32 rc = wd_dev_if_delete(id);
    if (rc != OPRT_OK) {
        PR_ERR("dev del err:%d", rc);
        return rc;
    }
    // A device never bound has no schema of its own.
    if (dev->dev_if.bind == 1 && !schema_shared_unlock(dev) &&
        (rc = wd_dev_schema_delete(dev->dev_if.s_id)) != OPRT_OK) {
        PR_ERR("dev del err:%d", rc);
        return rc;
    }
    if ((rc = wd_dev_scene_if_delete(id)) != OPRT_OK) {
        PR_ERR("scene del err:%d", rc);
        return rc;
    }
    if ((rc = wd_dev_grp_if_delete(id)) != OPRT_OK) {
        PR_ERR("grp del err:%d", rc);
        return rc;
    }
    if ((rc = __gw_lc_unbind_device_unlock(id)) != OPRT_OK) {
        PR_ERR("unbind dev err:%d", rc);
    }
    return rc;
}

// The timer message just queues the work, so the slow cloud calls run on the work queue.
void __tmm_dev_bind_cb(tm_msg_s *tm)
{
    const i32 rc = vx_work_queue_add(__tmm_dev_bind_work, tm);
    if (rc != OPRT_OK) {
        PR_ERR("work add err:%d", rc);
    }
}

void __tmm_dev_if_sync_cb(tm_msg_s *tm)
{
    const i32 rc = vx_work_queue_add(__tmm_dev_if_sync_work, tm);
    if (rc != OPRT_OK) {
        PR_ERR("work add err:%d", rc);
    }
}

void __tmm_dev_bind_work(void *)
{
    if (!bind_preconditions()) {
        vexo::gw::start_subdev_tm(gw().tm_dev_bind, kRetryMs);
        return;
    }
    // Ids instead of pointers, because bind_one gives up the mutex during its cloud call and the
    // list may change meanwhile.
    vexo::gw::DevIdSnapshot ids([](const dev_cntl_s *d) { return d->dev_if.bind != 1; });
    // With two unbound devices and no errors, the first run binds one, the second the other, and
    // the third finds none and starts no timer.
    bool again = !ids.ok();
    for (u32 i = 0; i < ids.count(); ++i) {
        // One successful bind per run; the re-run goes on with the rest.
        if (bind_one(ids.id(i), &again) == BindOutcome::kBound) {
            break;
        }
    }
    if (again) {
        vexo::gw::start_subdev_tm(gw().tm_dev_bind, kRetryMs);
    }
}

void __tmm_dev_if_sync_work(void *)
{
    if (get_gw_nw_status() != kNwCloudConnected) {
        vexo::gw::start_subdev_tm(gw().tm_dev_if_sync, kRetryMs);
        return;
    }
    vexo::gw::DevIdSnapshot ids([](const dev_cntl_s *d) { return d->dev_if.sync == 1; });
    bool again = !ids.ok();
    for (u32 i = 0; i < ids.count(); ++i) {
        push_versions(ids.id(i), &again);
    }
    if (again) {
        vexo::gw::start_subdev_tm(gw().tm_dev_if_sync, kRetryMs);
    }
}

extern "C" {

VEXO_API i32 gw_bind_device(u8 tp, u32 uddd, u32 uddd2, const char *id, const char *pk, const char *fk,
                            const char *sw_ver, const gw_attr_s *attrs, u32 attr_num, u32 oem, u32 rsv1,
                            u32 rsv2, u32 rsv3, u8 sub_tp)
{
    DevMutex lock;
    return __gw_bind_device_unlock(tp, uddd, uddd2, id, pk, fk, sw_ver, attrs, attr_num, oem, rsv1, rsv2,
                                   rsv3, sub_tp);
}

VEXO_API i32 gw_subdevice_update(const char *id, const char *sw_ver, const gw_attr_s *attrs, u32 attr_num,
                                 u32 force)
{
    if (id == nullptr || (attr_num != 0 && attrs == nullptr)) {
        return OPRT_INVALID_PARM;
    }
    DevMutex lock;
    dev_cntl_s *dev = __get_dev_cntl_unlock(id);
    if (dev == nullptr) {
        PR_ERR("dev_cntl null:%s", id);
        return OPRT_DEV_NOT_FOUND;
    }
    dev_desc_if_s &desc = dev->dev_if;
    // Nothing is taken over for a device not yet bound, though the call returns success.
    if (desc.bind != 1) {
        return OPRT_OK;
    }
    // Count and types must match entry by entry; both checks come before the first change, so a
    // refused update leaves the record as it was.
    if (attr_num != desc.attr_num) {
        PR_ERR("attr num not match:%d %d", static_cast<int>(attr_num), desc.attr_num);
        return OPRT_COM_ERROR;
    }
    for (u32 i = 0; i < attr_num; ++i) {
        if (attrs[i].tp != desc.attr[i].tp) {
            PR_ERR("attr tp not match.idx:%d %d %d", static_cast<int>(i), attrs[i].tp, desc.attr[i].tp);
            return OPRT_COM_ERROR;
        }
    }
    bool changed = false;
    if (sw_ver != nullptr &&
        (force == 1 || vexo_strncasecmp(sw_ver, desc.sw_ver, sizeof(desc.sw_ver)) != 0)) {
        PR_NOTICE("ver need update");
        copy_text(desc.sw_ver, sizeof(desc.sw_ver), sw_ver);
        changed = true;
    } else if (force == 1) {
        // force without a sw_ver sends the stored version again.
        changed = true;
    }
    if (attr_num != 0 && memcmp(attrs, desc.attr, attr_num * sizeof(gw_attr_s)) != 0) {
        PR_NOTICE("attr need update");
        copy_attrs(desc.attr, attrs, attr_num);
        changed = true;
    }
    if (changed) {
        desc.sync = 1;
        // The cleared count grants three new attempts. If a push of older values is under way,
        // push_versions sees the difference and leaves sync at 1 for the run this timer starts.
        dev->ver_sync_cnt = 0;
        vexo::gw::start_subdev_tm(gw().tm_dev_if_sync, kIfSyncFirstMs);
    }
    return OPRT_OK;
}

VEXO_API i32 gw_bind_device_inner(dev_cntl_s *dev, const char *schema)
{
    DevMutex lock;
    return __gw_bind_device_inner_unlock(dev, schema);
}

VEXO_API i32 gw_unbind_device_inner(dev_cntl_s *dev)
{
    DevMutex lock;
    return __gw_unbind_device_inner_unlock(dev);
}

// The caller must hold a reference, since dev is used again after a network call made without the
// mutex.
VEXO_API i32 gw_unbind_device(dev_cntl_s *dev)
{
    if (dev == nullptr) {
        return OPRT_INVALID_PARM;
    }
    char id[sizeof(dev->dev_if.id)];
    i32 bound = 0;
    {
        DevMutex lock;
        memcpy(id, dev->dev_if.id, sizeof(id));
        bound = dev->dev_if.bind;
    }
    if (bound == 1) {
        const i32 rc = http_device_unbind_v41(id);
        if (rc != OPRT_OK) {
            PR_ERR("http_device_unbind_v41 err:%d", rc);
            // The local record and its stored data stay when the cloud call fails, so the unbind
            // can be tried again.
            return rc;
        }
    }
    const i32 rc = gw_unbind_device_inner(dev);
    if (rc != OPRT_OK) {
        PR_ERR("unbind dev err:%d", rc);
    }
    return rc;
}

}  // extern "C"
