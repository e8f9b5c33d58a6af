// A 64-bit value that threads load and store whole. Where the machine has
// 64-bit atomics it is a std::atomic; on a 32-bit one (a MIPS32 router)
// those would be calls into libatomic, which takes a lock, so the value is
// two 32-bit halves under a sequence count instead: a store bumps the
// count to odd, writes the halves and bumps it to even; a load retries
// until it read the halves between two equal even counts. For values that
// change seldom (addresses, deadlines), not for counters that are added to.
#pragma once

#include <atomic>

#include "vexo_types.h"

namespace vexo
{

template <bool Native>
class AtomicU64Of;

template <>
class AtomicU64Of<true>
{
public:
    constexpr AtomicU64Of(u64 v = 0) : v_(v) {}
    AtomicU64Of(const AtomicU64Of &) = delete;
    AtomicU64Of &operator=(const AtomicU64Of &) = delete;

    u64 load(std::memory_order order = std::memory_order_seq_cst) const { return v_.load(order); }
    void store(u64 v, std::memory_order order = std::memory_order_seq_cst) { v_.store(v, order); }
    AtomicU64Of &operator=(u64 v)
    {
        store(v);
        return *this;
    }

private:
    std::atomic<u64> v_;
};

template <>
class AtomicU64Of<false>
{
public:
    constexpr AtomicU64Of(u64 v = 0) : lo_(static_cast<u32>(v)), hi_(static_cast<u32>(v >> 32)) {}
    AtomicU64Of(const AtomicU64Of &) = delete;
    AtomicU64Of &operator=(const AtomicU64Of &) = delete;

    // Every load and store is at least acquire and release: the order
    // argument is for the same calls as std::atomic's.
    u64 load(std::memory_order = std::memory_order_seq_cst) const
    {
        for (;;) {
            const u32 before = seq_.load(std::memory_order_acquire);
            if ((before & 1U) != 0) {
                continue;  // a store is under way
            }
            const u32 lo = lo_.load(std::memory_order_acquire);
            const u32 hi = hi_.load(std::memory_order_acquire);
            // A read-modify-write reads the latest count and stays after the
            // loads above (no fence: ThreadSanitizer does not model them).
            if (seq_.fetch_add(0, std::memory_order_acq_rel) == before) {
                return (u64{hi} << 32) | lo;
            }
        }
    }

    void store(u64 v, std::memory_order = std::memory_order_seq_cst)
    {
        // Stores of several threads take turns on the odd count.
        u32 seq = seq_.load(std::memory_order_relaxed);
        while ((seq & 1U) != 0 ||
               !seq_.compare_exchange_weak(seq, seq + 1, std::memory_order_acquire, std::memory_order_relaxed)) {
            seq = seq_.load(std::memory_order_relaxed);
        }
        // Release stores: a load that sees either half sees the odd count too.
        lo_.store(static_cast<u32>(v), std::memory_order_release);
        hi_.store(static_cast<u32>(v >> 32), std::memory_order_release);
        seq_.store(seq + 2, std::memory_order_release);
    }

    AtomicU64Of &operator=(u64 v)
    {
        store(v);
        return *this;
    }

private:
    mutable std::atomic<u32> seq_{0};  // loads also read-modify-write it
    std::atomic<u32> lo_;
    std::atomic<u32> hi_;
};

using AtomicU64 = AtomicU64Of<std::atomic<u64>::is_always_lock_free>;

}  // namespace vexo
