#include "file_cmds.h"

#include "zeip.h"

#include "../common/host_call.h"

#include <cstddef>
#include <cstring>

pf::HANDLE FileHandles[MAX_FILE_HANDLES];

namespace {

constexpr uint16_t kNoHandle = 0xFFF7;  // -9
constexpr uint16_t kNotOpened = 0xFFE3; // -29

// The text write turns each attribute mark into two bytes, so it needs up
// to twice the largest count a host can ask for.
uint8_t WrWork[2 * 0xFFFF];

uint16_t OpenSlot(char *path, pf::HANDLE (*open)(const char *))
{
    ConvSlashes(path);
    const uint16_t n = GetFileHandle();
    if (n == 0xFFFF)
        return kNoHandle;
    const pf::HANDLE h = open(path);
    if (h == pf::INVALID_HANDLE_VALUE)
        return kNotOpened;
    FileHandles[n] = h;
    return n;
}

// Reads up to the call's read limit, and no more than the block holds, into
// buf: the count, 0 at end of file, -1 when
// the read failed (the handle is then closed) or the number names no slot.
int32_t ReadChunk(uint16_t n, uint8_t *buf)
{
    if (n >= MAX_FILE_HANDLES)
        return -1;
    uint32_t got;
    const uint32_t room = RoomFrom(offsetof(_UCS_ZEIP_READ, buf));
    const uint32_t want = room < ThisCall.readLimit ? room : ThisCall.readLimit;
    if (!pf::ReadFile(FileHandles[n], buf, want, &got)) {
        FreeFileHandle(n);
        return -1;
    }
    return static_cast<int32_t>(got);
}

// Writes len bytes; a failure or a short write closes the handle.
bool WriteOut(uint16_t n, const uint8_t *p, uint32_t len)
{
    if (n >= MAX_FILE_HANDLES)
        return false;
    uint32_t written;
    if (!pf::WriteFile(FileHandles[n], p, len, &written) || written != len) {
        FreeFileHandle(n);
        return false;
    }
    return true;
}

} // namespace

uint16_t GetFileHandle()
{
    for (int i = 0; i < MAX_FILE_HANDLES; i++)
        if (FileHandles[i] == pf::INVALID_HANDLE_VALUE)
            return static_cast<uint16_t>(i);
    return 0xFFFF;
}

void FreeFileHandle(int n)
{
    if (n < 0 || n >= MAX_FILE_HANDLES || FileHandles[n] == pf::INVALID_HANDLE_VALUE)
        return;
    pf::CloseHandle(FileHandles[n]);
    FileHandles[n] = pf::INVALID_HANDLE_VALUE;
}

void ConvSlashes(char *path)
{
    for (; *path; path++)
        if (*path == '/')
            *path = '\\';
}

uint16_t CmdZeipOpen(_UCS_ZEIP_READ *c)
{
    char *path = reinterpret_cast<char *>(c->buf);
    // Keeps read access from climbing out of the directory the host names.
    if (strstr(path, ".."))
        return kNotOpened;
    return OpenSlot(path, pf::CreateFileRead);
}

uint16_t CmdZeipWOpen(_UCS_ZEIP_READ *c)
{
    return OpenSlot(reinterpret_cast<char *>(c->buf), pf::CreateFileWrite);
}

uint16_t CmdZeipRead(_UCS_ZEIP_READ *c)
{
    uint8_t *buf = c->buf;
    const int32_t got = ReadChunk(c->handle.get(), buf);
    if (got <= 0)
        return 0;
    // 0xFF is the database's segment mark and must not reach the host.
    for (int32_t i = 0; i < got; i++)
        if (buf[i] == 0xFF)
            buf[i] = 0x7F;
    return static_cast<uint16_t>(got);
}

uint16_t CmdZeipReada(_UCS_ZEIP_READ *c)
{
    uint8_t *buf = c->buf;
    // A chunk made only of carriage returns translates to nothing; read on
    // rather than answer 0, which the host takes for the end of the file.
    for (;;) {
        const int32_t got = ReadChunk(c->handle.get(), buf);
        if (got <= 0)
            return 0;
        int32_t k = 0;
        for (int32_t i = 0; i < got; i++) {
            const uint8_t b = buf[i];
            if (b == 0x0D)
                continue;
            buf[k++] = b == 0x0A ? 0xFE : b == 0xFF ? 0x7F : b;
        }
        if (k > 0)
            return static_cast<uint16_t>(k);
    }
}

uint16_t CmdZeipReadx(_UCS_ZEIP_READ *c)
{
    const int32_t got = ReadChunk(c->handle.get(), c->buf);
    return got <= 0 ? 0 : static_cast<uint16_t>(got);
}

uint16_t CmdZeipClose(_UCS_ZEIP_READ *c)
{
    FreeFileHandle(c->handle.get());
    return 0;
}

uint16_t CmdZeipWrite(_UCS_ZEIP_WRITE *c)
{
    const uint16_t len = c->WrLen.get();
    return WriteOut(c->handle.get(), c->buf, len) ? len : 0;
}

uint16_t CmdZeipWritea(_UCS_ZEIP_WRITE *c)
{
    const uint8_t *buf = c->buf;
    const uint16_t len = c->WrLen.get();
    uint32_t k = 0;
    for (uint32_t i = 0; i < len; i++) {
        if (buf[i] == 0xFE) {
            WrWork[k++] = 0x0A;
            WrWork[k++] = 0x0D;
        } else {
            WrWork[k++] = buf[i];
        }
    }
    return WriteOut(c->handle.get(), WrWork, k) ? static_cast<uint16_t>(k) : 0;
}

uint16_t CmdZeipWritex(_UCS_ZEIP_WRITE *c)
{
    return CmdZeipWrite(c);
}
