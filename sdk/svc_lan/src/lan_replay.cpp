// A ring of short digests: commands and cipher texts within the command
// window come from a few apps and the gateway's own pushes, so a few
// hundred entries reach back over the window at any ordinary pace; a digest
// pushed out earlier belongs to a text whose "t" has left the window by
// then, unless more than that many texts were sent within it (logged).
#include "lan_replay.h"

#include <string.h>

#include "com_protocol.h"
#include "gw_intf.h"
#include "lan_frame.h"
#include "uni_log.h"
#include "uni_time.h"
#include "vexo_guard.h"
#include "vexo_hal.h"
#include "vexo_md5.h"

namespace vexo::lan
{
namespace
{

constexpr u32 kEntries = 256;

struct Ring {
    mutex_handle mu = nullptr;
    CipherDigest d[kEntries] = {};
    u32 t[kEntries] = {};  // when each entry was written
    u32 used = 0;
    u32 next = 0;
};

Ring &ring()
{
    static Ring r = [] {
        Ring x;
        vexo_hal_mutex_create_init(&x.mu);
        return x;
    }();
    return r;
}

// Under the ring's mutex.
bool known(const Ring &r, const CipherDigest &d)
{
    for (u32 i = 0; i < r.used; ++i) {
        if (memcmp(r.d[i].b, d.b, sizeof(d.b)) == 0) {
            return true;
        }
    }
    return false;
}

// Under the ring's mutex.
void put(Ring &r, const CipherDigest &d)
{
    const u32 now = uni_time_get_posix();
    if (r.used == kEntries && now - r.t[r.next] < 2 * kCommandWindowS) {
        PR_WARN("lan replay table overrun within the command window");
    }
    r.d[r.next] = d;
    r.t[r.next] = now;
    r.next = (r.next + 1) % kEntries;
    if (r.used < kEntries) {
        ++r.used;
    }
}

}  // namespace

CipherDigest cipher_digest(const u8 *cipher, u32 len)
{
    // The key goes into the digest: texts under an earlier key never match.
    uni_md5_ctx_s ctx;
    uni_md5_init(&ctx);
    with_command_key([&](const u8 *key) {
        uni_md5_update(&ctx, key, 16);
        return 0;
    });
    uni_md5_update(&ctx, cipher, len);
    u8 full[16];
    uni_md5_final(&ctx, full);
    memset(&ctx, 0, sizeof(ctx));
    CipherDigest d;
    memcpy(d.b, full, sizeof(d.b));
    return d;
}

bool sealed_part(const u8 *payload, u32 len, const u8 **part, u32 *part_len)
{
    // The codec reads the configured version, never the received one. The
    // text form's header keeps a sign made from its text; the binary form's
    // keeps the sequence and source anyone may rewrite.
    gw_desc_if_s di;
    gw_cntl_copy_desc_if(&di);
    const u32 skip = strncmp(di.lpv, "3.1", sizeof(di.lpv)) == 0 ? 3 : PV22_LPV32_HEAD_LEN;
    if (payload == nullptr || len <= skip) {
        return false;
    }
    *part = payload + skip;
    *part_len = len - skip;
    return true;
}

void remember_sent(const CipherDigest &d)
{
    Ring &r = ring();
    MutexGuard g(r.mu);
    if (!known(r, d)) {
        put(r, d);
    }
}

bool admit_command(const CipherDigest &d)
{
    Ring &r = ring();
    MutexGuard g(r.mu);
    if (known(r, d)) {
        return false;
    }
    put(r, d);
    return true;
}

bool command_time_valid(double t)
{
    // A clock never set from the cloud counts from an arbitrary start: only
    // the ring guards then.
    if (uni_time_check_time_sync() != 0) {
        return true;
    }
    const double now = uni_time_get_posix();
    return t >= now - kCommandWindowS && t <= now + kCommandWindowS;
}

}  // namespace vexo::lan
