// The 5 s UDP discovery broadcast and the LAN device network's setters.
#include <stdarg.h>
#include <stdio.h>
#include <string.h>

#include <atomic>

#include "ak_lan.h"
#include "bnw.h"
#include "gw_intf.h"
#include "lan_frame.h"
#include "lan_server.h"
#include "mem_pool.h"
#include "uni_log.h"
#include "vexo_hal.h"

namespace
{

constexpr u16 kDiscoveryPort = 6667;
// Includes the NUL, so an announcement has at most 255 characters.
constexpr u32 kTextCap = 256;
constexpr unw_ip_addr kBroadcast = 0xFFFFFFFFu;

// 0 means not set: the announcement then leaves out both "lan_cap" and "lan_seq".
std::atomic<u16> lan_cap{0};
std::atomic<i32> lan_seqno{0};

// Appends to buf within cap; false (and nothing more appended later) once
// a piece does not fit.
struct Append {
    char *buf;
    u32 cap;
    u32 len;
    bool ok;
};

// The attribute lets the compiler check the arguments against the format. Once ok is false,
// further calls do nothing, so a caller can append piece after piece and test ok once at the end.
__attribute__((format(printf, 2, 3))) void append(Append *a, const char *fmt, ...)
{
    if (!a->ok) {
        return;
    }
    va_list ap;
    va_start(ap, fmt);
    const int n = vsnprintf(a->buf + a->len, a->cap - a->len, fmt, ap);
    va_end(ap);
    // vsnprintf returns the length it wanted without the NUL, so a result equal to the room left
    // is already too long. With cap 256 and len 250, five characters fit and six do not.
    if (n < 0 || static_cast<u32>(n) >= a->cap - a->len) {
        a->ok = false;
        return;
    }
    a->len += static_cast<u32>(n);
}

// Runs inside with_discovery, which lends it the shared socket; -1 stands for no socket. The
// socket is created on first use and kept for later ticks. ctx is the NUL-terminated announcement.
void send_announcement(i32 *disc_fd, u32, void *ctx)
{
    const auto *text = static_cast<const char *>(ctx);
    if (*disc_fd == -1) {
        const i32 fd = vexo_hal_net_socket_create(PROTOCOL_UDP);
        if (fd < 0) {
            PR_ERR("create socket err");
            return;
        }
        vexo_hal_net_socket_bind(fd, nullptr);
        vexo_hal_net_set_boardcast(fd);
        *disc_fd = fd;
    }
    u8 *cipher = nullptr;
    u32 cipher_len = 0;
    const i32 rc = encrpt_lan_msg(reinterpret_cast<const u8 *>(text), static_cast<i32>(strlen(text)), &cipher,
                                  &cipher_len, app_key2);
    if (rc != OPRT_OK) {
        PR_ERR("aes128_ecb_encode err:%d", rc);
        return;
    }
    u32 frame_len = 0;
    u8 *frame = __mlp_gw_send_da(0, FRM_COM_SCENE_EXEC, 0, cipher, static_cast<i32>(cipher_len), &frame_len);
    // The frame holds its own copy of the cipher text, so this buffer is released before the frame
    // is checked.
    Free(cipher);
    if (frame == nullptr) {
        PR_ERR("mlp_gw_send_da error");
        return;
    }
    const i32 sent = vexo_hal_net_send_to(*disc_fd, frame, frame_len, kBroadcast, kDiscoveryPort);
    Free(frame);
    if (sent < 0) {
        PR_ERR("send_to fails:%d len:%u ret:%d port:%d", vexo_hal_net_get_errno(), frame_len, sent, kDiscoveryPort);
        // Closing and storing -1 makes the next tick start with a fresh socket. Failures in
        // encryption or framing leave the socket open.
        vexo_hal_net_close(*disc_fd);
        *disc_fd = -1;
    }
}

// Copies the mode out, so that discovery_tick can act on it after with_discovery has returned.
void read_mode(i32 *, u32 mode, void *ctx)
{
    *static_cast<u32 *>(ctx) = mode;
}

}  // namespace

