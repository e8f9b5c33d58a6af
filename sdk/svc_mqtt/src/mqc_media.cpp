// Media frames and raw publishing on the cloud session: bytes that bypass
// the payload codec. A media record is framed little-endian with a CRC-32 of
// header and body and published with QoS 1 on "d/m/o/<device id>".
//
// The synchronous media calls share one result and one semaphore, so they
// are served one at a time under the media mutex: a second waiter could
// otherwise take the first one's acknowledgement. The synchronous raw call
// has a context of its own per call.
#include <cstring>

#include "mem_pool.h"
#include "mqc_app.h"
#include "mqc_app_priv.h"
#include "uni_log.h"
#include "uni_time.h"
#include "vexo_crc.h"
#include "vexo_guard.h"
#include "vexo_hal.h"

namespace
{

// Packs media chunks into checksummed frames and hands them, or a caller's raw bytes, to the MQTT
// client. The pack functions turn a body struct into a heap frame, publish_frame sends it under a
// HandleUse guard, and the async entry points free it as soon as that call returns. The sync entry
// points run the async ones with an internal callback that stores the result and posts a
// semaphore, then block on that semaphore. They therefore need the callback to arrive on a thread
// other than the blocked one. Raw publishes skip the framing and take topic and QoS from the
// caller.
constexpr u16 kMagic = 0x55AA;
constexpr u32 kHeadLen = 8;
// Sum of the fixed v1 fields: id 2 + posix 4 + step 1 + offset 4 + len 2 = 13. It must change
// together with the writer in __pack_flow_data, because it sizes the buffer and places the CRC.
constexpr u32 kBodyV1 = 13;
// The v2 fields add up as id 2 + three single bytes 3 + posix 4 + offset 4 + len 2 = 15.
constexpr u32 kBodyV2 = 15;
constexpr u32 kCrcLen = 4;
constexpr i32 kBlockTimeoutS = 5;
constexpr i32 kSemInterrupted = -271;

// Writes little-endian fields one after the other.
class LeWriter
{
   public:
    // Keeps no end pointer and checks no bounds, so the caller must have sized the buffer for
    // everything it writes.
    explicit LeWriter(u8 *p) : p_(p) {}
    LeWriter &u8v(u8 v)
    {
        *p_++ = v;
        return *this;
    }
    LeWriter &u16v(u16 v) { return u8v(static_cast<u8>(v)).u8v(static_cast<u8>(v >> 8)); }
    // Low half first, then low byte first within each half: 0x12345678 goes out as 78 56 34 12
    // whatever the CPU's byte order.
    LeWriter &u32v(u32 v) { return u16v(static_cast<u16>(v)).u16v(static_cast<u16>(v >> 16)); }
    LeWriter &bytes(const u8 *b, u32 n)
    {
        // memcpy requires valid pointers even for a count of zero, so an empty payload skips the
        // call.
        if (n != 0) {
            std::memcpy(p_, b, n);
        }
        p_ += n;
        return *this;
    }

