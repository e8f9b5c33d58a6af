// The multicast credential sender. All packets are built once at the start;
// the timer message then sends one per call on "cmmod": 60 head packets,
// then five passes of the SSID, password and token sections, over again.
#include "zelth_config.h"

#include <stdio.h>
#include <string.h>

#include <atomic>

#include "ez_mc_format.h"
#include "gw_intf.h"
#include "mem_pool.h"
#include "uni_log.h"
#include "uni_module.h"
#include "vexo_aes.h"
#include "vexo_crc.h"
#include "vexo_guard.h"
#include "vexo_hal.h"

namespace
{

using namespace vexo::netcfg::mc;

constexpr u16 kPort = 30012;
constexpr u32 kMinTimeoutS = 30;
constexpr u32 kStepMs = 10;
constexpr u32 kPauseMs = 1000;
constexpr u32 kPacketsPerPause = 500;
constexpr u16 kHeadPackets = 60;
constexpr u8 kPasses = 5;
// The low five bits of a packet's first byte hold its index, so an area has 32 slots. Three go to
// the length and the checksum, which leaves 29 packets, or 58 bytes of data.
constexpr u32 kAreaPackets = 32;
// 47 characters pad to 48 bytes of cipher text: 24 data packets plus 3. One more would pad to 64
// bytes, which needs 35 packets and does not fit an area.
constexpr size_t kMaxPassword = 47;

struct Packet {
    u8 b[3];
};

struct Section {
    u8 cnt;
    Packet pkts[kAreaPackets];
};

// One run of the sender, allocated by zelth_config_start and freed by zelth_config_stop. sent
// counts timer calls, including those whose packet could not be sent; rounds counts finished
// passes since the last head.
struct ZelthConfig {
    i32 sock;
    Packet head[3];
    Section ssid;
    Section pwd;
    Section token;
    u32 timeout;
    u8 rounds;
    u32 sent;
};

// Once published, these stay for all later runs: stop halts the timer but does not release it, so
// a late timer call still finds the mutex.
struct Resources {
    tm_msg_s *tm;
    mutex_handle mu;
};

enum Phase : u8 { kPhaseHead = 0, kPhaseSsid = 1, kPhasePassword = 2, kPhaseToken = 3 };

std::atomic<Resources *> zelth_config_res{nullptr};
std::atomic<u32> config_init{0};
std::atomic<zelth_config_socket_cb> s_socket_cb{nullptr};
// Guarded by the sender mutex.
ZelthConfig *zelth_config = nullptr;
// The place in the cycle is kept outside ZelthConfig, so each start has to reset it.
u8 status = kPhaseHead;
u16 send_index = 0;

void timer_cb(tm_msg_s *tm);

// Lays a section out in its packet area; -2 for a type that is none or
// data the area cannot hold.
i32 encode_data(u8 type, const u8 *data, u32 len, u32 crc, Section *out)
{
    if (type > kSectionSsid) {
        PR_ERR("type invalid...");
        return OPRT_INVALID_PARM;
    }
    if (len > kMaxSectionBytes) {
        return OPRT_INVALID_PARM;
    }
    const u8 code = static_cast<u8>(type << 5);
    const u8 l = static_cast<u8>(len);
    // Packet 0 repeats the length in both data bytes; packets 1 and 2 carry the checksum, low half
    // first. For 0x11223344 they hold 33 44 and 11 22.
    out->pkts[0] = {{code, l, l}};
    out->pkts[1] = {{static_cast<u8>(code | 1), static_cast<u8>(crc >> 8), static_cast<u8>(crc)}};
    out->pkts[2] = {{static_cast<u8>(code | 2), static_cast<u8>(crc >> 24), static_cast<u8>(crc >> 16)}};
    u32 n = 3;
    // Each packet takes two bytes, the later one first, and an odd tail is filled with 0. The
    // bytes 'a', 'b', 'c' give {code|3, 'b', 'a'} and {code|4, 0, 'c'}, so cnt becomes 5; the
    // length in packet 0 tells filler from data.
    for (u32 k = 0; 2 * k < len; ++k, ++n) {
        const u8 hi = 2 * k + 1 < len ? data[2 * k + 1] : 0;
        out->pkts[n] = {{static_cast<u8>(code | n), hi, data[2 * k]}};
    }
    out->cnt = static_cast<u8>(n);
    return 0;
}

// The password is encrypted before it is laid out, but the checksum is taken over the plain text.
// A null or empty password becomes a section of three packets with length and checksum 0, so the
// phases stay the same.
i32 encode_password(const char *passwd, Section *out)
{
    const size_t p = passwd == nullptr ? 0 : strlen(passwd);
    if (p == 0) {
        return encode_data(kSectionPassword, nullptr, 0, 0, out);
    }
    // At least one zero byte is added: 15 characters give 16 bytes, 16 give 32. The length sent is
    // the padded one.
    const u32 padded = static_cast<u32>(p / 16 * 16 + 16);
    u8 *plain = static_cast<u8 *>(Malloc(padded));
    u8 *cipher = static_cast<u8 *>(Malloc(padded));
    i32 rc = 0;
    if (plain == nullptr || cipher == nullptr) {
        PR_ERR("malloc failed...");
        rc = OPRT_MALLOC_FAILED;
    } else {
        memset(plain, 0, padded);
        memcpy(plain, passwd, p);
        u8 key[16];
        multicast_key(key);
        u8 iv[16] = {};
        rc = aes128_cbc_encode_raw(plain, static_cast<i32>(padded), key, iv, cipher);
        memset(key, 0, sizeof(key));
        if (rc != 0) {
            PR_ERR("aes128_cbc_encode_raw error...:%d", rc);
        } else {
            rc = encode_data(kSectionPassword, cipher, padded, hash_crc32i_total(passwd, static_cast<u32>(p)),
                             out);
        }
    }
    if (plain != nullptr) {
        memset(plain, 0, padded);
        Free(plain);
    }
    Free(cipher);
    return rc;
}

i32 multicast_body(ZelthConfig &z, const char *ssid, const char *passwd, const char *token)
{
    if (ssid == nullptr || token == nullptr) {
        return OPRT_INVALID_PARM;
    }
    // Six characters of kHead go out as three pairs, later character first as in the sections:
    // packet 0 holds kHead[1], then kHead[0].
    for (u8 s = 0; s < 3; ++s) {
        z.head[s] = {{static_cast<u8>(kHeadBase | s), static_cast<u8>(kHead[2 * s + 1]),
                      static_cast<u8>(kHead[2 * s])}};
    }
    const u32 ssid_len = static_cast<u32>(strlen(ssid));
    i32 rc = encode_data(kSectionSsid, reinterpret_cast<const u8 *>(ssid), ssid_len,
                         hash_crc32i_total(ssid, ssid_len), &z.ssid);
    if (rc == 0) {
        rc = encode_password(passwd, &z.pwd);
    }
    if (rc == 0) {
        const u32 token_len = static_cast<u32>(strlen(token));
        rc = encode_data(kSectionToken, reinterpret_cast<const u8 *>(token), token_len,
                         hash_crc32i_total(token, token_len), &z.token);
    }
    return rc;
}

void close_socket(ZelthConfig &z)
{
    if (z.sock >= 0) {
        vexo_hal_net_close(z.sock);
        z.sock = -1;
    }
}

// Opens the socket on first use and again after a failure. No error is returned: the caller moves
// on, and a lost packet comes round again in a later pass.
void send_packet(ZelthConfig &z, const Packet &p)
{
    if (z.sock < 0) {
        z.sock = vexo_hal_net_socket_create(PROTOCOL_UDP);
        if (z.sock < 0) {
            PR_ERR("socket create fail");
            return;
        }
        const zelth_config_socket_cb cb = s_socket_cb.load(std::memory_order_acquire);
        if (cb != nullptr) {
            const i32 rc = cb(z.sock);
            if (rc != 0) {
                // A socket the host could not prepare is not used: the
                // next packet asks for a new one.
                PR_ERR("s_socket_cb fail:%d", rc);
                close_socket(z);
                return;
            }
        }
    }
    // The data travels in the group address itself, whose last three numbers are the packet's
    // bytes. The payload is one byte, the first character of the text, and is the same for every
    // packet.
    char group[20];
    snprintf(group, sizeof(group), "226.%d.%d.%d", p.b[0], p.b[1], p.b[2]);
    const i32 rc = vexo_hal_net_send_to(z.sock, group, 1, vexo_hal_net_str2addr(group), kPort);
    if (rc < 0) {
        PR_ERR("sendto fail:%d", static_cast<int>(vexo_hal_net_get_errno()));
        close_socket(z);
    }
}

void send_next(ZelthConfig &z)
{
    auto section_step = [&](const Section &s, Phase next) {
        if (send_index < s.cnt) {
            send_packet(z, s.pkts[send_index]);
        }
        if (++send_index >= s.cnt) {
            send_index = 0;
            status = next;
        }
    };
    // The head phase sends its three packets 20 times. With sections of 5, 3 and 7 packets a pass
    // takes 15 calls, so a full cycle is 60 + 5 * 15 = 135 calls.
    switch (status) {
        case kPhaseHead:
            send_packet(z, z.head[send_index % 3]);
            if (++send_index >= kHeadPackets) {
                send_index = 0;
                status = kPhaseSsid;
                z.rounds = 0;
            }
            break;
        case kPhaseSsid:
            section_step(z.ssid, kPhasePassword);
            break;
        case kPhasePassword:
            section_step(z.pwd, kPhaseToken);
            break;
        default:
            section_step(z.token, kPhaseSsid);
            // The phase is SSID here only after the token's last packet, so this counts whole
            // passes; the fifth leads back to the head, which resets rounds.
            if (status == kPhaseSsid && ++z.rounds >= kPasses) {
                status = kPhaseHead;
            }
            break;
    }
}

void release(Resources *r)
{
    if (r->tm != nullptr) {
        cmmod_release_tm_msg(r->tm);
    }
    if (r->mu != nullptr) {
        vexo_hal_mutex_release(r->mu);
    }
    Free(r);
}

// The packets go out on a cyclic timer, which keeps the cadence by its
// deadlines on a CPU that is slow to come back to it.
void start_cadence(Resources &res, u32 period_ms)
{
    if (cmmod_start_tm_msg(res.tm, period_ms, TIMER_CYCLE) != 0) {
        PR_ERR("timer start fail");
    }
}

void timer_cb(tm_msg_s *)
{
    Resources *res = zelth_config_res.load(std::memory_order_acquire);
    bool finished = false;
    {
        vexo::MutexGuard lock(res->mu);
        ZelthConfig *z = zelth_config;
        // A call may be waiting for the mutex while stop clears the record; it then finds nothing
        // to send.
        if (z == nullptr) {
            return;
        }
        send_next(*z);
        ++z->sent;
        // The timeout is turned into a number of packets, not measured by a clock. 30 seconds
        // gives 3000, so the run ends on call 3001; the six pauses come on top, about 36 seconds
        // in all.
        if (z->timeout * 1000u / kStepMs < z->sent) {
            PR_DEBUG("send finish...");
            // Packet 500 switches the timer to the long period and packet 501 switches it back.
            // Packet 1 also leaves remainder 1, but has no pause to end.
            finished = true;
        } else if (z->sent % kPacketsPerPause == 0) {
            PR_DEBUG(">>>>stop 1s<<<<");
            start_cadence(*res, kPauseMs);
        } else if (z->sent % kPacketsPerPause == 1 && z->sent > 1) {
            // The pause is over.
            start_cadence(*res, kStepMs);
        }
    }
    // Called after the guard is gone, because zelth_config_stop takes the same mutex.
    if (finished) {
        zelth_config_stop();
    }
}

// A member of the command's "data", of one JSON kind, or NULL.
const cJSON *member(const cJSON *data, const char *name, bool (*kind)(const cJSON *))
{
    const cJSON *m = cJSON_GetObjectItemCaseSensitive(data, name);
    return m != nullptr && kind(m) ? m : nullptr;
}

bool is_string(const cJSON *m)
{
    return cJSON_IsString(m) != 0 && m->valuestring != nullptr;
}

bool is_number(const cJSON *m)
{
    return cJSON_IsNumber(m) != 0;
}

}  // namespace

