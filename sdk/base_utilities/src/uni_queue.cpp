// Ring queue of fixed-size units. Every test of the fill level is made
// under the queue's lock together with the copy it guards, so producers and
// consumers may run on different threads.
#include "uni_queue.h"

#include <string.h>

#include "mem_pool.h"
#include "vexo_guard.h"
#include "vexo_hal.h"

namespace
{

// Stores units by value in a circular buffer, with queIn marking the next slot to write and queOut
// the oldest unit held. Adding, removing, peeking and discarding all step through the buffer with
// next_unit, which does the wrapping. The two positions coincide both when the queue is empty and
// when it is full, so queCurNum alone tells those states apart and must change with them. Requests
// are all or nothing: one that cannot be met in full fails and moves nothing.
constexpr i32 kFail = 0;
constexpr i32 kDone = 1;

u8 *buffer_end(const queue_obj_s *q)
{
    return q->queData + static_cast<size_t>(q->queTolNum) * q->queUnitSize;
}

u8 *next_unit(const queue_obj_s *q, u8 *pos)
{
    // With 4 units of 8 bytes, stepping from offset 24 gives 32, the buffer's end, so the result
    // is offset 0.
    pos += q->queUnitSize;
    return pos >= buffer_end(q) ? q->queData : pos;
}

// Copies n units out from pos, wrapping at the buffer's end; returns the
// position after the last unit.
u8 *copy_out(const queue_obj_s *q, u8 *pos, u8 *buf, u32 n)
{
    for (u32 i = 0; i < n; ++i) {
        memcpy(buf + static_cast<size_t>(i) * q->queUnitSize, pos, q->queUnitSize);
        pos = next_unit(q, pos);
    }
    return pos;
}

u8 *skip_units(const queue_obj_s *q, u8 *pos, u32 n)
{
    // Steps unit by unit so that each wrap is handled by next_unit; n = 0 returns pos unchanged.
    for (u32 i = 0; i < n; ++i) {
        pos = next_unit(q, pos);
    }
    return pos;
}

// Old bytes stay in the buffer; with a count of zero no reader can reach them.
void reset_positions(queue_obj_s *q)
{
    q->queCurNum = 0;
    q->queIn = q->queData;
    q->queOut = q->queData;
}

}  // namespace

extern "C" {

VEXO_API queue_obj_s *CreateQueueObj(u32 total_units, u32 unit_size)
{
    // Multiplied in 64 bits because 65536 units of 65536 bytes would come to 0 in 32 bits and pass
    // as a tiny buffer.
    const u64 bytes = static_cast<u64>(total_units) * unit_size;
    if (bytes > UINT32_MAX) {
        return nullptr;
    }
    auto *q = static_cast<queue_obj_s *>(Malloc(sizeof(queue_obj_s)));
    if (q == nullptr) {
        return nullptr;
    }
    memset(q, 0, sizeof(*q));
    q->queData = static_cast<u8 *>(Malloc(static_cast<u32>(bytes)));
    if (q->queData == nullptr) {
        Free(q);
        return nullptr;
    }
    if (vexo_hal_mutex_create_init(&q->mutex) != OPRT_OK || q->mutex == nullptr) {
        Free(q->queData);
        Free(q);
        return nullptr;
    }
    q->queUnitSize = unit_size;
    q->queTolNum = total_units;
    reset_positions(q);
    return q;
}

VEXO_API i32 RegisterQueueObj(queue_obj_s *queue, u8 *buffer, u32 total_units, u32 unit_size)
{
    if (queue == nullptr || buffer == nullptr) {
        return kFail;
    }
    // The buffer is used in place, not copied, so it must hold total_units * unit_size bytes and
    // outlive the queue's use of it.
    queue->queData = buffer;
    queue->queUnitSize = unit_size;
    queue->queTolNum = total_units;
    reset_positions(queue);
    return kDone;
}

VEXO_API i32 InQueue(queue_obj_s *queue, const u8 *data, u32 n)
{
    if (queue == nullptr || data == nullptr || n == 0) {
        return kFail;
    }
    vexo::MutexGuard guard(queue->mutex);
    // queCurNum never exceeds queTolNum here, so the subtraction cannot wrap. With 3 of 4 units
    // held, n = 2 is refused whole.
    if (queue->queTolNum - queue->queCurNum < n) {
        return kFail;
    }
    for (u32 i = 0; i < n; ++i) {
        memcpy(queue->queIn, data + static_cast<size_t>(i) * queue->queUnitSize, queue->queUnitSize);
        queue->queIn = next_unit(queue, queue->queIn);
        ++queue->queCurNum;
    }
    return kDone;
}

VEXO_API i32 OutQueue(queue_obj_s *queue, u8 *buf, u32 n)
{
    if (queue == nullptr || buf == nullptr || n == 0) {
        return kFail;
    }
    vexo::MutexGuard guard(queue->mutex);
    if (queue->queCurNum < n) {
        return kFail;
    }
    queue->queOut = copy_out(queue, queue->queOut, buf, n);
    queue->queCurNum -= n;
    return kDone;
}

VEXO_API i32 GetQueueMember(queue_obj_s *queue, u32 start, u8 *buf, u32 n)
{
    if (queue == nullptr || buf == nullptr || n == 0 || start == 0) {
        return kFail;
    }
    vexo::MutexGuard guard(queue->mutex);
    // start counts from 1 at the oldest unit. With 5 held, start 4 and n 2 reach unit 5 and pass,
    // while n 3 would need unit 6. The 64-bit sum keeps a huge start from wrapping to a small
    // value.
    if (static_cast<u64>(start) + n - 1 > queue->queCurNum) {
        return kFail;
    }
    // The returned position is dropped and queOut stays put, so the units remain queued.
    copy_out(queue, skip_units(queue, queue->queOut, start - 1), buf, n);
    return kDone;
}

VEXO_API i32 DelQueueMember(queue_obj_s *queue, u32 n)
{
    if (queue == nullptr || n == 0) {
        return kFail;
    }
    vexo::MutexGuard guard(queue->mutex);
    if (queue->queCurNum < n) {
        return kFail;
    }
    queue->queOut = skip_units(queue, queue->queOut, n);
    queue->queCurNum -= n;
    return kDone;
}

VEXO_API i32 ClearQueue(queue_obj_s *queue)
{
    if (queue == nullptr) {
        return kFail;
    }
    vexo::MutexGuard guard(queue->mutex);
    reset_positions(queue);
    return kDone;
}

VEXO_API i32 GetCurFreeQueNum(queue_obj_s *queue)
{
    vexo::MutexGuard guard(queue->mutex);
    return static_cast<i32>(queue->queTolNum - queue->queCurNum);
}

VEXO_API i32 GetCurQueNum(queue_obj_s *queue)
{
    vexo::MutexGuard guard(queue->mutex);
    return static_cast<i32>(queue->queCurNum);
}

// No other thread may still be using the queue, since its lock goes first and then the memory.
VEXO_API void ReleaseQueueObj(queue_obj_s *queue)
{
    if (queue == nullptr) {
        return;
    }
    vexo_hal_mutex_release(queue->mutex);
    Free(queue->queData);
    Free(queue);
}

}  // extern "C"
