// The device registry: control records found by device id through a
// 5-bucket map and kept in a list, newest first.
//
// Records are reference-counted. The registry holds one reference while a
// record is registered; every lookup that hands a record out of the lock
// adds one. An unbind takes the record out of the map and the list at once
// and drops the registry's reference, so the record is freed by whoever
// lets go of it last: no timer guesses how long a caller may still use it.
#include <stddef.h>
#include <string.h>

#include <atomic>
#include <new>

#include "gw_cntl_priv.h"
#include "gw_dev_priv.h"
#include "gw_dev_schema.h"
#include "mem_pool.h"
#include "uni_base.h"
#include "uni_log.h"
#include "uni_time.h"
#include "vexo_hal.h"

namespace
{

constexpr u32 kSubdevMaxDefault = 200;
constexpr u32 kSubdevMaxLimit = 1024;
constexpr u32 kMapBuckets = 5;
constexpr u32 kHbMissMax = 2;

// Atomic, so the limit can be read and set without the device mutex.
std::atomic<u32> subdev_max{kSubdevMaxDefault};
std::atomic<mutex_handle> dev_mutex{nullptr};

// The hidden part in front of each record.
struct DevHead {
    std::atomic<u32> refs;
};
// Rounds the head up to a multiple of the record's alignment, so the record behind it is aligned
// too. A head of 4 bytes and an alignment of 8 give (4 + 7) / 8 * 8 = 8.
constexpr size_t kHeadRoom =
    (sizeof(DevHead) + alignof(dev_cntl_s) - 1) / alignof(dev_cntl_s) * alignof(dev_cntl_s);

// Works for records made by new_record alone; a dev_cntl_s from elsewhere has no head in front of
// it.
DevHead *head_of(dev_cntl_s *dev)
{
    return reinterpret_cast<DevHead *>(reinterpret_cast<char *>(dev) - kHeadRoom);
}

gw_cntl_s &gw()
{
    return *get_gw_cntl();
}

mutex_handle dev_lock_handle()
{
    return vexo::gw::record_mutex(dev_mutex, gw().dev_mutex);
}

// Holds the device mutex when asked to (lock 1), else trusts the caller.
class DevLock
{
   public:
    // taken_ remembers the choice, so the destructor unlocks exactly when the constructor locked.
    explicit DevLock(bool take = true) : taken_(take)
    {
        if (taken_) {
            gw_dev_lock();
        }
    }
    ~DevLock()
    {
        if (taken_) {
            gw_dev_unlock();
        }
    }
    DevLock(const DevLock &) = delete;
    DevLock &operator=(const DevLock &) = delete;

