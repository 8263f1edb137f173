// Memory below 4 GiB, for addresses that the host receives as 32-bit
// numbers: buffers, and a jump to a function of the library.
#pragma once

#include <cstddef>
#include <cstdint>

namespace pf {

// Zero-filled memory whose whole extent lies below 4 GiB; null when none can
// be had there.
void *LowAlloc(size_t size);
void LowFree(void *p, size_t size);
// A piece of code below 4 GiB that jumps to `target`; null when none can be
// placed there. Released with LowJumpFree.
void *LowJumpTo(void (*target)(char *));
void LowJumpFree(void *stub);

inline bool IsLow(const void *p, size_t size)
{
    return reinterpret_cast<uintptr_t>(p) + size <= 0x100000000ull;
}

} // namespace pf
