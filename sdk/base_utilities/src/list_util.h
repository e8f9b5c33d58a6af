// C++ helpers over the intrusive list for the library's own components:
// head initialisation and a walk that tolerates removal of the node being
// visited. The record of a node is found with vexo_list_entry.
#pragma once

#include "uni_list.h"

namespace vexo
{

inline void list_init(list_head_s *head)
{
    head->next = head;
    head->prev = head;
}

// Calls visit(node) for each node from the head forward and stops early when
// visit returns true; returns the node it stopped at, or nullptr. The next
// node is read before visit runs, so visit may unlink (and free) its node.
template <typename Visit>
inline list_head_s *list_find(list_head_s *head, Visit visit)
{
    for (list_head_s *node = head->next, *next = node->next; node != head; node = next, next = node->next) {
        if (visit(node)) {
            return node;
        }
    }
    return nullptr;
}

}  // namespace vexo
