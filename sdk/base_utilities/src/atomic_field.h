// Atomic access to plain fields of records that are allocated with Malloc
// and laid out as C structs, where a std::atomic member does not fit.
#pragma once

namespace vexo
{

template <typename T>
inline T field_load(const T *field)
{
    return __atomic_load_n(field, __ATOMIC_ACQUIRE);
}

template <typename T>
inline void field_store(T *field, T value)
{
    __atomic_store_n(field, value, __ATOMIC_RELEASE);
}

// Sets bits and returns the value before.
template <typename T>
inline T field_fetch_or(T *field, T bits)
{
    return __atomic_fetch_or(field, bits, __ATOMIC_ACQ_REL);
}

}  // namespace vexo
