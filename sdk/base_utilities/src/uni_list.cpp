// The circular doubly linked list. Every operation is a few pointer stores;
// the sentinel head means no operation tests for an end.
#include "uni_list.h"

namespace
{

void __list_add(list_head_s *node, list_head_s *prev, list_head_s *next)
{
    next->prev = node;
    node->next = next;
    node->prev = prev;
    prev->next = node;
}

void __list_del(list_head_s *prev, list_head_s *next)
{
    next->prev = prev;
    prev->next = next;
}

}  // namespace

extern "C" {

VEXO_API int vexo_list_empty(const list_head_s *head)
{
    return head->next == head ? 1 : 0;
}

VEXO_API void vexo_list_add(list_head_s *node, list_head_s *head)
{
    __list_add(node, head, head->next);
}

VEXO_API void vexo_list_add_tail(list_head_s *node, list_head_s *head)
{
    __list_add(node, head->prev, head);
}

VEXO_API void vexo_list_del(list_head_s *node)
{
    __list_del(node->prev, node->next);
}

VEXO_API void vexo_list_del_init(list_head_s *node)
{
    __list_del(node->prev, node->next);
    node->next = node;
    node->prev = node;
}

VEXO_API void vexo_list_splice(list_head_s *list, list_head_s *head)
{
    if (vexo_list_empty(list)) {
        return;
    }
    list_head_s *first = list->next;
    list_head_s *last = list->prev;
    list_head_s *at = head->next;
    first->prev = head;
    head->next = first;
    last->next = at;
    at->prev = last;
}

}  // extern "C"