extern "C" {

VEXO_API i32 zelth_config_init(zelth_config_socket_cb cb)
{
    s_socket_cb.store(cb, std::memory_order_release);
    return 0;
}

VEXO_API i32 zelth_config_env_init(void)
{
    if (zelth_config_res.load(std::memory_order_acquire) != nullptr) {
        return 0;
    }
    auto *r = static_cast<Resources *>(Malloc(sizeof(Resources)));
    if (r == nullptr) {
        return OPRT_MALLOC_FAILED;
    }
    // Zeroed so that release can tell which members were made when a call below fails.
    memset(r, 0, sizeof(*r));
    i32 rc = vexo_hal_mutex_create_init(&r->mu);
    if (rc == 0) {
        rc = cmmod_cr_tm_msg_hand(timer_cb, nullptr, &r->tm);
        if (rc != 0) {
            PR_ERR("tc_tm create fail");
        }
    }
    // The pointer is published only once both members exist. A caller that loses the race still
    // gets 0, since the winner's resources serve it too.
    Resources *none = nullptr;
    if (rc != 0 || !zelth_config_res.compare_exchange_strong(none, r, std::memory_order_acq_rel)) {
        // Failed, or another caller made them first: theirs are kept.
        release(r);
    }
    return rc;
}

VEXO_API i32 zelth_config_start(const char *ssid, const char *passwd, const char *token, u32 timeout_s)
{
    if (ssid == nullptr || token == nullptr) {
        return OPRT_INVALID_PARM;
    }
    // Longer texts than the receivers' buffers could never be delivered.
    if (strnlen(ssid, kMaxSsid + 1) > kMaxSsid || strnlen(token, kMaxToken + 1) > kMaxToken ||
        (passwd != nullptr && strnlen(passwd, kMaxPassword + 1) > kMaxPassword)) {
        return OPRT_INVALID_PARM;
    }
    Resources *res = zelth_config_res.load(std::memory_order_acquire);
    if (res == nullptr) {
        return OPRT_COM_ERROR;
    }
    if (config_init.load(std::memory_order_acquire) == 1) {
        return 0;
    }
    PR_DEBUG("zelth_config_start");
    vexo::MutexGuard lock(res->mu);
    // Checked again under the mutex, since two callers can both pass the test above. A run in
    // progress keeps its credentials and timeout; the new arguments are dropped.
    if (zelth_config != nullptr) {
        PR_DEBUG("zelth_config is running");
        return 0;
    }
    auto *z = static_cast<ZelthConfig *>(Malloc(sizeof(ZelthConfig)));
    if (z == nullptr) {
        PR_ERR("Malloc fail");
        return OPRT_MALLOC_FAILED;
    }
    memset(z, 0, sizeof(*z));
    // close_socket takes 0 for an open socket, so the zeroed record needs -1 before the first
    // failure path.
    z->sock = -1;
    PR_DEBUG("ssid:%s", ssid);
    z->timeout = timeout_s < kMinTimeoutS ? kMinTimeoutS : timeout_s;
    i32 rc = multicast_body(*z, ssid, passwd, token);
    if (rc == 0) {
        status = kPhaseHead;
        send_index = 0;
        zelth_config = z;
        rc = cmmod_start_tm_msg(res->tm, kStepMs, TIMER_CYCLE);
        if (rc == 0) {
            config_init.store(1, std::memory_order_release);
            return 0;
        }
        PR_ERR("tc_tm start fail");
        zelth_config = nullptr;
    }
    // The record was not published or has just been withdrawn, so no timer call can be using it.
    close_socket(*z);
    memset(z, 0, sizeof(*z));
    Free(z);
    config_init.store(0, std::memory_order_release);
    return rc;
}

VEXO_API void zelth_config_stop(void)
{
    PR_DEBUG("zelth_config_stop");
    Resources *res = zelth_config_res.load(std::memory_order_acquire);
    if (config_init.load(std::memory_order_acquire) == 0 || res == nullptr) {
        return;
    }
    {
        vexo::MutexGuard lock(res->mu);
        ZelthConfig *z = zelth_config;
        zelth_config = nullptr;
        (void)cmmod_stop_tm_msg(res->tm);
        if (z != nullptr) {
            close_socket(*z);
            // The record holds the encrypted password's packets.
            memset(z, 0, sizeof(*z));
            Free(z);
        }
    }
    config_init.store(0, std::memory_order_release);
}

// A "start" needs a string token and a numeric timeout; the network name and password come from
// gw_cntl_copy_wsm, not from the command. A stat other than "start" or "stop" only makes the
// resources and returns 0.
VEXO_API i32 zelth_config_mqc_handle(cJSON *root)
{
    const cJSON *data = cJSON_GetObjectItemCaseSensitive(root, "data");
    const cJSON *stat = cJSON_IsObject(data) ? member(data, "stat", is_string) : nullptr;
    if (stat == nullptr) {
        PR_ERR("zelth config command without data or stat");
        return OPRT_INVALID_PARM;
    }
    PR_DEBUG("stat:%s", stat->valuestring);
    const bool start = strcmp(stat->valuestring, "start") == 0;
    const cJSON *token = start ? member(data, "token", is_string) : nullptr;
    const cJSON *timeout = start ? member(data, "timeout", is_number) : nullptr;
    if (start && (token == nullptr || timeout == nullptr)) {
        PR_ERR("zelth config start without token or timeout");
        return OPRT_INVALID_PARM;
    }
    const i32 rc = zelth_config_env_init();
    if (rc != 0) {
        PR_DEBUG("env_init fail:%d.", rc);
        return rc;
    }
    if (start) {
        const double t = timeout->valuedouble;
        // Casting a double outside the range of u32 is undefined, so both ends are clamped: -1
        // gives 0, which start raises to 30, and 90.7 gives 90.
        const u32 seconds = t <= 0 ? 0 : t >= 4294967295.0 ? 0xFFFFFFFFu : static_cast<u32>(t);
        PR_DEBUG("mq zelthconfig start timeout:%u", seconds);
        gw_wsm_s wsm{};
        gw_cntl_copy_wsm(&wsm);
        (void)zelth_config_start(wsm.ssid, wsm.passwd, token->valuestring, seconds);
        memset(&wsm, 0, sizeof(wsm));
    } else if (strcmp(stat->valuestring, "stop") == 0) {
        PR_DEBUG("mq zelthconfig stop");
        zelth_config_stop();
    }
    return 0;
}

}  // extern "C"
