// Platform AES tables for a machine without an AES engine: a software
// AES-128 table and a hardware AES table that compute real AES with mbedtls
// and count their calls, so tests can tell which engine did the work and
// make a slot fail on demand.
#pragma once

#include "vexo_aes.h"

namespace vexo_test {

enum class FakeAesSlot {
    sw_ecb_encrypt,
    sw_ecb_decrypt,
    sw_cbc_encrypt,
    sw_cbc_decrypt,
    hw_open,
    hw_close,
    hw_set_key,
    hw_cbc_encrypt,
    count,
};

// The tables to pass to aes_method_register.
const aes_sw_method_intf_s &fake_aes_sw_table();
const aes_hw_method_intf_s &fake_aes_hw_table();

// Calls of one slot since the last reset.
int fake_aes_calls(FakeAesSlot slot);
// Makes the slot return this result from now on (0 gives the normal
// behaviour back); the slot then does no work.
void fake_aes_fail(FakeAesSlot slot, int result);
// Hardware handles open now (opened minus closed).
int fake_aes_open_handles();
// The key bits and configuration words the hardware table last received.
int fake_aes_last_key_bits();
hw_aes_cfg_s fake_aes_last_cfg();
// Zeroes the counters and clears every injected failure.
void fake_aes_reset();

}  // namespace vexo_test
