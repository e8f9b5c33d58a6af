// What the frame layer, the application layer and the two roles share.
//
// Three contexts enter the module: the host's threads, "sys_timer" (the
// roles' timers) and the platform's frame-receive context. One module lock
// keeps them apart: the role objects, the send buffer and the persisted
// records are touched only under it. It is never held while a context
// sleeps (the control send's waits, the relay's pauses), and the host's
// callbacks run after it is released, so a callback may call the module.
#pragma once

#include <atomic>
#include <initializer_list>

#include "vexo_types.h"
#include "vexo_wifi_ffc.h"

struct ffc_dev_info_s {
    const char *uuid;  // slave: the gateway's uuid text
    char auth_key[33];  // master: the stored auth key text
    u8 mac[6];
    u8 channel_list[13];
    u8 channel_count;
};

struct ffc_ops_intf_s {
    int (*channel_set)(u8 channel);
    u8 (*channel_get)(void);
    int (*send_frame)(const u8 *frame, u16 len, const u8 *src_mac, const u8 *dst_mac);
};

struct ffc_cbs_s {
    ffc_status_cb status_cb;
    ffc_data_cb data_cb;
};

// A MAC in the log lines' form.
#define FFC_MAC_FMT "[%02x:%02x:%02x:%02x:%02x:%02x]"
#define FFC_MAC_ARGS(a) (a)[0], (a)[1], (a)[2], (a)[3], (a)[4], (a)[5]

namespace vexo::ffc {

constexpr u8 kBroadcast[6] = {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};
constexpr u32 kKeyLen = 16;
// The largest frame the radio's one-byte element length carries.
constexpr u16 kAirMax = 255;

// The module's lock; created on first use.
class Lock {
public:
    Lock();
    ~Lock();
    Lock(const Lock &) = delete;
    Lock &operator=(const Lock &) = delete;
};

// The host callbacks a locked step decided on, run once the lock is gone.
struct Deferred {
    const ffc_cbs_s *cbs = nullptr;
    int status[4] = {};
    int status_count = 0;
    u8 *data = nullptr;  // Malloc'ed plaintext for data_cb
    u16 data_len = 0;

    void status_report(const ffc_cbs_s *c, int state)
    {
        cbs = c;
        if (status_count < 4) {
            status[status_count++] = state;
        }
    }
    // Runs the callbacks; call without the lock.
    void run();
};

// MD5 of the frame passphrase setting.
void frame_key(u8 out[16]);
// MD5 over the concatenated spans.
struct Span {
    const void *p;
    u32 n;
};
void md5_of(std::initializer_list<Span> parts, u8 out[16]);
// AES-128-ECB with PKCS#7; *out from Malloc (Free it). 0 or the cipher's error.
i32 encrypt(const u8 key[16], const u8 *in, u32 len, u8 **out, u32 *out_len);
// Decrypts and strips the padding; *out from Malloc holds at least min_len
// plaintext bytes on success. 0, the cipher's error, or -2 for padding that
// is not PKCS#7 or a plaintext shorter than min_len.
i32 decrypt(const u8 key[16], const u8 *in, u32 len, u32 min_len, u8 **out, u32 *plain_len);

// Builds a frame the device originates in the send buffer (under the lock):
// head, the data parts, hash. The frame's length, or 0 when the buffer is
// missing or the data do not fit one frame on the air.
u16 build(u8 hop, u8 cmd, u16 seq, std::initializer_list<Span> data);
// The send buffer as last built.
const u8 *built();
// Builds a hop-1 frame and sends it from own_mac to dst; the send's result,
// -1 when it could not be built.
int originate(const ffc_ops_intf_s *ops, const u8 *own_mac, u8 cmd, u16 seq, std::initializer_list<Span> data,
              const u8 *dst);
// The same with the plaintext encrypted under key first.
int originate_sealed(const ffc_ops_intf_s *ops, const u8 *own_mac, const u8 key[16], u8 cmd, u16 seq,
                     const u8 *plain, u32 n, const u8 *dst);

// The binding values one slave and one master share.
struct Handshake {
    const u8 *id_digest;
    const u8 *master_nonce;
    const u8 *join_nonce;
};
// The mask a control key is wrapped with: type 2 MD5 of the three values,
// type 1 their XOR. false for any other type.
bool wrap_mask(const Handshake &h, u8 type, u8 out[16]);
// The 16 proof bytes of type 3 (CRC-32, big-endian, then zeros) or 4 (MD5)
// over the three values and the control key. false for any other type.
bool proof(const Handshake &h, const u8 ctrl_key[16], u8 type, u8 out[16]);

u16 be16(const u8 *p);
void put_be16(u8 *p, u16 v);

}  // namespace vexo::ffc

// ---- roles -----------------------------------------------------------------

struct ffc_master_s;
struct ffc_slave_s;

ffc_master_s *ffc_master_malloc(void);
void ffc_master_free(ffc_master_s *master);
// The functions below but the control send run under the module lock; the
// host callbacks they decide on go to `later`.
int ffc_master_init(ffc_master_s *master, ffc_dev_info_s *info, ffc_ops_intf_s *ops, ffc_cbs_s *cbs,
                    vexo::ffc::Deferred &later);
int ffc_master_binding_slave(ffc_master_s *master, u8 timeout_s, vexo::ffc::Deferred &later);
int ffc_master_unbinding_slave(ffc_master_s *master, u8 index);
// Takes the lock itself, never across its waits.
int ffc_master_control_cmd_send(ffc_master_s *master, const u8 *data, u16 len);
int ffc_master_frame_parser(ffc_master_s *master, const u8 *frame, u16 len, const u8 *src_mac, const u8 *dst_mac,
                            vexo::ffc::Deferred &later);

ffc_slave_s *ffc_slave_malloc(void);
void ffc_slave_free(ffc_slave_s *slave);
int ffc_slave_init(ffc_slave_s *slave, ffc_dev_info_s *info, ffc_ops_intf_s *ops, ffc_cbs_s *cbs,
                   vexo::ffc::Deferred &later);
int ffc_slave_binding_master(ffc_slave_s *slave, u8 timeout_s, vexo::ffc::Deferred &later);
int ffc_slave_frame_parser(ffc_slave_s *slave, const u8 *frame, u16 len, const u8 *src_mac, const u8 *dst_mac,
                           vexo::ffc::Deferred &later);

// The radio receiver (the management-frame callback); exposed for the tests.
extern "C" void ffc_recv_frame(const u8 *buffer, u32 length);
// Rebuilds a channel list from a router scan; 0, or -1 when the scan fails
// or finds nothing (the list stays).
int ffc_scan(u8 *channel_list, u8 *channel_count);
