/*
 * Pairs each registration in the platform registry with a refresh of the dispatch cache for the
 * same kind. Installing and restoring both register first and refresh second, so the caching
 * function runs when the new table is already in place.
 */
#include "platform_tables.h"

#include "vexo_os_adapt_linux.h"

namespace vexo_test {
namespace {

using cache_fn = void (*)();

// Indexed by kind; kinds without a table have no caching function.
constexpr cache_fn kCacheFns[INTF_MAX] = {
    vexo_os_memory_intf_init, vexo_os_mutex_intf_init,  vexo_os_semaphore_intf_init,
    vexo_os_thread_intf_init, vexo_os_fs_intf_init,     vexo_os_network_intf_init,
    vexo_os_output_intf_init, vexo_os_system_intf_init, nullptr,
    nullptr,                  vexo_os_wifi_intf_init,   nullptr,
    vexo_os_storage_intf_init, vexo_os_ota_intf_init,   vexo_os_wired_intf_init,
};

using reg_fn = i32 (*)();

// Covers kinds up to INTF_SYSTEM only, so the kind must be checked before indexing, as
// restore_table does.
constexpr reg_fn kLinuxRegFns[INTF_SYSTEM + 1] = {
    vexo_os_adapt_reg_memory_intf, vexo_os_adapt_reg_mutex_intf,   vexo_os_adapt_reg_semaphore_intf,
    vexo_os_adapt_reg_thread_intf, vexo_os_adapt_reg_fs_intf,      vexo_os_adapt_reg_network_intf,
    vexo_os_adapt_reg_output_intf, vexo_os_adapt_reg_system_intf,
};

void refresh(os_intf_kind_e kind)
{
    // The range test has to come first, since it guards the array read. A kind with a null entry
    // is passed over silently.
    if (kind < INTF_MAX && kCacheFns[kind] != nullptr) {
        kCacheFns[kind]();
    }
}

}  // namespace

void ensure_platform()
{
    // A registered mutex table stands for a finished start-up; nothing is run then, so tables
    // installed earlier stay in place.
    if (vexo_os_adapter_get_intf(INTF_MUTEX) == nullptr) {
        vexo_os_intf_init();
    }
}

void install_table(os_intf_kind_e kind, const void *table)
{
    vexo_os_adapt_reg_intf(kind, const_cast<void *>(table));
    refresh(kind);
}

void restore_table(os_intf_kind_e kind)
{
    if (kind <= INTF_SYSTEM) {
        kLinuxRegFns[kind]();
    } else {
        vexo_os_adapt_reg_intf(kind, nullptr);
    }
    refresh(kind);
}

}  // namespace vexo_test