   private:
    bool taken_;
};

// A zeroed record with room for dp_num entries and one reference (the
// registry's), or nullptr.
dev_cntl_s *new_record(const dev_desc_if_s *desc, u32 dp_num)
{
    // One block holds the head, the record and its DP entries, so a record's table cannot grow
    // later; a record without DPs is replaced by a new one instead.
    const size_t size = kHeadRoom + sizeof(dev_cntl_s) + dp_num * sizeof(dp_cntl_s);
    auto *mem = static_cast<char *>(Calloc(1, static_cast<u32>(size)));
    if (mem == nullptr) {
        return nullptr;
    }
    new (mem) DevHead{{1}};
    auto *dev = reinterpret_cast<dev_cntl_s *>(mem + kHeadRoom);
    memcpy(&dev->dev_if, desc, sizeof(dev->dev_if));
    // The id serves as the map key and must end within its array even if the descriptor's text
    // does not.
    dev->dev_if.id[sizeof(dev->dev_if.id) - 1] = '\0';
    dev->dp_num = static_cast<u8>(dp_num);
    dev->hb_miss_max = kHbMissMax;
    return dev;
}

void free_record(dev_cntl_s *dev)
{
    // attach_dp tells whether the record owns its table. While it is 0 the entries are not
    // released here.
    if (dev->attach_dp == 1) {
        vexo::gw::release_dps(dev->dps, dev->dp_num);
    }
    // The allocation starts at the head, so that address goes to Free, not dev.
    DevHead *head = head_of(dev);
    head->~DevHead();
    Free(head);
}

// The map needs the device mutex.
hashmap_s *dev_map()
{
    // Made on first use; if that fails the member stays null and the next call tries again.
    if (gw().dev_map == nullptr) {
        gw().dev_map = hashmap_new(kMapBuckets);
    }
    return gw().dev_map;
}

// Puts a new record into the map and at the head of the list; -3 when the
// map has no room (the record is then the caller's to free).
i32 publish(dev_cntl_s *dev)
{
    hashmap_s *map = dev_map();
    // The map comes first, so a failure leaves the list and dev_num unchanged.
    if (map == nullptr || hashmap_put(map, dev->dev_if.id, dev) != 0) {
        PR_ERR("hashmap put fail:%s", dev->dev_if.id);
        return OPRT_MALLOC_FAILED;
    }
    dev->next = gw().dev_list;
    gw().dev_list = dev;
    ++gw().dev_num;
    PR_NOTICE("Bind Dev Success %s %d", dev->dev_if.id, gw().dev_num);
    return OPRT_OK;
}

void unlink(dev_cntl_s *dev)
{
    // p points at the link that leads to the current record, so removing the first record needs no
    // separate case.
    for (dev_cntl_s **p = &gw().dev_list; *p != nullptr; p = &(*p)->next) {
        if (*p == dev) {
            *p = dev->next;
            dev->next = nullptr;
            return;
        }
    }
}

// The block from attach_dp to hb_no_query.
void copy_runtime(dev_cntl_s *to, const dev_cntl_s *from)
{
    // Depends on the member order of dev_cntl_s: a member moved into or out of this range changes
    // what a replacement record inherits. attach_dp is inherited too, as 0, because the callers
    // replace just records without a table.
    constexpr size_t begin = offsetof(dev_cntl_s, attach_dp);
    constexpr size_t end = offsetof(dev_cntl_s, hb_no_query) + sizeof(u32);
    memcpy(reinterpret_cast<char *>(to) + begin, reinterpret_cast<const char *>(from) + begin, end - begin);
}

// Makes the new record take the place of a record without DPs (old may be
// nullptr) and marks it as carrying its table.
i32 install_with_dps(dev_cntl_s *dev, dev_cntl_s *old)
{
    // The old record has to leave first, since both use the same id as map key. Its memory may be
    // gone after this call unless someone holds a reference.
    if (old != nullptr) {
        __gw_lc_unbind_device_unlock(old->dev_if.id);
    }
    const i32 rc = publish(dev);
    if (rc != OPRT_OK) {
        return rc;
    }
    dev->attach_dp = 1;
    // Set after copy_runtime has run, so the heartbeat check starts afresh for the new record.
    dev->hb_miss_max = kHbMissMax;
    uni_get_system_time(&dev->last_hb_time, nullptr);
    return OPRT_OK;
}

i32 bind_stored_schema(const dev_desc_if_s *desc)
{
    char *schema = nullptr;
    i32 rc = wd_dev_schema_read(desc->s_id, &schema);
    if (rc != OPRT_OK) {
        PR_ERR("dev %s read schema fail", desc->id);
        return rc;
    }
    // Takes the device mutex itself, after the storage read. The schema text belongs to this
    // function and is freed whatever the result.
    rc = __gw_lc_bind_device(desc, schema, 1);
    Free(schema);
    return rc;
}

bool is_gw_record(const dev_cntl_s *dev, const char *gw_id)
{
    // An empty gateway id, as before registration, matches no record.
    return gw_id[0] != '\0' && vexo_strncasecmp(dev->dev_if.id, gw_id, sizeof(dev->dev_if.id)) == 0;
}

void add_ref(dev_cntl_s *dev)
{
    // Relaxed order is enough: the caller holds the mutex or a reference, so the count is at least
    // 1 and the record cannot vanish meanwhile.
    head_of(dev)->refs.fetch_add(1, std::memory_order_relaxed);
}

}  // namespace

// Retired records are freed by their last release; the timer message stays
// so the gateway's timer table keeps its rows.
void __tmm_dev_delete(tm_msg_s *)
{
    PR_TRACE("retired records go with their last reference");
}

