// The fixture of the AES suites: every test starts from the built-in AES, no
// hardware table and fresh counters in the platform fakes.
#pragma once

#include <gtest/gtest.h>

#include "fake_aes.h"
#include "vexo_aes.h"
#include "vexo_hal.h"

namespace crypto_test {

using vexo_test::FakeAesSlot;

class AesTest : public ::testing::Test
{
   protected:
    void SetUp() override
    {
        ASSERT_EQ(vexo_os_intf_init(), 0);
        reset_registry();
    }
    void TearDown() override { reset_registry(); }

    static void reset_registry()
    {
        static constexpr aes_hw_method_intf_s kNoHw{};
        aes_method_unregister();
        aes_method_register(nullptr, &kNoHw);
        vexo_test::fake_aes_reset();
    }

    static int sw_calls()
    {
        int n = 0;
        for (auto s : {FakeAesSlot::sw_ecb_encrypt, FakeAesSlot::sw_ecb_decrypt, FakeAesSlot::sw_cbc_encrypt,
                       FakeAesSlot::sw_cbc_decrypt}) {
            n += vexo_test::fake_aes_calls(s);
        }
        return n;
    }
};

}  // namespace crypto_test
