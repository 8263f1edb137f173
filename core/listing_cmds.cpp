#include "core/listing_cmds.h"

#include "core/file_cmds.h"

#include "common/host_call.h"
#include "common/logs.h"

#include <cstddef>
#include <cstdio>
#include <cstring>

HandleTable<kMaxListingHandles> DirHandles;

namespace {


// The longest entry line: a name of 255 bytes, the size, date, time and
// attribute letters, and the terminating zero.
constexpr size_t kLineMax = 255 + 1 + 11 + 1 + 10 + 1 + 8 + 1 + 3 + 1;

// Writes the entry line into the block when it fits there whole; a line
// that would not fit ends the listing (the host's block is too small to
// ever take it) rather than reach a cut name to the host.
bool PutLine(const pf::DirectoryEntry *fd, std::span<uint8_t> buf, int n, const char *who)
{
    char line[kLineMax + 16];
    OutDir(fd, line, sizeof line);
    const size_t len = strlen(line) + 1;
    if (len > buf.size()) {
        ReportError("%s: entry line of %zu bytes does not fit the block", who, len);
        FreeDirHandle(n);
        return false;
    }
    memcpy(buf.data(), line, len);
    return true;
}

} // namespace

void FreeDirHandle(int n)
{
    DirHandles.Release(n, pf::DirectorySearchClose);
}

void OutDir(const pf::DirectoryEntry *fd, char *out, size_t outSize)
{
    pf::FileTime local;
    uint16_t dosDate, dosTime;
    pf::ToLocalFileTime(&fd->lastWrite, &local);
    pf::ToDosDateTime(&local, &dosDate, &dosTime);
    FatDate d;
    FatTime t;
    memcpy(&d, &dosDate, sizeof d);
    memcpy(&t, &dosTime, sizeof t);
    // Only the low 32 bits of the size, read as signed: what hosts expect.
    const long size = static_cast<int32_t>(static_cast<uint32_t>(fd->size));
    const uint32_t a = fd->attributes;
    snprintf(out, outSize, "%s %ld %02d/%02d/%04d %02d:%02d:%02d %s%s%s", fd->name, size,
             static_cast<int>(d.month), static_cast<int>(d.day), d.year + 1980,
             static_cast<int>(t.hour), static_cast<int>(t.min), t.sec * 2,
             a & pf::kEntryDirectory ? "D" : "", a & pf::kEntryHidden ? "H" : "",
             a & pf::kEntryOther ? "S" : "");
}

uint16_t CmdDirOpen(FileDataRecord *c)
{
    const std::span<uint8_t> area = VariablePart(c, offsetof(FileDataRecord, buf));
    char *pattern = reinterpret_cast<char *>(area.data());
    if (PathInBlock(area) < 0) {
        ReportError("CmdZeipDir: pattern reaches past the block");
        return kResultNothing;
    }
    ConvSlashes(pattern);
    const uint16_t n = DirHandles.FreeSlot();
    if (n == DirHandles.kFull) {
        ZeipLog("CmdZeipDir: %s: every listing handle is in use", pattern);
        return kResultNoFreeHandle;
    }
    pf::DirectoryEntry fd;
    const pf::FileHandle h = pf::DirectorySearchOpen(pattern, &fd);
    if (h == pf::kNoFile) {
        ZeipLog("CmdZeipDir: %s: %s", pattern, pf::FileLastErrorText());
        return kResultNothing;
    }
    DirHandles[n] = h;
    return PutLine(&fd, area, n, "CmdZeipDir") ? n : static_cast<uint16_t>(kResultNothing);
}

uint16_t CmdDirNext(FileDataRecord *c)
{
    const uint16_t n = c->handle.get();
    if (!DirHandles.Holds(n))
        return kResultNothing;
    pf::DirectoryEntry fd;
    if (!pf::DirectorySearchNext(DirHandles[n], &fd)) {
        FreeDirHandle(n);
        return kResultNothing;
    }
    return PutLine(&fd, VariablePart(c, offsetof(FileDataRecord, buf)), n, "CmdZeipDirNext") ? n : static_cast<uint16_t>(kResultNothing);
}

uint16_t CmdDirClose(FileDataRecord *c)
{
    FreeDirHandle(c->handle.get());
    return 0;
}
