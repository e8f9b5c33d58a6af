/* Message queues and timer messages. A message is {id, data, length}; its id
 * is the index of a callback slot registered on the queue. Any thread may
 * post; the queue's loop runs the callbacks one at a time, in queue order,
 * with the queue unlocked. A normal post goes to the tail, an urgent post to
 * the head (among urgent posts the latest runs first). The callback owns
 * the data it receives; a dropped message's data is freed by nobody. A timer
 * message is a system timer whose expiry posts a message, so its callback
 * runs on the queue's loop. */
#ifndef UNI_MSG_QUEUE_H
#define UNI_MSG_QUEUE_H

#include "uni_list.h"
#include "uni_time_queue.h"

VEXO_EXTERN_C_BEGIN

#define OPRT_MSG_NOT_FOUND (-1792)   /* no queued message with that id */
#define OPRT_MSG_LIST_EMPTY (-1793)

typedef u16 msg_id;
#define INVALID_MSG_ID ((msg_id)0xFFFF) /* an invalidated message, never delivered */

typedef struct {
    msg_id msgID;
    void *pMsgData;
    u32 msgDataLen;
} msg_entry_s;

typedef struct {
    list_head_s node;
    msg_entry_s msg;
} msg_node_s;

/* Receives the entry inside the queued node. */
typedef void (*msg_cb)(msg_entry_s *msg);

typedef struct msg_queue_s msg_queue_s;

typedef struct tm_msg_s tm_msg_s;
/* Receives the handle; the caller's data is its data field. */
typedef void (*timer_msg_cb)(tm_msg_s *tm);

struct tm_msg_s {
    timer_id timer;
    msg_queue_s *queue;
    timer_msg_cb cb;
    msg_id msgID;
    void *data;
};

/* 0; -2; -3; the semaphore's creation error. */
VEXO_API i32 CreateMsgQueAndInit(msg_queue_s **queue_out);
/* 0; -2 NULL queue; -3 no node; a mutex or semaphore error. */
VEXO_API i32 PostMessage(msg_queue_s *queue, msg_id id, void *data, u32 len);
VEXO_API i32 PostInstancyMsg(msg_queue_s *queue, msg_id id, void *data, u32 len);
/* The lowest free slot: ids 0, 1, 2, ... in the order of registration. */
VEXO_API i32 RegisterMsgCb(msg_queue_s *queue, msg_cb callback, msg_id *id_out);
/* Frees the slot and drops the messages still queued for it (their data is
 * not freed), so a later registration in the slot never receives them.
 * -2 NULL queue or id at or above the capacity. */
VEXO_API i32 UnregisterMsgCb(msg_queue_s *queue, msg_id id);
/* Marks every queued message with that id as 0xFFFF. */
VEXO_API void InvalidMsgNodeInQueue(msg_queue_s *queue, msg_id id);
/* The first queued message with that id, left in the queue; -1792 none.
 * The pointer is safe only on the queue's own loop thread. */
VEXO_API i32 GetMsgNodeFromQueue(msg_queue_s *queue, msg_id id, msg_node_s **node_out);
/* The head message, left in the queue; -1793 empty. */
VEXO_API i32 GetFirstMsgFromQueue(msg_queue_s *queue, msg_node_s **node_out);
VEXO_API i32 GetMsgNodeNum(msg_queue_s *queue, u32 *count_out);
VEXO_API i32 DelAndFreeMsgNodeFromQueue(msg_queue_s *queue, msg_node_s *node);
/* Waits for a message and returns the head, left in the queue. */
VEXO_API i32 WaitMessage(msg_queue_s *queue, msg_node_s **node_out);
/* Runs the callbacks until the queue is released. */
VEXO_API void MessageLoop(msg_queue_s *queue);
/* Ends the loop and frees the queue with its callback table and queued
 * nodes. When the loop has not ended after 100 ms (a callback still runs,
 * or the release came from the loop's own thread) the loop frees the queue
 * as it leaves. -2 NULL; a mutex or semaphore release error. */
VEXO_API i32 ReleaseMsgQue(msg_queue_s *queue);

/* Timer messages: the start, stop and release need only the handle. */
VEXO_API i32 create_tm_msg_hand(msg_queue_s *queue, void *data, timer_msg_cb callback, tm_msg_s **tm_out);
VEXO_API i32 start_tm_msg(tm_msg_s *tm, u32 period_ms, u32 type);
VEXO_API i32 stop_tm_msg(tm_msg_s *tm);
/* Deletes the timer (after an expiry already being dispatched has posted),
 * drops the handle's queued messages and frees the handle, after its
 * callback when that is running. NULL is ignored. */
VEXO_API void release_tm_msg_hand(tm_msg_s *tm);

VEXO_EXTERN_C_END

#endif