   private:
    u8 *p_;
};

// The frame around a body of body_len bytes that fill() writes; the caller
// frees *out.
template <typename Fill>
i32 frame(u16 version, u32 body_len, u8 **out, i32 *out_len, const char *malloc_note, Fill fill)
{
    // For a v1 body with 100 data bytes this is 8 + 113 + 4 = 125.
    const u32 total = kHeadLen + body_len + kCrcLen;
    u8 *buf = static_cast<u8 *>(Malloc(total));
    if (buf == nullptr) {
        PR_ERR("%s%u", malloc_note, total);
        return OPRT_MALLOC_FAILED;
    }
    LeWriter w(buf);
    // With that 113-byte body the header bytes are AA 55 00 00 01 00 71 00. The length field
    // counts the body only, not the header or the CRC.
    w.u16v(kMagic).u16v(0).u16v(version).u16v(static_cast<u16>(body_len));
    // fill gets its own writer starting just after the header and must write exactly body_len
    // bytes, since the CRC position is computed from body_len and not from where fill stopped.
    fill(LeWriter(buf + kHeadLen));
    // Has to come after fill, as the checksum covers the body too.
    const u32 crc = hash_crc32i_total(buf, kHeadLen + body_len);
    LeWriter(buf + kHeadLen + body_len).u32v(crc);
    *out = buf;
    *out_len = static_cast<i32>(total);
    return OPRT_OK;
}

i32 __pack_flow_data(const media_dt_body_s *body, u8 **out, i32 *out_len)
{
    if (body == nullptr) {
        PR_ERR("para NULL");
        return OPRT_INVALID_PARM;
    }
    // Fields are written one by one instead of copying the struct, so compiler padding never
    // reaches the wire. The order here is the wire order.
    return frame(1, kBodyV1 + body->len, out, out_len, "malloc fail:", [body](LeWriter w) {
        w.u16v(body->id).u32v(body->posix).u8v(body->step).u32v(body->offset).u16v(body->len).bytes(body->data,
                                                                                                   body->len);
    });
}

i32 __pack_flow_data_v2(const media_dt_body_v2_s *body, u8 **out, i32 *out_len)
{
    if (body == nullptr) {
        PR_ERR("para NULL");
        return OPRT_INVALID_PARM;
    }
    // Not v1 with fields appended: the three single-byte fields sit between id and posix, so a
    // receiver must look at the version before it parses the body.
    return frame(2, kBodyV2 + body->len, out, out_len, "malloc fails. ", [body](LeWriter w) {
        w.u16v(body->id)
            .u8v(body->map_id)
            .u8v(body->clear_type)
            .u8v(body->data_type)
            .u32v(body->posix)
            .u32v(body->offset)
            .u16v(body->len)
            .bytes(body->data, body->len);
    });
}

// The guard lives until the publish call has returned, which keeps the handle from being freed
// during it. A negative timeout becomes 0, since -1 cast to u32 would be 4294967295. Callers free
// frame_buf right afterwards, so the client must be done with those bytes by then.
i32 publish_frame(const u8 *frame_buf, i32 len, i32 timeout_s, mqtt_pub_result_cb cb, void *context)
{
    vexo::mqc::HandleUse use;
    mqtt_hand_s *h = use.connected();
    if (h == nullptr) {
        return OPRT_MQC_NOT_CONNECTED;
    }
    return mqtt_publish_async(h, vexo::mqc::media_topic(), 1, frame_buf, static_cast<u32>(len),
                              static_cast<u32>(timeout_s < 0 ? 0 : timeout_s), cb, context);
}

// Waits again when the wait was merely interrupted; returning early would let the caller read a
// result that has not been stored yet. Any other return value ends the wait.
void wait_sem(sem_handle sem)
{
    while (vexo_hal_semaphore_wait(sem) == kSemInterrupted) {
    }
}

// The result is stored before the post, because the woken waiter reads it at once.
void __mqc_media_async_cb(i32 op_ret, void *)
{
    vexo::mqc::media_init_state(op_ret);
    vexo_hal_semaphore_post(vexo::mqc::media_sem());
}

// Publishes with the shared context and waits for its result, one caller at
// a time.
template <typename Publish>
i32 media_sync(Publish publish, const char *err_note)
{
    // Held through the wait and the read of the result, so other synchronous media callers queue
    // here until this publish has finished.
    vexo::MutexGuard lock(vexo::mqc::media_mutex());
    const i32 rc = publish();
    // A publish that failed to start returns without waiting, since no post may ever come for it.
    if (rc != OPRT_OK) {
        PR_ERR("%s%d", err_note, rc);
        return rc;
    }
    wait_sem(vexo::mqc::media_sem());
    return vexo::mqc::media_result();
}

struct custom_ctx_s {
    i32 result;
    sem_handle sem;
};

// The post must stay the last use of ctx: the waiter frees it after waking.
void __mqc_custom_async_cb(i32 op_ret, void *context)
{
    PR_DEBUG("custom async cb op_ret: %d", op_ret);
    auto *ctx = static_cast<custom_ctx_s *>(context);
    ctx->result = op_ret;
    vexo_hal_semaphore_post(ctx->sem);
}

// Builds a v1 body on the heap and publishes it synchronously. Only type 1 carries data; types 0
// and 2 send just id, step and time, with offset and len left at the zeros from memset.
i32 mqc_media_process_control(u8 type, u16 id, u32 offset, const void *data, u16 len)
{
    if (type > 2) {
        PR_ERR("invalid type:%d", type);
        return OPRT_INVALID_PARM;
    }
    // The data bytes directly follow the struct, so they are added to its allocation only for type
    // 1.
    const u32 data_len = type == 1 ? len : 0;
    auto *body = static_cast<media_dt_body_s *>(Malloc(sizeof(media_dt_body_s) + data_len));
    if (body == nullptr) {
        PR_ERR("malloc fail");
        return OPRT_MALLOC_FAILED;
    }
    std::memset(body, 0, sizeof(media_dt_body_s) + data_len);
    body->step = type;
    if (type == 1) {
        body->offset = offset;
        body->len = len;
        std::memcpy(body->data, data, len);
        PR_DEBUG("len is:%d", len);
    }
    body->id = id;
    body->posix = uni_time_get_posix();
    const i32 rc = mqc_media_pub_sync(body, kBlockTimeoutS);
    if (rc != OPRT_OK) {
        PR_ERR("mqc_media pub err:%d", rc);
    }
    Free(body);
    return rc;
}

}  // namespace