i32 __gw_get_subdev_cnt_unlock(void)
{
    const i32 n = gw().dev_num;
    // Below GW_ABI_PURE_GW the gateway's own record is counted in dev_num and taken off here: 4
    // records give 3 sub-devices, and 0 stays 0 instead of becoming -1.
    return get_gw_ability() < GW_ABI_PURE_GW && n != 0 ? n - 1 : n;
}

i32 __gw_is_subdev_cnt_over_max_unlock(void)
{
    const i64 max = subdev_max.load();
    const i64 n = gw().dev_num;
    // True as soon as the limit is reached, so it answers whether one more fits. With a limit of
    // 200 a pure gateway is full at 200 records, another one at 201, its own record included.
    return n >= (get_gw_ability() == GW_ABI_PURE_GW ? max : max + 1) ? 1 : 0;
}

void __gw_dev_add_ref_unlock(dev_cntl_s *dev)
{
    if (dev != nullptr) {
        add_ref(dev);
    }
}

// Adds no reference: the result holds while the mutex is held, and a caller that keeps it longer
// must call __gw_dev_add_ref_unlock first.
dev_cntl_s *__get_dev_cntl_unlock(const char *dev_id)
{
    if (dev_id == nullptr || gw().dev_map == nullptr) {
        return nullptr;
    }
    void *value = nullptr;
    if (hashmap_get(gw().dev_map, dev_id, &value) != 0 || value == nullptr) {
        return nullptr;
    }
    auto *dev = static_cast<dev_cntl_s *>(value);
    if (dev->deleted != 0) {
        PR_ERR("ERR dev is deleted:%s", dev_id);
        return nullptr;
    }
    return dev;
}

// An unknown or already retired id counts as success, so unbinding twice does no harm.
i32 __gw_lc_unbind_device_unlock(const char *dev_id)
{
    if (dev_id == nullptr) {
        PR_ERR("Param null");
        return OPRT_INVALID_PARM;
    }
    PR_NOTICE("unbind dev:%s", dev_id);
    void *value = nullptr;
    if (gw().dev_map == nullptr || hashmap_get(gw().dev_map, dev_id, &value) != 0 || value == nullptr) {
        return OPRT_OK;
    }
    auto *dev = static_cast<dev_cntl_s *>(value);
    if (dev->deleted != 0) {
        return OPRT_OK;
    }
    // Holders of a reference can tell from this mark that their record is retired; the bind work
    // checks it after each cloud call.
    dev->deleted = 1;
    --gw().dev_num;
    if (hashmap_remove(gw().dev_map, dev->dev_if.id, dev) != 0) {
        PR_ERR("hashmap remove fail:%s", dev->dev_if.id);
    }
    unlink(dev);
    PR_NOTICE("unbind ok.curr dev num:%d", gw().dev_num);
    // Must come last, as it may free the record. dev_id may point into that same record, so it is
    // not read afterwards either.
    put_dev_cntl(dev);
    return OPRT_OK;
}

i32 __gw_lc_bind_device(const dev_desc_if_s *desc, const char *schema, i32 lock)
{
    if (desc == nullptr || schema == nullptr) {
        PR_ERR("Invalid Param");
        return OPRT_INVALID_PARM;
    }
    DevLock guard(lock == 1);
    dev_cntl_s *old = __get_dev_cntl_unlock(desc->id);
    // A record that has its table is left alone and desc is ignored. One without a table is
    // replaced by a full record further down.
    if (old != nullptr && old->attach_dp == 1) {
        PR_NOTICE("dev:%s already bind", desc->id);
        return OPRT_OK;
    }
    PR_DEBUG("dev %s bind schema %s", desc->id, schema);
    const vexo::gw::Schema parsed(schema);
    // The table is sized from this count, so an empty or oversized schema is refused before
    // anything is allocated or the old record touched.
    if (parsed.count() == 0 || parsed.count() > vexo::gw::kSchemaDpMax) {
        PR_ERR("dp num parse err:%d", parsed.count());
        return OPRT_SCHEMA_DP_NUM;
    }
    dev_cntl_s *dev = new_record(desc, static_cast<u32>(parsed.count()));
    if (dev == nullptr) {
        PR_ERR("malloc fail");
        return OPRT_MALLOC_FAILED;
    }
    if (old != nullptr) {
        copy_runtime(dev, old);
    }
    i32 rc = parsed.build(dev->dps, &dev->passive);
    if (rc == OPRT_OK) {
        // Nothing of the table is owned until it is installed.
        dev->attach_dp = 1;
        // attach_dp is already 1 here, so if the install fails free_record also releases the table
        // that build filled.
        rc = install_with_dps(dev, old);
    }
    if (rc != OPRT_OK) {
        free_record(dev);
    }
    return rc;
}

