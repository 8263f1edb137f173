// Byte order of the command interface. Every integer wider than a byte in a
// command block is big-endian and may stand at any offset, so fields are
// byte-aligned and read through Swap16/Swap32.
#pragma once

#include <cstdint>

inline uint16_t Swap16(uint16_t v)
{
#if __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
    return __builtin_bswap16(v);
#else
    return v;
#endif
}

inline uint32_t Swap32(uint32_t v)
{
#if __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
    return __builtin_bswap32(v);
#else
    return v;
#endif
}

#pragma pack(push, 1)

// A big-endian 16-bit field: x as stored, ch the two bytes.
struct BeWord {
    union {
        uint16_t x;
        uint8_t ch[2];
    };
    uint16_t get() const { return Swap16(x); }
    void set(uint16_t v) { x = Swap16(v); }
};

// A big-endian 32-bit field: x as stored, ch the four bytes.
struct BeDword {
    union {
        uint32_t x;
        uint8_t ch[4];
    };
    uint32_t get() const { return Swap32(x); }
    void set(uint32_t v) { x = Swap32(v); }
};

#pragma pack(pop)

static_assert(sizeof(BeWord) == 2 && alignof(BeWord) == 1);
static_assert(sizeof(BeDword) == 4 && alignof(BeDword) == 1);