extern "C" {

VEXO_API i32 mqc_media_pub_async(const media_dt_body_s *body, i32 timeout_s, mqtt_pub_result_cb cb, void *context)
{
    if (get_mqc_conn_stat() != 1) {
        PR_ERR("mq offline");
        return OPRT_MQC_NOT_CONNECTED;
    }
    // Guards only the logging; a null body is rejected by the pack function below with
    // OPRT_INVALID_PARM.
    if (body != nullptr) {
        PR_DEBUG("mqtt-media publish msg. topic:%s", vexo::mqc::media_topic());
        PR_DEBUG("dt_body->id:%d, posix:%u, step:%d, offset:%u, len:%d", body->id, body->posix, body->step,
                 body->offset, body->len);
    }
    u8 *buf = nullptr;
    i32 len = 0;
    i32 rc = __pack_flow_data(body, &buf, &len);
    if (rc != OPRT_OK) {
        PR_ERR("pack data fail:%d", rc);
        return rc;
    }
    // The session is checked again inside, as it can drop after the status test above; the frame
    // is freed whichever way this ends.
    rc = publish_frame(buf, len, timeout_s, cb, context);
    Free(buf);
    return rc;
}

VEXO_API i32 mqc_media_pub_async_v2(const media_dt_body_v2_s *body, i32 timeout_s, mqtt_pub_result_cb cb,
                                    void *context)
{
    if (get_mqc_conn_stat() != 1) {
        PR_ERR("mqc media is offline");
        return OPRT_MQC_NOT_CONNECTED;
    }
    if (body != nullptr) {
        PR_DEBUG("mqtt-media v2 publish msg. topic:%s", vexo::mqc::media_topic());
        PR_DEBUG("dt_body->id:%d, map_id:%d, clear_type:%d, data_type:%d, posix:%u, offset:%u, len:%d", body->id,
                 body->map_id, body->clear_type, body->data_type, body->posix, body->offset, body->len);
    }
    u8 *buf = nullptr;
    i32 len = 0;
    i32 rc = __pack_flow_data_v2(body, &buf, &len);
    if (rc != OPRT_OK) {
        PR_ERR("pack data v2 fail:%d", rc);
        return rc;
    }
    rc = publish_frame(buf, len, timeout_s, cb, context);
    Free(buf);
    return rc;
}

// timeout_s goes to the MQTT client only. The wait itself has no limit, so it ends when the client
// reports a result through the callback.
VEXO_API i32 mqc_media_pub_sync(const media_dt_body_s *body, i32 timeout_s)
{
    return media_sync([&] { return mqc_media_pub_async(body, timeout_s, __mqc_media_async_cb, nullptr); },
                      "mqc_media_pub_async err:");
}

VEXO_API i32 mqc_media_pub_sync_v2(const media_dt_body_v2_s *body, i32 timeout_s)
{
    return media_sync([&] { return mqc_media_pub_async_v2(body, timeout_s, __mqc_media_async_cb, nullptr); },
                      "mqc_media_pub_async_v2 err:");
}

VEXO_API i32 mqc_media_pub_data_sync(u16 id, u32 offset, const void *data, u16 len)
{
    // Empty data is refused here, so the memcpy for type 1 has a non-null source and a nonzero
    // length.
    if (data == nullptr || len == 0 || len > MQC_MEDIA_DATA_LEN_MAX) {
        PR_ERR("para err");
        return OPRT_INVALID_PARM;
    }
    const i32 rc = mqc_media_process_control(1, id, offset, data, len);
    if (rc != OPRT_OK) {
        PR_ERR("MQTT SEND ERR:%d", rc);
    }
    return rc;
}

VEXO_API i32 mqc_custom_pub_async(const u8 *data, i32 len, const char *topic, u8 qos, i32 timeout_s,
                                  mqtt_pub_result_cb cb, void *context)
{
    vexo::mqc::HandleUse use;
    mqtt_hand_s *h = use.connected();
    if (h == nullptr) {
        PR_ERR("mqc is offline");
        return OPRT_MQC_NOT_CONNECTED;
    }
    // Tested after the connection, so an offline call reports OPRT_MQC_NOT_CONNECTED even with a
    // bad length. A negative len must not reach the cast to u32, where it would turn into a huge
    // size.
    if (len <= 0) {
        return OPRT_INVALID_PARM;
    }
    return mqtt_publish_async(h, topic, qos, data, static_cast<u32>(len),
                              static_cast<u32>(timeout_s < 0 ? 0 : timeout_s), cb, context);
}

VEXO_API i32 mqc_custom_pub_sync(const u8 *data, i32 len, const char *topic, u8 qos, i32 timeout_s)
{
    // QoS 0 has no acknowledgement to wait for: its result is the publish's.
    if (qos == 0) {
        return mqc_custom_pub_async(data, len, topic, qos, timeout_s, nullptr, nullptr);
    }
    // Each call owns its result and semaphore, so several raw publishes can wait at the same time
    // without the media mutex.
    auto *ctx = static_cast<custom_ctx_s *>(Malloc(sizeof(custom_ctx_s)));
    if (ctx == nullptr) {
        PR_DEBUG("malloc fail");
        return OPRT_MALLOC_FAILED;
    }
    ctx->result = -1;
    ctx->sem = nullptr;
    i32 rc = vexo_hal_semaphore_create_init(&ctx->sem, 0, 10);
    if (rc != OPRT_OK) {
        PR_ERR("create seme fails %d", rc);
        Free(ctx);
        return rc;
    }
    // On an error ctx is freed below without waiting, which relies on the client not calling back
    // for a publish it refused.
    rc = mqc_custom_pub_async(data, len, topic, qos, timeout_s, __mqc_custom_async_cb, ctx);
    if (rc != OPRT_OK) {
        PR_ERR("mqc_custom_pub_async err:%d", rc);
    } else {
        wait_sem(ctx->sem);
        rc = ctx->result;
        PR_DEBUG("pub finish:%d", rc);
    }
    vexo_hal_semaphore_release(ctx->sem);
    Free(ctx);
    return rc;
}

}  // extern "C"
