// zeipqmd, the bridge client library that the QM host loads: it starts and
// stops the bridge server and sends hex-word command blocks through the
// channel to the core library running inside it. It keeps no port state of
// its own: only the instance name, the channel's handles and the hex tables.
#include "bridge/bridge_client.h"

#include "bridge/channel.h"

#include "common/commands.h"
#include "common/hex_codec.h"
#include "common/logs.h"
#include "platform/clock.h"
#include "platform/processes.h"
#include "platform/threads.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <algorithm>
#include <mutex>

#define ZEIP_EXPORT __attribute__((visibility("default")))

namespace bridge_client {

// Entries of this library in the error file.
void ReportClientError(const char *fmt, ...) PRINTF_LIKE(1, 2);
void ReportClientError(const char *fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    ErrorFileEntry("ZEIPQMD.DLL zeipqmd", fmt, ap);
    va_end(ap);
}

namespace {

// Answers to the host, in `res`.
constexpr const char *kInitFailed = "ZeipInit:  Error initializing access to ZEIPQMS.EXE.";
constexpr const char *kTermNotInit = "ZeipTerm:  Access to ZEIPQMS.EXE is not currently initialized.";
constexpr const char *kStopNoAccess = "ZeipStop:  Error setting up access to ZEIPQMS.EXE.";
constexpr const char *kStopNoMutex = "ZeipStop:  cannot get Mutex";
constexpr const char *kStartNoAccess = "ZeipStart:  Error setting up access to ZEIPQMS.EXE.";
constexpr const char *kStartRunning = "ZeipStart:  Zenkel-IP daemon is already started.";
constexpr const char *kStartFailedRes = "ZeipStart:  CreateProcess  path = %s err = %d(x%x)";
constexpr const char *kStartFailed = "ZeipStart: CreateProcess  path = %s err = %d(x%x)";
constexpr const char *kStartNotFound = "ZeipStart: cannot locate %s after ZEIPQMS.EXE was started";
// Appended to it when the server is known to have ended.
constexpr const char *kStartExited = ": ZEIPQMS.EXE ended with exit status %d";
constexpr const char *kStartSignaled = ": ZEIPQMS.EXE ended on signal %d (SIG%s)";
// Error-file entries of the calls.
constexpr const char *kNoMutex = "CallDriver:  cannot get Mutex";
constexpr const char *kNoReply = "CallDriver:  no reply from ZEIPQMS.EXE";
constexpr const char *kEnded = "CallDriver:  ZEIPQMS.EXE has ended";
constexpr const char *kTooLong = "CallDriver:  command block of %d bytes does not fit";
constexpr const char *kUnsound = "CallDriver:  %s has been shrunk or is not the server's";
constexpr const char *kAccessClosed = "EventWait:  access to ZEIPQMS.EXE was closed during the wait";

// The server has this long to create its mutex once started; it is looked
// for this often, unless the server is seen to end first.
constexpr uint32_t kStartLimitMs = 20000;
constexpr uint32_t kStartPollMs = 50;
constexpr uint32_t kStartTraceMs = 500;
// The blocking event wait becomes polls this far apart, for this long.
constexpr uint32_t kPollPauseMs = 100;
constexpr uint32_t kEventWaitMs = 10000;

char Name[kNameMax + 1];
Channel Ch;
std::once_flag InitFlg;
// The calls of one process take turns here; the channel's mutex serialises
// the processes.
std::mutex Local;

// An event wait pauses between its polls on the pacing event, with Local
// released, while other threads may close the access or open another
// instance's. The pacing event stays open until the last pause on it is
// over; the pausing thread then sees that the access changed and leaves.
struct Pacing {
    pf::Event *e;
    int pausing;  // threads pausing on it, under Local
    bool retired; // its access was closed: the last pause closes it
};
Pacing *Pace;       // the current access's, under Local
uint32_t AccessGen; // counts closings of access, under Local

unsigned Addr(const void *p)
{
    return static_cast<unsigned>(reinterpret_cast<uintptr_t>(p));
}

void BuildHexTablesOnce()
{
    std::call_once(InitFlg, BuildHexTables);
}

void TermAccess()
{
    if (Pace) {
        if (Pace->pausing > 0) {
            Pace->retired = true;
            Ch.pulse = nullptr; // not ChanClose's to close
        } else {
            delete Pace;
        }
        Pace = nullptr;
    }
    if (Ch.mutex)
        AccessGen++;
    ChanClose(Ch);
}

int InitAccess()
{
    if (Ch.mutex)
        return 1;
    char failed[kObjNameMax];
    if (!ChanOpen(Ch, Name, failed)) {
        if (failed[0])
            ReportClientError("InitAccess:  Error opening %s", failed);
        else
            ReportClientError("InitAccess:  Error mapping view of file");
        return 0;
    }
    Pace = new Pacing{Ch.pulse, 0, false};
    BuildHexTablesOnce();
    return 1;
}

// Access to a server that has ended since is of no use: the next opening
// finds the running server, if any.
void DropStaleAccess()
{
    if (Ch.mutex && !pf::NamedMutexCreatorAlive(Ch.mutex))
        TermAccess();
}

void Adopt(const char *nm)
{
    char want[kNameMax + 1];
    snprintf(want, sizeof want, "%s", nm ? nm : "");
    if (strcmp(want, Name) != 0) {
        TermAccess();
        memcpy(Name, want, sizeof Name);
    }
}

// The most a message written into a caller's res takes, its zero included:
// the caller's buffer has no length, and a long command line must not carry
// a message past it.
constexpr size_t kResMax = 256;

void CopyRes(char *res, const char *text)
{
    if (res)
        snprintf(res, kResMax, "%s", text);
}

int GetMutex()
{
    if (!Ch.mutex)
        InitAccess();
    if (!Ch.mutex)
        return 0;
    int err;
    uint32_t r = ChanLock(Ch, &err);
    switch (r) {
    case pf::kWaitSignaled:
        return 1;
    case pf::kWaitFailed:
        ReportClientError("GetMutex: WAIT_FAILED %d(x%x)", err, err);
        break;
    case pf::kWaitTimeout:
        ReportClientError("GetMutex: WAIT_TIMEOUT");
        break;
    case pf::kWaitAbandoned:
        // The wait made this thread the holder; it must not stay one.
        ReportClientError("GetMutex: WAIT_ABANDONED");
        ChanUnlock(Ch);
        break;
    default:
        ReportClientError("GetMutex: unknown error %d(x%x) %d(x%x)", r, r, err, err);
        break;
    }
    return 0;
}

// Result -1, as far as the block reaches.
void Refuse(int32_t CmdLen, unsigned char *c)
{
    for (int32_t i = 2; i < 4 && i < CmdLen; i++)
        c[i] = 0xFF;
}

void CallDriver(int32_t CmdLen, unsigned char *c)
{
    if (CmdLen < 0 || CmdLen > kBufSize) {
        ReportClientError(kTooLong, CmdLen);
        Refuse(CmdLen, c);
        return;
    }
    if (!GetMutex()) {
        ReportClientError("%s", kNoMutex);
        Refuse(CmdLen, c);
        return;
    }
    ChanResult r = ChanCall(Ch, CmdLen, c);
    ChanUnlock(Ch);
    if (r == kChanOk)
        return;
    if (r == kChanUnsound) {
        char obj[kObjNameMax];
        ChanObjName(obj, Ch.unsound, Name);
        ReportClientError(kUnsound, obj);
    } else {
        ReportClientError("%s", r == kChanEnded ? kEnded : kNoReply);
    }
    Refuse(CmdLen, c);
    if (r != kChanNoReply)
        TermAccess();
}

// The blocking event wait, as polls made from here, so that no call holds
// the channel while this process waits for an event and other processes
// keep their turn.
void EventWait(int32_t CmdLen, unsigned char *c)
{
    // Each poll clears its record, queue number included: every poll is
    // sent as the host asked for it.
    unsigned char request[4 + sizeof(EventGetRecord)];
    const size_t keep = std::min(sizeof request, static_cast<size_t>(CmdLen));
    memcpy(request, c, keep);
    const uint32_t start = pf::TickCount();
    const uint32_t gen = AccessGen;
    for (;;) {
        memcpy(c, request, keep);
        c[0] = 0x00;
        c[1] = kCmdEventGetPoll;
        CallDriver(CmdLen, c);
        if (CmdLen < 4 || c[2] != 0 || c[3] != 0)
            return;
        // Other threads of this process may call meanwhile.
        Pacing *p = Pace;
        if (p)
            p->pausing++;
        Local.unlock();
        if (p)
            pf::EventWait(p->e, kPollPauseMs);
        else
            pf::SleepMs(kPollPauseMs);
        Local.lock();
        if (p && --p->pausing == 0 && p->retired) {
            pf::EventClose(p->e);
            delete p;
        }
        if (AccessGen != gen) {
            ReportClientError("%s", kAccessClosed);
            Refuse(CmdLen, c);
            return;
        }
        if (pf::TickCount() - start >= kEventWaitMs)
            return;
    }
}

// What ZeipStart learned of the server it started.
struct StartOutcome {
    pf::StartNews news = pf::StartNews::kNone;
    int value = 0; // the exit status or the signal
};

// Waits for the started server's mutex to appear: for up to kStartLimitMs
// while the server runs, and no longer once it has ended. The watch is
// closed on return.
pf::NamedMutex *AwaitServer(const char *mutexName, pf::StartWatch &watch, StartOutcome &out)
{
    const uint32_t start = pf::TickCount();
    uint32_t traced = 0;
    pf::NamedMutex *cs;
    for (;;) {
        if ((cs = pf::NamedMutexOpen(mutexName)))
            break;
        const int err = errno;
        // An ended server's name was looked for once more just now, in case
        // another server took it meanwhile.
        if (out.news == pf::StartNews::kExited || out.news == pf::StartNews::kSignaled)
            break;
        const uint32_t waited = pf::TickCount() - start;
        if (waited >= kStartLimitMs)
            break;
        if (waited >= traced) {
            ReportClientError("ZeipStart: [6a]  cs = %d  err = %d  i = %d\n", 0, err, static_cast<int>(waited));
            traced = (waited / kStartTraceMs + 1) * kStartTraceMs;
        }
        int value;
        const pf::StartNews news = pf::StartWatchWait(watch, kStartPollMs, &value);
        if (news != pf::StartNews::kNone)
            out = StartOutcome{news, value};
    }
    pf::StartWatchClose(watch);
    return cs;
}

// The client's dispatcher.
void DispatchCommand(int32_t CmdLen, unsigned char *c)
{
    if (CmdLen >= 2 && c[0] == 0x00 && c[1] == kCmdEventGet)
        EventWait(CmdLen, c);
    else
        CallDriver(CmdLen, c);
}

int32_t HexWordEntry(char *h)
{
    return HexWordCall(h, DispatchCommand);
}

// A host that unloads the library gets its access closed: nothing of the
// channel stays mapped or open behind it. At exit another thread may still
// be inside a call; the process's end then closes everything, and waiting
// for that thread could hang the exit.
__attribute__((destructor)) void Unload()
{
    if (!Local.try_lock())
        return;
    TermAccess();
    Local.unlock();
}

} // namespace

// The exports, of C linkage, declared in the header at global scope; defined
// here so that they see this library's ReportClientError.
extern "C" {

ZEIP_EXPORT void ZeipInit(const char *nm, char *res)
{
    std::lock_guard<std::mutex> g(Local);
    CopyRes(res, "");
    Adopt(nm);
    DropStaleAccess();
    if (!Ch.mutex && !InitAccess())
        CopyRes(res, kInitFailed);
}

ZEIP_EXPORT void ZeipTerm(char *res)
{
    std::lock_guard<std::mutex> g(Local);
    if (Ch.mutex) {
        TermAccess();
        CopyRes(res, "");
    } else {
        CopyRes(res, kTermNotInit);
    }
}

ZEIP_EXPORT void ZeipStart(const char *nm, const char *ExePath, char *res)
{
    std::lock_guard<std::mutex> g(Local);
    if (!nm)
        nm = "";
    if (!ExePath)
        ExePath = "";
    ReportClientError("ZeipStart:  nm = %s,%x  ExePath = %s,%x  res = %s,%x\n", nm, Addr(nm), ExePath, Addr(ExePath),
           res ? res : "", Addr(res));
    Adopt(nm);
    ReportClientError("ZeipStart: [1]  Name = %s\n", Name);
    char buf[kObjNameMax];
    ChanObjName(buf, kMutexFmt, Name);
    pf::NamedMutex *cs = pf::NamedMutexOpen(buf);
    ReportClientError("ZeipStart: [2]\n");
    if (cs) {
        CopyRes(res, kStartRunning);
        pf::NamedMutexClose(cs);
        return;
    }
    DropStaleAccess();
    ReportClientError("ZeipStart: [3]\n");
    ReportClientError("ZeipStart: [4]\n");
    pf::StartWatch watch;
    int err = pf::ProcessStartDetached(ExePath, &watch);
    if (err != 0) {
        ReportClientError(kStartFailed, ExePath, err, err);
        if (res)
            snprintf(res, kResMax, kStartFailedRes, ExePath, err, err);
        return;
    }
    ReportClientError("ZeipStart: [5]\n");
    ReportClientError("ZeipStart: [6]  buf = %s\n", buf);
    StartOutcome end;
    cs = AwaitServer(buf, watch, end);
    ReportClientError("ZeipStart: [7]  cs = %d\n", cs ? pf::NamedMutexHandle(cs) : 0);
    if (!cs) {
        char msg[kResMax];
        const size_t n = std::min(sizeof msg - 1, static_cast<size_t>(snprintf(msg, sizeof msg, kStartNotFound, buf)));
        if (end.news == pf::StartNews::kExited)
            snprintf(msg + n, sizeof msg - n, kStartExited, end.value);
        else if (end.news == pf::StartNews::kSignaled)
            snprintf(msg + n, sizeof msg - n, kStartSignaled, end.value, pf::SignalName(end.value));
        ReportClientError("%s", msg);
        CopyRes(res, msg);
        return;
    }
    ReportClientError("ZeipStart: [8]\n");
    pf::NamedMutexClose(cs);
    ReportClientError("ZeipStart: [9]\n");
    if (!InitAccess()) {
        CopyRes(res, kStartNoAccess);
        return;
    }
    ReportClientError("ZeipStart: [10]\n");
    TermAccess();
    ReportClientError("ZeipStart: [11]\n");
}

ZEIP_EXPORT void ZeipStop(const char *nm, char *res)
{
    std::lock_guard<std::mutex> g(Local);
    Adopt(nm);
    DropStaleAccess();
    if (!InitAccess()) {
        CopyRes(res, kStopNoAccess);
        return;
    }
    // A call in progress is finished first: the stop needs the mutex. One
    // left abandoned by a process that died is taken all the same.
    int err;
    uint32_t r = ChanLock(Ch, &err);
    if (r == pf::kWaitSignaled || r == pf::kWaitAbandoned) {
        ChanRequestStop(Ch);
        ChanUnlock(Ch);
    } else {
        ReportClientError("%s", kStopNoMutex);
        CopyRes(res, kStopNoMutex);
    }
    TermAccess();
}

ZEIP_EXPORT int32_t ZeipCall(const char *nm, char *p)
{
    if (!p)
        return 0;
    std::lock_guard<std::mutex> g(Local);
    Adopt(nm);
    BuildHexTablesOnce();
    if (!Ch.mutex)
        InitAccess();
    return HexWordEntry(p);
}

} // extern "C"

} // namespace bridge_client
