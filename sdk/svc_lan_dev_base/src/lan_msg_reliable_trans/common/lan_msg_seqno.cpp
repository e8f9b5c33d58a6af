// Per-peer sequence numbers: send numbers taken by the sender thread,
// receive numbers read, stored and reset by the receivers ("cmmod"), peer
// changes ("sys_timer") and key exchanges ("lpc_task"), all under one
// mutex.
#include "lan_msg_seqno.h"

#include <atomic>
#include <cstring>

#include "lazy_mutex.h"
#include "mem_pool.h"
#include "uni_log.h"
#include "vexo_guard.h"

// Keeps one entry per peer id with the next number to send and the last number accepted. Init adds
// an entry at the head of a linked list, find returns a pointer to it, and the other calls work on
// that pointer. Each call takes the table's mutex itself. Entries are not removed, which is what
// lets callers hold the pointer after the lock is released.
struct lan_msg_seqno_node_s {
    lan_msg_seqno_node_s *next;
    char id[LAN_MSG_ID_LEN + 1];
    i32 recv_seq;
    i32 send_seq;
};

namespace
{

struct lan_msg_seqno_mag_s {
    std::atomic<mutex_handle> mutex{nullptr};
    bool started = false;
    lan_msg_seqno_node_s *head = nullptr;
};

lan_msg_seqno_mag_s lan_msg_seqno_mag;

mutex_handle table_mutex() { return vexo::lazy_mutex(lan_msg_seqno_mag.mutex); }

// The caller must hold the table's mutex. Only the first LAN_MSG_ID_LEN characters count, which
// matches how init cuts the stored id.
lan_msg_seqno_node_s *find_locked(const char *id)
{
    for (lan_msg_seqno_node_s *n = lan_msg_seqno_mag.head; n != nullptr; n = n->next) {
        if (strncmp(n->id, id, LAN_MSG_ID_LEN) == 0) {
            return n;
        }
    }
    return nullptr;
}

}  // namespace

lan_msg_seqno_node_s *lan_msg_seqno_find(const char *id)
{
    if (id == nullptr || id[0] == '\0') {
        return nullptr;
    }
    vexo::MutexGuard g(table_mutex());
    return lan_msg_seqno_mag.started ? find_locked(id) : nullptr;
}

i32 lan_msg_seqno_take_send(lan_msg_seqno_node_s *node)
{
    vexo::MutexGuard g(table_mutex());
    // A new entry gives 1 and then holds 2.
    return node->send_seq++;
}

i32 lan_msg_seqno_send(lan_msg_seqno_node_s *node)
{
    vexo::MutexGuard g(table_mutex());
    return node->send_seq;
}

i32 lan_msg_seqno_recv(lan_msg_seqno_node_s *node)
{
    vexo::MutexGuard g(table_mutex());
    return node->recv_seq;
}

void lan_msg_seqno_set_recv(lan_msg_seqno_node_s *node, i32 seq)
{
    vexo::MutexGuard g(table_mutex());
    node->recv_seq = seq;
}

// Comparing and storing under one lock keeps two receivers from both accepting the same number.
// With 5 stored, 5 is old and sets *cur to 5, while 6 is stored and returns 1 without touching
// *cur.
i32 lan_msg_seqno_accept_recv(lan_msg_seqno_node_s *node, i32 seq, i32 *cur)
{
    vexo::MutexGuard g(table_mutex());
    if (seq > node->recv_seq) {
        node->recv_seq = seq;
        return 1;
    }
    if (cur != nullptr) {
        *cur = node->recv_seq;
    }
    return 0;
}

VEXO_API i32 lan_msg_init_seqno(const char *id)
{
    if (id == nullptr || id[0] == '\0') {
        PR_ERR("param is NULL");
        return OPRT_INVALID_PARM;
    }
    mutex_handle m = table_mutex();
    // Tested before the guard, since the list must not change without a lock.
    if (m == nullptr) {
        PR_ERR("__init error:%d", OPRT_COM_ERROR);
        return OPRT_COM_ERROR;
    }
    vexo::MutexGuard g(m);
    lan_msg_seqno_mag.started = true;
    // A known peer keeps both numbers, so its send count goes on where it stopped.
    if (find_locked(id) != nullptr) {
        PR_DEBUG("id alread exist:%s", id);
        return OPRT_OK;
    }
    auto *n = static_cast<lan_msg_seqno_node_s *>(Malloc(sizeof(lan_msg_seqno_node_s)));
    if (n == nullptr) {
        PR_ERR("malloc %d error", int(sizeof(lan_msg_seqno_node_s)));
        PR_ERR("__lan_msg_new_seqno_node error:%d", OPRT_MALLOC_FAILED);
        return OPRT_MALLOC_FAILED;
    }
    memset(n, 0, sizeof(*n));
    // The memset above supplies the terminator when the id is cut at LAN_MSG_ID_LEN.
    memcpy(n->id, id, strnlen(id, LAN_MSG_ID_LEN));
    n->recv_seq = 0;
    n->send_seq = 1;
    n->next = lan_msg_seqno_mag.head;
    lan_msg_seqno_mag.head = n;
    return OPRT_OK;
}

// Reads both numbers under one lock, so they belong together. The send number is the next one to
// be used and is not taken.
VEXO_API i32 lan_msg_get_seqno(const char *id, i32 *send_seq, i32 *recv_seq)
{
    if (id == nullptr || id[0] == '\0' || send_seq == nullptr || recv_seq == nullptr) {
        PR_ERR("param is NULL");
        return OPRT_INVALID_PARM;
    }
    vexo::MutexGuard g(table_mutex());
    if (!lan_msg_seqno_mag.started) {
        PR_ERR("__init is False");
        return OPRT_INVALID_PARM;
    }
    const lan_msg_seqno_node_s *n = find_locked(id);
    if (n == nullptr) {
        PR_ERR("id not exist:%s", id);
        return OPRT_INVALID_PARM;
    }
    *send_seq = n->send_seq;
    *recv_seq = n->recv_seq;
    return OPRT_OK;
}
