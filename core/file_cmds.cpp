#include "core/file_cmds.h"

#include "core/library.h"

#include "common/host_call.h"
#include "common/logs.h"

#include <cstddef>
#include <cstring>
#include <memory>
#include <new>

HandleTable<kMaxFileHandles> FileHandles;

namespace {


// The text write turns each attribute mark into two bytes, so it needs up
// to twice the largest count a host can ask for.
uint8_t WrWork[2 * 0xFFFF];

// Each closing of a slot gives it a new generation, so that a read that ran
// without the lock can tell whether its slot still holds the file it read.
uint32_t FileGen[kMaxFileHandles];

// A read waiting for data, or a write waiting for room, without the lock,
// linked into Waiters under the lock so that closing its slot or unloading
// the library can wake it.
struct ReadWaiter {
    uint16_t slot;
    uint32_t gen;
    pf::FileHandle waker;
    bool released;
    ReadWaiter *next;
};
ReadWaiter *Waiters;

uint16_t OpenSlot(FileDataRecord *c, const char *who, pf::FileHandle (*open)(const char *))
{
    const std::span<uint8_t> area = VariablePart(c, offsetof(FileDataRecord, buf));
    char *path = reinterpret_cast<char *>(area.data());
    if (PathInBlock(area) < 0) {
        ReportError("%s: path reaches past the block", who);
        return kResultNothing;
    }
    // Keeps read access from climbing out of the directory the host names.
    if (open == pf::OpenFileForReading && strstr(path, "..")) {
        ZeipLog("%s: %s: refused: a path with \"..\"", who, path);
        return kResultNothing;
    }
    ConvSlashes(path);
    const uint16_t n = FileHandles.FreeSlot();
    if (n == FileHandles.kFull) {
        ZeipLog("%s: %s: every file handle is in use", who, path);
        return kResultNoFreeHandle;
    }
    const pf::FileHandle h = open(path);
    if (h == pf::kNoFile) {
        ZeipLog("%s: %s: %s", who, path, pf::FileLastErrorText());
        return kResultNothing;
    }
    FileHandles[n] = h;
    return n;
}

void Unlink(ReadWaiter *w)
{
    for (ReadWaiter **p = &Waiters; *p; p = &(*p)->next)
        if (*p == w) {
            *p = w->next;
            return;
        }
}

// Waits, without the lock, until the duplicate h of slot n's file has data
// (or, forWriting, room). False when the wait must end instead: the slot
// was closed, the library is unloading, or no waker could be made. Called
// and returns holding the lock once.
bool AwaitFile(uint16_t n, uint32_t gen, pf::FileHandle h, bool forWriting)
{
    ReadWaiter w{n, gen, pf::WakerCreate(), false, Waiters};
    if (w.waker == pf::kNoFile) {
        ReportError("%s: no waker for a %s that must wait (%d)", forWriting ? "WriteFile" : "ReadFile",
                    forWriting ? "write" : "read", n);
        return false;
    }
    Waiters = &w;
    bool ready = false;
    while (!w.released && !ShuttingDown.load() && FileGen[n] == gen) {
        UnlockLibrary();
        const pf::WaitResult r = pf::WaitReady(h, w.waker, forWriting);
        LockLibrary();
        if (r != pf::WaitResult::Woken) {
            ready = r == pf::WaitResult::Ready;
            break;
        }
        // A signal that releases nothing (one a forked child sent through a
        // copy of the waker) is taken and the wait goes on.
    }
    Unlink(&w);
    pf::FileClose(w.waker);
    return ready;
}

// The part of the record a read answers into: up to the call's read limit,
// and no more than the block holds.
std::span<uint8_t> ReadArea(FileDataRecord *c)
{
    return VariablePart(c, offsetof(FileDataRecord, buf), ThisCall.readLimit);
}

// Reads as much as buf holds: the count, 0 at end of file or when the wait for data ended (see
// AwaitData), -1 when the read failed (the handle is then closed) or the
// number names no open file. A file that may lack data (a FIFO, a terminal)
// is open non-blocking, so a read never blocks under the lock; when it has
// nothing, the wait runs on a duplicate of the descriptor and without the
// lock, so that it stops only its own caller and the slot may be closed and
// reused meanwhile without the read ever touching another file.
int32_t ReadChunk(uint16_t n, std::span<uint8_t> area)
{
    if (!FileHandles.Holds(n))
        return -1;
    uint8_t *buf = area.data();
    const uint32_t want = static_cast<uint32_t>(area.size());
    const uint32_t gen = FileGen[n];
    uint32_t got = 0;
    pf::ReadResult r = pf::FileRead(FileHandles[n], buf, want, &got);
    if (r == pf::ReadResult::WouldBlock) {
        const pf::FileHandle h = pf::FileDuplicate(FileHandles[n]);
        if (h == pf::kNoFile) {
            ReportError("ReadFile: handle %d cannot be duplicated", n);
            return 0;
        }
        while (r == pf::ReadResult::WouldBlock) {
            if (!AwaitFile(n, gen, h, false)) {
                r = pf::ReadResult::Done;
                got = 0;
                break;
            }
            r = pf::FileRead(h, buf, want, &got);
        }
        pf::FileClose(h);
    }
    if (r == pf::ReadResult::Failed) {
        if (FileGen[n] == gen)
            FreeFileHandle(n);
        return -1;
    }
    return static_cast<int32_t>(got);
}

// Whether the WrLen bytes of a write lie inside the block; a write whose
// data would reach past it is refused before anything is written.
bool WriteFits(FileWriteDataRecord *c, const char *who)
{
    const uint32_t len = c->WrLen.get();
    if (RecordFits(offsetof(FileWriteDataRecord, buf) + len))
        return true;
    ReportError("%s: %u bytes reach past the block", who, len);
    return false;
}

// Writes len bytes; a failure or a short write closes the handle and leaves
// a line in the log. A file that takes no more for now (a FIFO whose reader
// is idle) is waited on as a read waits for data: without the lock, on a
// duplicate of the descriptor, so that other commands go on meanwhile and
// the slot may be closed; a wait that ends so answers the write's failure.
bool WriteOut(uint16_t n, const uint8_t *p, uint32_t len, const char *who)
{
    if (!FileHandles.Holds(n)) {
        ZeipLog("%s: handle %d is not open", who, n);
        return false;
    }
    const uint32_t gen = FileGen[n];
    uint32_t done = 0;
    pf::WriteResult r = pf::FileWrite(FileHandles[n], p, len, &done);
    const char *reason = r == pf::WriteResult::Failed ? pf::FileLastErrorText() : "";
    if (r == pf::WriteResult::WouldBlock) {
        // The bytes left may lie in the text write's shared work area, which
        // another command fills while this one waits: they are kept apart.
        const uint32_t left = len - done;
        std::unique_ptr<uint8_t[]> rest(new (std::nothrow) uint8_t[left]);
        const pf::FileHandle h = rest ? pf::FileDuplicate(FileHandles[n]) : pf::kNoFile;
        if (h == pf::kNoFile) {
            r = pf::WriteResult::Failed;
            reason = "no memory or descriptor to wait for room with";
        } else {
            memcpy(rest.get(), p + done, left);
            uint32_t at = 0;
            while (r == pf::WriteResult::WouldBlock) {
                if (!AwaitFile(n, gen, h, true)) {
                    r = pf::WriteResult::Failed;
                    reason = "the wait for room ended (handle closed or library unloading)";
                    break;
                }
                uint32_t more = 0;
                r = pf::FileWrite(h, rest.get() + at, left - at, &more);
                if (r == pf::WriteResult::Failed)
                    reason = pf::FileLastErrorText();
                at += more;
                done += more;
            }
            pf::FileClose(h);
        }
    }
    if (r != pf::WriteResult::Done) {
        ZeipLog("%s: handle %d: %u of %u bytes written: %s", who, n, done, len, reason);
        if (FileGen[n] == gen)
            FreeFileHandle(n);
        return false;
    }
    return true;
}

} // namespace

