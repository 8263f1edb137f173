/*
 * Implements the shared helpers: Block's big-endian field access and the call into the library's
 * entry points, a per-test ZEIP_ROOT directory, file and /proc probes, a polling wait, and the hex
 * text form of a block. LibTest attaches the library in SetUp and detaches it in TearDown; its
 * TempRoot member is built first, so ZEIP_ROOT is already set when the library loads.
 */
#include "host.h"

#include "core/library.h"

#include <cstdlib>
#include <dirent.h>
#include <fstream>
#include <sstream>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

extern "C" void UVNTEP(int32_t, unsigned char *);
extern "C" void MentorEP(unsigned char *);

namespace zt {

Block::Block(uint16_t cmnd, size_t size) : bytes(size, 0)
{
    // The command code goes big-endian into bytes 0 and 1; result() reads the answer from bytes 2
    // and 3.
    put16(0, cmnd);
}

void Block::put16(size_t off, uint16_t v)
{
    bytes[off] = static_cast<uint8_t>(v >> 8);
    bytes[off + 1] = static_cast<uint8_t>(v);
}

void Block::put32(size_t off, uint32_t v)
{
    // Most significant byte first: put32(off, 0x01020304) stores 01 02 03 04.
    for (int i = 0; i < 4; i++)
        bytes[off + i] = static_cast<uint8_t>(v >> (24 - 8 * i));
}

uint16_t Block::get16(size_t off) const
{
    return static_cast<uint16_t>(bytes[off] << 8 | bytes[off + 1]);
}

uint32_t Block::get32(size_t off) const
{
    return static_cast<uint32_t>(bytes[off]) << 24 | static_cast<uint32_t>(bytes[off + 1]) << 16 |
           static_cast<uint32_t>(bytes[off + 2]) << 8 | bytes[off + 3];
}

uint16_t Call(Block &b, bool mentor)
{
    if (mentor)
        MentorEP(b.raw());
    else
        UVNTEP(static_cast<int32_t>(b.bytes.size()), b.raw());
    // Read after the call, which answers in place in the same block.
    return b.result();
}

TempRoot::TempRoot()
{
    char tmpl[] = "/tmp/zeip-test-XXXXXX";
    // mkdtemp replaces the XXXXXX in tmpl with a unique suffix and creates the directory.
    path = mkdtemp(tmpl);
    setenv("ZEIP_ROOT", path.c_str(), 1);
}

TempRoot::~TempRoot()
{
    std::string cmd = "rm -rf '" + path + "'";
    if (system(cmd.c_str()) != 0) {
    }
}

std::string FileRead(const std::string &path)
{
    std::ifstream f(path, std::ios::binary);
    std::stringstream s;
    s << f.rdbuf();
    return s.str();
}

bool FileExists(const std::string &path)
{
    struct stat st;
    return stat(path.c_str(), &st) == 0;
}

bool WaitFor(const std::function<bool()> &cond, std::chrono::milliseconds limit)
{
    auto end = std::chrono::steady_clock::now() + limit;
    for (;;) {
        if (cond())
            return true;
        // cond is tried before the deadline check, so it runs at least once even with a zero
        // limit, and coming true at the deadline still counts.
        if (std::chrono::steady_clock::now() >= end)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
}

void LibTest::SetUp()
{
    OnLoadUnload(nullptr, 1, nullptr);
}

void LibTest::TearDown()
{
    OnLoadUnload(nullptr, 0, nullptr);
}

static int CountEntries(const char *path)
{
    int n = 0;
    DIR *d = opendir(path);
    if (!d)
        return -1;
    while (dirent *e = readdir(d))
        if (e->d_name[0] != '.')
            n++;
    closedir(d);
    return n;
}

int CountFds()
{
    return CountEntries("/proc/self/fd") - 1; // less the listing's own
}

int CountThreads()
{
    return CountEntries("/proc/self/task");
}

std::string ToHex(const Block &b)
{
    static const char digits[] = "0123456789ABCDEF";
    // The leading 00 is the layout pair that FromHex skips by starting at offset 2; a block of
    // bytes 80 E1 becomes "0080E1".
    std::string t = "00";
    for (uint8_t v : b.bytes) {
        t.push_back(digits[v >> 4]);
        t.push_back(digits[v & 15]);
    }
    return t;
}

void FromHex(const std::string &t, Block &b)
{
    // Decodes only as many pairs as the block already has, so the text must hold at least 2 + 2 *
    // size characters.
    for (size_t k = 0; k < b.bytes.size(); k++)
        b.bytes[k] = static_cast<uint8_t>(std::stoi(t.substr(2 + 2 * k, 2), nullptr, 16));
}

} // namespace zt
