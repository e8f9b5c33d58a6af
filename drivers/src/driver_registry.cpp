// The driver registry: a singly linked list of driver objects, newest first.
// Registration happens at start-up, but a lookup may run on another thread
// meanwhile, so a node is complete before it is published at the head.
#include <atomic>

#include "vexo_driver.h"

namespace
{

std::atomic<driver_node_s *> s_driver_list{nullptr};

bool is_linked(const driver_node_s *node)
{
    for (const driver_node_s *n = s_driver_list.load(std::memory_order_acquire); n != nullptr; n = n->next) {
        if (n == node) {
            return true;
        }
    }
    return false;
}

}  // namespace

extern "C" {

VEXO_API driver_node_s *vexo_driver_find(u8 cls, u8 port)
{
    for (driver_node_s *n = s_driver_list.load(std::memory_order_acquire); n != nullptr; n = n->next) {
        if (n->cls == cls && n->port == port) {
            return n;
        }
    }
    return nullptr;
}

VEXO_API i32 vexo_driver_register(driver_node_s *node, u8 cls, u8 port)
{
    if (node == nullptr) {
        return OPRT_INVALID_PARM;
    }
    if (vexo_driver_find(cls, port) != nullptr) {
        return OPRT_OK;
    }
    // Linking a node twice would make the list a cycle.
    if (is_linked(node)) {
        return OPRT_INVALID_PARM;
    }
    node->cls = cls;
    node->port = port;
    driver_node_s *head = s_driver_list.load(std::memory_order_relaxed);
    do {
        node->next = head;
    } while (!s_driver_list.compare_exchange_weak(head, node, std::memory_order_release,
                                                  std::memory_order_relaxed));
    return OPRT_OK;
}

}  // extern "C"