// The caller must hold a reference to src, because the mutex is taken here and src may have been
// unbound before that. Reading and parsing the schema again is avoided.
i32 __gw_lc_bind_device_with_dp_dup(const dev_desc_if_s *desc, dev_cntl_s *src)
{
    if (desc == nullptr || src == nullptr) {
        PR_ERR("Invalid Param");
        return OPRT_INVALID_PARM;
    }
    DevLock guard;
    dev_cntl_s *old = __get_dev_cntl_unlock(desc->id);
    if (old != nullptr && old->attach_dp == 1) {
        PR_NOTICE("dev %s already bind", desc->id);
        return OPRT_OK;
    }
    dev_cntl_s *dev = new_record(desc, src->dp_num);
    if (dev == nullptr) {
        PR_ERR("malloc fail:%d", OPRT_MALLOC_FAILED);
        return OPRT_MALLOC_FAILED;
    }
    if (old != nullptr) {
        copy_runtime(dev, old);
    }
    dev->passive = src->passive;
    i32 rc = vexo::gw::copy_dps(dev->dps, src->dps, src->dp_num);
    if (rc == OPRT_OK) {
        dev->attach_dp = 1;
        rc = install_with_dps(dev, old);
        if (rc != OPRT_OK) {
            free_record(dev);
        }
    } else {
        free_record(dev);
    }
    return rc;
}

i32 __gw_lc_bind_dev_not_attach_dp(const dev_desc_if_s *desc, i32 lock)
{
    if (desc == nullptr) {
        PR_ERR("Invalid Param");
        return OPRT_INVALID_PARM;
    }
    DevLock guard(lock == 1);
    // An existing record wins and the new descriptor is not applied, which is why
    // __gw_bind_device_unlock unbinds the old one first.
    if (__get_dev_cntl_unlock(desc->id) != nullptr) {
        PR_NOTICE("dev %s Already exist", desc->id);
        return OPRT_OK;
    }
    dev_cntl_s *dev = new_record(desc, 0);
    if (dev == nullptr) {
        PR_ERR("Malloc Fail");
        return OPRT_MALLOC_FAILED;
    }
    const i32 rc = publish(dev);
    if (rc != OPRT_OK) {
        free_record(dev);
    }
    return rc;
}

dev_cntl_s *__gw_get_same_schema_dev(const dev_desc_if_s *desc)
{
    if (desc == nullptr || desc->bind != 1) {
        return nullptr;
    }
    DevLock guard;
    for (dev_cntl_s *dev = gw().dev_list; dev != nullptr; dev = dev->next) {
        if (dev->dev_if.bind == 1 && dev->attach_dp == 1 && dev->deleted == 0 &&
            vexo_strncasecmp(dev->dev_if.s_id, desc->s_id, sizeof(desc->s_id)) == 0) {
            // Taken under the mutex, so the record outlives the guard that ends with this
            // function.
            add_ref(dev);
            return dev;
        }
    }
    return nullptr;
}

i32 __gw_lc_bind_device_pk_init(const dev_desc_if_s *desc, i32 attach)
{
    if (desc == nullptr) {
        PR_ERR("Param null");
        return OPRT_INVALID_PARM;
    }
    if (attach != 1) {
        return __gw_lc_bind_dev_not_attach_dp(desc, 1);
    }
    // With ten devices of one schema, the first reads it from storage and the other nine copy the
    // table of a registered one.
    dev_cntl_s *same = __gw_get_same_schema_dev(desc);
    if (same != nullptr) {
        const i32 rc = __gw_lc_bind_device_with_dp_dup(desc, same);
        put_dev_cntl(same);
        if (rc != OPRT_OK) {
            PR_ERR("dev %s bind schema fail", desc->id);
        }
        return rc;
    }
    return bind_stored_schema(desc);
}

