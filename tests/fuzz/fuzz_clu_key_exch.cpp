// The session-key exchange's receive step over arbitrary bytes.
//
// Input: byte 0 selects the exchange (0 a responder waiting for randA, 1 a
// responder that sent randB, 2 an initiator that sent randA), the rest is
// one received frame (at most 128 bytes, as one receive). The exchange has
// no socket: every answer it sends fails. Results are 0 or negative, and an
// exchange never reports a key unless it reached a done state.
#include <cstring>

#include "lan_key_exch.h"
#include "lan_key_exch_frame.h"
#include "fuzz_quiet_runtime.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    fuzz::quiet_runtime();
    if (size < 1) {
        return 0;
    }
    static const u8 psk[16] = {'F', 'U', 'Z', 'Z', '-', 'p', 's', 'k', '0', '1', '2', '3', '4', '5', '6', '7'};
    const uint8_t mode = data[0] % 3;
    ++data;
    --size;
    lan_key_exch_s *x = nullptr;
    if (lan_key_exch_session_alloc(mode == 2 ? 0 : 1, -1, psk, &x) != 0) {
        return 0;
    }
    if (mode == 1) {
        x->state = LAN_KEY_EXCH_RESP_RANDB_SENT;
        memset(x->randB, 0x5A, 16);
    } else if (mode == 2) {
        x->state = LAN_KEY_EXCH_INIT_RANDA_SENT;
        memset(x->randA, 0xA5, 16);
    }
    const i32 n = i32(size < LAN_KEY_EXCH_RX_MAX ? size : LAN_KEY_EXCH_RX_MAX);
    memcpy(x->rx, data, size_t(n));
    const i32 rc = lan_key_exch_process_frame(x, x->rx, n);
    if (rc > 0) {
        __builtin_trap();
    }
    u8 key[16];
    const bool done = x->state == LAN_KEY_EXCH_RESP_DONE || x->state == LAN_KEY_EXCH_INIT_DONE;
    if ((lan_key_exch_get_session_key(x, key) == 0) != done) {
        __builtin_trap();
    }
    lan_key_exch_session_free(x);
    return 0;
}
