// What the tests share: command blocks built and read the way a host does,
// a library attached under a temporary ZEIP_ROOT, and waiting for a
// condition instead of sleeping.
#pragma once

#include "common/commands.h"

#include <chrono>
#include <cstdint>
#include <functional>
#include <gtest/gtest.h>
#include <string>
#include <vector>

namespace zt {

// A command block of `size` bytes with the command code set.
struct Block {
    std::vector<uint8_t> bytes;
    explicit Block(uint16_t cmnd, size_t size = 4 + 1954);
    uint8_t *raw() { return bytes.data(); }
    uint8_t *data() { return bytes.data() + 4; }
    template <typename R>
    R *rec() { return reinterpret_cast<R *>(data()); }
    uint16_t result() const { return static_cast<uint16_t>(bytes[2] << 8 | bytes[3]); }
    int16_t sresult() const { return static_cast<int16_t>(result()); }
    bool done() const { return bytes[0] == 0x80 && bytes[1] == 0xE1; }
    void put16(size_t off, uint16_t v);
    void put32(size_t off, uint32_t v);
    uint16_t get16(size_t off) const;
    uint32_t get32(size_t off) const;
};

// Runs the block through UVNTEP (or MentorEP when `mentor`).
uint16_t Call(Block &b, bool mentor = false);

// A fresh temporary directory used as ZEIP_ROOT for the life of the object.
struct TempRoot {
    std::string path;
    TempRoot();
    ~TempRoot();
    std::string file(const std::string &name) const { return path + "/" + name; }
};

std::string FileRead(const std::string &path);
bool FileExists(const std::string &path);

// Waits up to `limit` for `cond`, looking often; true when it came true.
bool WaitFor(const std::function<bool()> &cond,
             std::chrono::milliseconds limit = std::chrono::milliseconds(10000));

// The library attached to this test process, under a temporary ZEIP_ROOT.
class LibTest : public ::testing::Test {
protected:
    TempRoot root;
    void SetUp() override;
    void TearDown() override;
};

// Descriptors this process holds.
int CountFds();
// Threads this process runs.
int CountThreads();

// A block as the hex-word entry takes it (layout pair "00", then every byte
// as two hexadecimal digits), and the block read back from such a text.
std::string ToHex(const Block &b);
void FromHex(const std::string &t, Block &b);

} // namespace zt