namespace vexo::lan
{

// Writes the announcement JSON and returns its length without the NUL, or -1 when it does not fit
// in cap. On -1 the buffer holds a cut text that must not be used.
i32 announcement_text(char *buf, u32 cap, const char *ip)
{
    gw_desc_if_s gif;
    gw_cntl_copy_desc_if(&gif);
    gw_base_if_s bi;
    gw_cntl_copy_base_if(&bi);
    // A gateway without an id announces its uuid under "gwId". The read limit id_max has to follow
    // the same choice, as the two arrays may differ in size.
    const char *id = gif.id[0] != '\0' ? gif.id : bi.uuid;
    Append out{buf, cap, 0, true};
    // Each record field is read no further than its own array.
    const int id_max = static_cast<int>(gif.id[0] != '\0' ? sizeof(gif.id) : sizeof(bi.uuid));
    append(&out,
           "{\"ip\":\"%.*s\",\"gwId\":\"%.*s\",\"active\":%d,\"ablilty\":0,\"encrypt\":true,"
           "\"productKey\":\"%.*s\",\"version\":\"%.*s\"",
           16, ip, id_max, id, gw_cntl_get_wsm_stat() >= GW_WSM_ACTIVATED ? 2 : 0,
           static_cast<int>(sizeof(gif.product_key)), gif.product_key, static_cast<int>(sizeof(gif.lpv)),
           gif.lpv[0] != '\0' ? gif.lpv : "3.3");
    const u16 cap16 = lan_cap.load();
    if (cap16 != 0) {
        append(&out, ",\"lan_cap\":%u,\"lan_seq\":%d", static_cast<unsigned>(cap16), lan_seqno.load());
    }
    append(&out, ",\"token\":true");
    if (bnw_need_wifi_cfg()) {
        append(&out, ",\"wf_cfg\":true");
    }
    append(&out, "}");
    // The base record holds keys of its own.
    memset(&bi, 0, sizeof(bi));
    return out.ok ? static_cast<i32>(out.len) : -1;
}

// Does nothing without a network or an address. Otherwise it builds the text anew on each call, so
// changes of address, activation or capability show up in the next broadcast.
void udp_dev_discovery()
{
    if (get_gw_nw_status() == 0) {
        return;
    }
    nw_ip_s ip{};
    if (gw_get_ip(&ip) != OPRT_OK) {
        PR_ERR("Get IP Fails");
        return;
    }
    char text[kTextCap];
    if (announcement_text(text, sizeof(text), ip.ip) < 0) {
        // A partial object would mislead every app: nothing is sent.
        PR_ERR("announcement longer than %u", kTextCap - 1);
        return;
    }
    with_discovery(send_announcement, text);
}

void discovery_tick()
{
    // Switching LAN control off silences only an activated gateway. One that is not activated yet
    // goes on announcing itself, so that apps can find it.
    if (!lan_ctrl_enabled() && gw_cntl_get_wsm_stat() == GW_WSM_ACTIVATED) {
        return;
    }
    u32 mode = 0;
    if (!with_discovery(read_mode, &mode)) {
        return;
    }
    // Mode 1 sends the WeChat discovery in place of the ordinary announcement, never both in one
    // tick.
    if (mode == 1) {
        PR_TRACE("Send airkiss discover");
        __airkiss_lan_discovery();
        return;
    }
    udp_dev_discovery();
}

}  // namespace vexo::lan

// Only the low 16 bits are kept: 0x10001 becomes 1, and 0x10000 becomes 0, which removes the
// capability fields from the announcement.
VEXO_API void lan_linkage_set_cap(i32 cap)
{
    lan_cap.store(static_cast<u16>(cap & 0xFFFF));
}

// Shows up in the announcement only while the capability is not 0.
VEXO_API void lan_linkage_set_seqno(i32 seqno)
{
    lan_seqno.store(seqno);
}
