// The interface registry: what the host and the Linux port register, and the
// per-kind cached pointers that the dispatch functions read.
#include "os_intf_cache.h"
#include "vexo_hal.h"
#include "vexo_os_adapt_linux.h"

// Registering publishes a table pointer in this array, and the per-kind init functions copy it
// into the typed cache that dispatch reads. Registering alone leaves the cache as it was, so a
// table replaced later takes effect there only once its init function runs again. Only pointers
// are kept, so a registered table must outlive its use.
void *m_intfs[INTF_MAX] = {};

namespace vexo::hal {

// The cast from void * is unchecked, so Table must match what was registered under kind. An empty
// slot puts null in the cache.
template <typename Table>
static void refresh(os_intf_kind_e kind)
{
    g_intf_cache<Table>.store(static_cast<const Table *>(vexo_os_adapter_get_intf(kind)),
                              std::memory_order_release);
}

}  // namespace vexo::hal

using vexo::hal::refresh;

extern "C" {

VEXO_API i32 vexo_os_adapt_reg_intf(u32 kind, void *intf)
{
    // kind is unsigned, so a caller's -1 arrives as 4294967295 and is refused too.
    if (kind >= INTF_MAX) {
        return OPRT_INTF_KIND_INVALID;
    }
    // Release pairs with the lookup's acquire: a thread that sees the pointer also sees the table
    // filled in before registration. Null empties the slot.
    __atomic_store_n(&m_intfs[kind], intf, __ATOMIC_RELEASE);
    return OPRT_OK;
}

VEXO_API void *vexo_os_adapter_get_intf(u32 kind)
{
    if (kind >= INTF_MAX) {
        return nullptr;
    }
    return __atomic_load_n(&m_intfs[kind], __ATOMIC_ACQUIRE);
}

VEXO_API i32 vexo_os_adapter_intf_impl_init(void) { return vexo_os_init(); }

VEXO_API void vexo_os_memory_intf_init(void) { refresh<os_memory_intf_s>(INTF_MEMORY); }
VEXO_API void vexo_os_mutex_intf_init(void) { refresh<os_mutex_intf_s>(INTF_MUTEX); }
VEXO_API void vexo_os_semaphore_intf_init(void) { refresh<os_semaphore_intf_s>(INTF_SEMAPHORE); }
VEXO_API void vexo_os_thread_intf_init(void) { refresh<os_thread_intf_s>(INTF_THREAD); }
VEXO_API void vexo_os_fs_intf_init(void) { refresh<os_fs_intf_s>(INTF_FILE_SYSTEM); }
VEXO_API void vexo_os_network_intf_init(void) { refresh<os_network_intf_s>(INTF_NETWORK); }
VEXO_API void vexo_os_output_intf_init(void) { refresh<os_output_intf_s>(INTF_OUTPUT); }
VEXO_API void vexo_os_system_intf_init(void) { refresh<os_system_intf_s>(INTF_SYSTEM); }
VEXO_API void vexo_os_wifi_intf_init(void) { refresh<os_wifi_intf_s>(INTF_WIFI); }
VEXO_API void vexo_os_storage_intf_init(void) { refresh<os_storage_intf_s>(INTF_STORAGE); }
VEXO_API void vexo_os_ota_intf_init(void) { refresh<os_ota_intf_s>(INTF_OTA); }
VEXO_API void vexo_os_wired_intf_init(void) { refresh<os_wired_intf_s>(INTF_WIRED); }

// The adapter init comes first so that tables registered during it reach the caches refreshed
// below.
VEXO_API i32 vexo_os_intf_init(void)
{
    (void)vexo_os_adapter_intf_impl_init();
    vexo_os_memory_intf_init();
    vexo_os_mutex_intf_init();
    vexo_os_semaphore_intf_init();
    vexo_os_thread_intf_init();
    vexo_os_fs_intf_init();
    vexo_os_network_intf_init();
    vexo_os_output_intf_init();
    vexo_os_system_intf_init();
    vexo_os_wifi_intf_init();
    vexo_os_wired_intf_init();
    vexo_os_storage_intf_init();
    vexo_os_ota_intf_init();
    return OPRT_OK;
}

}  // extern "C"
