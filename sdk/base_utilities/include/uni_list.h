/* Intrusive containers: a circular doubly linked list with a sentinel head
 * and a singly anchored bucket list. The link lives inside the caller's
 * record; the record is found from its link with vexo_list_entry. Nothing
 * here allocates or locks: the owner of a list guards it. */
#ifndef UNI_LIST_H
#define UNI_LIST_H

#include "vexo_types.h"

VEXO_EXTERN_C_BEGIN

typedef struct list_head_s {
    struct list_head_s *next;
    struct list_head_s *prev;
} list_head_s;

/* A bucket head is a single hlist_node_s pointer, NULL when empty. */
typedef struct hlist_node_s {
    struct hlist_node_s *next;
    struct hlist_node_s **pprev; /* the previous node's next field, or the bucket head */
} hlist_node_s;

/* The record of the given type whose list_head_s field member is ptr. */
#define vexo_list_entry(ptr, type, member) ((type *)((char *)(ptr)-offsetof(type, member)))

/* An empty list: both pointers of the head point at the head itself. */
#define VEXO_LIST_HEAD_INIT(name) \
    {                             \
        &(name), &(name)          \
    }

VEXO_API int vexo_list_empty(const list_head_s *head);
/* node right after head: the list yields it first. */
VEXO_API void vexo_list_add(list_head_s *node, list_head_s *head);
/* node right before head: the list yields it last. */
VEXO_API void vexo_list_add_tail(list_head_s *node, list_head_s *head);
/* Unlinks node; node's own pointers are left as they were. */
VEXO_API void vexo_list_del(list_head_s *node);
/* Unlinks node and makes it an empty list. */
VEXO_API void vexo_list_del_init(list_head_s *node);
/* Moves every node of list, in order, to the front of head. list's own head
 * still points at the moved nodes: make it empty before using it again. */
VEXO_API void vexo_list_splice(list_head_s *list, list_head_s *head);

VEXO_EXTERN_C_END

#endif
