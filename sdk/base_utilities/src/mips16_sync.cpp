// MIPS16e has no ll/sc, so GCC compiles a byte or half-word compare-and-swap
// (and the exchanges it builds from one) in MIPS16 code as a call to
// __sync_val_compare_and_swap_1/_2. GCC 12 passes the expected and new
// values sign-extended, while libgcc's helpers take them as zero-extended
// and shift them into the word unmasked: a value with its top bit set never
// compares equal (a CAS loop spins for ever), and a stored one sets every
// byte above its lane. The library's own calls bind to these definitions,
// which take the values at their width. They are MIPS32 code (here the
// builtins below are inline ll/sc sequences, not calls back to themselves),
// compiled outside the link-time optimisation that would make them MIPS16.
// The build defines VEXO_MIPS16_SYNC for this file in MIPS16 builds only.
#if defined(VEXO_MIPS16_SYNC)

#include "vexo_types.h"

namespace
{

template <typename T>
__attribute__((nomips16)) u32 compare_and_swap(volatile void *addr, u32 expected, u32 desired)
{
    T current = static_cast<T>(expected);
    __atomic_compare_exchange_n(static_cast<volatile T *>(addr), &current, static_cast<T>(desired), false,
                                __ATOMIC_SEQ_CST, __ATOMIC_SEQ_CST);
    return current;
}

}  // namespace

// Named by assembler labels: the builtins' own declarations take the values
// as the narrow types, which is the assumption that fails.
extern "C" __attribute__((visibility("hidden"), nomips16)) u32 vexo_sync_cas_1(
    volatile void *addr, u32 expected, u32 desired) __asm__("__sync_val_compare_and_swap_1");
extern "C" __attribute__((visibility("hidden"), nomips16)) u32 vexo_sync_cas_2(
    volatile void *addr, u32 expected, u32 desired) __asm__("__sync_val_compare_and_swap_2");

__attribute__((nomips16)) u32 vexo_sync_cas_1(volatile void *addr, u32 expected, u32 desired)
{
    return compare_and_swap<u8>(addr, expected, desired);
}

__attribute__((nomips16)) u32 vexo_sync_cas_2(volatile void *addr, u32 expected, u32 desired)
{
    return compare_and_swap<u16>(addr, expected, desired);
}

#endif
