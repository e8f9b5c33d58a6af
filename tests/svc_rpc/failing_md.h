// The packaged mbedtls allocates its digest contexts from the C heap, which
// the library's memory table does not reach: this suite links with
// mbedtls_md_setup wrapped, so that a test can make the allocation of an
// HMAC context fail (MBEDTLS_ERR_MD_ALLOC_FAILED) while it holds the guard.
#pragma once

namespace rpc_test
{

class FailingMdSetup
{
   public:
    FailingMdSetup();
    ~FailingMdSetup();
    FailingMdSetup(const FailingMdSetup &) = delete;
    FailingMdSetup &operator=(const FailingMdSetup &) = delete;
    // Setups refused while the guard lived.
    static int refused();
};

}  // namespace rpc_test
