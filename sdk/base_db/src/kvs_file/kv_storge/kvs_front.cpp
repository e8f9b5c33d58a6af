// The key-value front: one lock around every call into the file store, the
// skipping of writes whose bytes are stored already, and the mapping of read
// failures onto the codes callers test.
#include <string.h>

#include <atomic>

#include "kvs.h"
#include "lazy_mutex.h"
#include "simplekv.h"
#include "uni_log.h"
#include "vexo_guard.h"

namespace {

// Created by the first kvs_init and kept for the life of the process, so
// that a thread inside the front never loses the lock it holds; a closed
// store answers through it as not opened.
std::atomic<mutex_handle> kvs_mutex{nullptr};

constexpr i32 kNoKey = -6;
constexpr i32 kDamaged = -19;

class FrontLock {
public:
    FrontLock() : guard_(kvs_mutex.load(std::memory_order_acquire)) {}

private:
    vexo::MutexGuard guard_;
};

// Store read results: -3 no such key, -6 stored bytes damaged.
i32 map_read(i32 rc, i32 damaged)
{
    if (rc >= 0) {
        return 0;
    }
    if (rc == -3) {
        return kNoKey;
    }
    return rc == -6 ? damaged : OPRT_COM_ERROR;
}

}  // namespace

extern "C" {

VEXO_API i32 kvs_init(const char *path, const u8 *key, u32 key_len)
{
    const mutex_handle m = vexo::lazy_mutex(kvs_mutex);
    if (m == nullptr) {
        return OPRT_COM_ERROR;
    }
    PR_INFO("Init Kvs With File:%s", path != nullptr ? path : "(null)");
    vexo::MutexGuard lock(m);
    return simplekv_init(path, key, key_len);
}

VEXO_API i32 kvs_uninit(void)
{
    FrontLock lock;
    simplekv_deinit();
    return 0;
}

VEXO_API i32 kvs_read(const char *key, u8 **value, u32 *len)
{
    FrontLock lock;
    return map_read(simplekv_read(key, value, len), kDamaged);
}

VEXO_API i32 kvs_fuzzy_read(const char *prefix, u32 *index, u8 **value, u32 *len)
{
    FrontLock lock;
    return map_read(simplekv_fuzz_read(prefix, index, value, len), OPRT_COM_ERROR);
}

VEXO_API i32 kvs_write(const char *key, const u8 *value, u32 len)
{
    u8 *old = nullptr;
    u32 old_len = 0;
    if (kvs_read(key, &old, &old_len) == 0 && old != nullptr) {
        const bool same = old_len == len && value != nullptr && memcmp(old, value, len) == 0;
        simplekv_free_data(old);
        if (same) {
            return 0;
        }
    } else if (old != nullptr) {
        simplekv_free_data(old);
    }
    FrontLock lock;
    return simplekv_write(key, value, len);
}

VEXO_API i32 kvs_free_data(u8 *value)
{
    return value == nullptr ? OPRT_INVALID_PARM : simplekv_free_data(value);
}

VEXO_API i32 kvs_delete(const char *key)
{
    FrontLock lock;
    return simplekv_delete(key);
}

VEXO_API i32 kvs_fuzzy_delete(const char *prefix)
{
    FrontLock lock;
    return simplekv_fuzz_delete(prefix);
}

VEXO_API i32 kvs_format(void)
{
    FrontLock lock;
    return simplekv_format();
}

}  // extern "C"