extern "C" {

VEXO_API void gw_dev_lock(void)
{
    mutex_handle m = dev_lock_handle();
    if (m != nullptr) {
        vexo_hal_mutex_lock(m);
    }
}

VEXO_API void gw_dev_unlock(void)
{
    // Loads the handle without making one. If the mutex could not be made, gw_dev_lock did nothing
    // and neither does this.
    mutex_handle m = dev_mutex.load(std::memory_order_acquire);
    if (m != nullptr) {
        vexo_hal_mutex_unlock(m);
    }
}

VEXO_API i32 gw_lc_bind_device_pk(const dev_desc_if_s *desc, i32 attach)
{
    if (desc == nullptr) {
        PR_ERR("Param null");
        return OPRT_INVALID_PARM;
    }
    return attach != 1 ? __gw_lc_bind_dev_not_attach_dp(desc, 1) : bind_stored_schema(desc);
}

VEXO_API i32 gw_lc_unbind_device(const char *dev_id)
{
    if (dev_id == nullptr) {
        PR_ERR("Param null");
        return OPRT_INVALID_PARM;
    }
    DevLock guard;
    return __gw_lc_unbind_device_unlock(dev_id);
}

VEXO_API dev_cntl_s *get_dev_cntl_unlock(const char *dev_id)
{
    return __get_dev_cntl_unlock(dev_id);
}

VEXO_API dev_cntl_s *get_dev_cntl(const char *dev_id)
{
    DevLock guard;
    dev_cntl_s *dev = __get_dev_cntl_unlock(dev_id);
    if (dev != nullptr) {
        add_ref(dev);
    }
    return dev;
}

// Null until the gateway is registered. Otherwise the result carries a reference that the caller
// returns with put_dev_cntl.
VEXO_API dev_cntl_s *get_gw_dev_cntl(void)
{
    if (gw_cntl_get_wsm_stat() == GW_WSM_UNREGISTERED) {
        return nullptr;
    }
    char id[sizeof(gw_desc_if_s::id)];
    gw_cntl_copy_dev_id(id);
    return get_dev_cntl(id);
}

VEXO_API void put_dev_cntl(dev_cntl_s *dev)
{
    // fetch_sub gives the count before the drop, so 1 means this was the last reference. With
    // registry and caller both holding one, the unbind sees 2 and the caller's put sees 1 and
    // frees. The acquire-release order makes the other holders' writes visible before the free.
    if (dev != nullptr && head_of(dev)->refs.fetch_sub(1, std::memory_order_acq_rel) == 1) {
        free_record(dev);
    }
}

// Takes neither the mutex nor a reference: the caller holds the mutex for as long as it uses the
// entry. A null dev_id means the gateway's own record.
VEXO_API dp_cntl_s *get_dev_dp_cntl(const char *dev_id, u8 dpid)
{
    char gw_id[sizeof(gw_desc_if_s::id)];
    if (dev_id == nullptr) {
        gw_cntl_copy_dev_id(gw_id);
        dev_id = gw_id;
    }
    dev_cntl_s *dev = __get_dev_cntl_unlock(dev_id);
    if (dev == nullptr) {
        return nullptr;
    }
    for (u32 i = 0; i < dev->dp_num; ++i) {
        if (dev->dps[i].desc.dp_id == dpid) {
            return &dev->dps[i];
        }
    }
    return nullptr;
}

VEXO_API dev_desc_if_s *gw_dev_traversal_unlock(u8 with_gw, dev_cntl_s **cursor)
{
    if (cursor == nullptr) {
        return nullptr;
    }
    char gw_id[sizeof(gw_desc_if_s::id)];
    gw_cntl_copy_dev_id(gw_id);
    auto candidate = [&](const dev_cntl_s *dev) {
        return dev->dev_if.bind == 1 && dev->deleted == 0 && (with_gw != 0 || !is_gw_record(dev, gw_id));
    };
    // A null cursor starts at the newest record. With the list C, B, A and the cursor at B the
    // result is A.
    dev_cntl_s *dev = gw().dev_list;
    if (*cursor != nullptr) {
        // Pointers are only compared: the cursor's record may be gone.
        while (dev != nullptr && !(dev == *cursor && candidate(dev))) {
            dev = dev->next;
        }
        // If the cursor's record has left the list or is no longer a candidate, the walk ends with
        // null. The cursor is then null as well, so a further call starts from the beginning.
        dev = dev != nullptr ? dev->next : nullptr;
    }
    while (dev != nullptr && !candidate(dev)) {
        dev = dev->next;
    }
    *cursor = dev;
    return dev != nullptr ? &dev->dev_if : nullptr;
}

VEXO_API void gw_dev_schema_delete_all(void)
{
    DevLock guard;
    for (dev_cntl_s *dev = gw().dev_list; dev != nullptr; dev = dev->next) {
        if (dev->dev_if.bind == 1) {
            // Devices that share a schema delete it more than once; the result is just logged, so
            // an error does not stop the walk.
            const i32 rc = wd_dev_schema_delete(dev->dev_if.s_id);
            PR_INFO("schema_id:%s,ret:%d", dev->dev_if.s_id, rc);
        }
    }
}

VEXO_API char *vexo_get_schema(void)
{
    gw_desc_if_s di;
    gw_cntl_copy_desc_if(&di);
    char *schema = nullptr;
    const i32 rc = wd_dev_schema_read(di.s_id, &schema);
    if (rc != OPRT_OK) {
        PR_ERR("get schema err:%d", rc);
        return nullptr;
    }
    // The text was allocated by the read and now belongs to the caller.
    return schema;
}

VEXO_API i32 vexo_get_dp_info(const char *dev_id, u32 *cnt, dp_cntl_s **dps)
{
    if (cnt == nullptr || dps == nullptr) {
        return OPRT_INVALID_PARM;
    }
    char gw_id[sizeof(gw_desc_if_s::id)];
    if (dev_id == nullptr) {
        gw_cntl_copy_dev_id(gw_id);
        dev_id = gw_id;
    }
    DevLock guard;
    const dev_cntl_s *dev = __get_dev_cntl_unlock(dev_id);
    if (dev == nullptr) {
        return OPRT_COM_ERROR;
    }
    *cnt = 0;
    *dps = nullptr;
    // A record without DPs is a success with count 0 and a null array.
    if (dev->dp_num == 0) {
        return OPRT_OK;
    }
    auto *copy = static_cast<dp_cntl_s *>(Malloc(dev->dp_num * static_cast<u32>(sizeof(dp_cntl_s))));
    if (copy == nullptr) {
        return OPRT_MALLOC_FAILED;
    }
    // Copied under the mutex into an array that the caller owns, so the record may be retired
    // afterwards.
    memcpy(copy, dev->dps, dev->dp_num * sizeof(dp_cntl_s));
    *cnt = dev->dp_num;
    *dps = copy;
    return OPRT_OK;
}

VEXO_API i32 gw_get_subdev_cnt(void)
{
    DevLock guard;
    return __gw_get_subdev_cnt_unlock();
}

VEXO_API i32 gw_is_subdev_cnt_over_max(void)
{
    DevLock guard;
    return __gw_is_subdev_cnt_over_max_unlock();
}

// Returns 1 when the limit was taken and 0 when it was refused, unlike the OPRT codes around it. A
// limit below the current number removes no device; it just blocks new ones.
VEXO_API i32 gw_set_subdev_max_cnt(u32 cnt)
{
    if (cnt == 0 || cnt > kSubdevMaxLimit) {
        PR_ERR("set cnt err");
        return 0;
    }
    subdev_max.store(cnt);
    PR_NOTICE("Max sub-device count set %d", static_cast<int>(cnt));
    return 1;
}

VEXO_API u32 gw_get_subdev_max_cnt(void)
{
    return subdev_max.load();
}

}  // extern "C"
