// Soft-AP pairing's datagram path on arbitrary datagrams, as the receiver
// hands them over: any length up to its 256-byte buffer, any bytes.
//
// Input: byte 0 picks the key (odd: the pairing key, even: a zero key), the
// rest is the datagram. The datagram sits in an allocation of its own size,
// so a read past what arrived is caught. Accepted credentials must be
// NUL-terminated within their fields, carry their lengths, and have a name
// and a token.
#include <cstring>

#include "ap_netcfg_priv.h"
#include "fuzz_quiet_runtime.h"

namespace
{

void check(const char *text, size_t field, u8 len, bool need)
{
    const size_t n = strnlen(text, field);
    if (n >= field || n != len || (need && n == 0)) {
        __builtin_trap();
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const u8 *data, size_t size)
{
    fuzz::quiet_runtime();
    if (size < 1) {
        return 0;
    }
    u8 key[16] = {0};
    if ((data[0] & 1) != 0) {
        vexo::ap::make_key1_encode(key);
    }
    const size_t n = size - 1 > vexo::ap::kRecvMax ? vexo::ap::kRecvMax : size - 1;
    u8 *buf = new u8[n == 0 ? 1 : n];
    std::memcpy(buf, data + 1, n);
    netcfg_cred_s cred;
    std::memset(&cred, 0x5A, sizeof(cred));
    if (vexo::ap::parse_datagram(buf, static_cast<u32>(n), key, &cred) == 0) {
        check(cred.ssid, sizeof(cred.ssid), cred.ssid_len, true);
        check(cred.passwd, sizeof(cred.passwd), cred.passwd_len, false);
        check(cred.token, sizeof(cred.token), cred.token_len, true);
    }
    delete[] buf;
    return 0;
}
