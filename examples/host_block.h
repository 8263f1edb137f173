// A command block as a host program builds one: a code, a result word and
// the command's record (one of the records of zeip/zeip.h), every integer
// big-endian.
#pragma once

#include <zeip/zeip.h>

#include <cstddef>
#include <cstdint>
#include <vector>

using RawEntry = void (*)(int32_t, unsigned char *);

struct HostBlock {
    std::vector<unsigned char> b;

    explicit HostBlock(uint16_t code, size_t data = 64) : b(ZEIP_HEADER_SIZE + data, 0) { zeip_put16(b.data(), code); }
    unsigned char *data() { return b.data() + ZEIP_HEADER_SIZE; }
    // The block's record, seen as the record of its command.
    template <class Record> Record *rec() { return reinterpret_cast<Record *>(data()); }
    uint16_t result() const { return zeip_get16(b.data() + 2); }
    // Sends the block through the entry point (setting the code again, since
    // every call replaces it with the done marker) and answers the result.
    uint16_t run(RawEntry entry, uint16_t code)
    {
        zeip_put16(b.data(), code);
        entry(static_cast<int32_t>(b.size()), b.data());
        return result();
    }
};
