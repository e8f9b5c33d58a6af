/*
 * Makes mbedtls_md_setup fail on demand: calls reach the wrapper, which reads a process-wide flag
 * that the guard raises for its lifetime and otherwise forwards them to the real function.
 */
#include "failing_md.h"

#include <mbedtls/md.h>

#include <atomic>

namespace
{
std::atomic<bool> g_fail{false};
std::atomic<int> g_refused{0};
}  // namespace

extern "C" int __real_mbedtls_md_setup(mbedtls_md_context_t *ctx, const mbedtls_md_info_t *info, int hmac);

extern "C" int __wrap_mbedtls_md_setup(mbedtls_md_context_t *ctx, const mbedtls_md_info_t *info, int hmac)
{
    if (g_fail.load()) {
        g_refused++;
        return MBEDTLS_ERR_MD_ALLOC_FAILED;
    }
    return __real_mbedtls_md_setup(ctx, info, hmac);
}

namespace rpc_test
{

FailingMdSetup::FailingMdSetup()
{
    // Zeroed before the flag goes up, so a refusal on another thread is not wiped.
    g_refused = 0;
    g_fail = true;
}

FailingMdSetup::~FailingMdSetup() { g_fail = false; }

int FailingMdSetup::refused() { return g_refused.load(); }

}  // namespace rpc_test
