/*
 * Makes one chosen thread creation fail by counting down a shared atomic. Each attempt takes the
 * old value, and the one that sees 0 gets the stored error: with succeed at 2, attempts see 2, 1
 * and 0, so the third fails and later ones see negative values and are forwarded. The counter and
 * error are set before the table is registered.
 */
#include "fake_thread_table.h"

#include <atomic>

#include "vexo_hal.h"
#include "vexo_os_adapt_linux.h"

namespace vexo_test
{
namespace
{

std::atomic<i32> g_left{-1};
std::atomic<i32> g_error{-1};

i32 refusing_create(os_thread_handle *out, const char *name, u32 stack_size, u32 priority,
                    os_thread_entry entry, void *arg)
{
    if (g_left.fetch_sub(1) == 0) {
        return g_error.load();
    }
    return vexo_os_adapt_thread_create(out, name, stack_size, priority, entry, arg);
}

const os_thread_intf_s kRefusingThreads = {
    refusing_create,
    vexo_os_adapt_thread_release,
    vexo_os_adapt_thread_is_self,
    vexo_os_adapt_thread_set_self_name,
};

}  // namespace

void fake_thread_table_install(i32 succeed, i32 error)
{
    if (vexo_os_adapter_get_intf(INTF_THREAD) == nullptr) {
        vexo_os_intf_init();
    }
    g_left.store(succeed);
    g_error.store(error);
    vexo_os_adapt_reg_intf(INTF_THREAD, const_cast<os_thread_intf_s *>(&kRefusingThreads));
    vexo_os_thread_intf_init();
}

void fake_thread_table_uninstall()
{
    vexo_os_adapt_reg_thread_intf();
    vexo_os_thread_intf_init();
}

}  // namespace vexo_test
