// A command block as a host program builds one: a code, a result word and
// the command's record, every integer big-endian.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

using RawEntry = void (*)(int32_t, unsigned char *);

struct HostBlock {
    std::vector<unsigned char> b;

    explicit HostBlock(uint16_t code, size_t data = 64) : b(4 + data, 0) { put16(0, code); }
    void put16(size_t off, uint16_t v)
    {
        b[off] = static_cast<unsigned char>(v >> 8);
        b[off + 1] = static_cast<unsigned char>(v);
    }
    void put32(size_t off, uint32_t v)
    {
        put16(off, static_cast<uint16_t>(v >> 16));
        put16(off + 2, static_cast<uint16_t>(v));
    }
    uint16_t get16(size_t off) const { return static_cast<uint16_t>(b[off] << 8 | b[off + 1]); }
    uint32_t get32(size_t off) const { return static_cast<uint32_t>(get16(off)) << 16 | get16(off + 2); }
    unsigned char *data() { return b.data() + 4; }
    // Sends the block through the entry point (setting the code again, since
    // every call replaces it with the done marker) and answers the result.
    uint16_t run(RawEntry entry, uint16_t code)
    {
        put16(0, code);
        entry(static_cast<int32_t>(b.size()), b.data());
        return get16(2);
    }
};