void FreeFileHandle(int n)
{
    if (!FileHandles.Release(n, pf::FileClose))
        return;
    FileGen[n]++;
    for (ReadWaiter *w = Waiters; w; w = w->next)
        if (w->slot == n) {
            w->released = true;
            pf::WakerSignal(w->waker);
        }
}

void WakeBlockedFileReads()
{
    LockLibrary();
    for (ReadWaiter *w = Waiters; w; w = w->next) {
        w->released = true;
        pf::WakerSignal(w->waker);
    }
    UnlockLibrary();
}

int32_t PathInBlock(std::span<const uint8_t> area)
{
    const void *end = memchr(area.data(), 0, area.size());
    return end ? static_cast<int32_t>(static_cast<const uint8_t *>(end) - area.data()) : -1;
}

void ConvSlashes(char *path)
{
    for (; *path; path++)
        if (*path == '/')
            *path = '\\';
}

uint16_t CmdFileOpen(FileDataRecord *c)
{
    return OpenSlot(c, "CmdZeipOpen", pf::OpenFileForReading);
}

uint16_t CmdFileOpenWrite(FileDataRecord *c)
{
    return OpenSlot(c, "CmdZeipWOpen", pf::OpenFileForWriting);
}

uint16_t CmdFileRead(FileDataRecord *c)
{
    const std::span<uint8_t> buf = ReadArea(c);
    const int32_t got = ReadChunk(c->handle.get(), buf);
    if (got <= 0)
        return 0;
    // 0xFF is the database's segment mark and must not reach the host.
    for (uint8_t &b : buf.first(static_cast<size_t>(got)))
        if (b == 0xFF)
            b = 0x7F;
    return static_cast<uint16_t>(got);
}

uint16_t CmdFileReadA(FileDataRecord *c)
{
    const std::span<uint8_t> buf = ReadArea(c);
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

uint16_t CmdFileReadX(FileDataRecord *c)
{
    const int32_t got = ReadChunk(c->handle.get(), ReadArea(c));
    return got <= 0 ? 0 : static_cast<uint16_t>(got);
}

uint16_t CmdFileClose(FileDataRecord *c)
{
    FreeFileHandle(c->handle.get());
    return 0;
}

uint16_t CmdFileWrite(FileWriteDataRecord *c)
{
    if (!WriteFits(c, "CmdZeipWrite"))
        return 0;
    const uint16_t len = c->WrLen.get();
    return WriteOut(c->handle.get(), VariablePart(c, offsetof(FileWriteDataRecord, buf), len).data(), len,
                    "CmdZeipWrite")
               ? len
               : 0;
}

uint16_t CmdFileWriteA(FileWriteDataRecord *c)
{
    if (!WriteFits(c, "CmdZeipWritea"))
        return 0;
    const uint16_t len = c->WrLen.get();
    uint32_t k = 0;
    for (const uint8_t b : VariablePart(c, offsetof(FileWriteDataRecord, buf), len)) {
        if (b == 0xFE) {
            WrWork[k++] = 0x0A;
            WrWork[k++] = 0x0D;
        } else {
            WrWork[k++] = b;
        }
    }
    return WriteOut(c->handle.get(), WrWork, k, "CmdZeipWritea") ? static_cast<uint16_t>(k) : 0;
}

uint16_t CmdFileWriteX(FileWriteDataRecord *c)
{
    if (!WriteFits(c, "CmdZeipWritex"))
        return 0;
    return CmdFileWrite(c);
}
