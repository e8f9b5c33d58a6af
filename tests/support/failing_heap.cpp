#include "failing_heap.h"

#include <stdlib.h>

#include <atomic>

#include "vexo_hal.h"
#include "vexo_os_adapt_linux.h"

namespace vexo_test
{
namespace
{

std::atomic<i32> g_left{-1};

void *counting_malloc(u32 size)
{
    i32 left = g_left.load();
    while (left >= 0) {
        if (left == 0) {
            return nullptr;
        }
        if (g_left.compare_exchange_weak(left, left - 1)) {
            break;
        }
    }
    return malloc(size);
}

void plain_free(void *ptr)
{
    free(ptr);
}

const os_memory_intf_s kFailingHeap = {counting_malloc, plain_free};

}  // namespace

void failing_heap_install(i32 succeed)
{
    if (vexo_os_adapter_get_intf(INTF_MEMORY) == nullptr) {
        vexo_os_intf_init();
    }
    g_left.store(succeed);
    vexo_os_adapt_reg_intf(INTF_MEMORY, const_cast<os_memory_intf_s *>(&kFailingHeap));
    vexo_os_memory_intf_init();
}

void failing_heap_uninstall()
{
    vexo_os_adapt_reg_memory_intf();
    vexo_os_memory_intf_init();
}

}  // namespace vexo_test
