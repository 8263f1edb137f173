// Load and unload of the library, table building and clearing, and the
// loop thread that runs the readiness loop.
#include "core/library.h"

#include "core/control_socket.h"
#include "core/engine/engine.h"
#include "core/engine/trace.h"
#include "core/file_cmds.h"
#include "core/listing_cmds.h"
#include "core/port_cmds.h"
#include "core/tls_cmds.h"

#include "common/hex_codec.h"
#include "common/logs.h"
#include "common/port_table.h"
#include "core/service_cmds.h"
#include "platform/sockets.h"
#include "platform/threads.h"

#include <cstring>

pf::Lock *LibraryLock;
pf::Event *PulseEvent;
int32_t PulseIsLocal;
pf::ReadinessLoop *EventLoop;
std::atomic<int32_t> ShuttingDown;
pf::Event *TransmitWake;

namespace {
pf::Thread *LoopThreadH;
pf::Thread *TransmitThreadH;

// The host threads inside the library. Unload closes the gate and waits
// until they have left before it frees anything they touch; a call that
// comes after is refused without touching the library.
pf::CallGate Calls;
std::atomic<bool> Attached;
// In the child of a fork: the loop and the threads are built on the first
// call.
std::atomic<bool> RebuildPending;
// Whether this thread took the lock for the fork it is making.
thread_local bool HeldForFork;
bool AtForkSet;

// How long unload waits for host calls to leave. A waiter in command 66
// leaves at the next pulse; any other command ends in its own time.
constexpr uint32_t kDrainLimitMs = 10000;
constexpr uint32_t kDrainStepMs = 20;
} // namespace

// Every port free, on the free list in the order of their numbers.
static void InitPorts()
{
    for (int p = 0; p < kMaxPorts; p++)
        PortTable[p].pno = static_cast<uint16_t>(p);
    PortsGiveBackAll(false);
}

void InitAll()
{
    BuildHexTables();
    FileHandles.Clear();
    DirHandles.Clear();
    InitPorts();
}

// Closes every file and listing and lets go of every port. `reset` ends
// each connection with a reset, since nobody is left to drain it; the child
// of a fork shares its sockets with the parent, so it only closes its own
// descriptors and never gives a shared socket an option.
static void ReleaseEverything(bool reset)
{
    for (int i = 0; i < kMaxFileHandles; i++) {
        FreeFileHandle(i);
        FreeDirHandle(i);
    }
    // No TLS session sends anything on its way out: a transport's end only
    // lets go of memory and closes.
    PortsGiveBackAll(reset);
    TlsContextsRelease();
    RingSparesRelease();
}

void TermAll()
{
    ReleaseEverything(true);
}

uint32_t LoopThread(void *)
{
    pf::LoopWork work;
    while (pf::LoopNext(EventLoop, &work)) {
        if (ShuttingDown.load())
            break;
        pf::LoopRun(work);
    }
    // A host about to lead need not wait for this thread to park.
    pf::LoopQuit(EventLoop);
    return 0;
}

static void StartLoop()
{
    // The readiness loop exists before load returns, so that a socket armed by
    // the very first command gets its notifications.
    EventLoop = pf::LoopCreate();
    NamesStart();
    LoopThreadH = pf::ThreadStart(LoopThread, nullptr, "zeip-loop");
    TransmitThreadH = pf::ThreadStart(TransmitThread, nullptr, "zeip-xmit");
    ControlStart();
}

// The child of a fork starts with the library as the forking thread saw it
// between two commands (the lock was taken for the fork), but with none of
// the parent's other threads. It gets a library of its own, as if freshly
// loaded: the parent's ports, files, listings and timers are let go, the
// loop and the threads come with its first call. Nothing here may take a
// lock that a parent thread could have held at the fork, and nothing may
// change what the parent shares with it: its sockets are only closed here,
// never shut down and never given options, so the parent's connections go
// on untouched.
static void ForkChild()
{
    if (!HeldForFork)
        return;
    HeldForFork = false;
    pf::SyncAfterFork();
    NamesAfterFork();
    // The old lock is held by this thread's former self; it is never taken.
    pf::LockDelete(LibraryLock);
    LibraryLock = pf::LockCreate();
    pf::LoopAbandonAfterFork(EventLoop);
    EventLoop = nullptr;
    pf::ThreadForget(LoopThreadH);
    pf::ThreadForget(TransmitThreadH);
    LoopThreadH = TransmitThreadH = nullptr;
    ControlForget();
    ReleaseEverything(false);
    InitPorts();
    CmdEventInit();
    // A private event may have counted the parent's waiters; a named one is
    // shared with other processes by design and stays.
    if (PulseIsLocal) {
        pf::EventClose(PulseEvent);
        PulseEvent = pf::EventCreate(false, false);
    }
    pf::EventClose(TransmitWake);
    TransmitWake = pf::EventCreate(true, false);
    ShuttingDown.store(0);
    RebuildPending.store(true, std::memory_order_release);
    pf::GateResetAfterFork(&Calls, true);
}

// The lock is taken for the fork, so that the child finds the tables
// between two commands and no parent thread in the middle of one.
static void ForkPrepare()
{
    HeldForFork = false;
    if (!Attached.load())
        return;
    LockLibrary();
    HeldForFork = true;
}

static void ForkParent()
{
    if (!HeldForFork)
        return;
    HeldForFork = false;
    UnlockLibrary();
}

static void BuildAfterFork()
{
    LockLibrary();
    if (RebuildPending.load()) {
        StartLoop();
        RebuildPending.store(false);
    }
    UnlockLibrary();
}

void HostMain(int32_t CmdLen, unsigned char *c)
{
    if (!pf::GateEnter(&Calls)) {
        // The library is unloading or gone (a host thread still calling
        // while the process exits): the command is not done.
        AnswerBlock(CmdLen, c, kResultRefused);
        return;
    }
    if (RebuildPending.load(std::memory_order_acquire))
        BuildAfterFork();
    DispatchCommand(CmdLen, c);
    pf::GateLeave(&Calls);
}

static void Attach()
{
    ShuttingDown.store(0);
    RebuildPending.store(false);
    TraceLoad();
    InitAll();
    LibraryLock = pf::LockCreate();
    bool refused;
    if (!(PulseEvent = pf::EventOpenTrusted(PulseEventName, &refused)) && refused)
        ReportError("Attach: %s is not this account's; using a private pulse event", PulseEventName);
    PulseIsLocal = 0;
    if (!PulseEvent) {
        PulseEvent = pf::EventCreate(false, false);
        PulseIsLocal = 1;
    }
    pf::SocketsStartup();
    TransmitWake = pf::EventCreate(true, false);
    StartLoop();
    if (!AtForkSet)
        AtForkSet = pf::AtFork(ForkPrepare, ForkParent, ForkChild);
    Attached.store(true);
    pf::GateOpen(&Calls);
}

static void Detach()
{
    Attached.store(false);
    pf::GateClose(&Calls);
    ShuttingDown.store(1);
    // Hosts waiting in a name lookup answer at once; no lookup reports any more.
    NamesStop();
    // A file read waiting on a silent pipe or terminal answers 0 and leaves;
    // one that would start waiting from now on sees the flag and does not.
    WakeBlockedFileReads();
    pf::LoopPost(EventLoop, nullptr, nullptr); // wakes the loop's thread to see the shutdown
    pf::EventSet(TransmitWake);
    pf::ThreadJoin(LoopThreadH);
    pf::ThreadJoin(TransmitThreadH);
    LoopThreadH = TransmitThreadH = nullptr;
    ControlStop();
    // Host threads still inside leave before anything is freed: a waiter in
    // command 66 sees the shutdown at its next pulse and answers 0. The pulse
    // is repeated because an automatic-reset event wakes one waiter a time.
    uint32_t waited = 0;
    while (!pf::GateDrain(&Calls, waited == 0 ? 0 : kDrainStepMs)) {
        if (waited >= kDrainLimitMs) {
            // A call that never ends (a read from a silent pipe) keeps what
            // it may touch: the lock, the events and the tables stay.
            ReportError("DllEntryPoint: unload left a call running");
            return;
        }
        pf::EventSet(PulseEvent);
        waited += kDrainStepMs;
    }
    // The lookup workers end within milliseconds of the stop. A lookup still
    // inside the system resolver is left to its own thread, which keeps its
    // few bytes, touches nothing of the library's and ends by itself.
    if (!NamesJoin(kDrainLimitMs - waited))
        ReportError("DllEntryPoint: unload left a name lookup running");
    // A command still running finishes before anything is cleared.
    LockLibrary();
    TermAll();
    pf::LoopDestroy(EventLoop);
    EventLoop = nullptr;
    FreeBufAddrs();
    // A pulse event opened by name stays in the system for its other users.
    pf::EventClose(PulseEvent);
    PulseEvent = nullptr;
    PulseIsLocal = 0;
    pf::EventClose(TransmitWake);
    TransmitWake = nullptr;
    UnlockLibrary();
    pf::LockDelete(LibraryLock);
    LibraryLock = nullptr;
}

int32_t OnLoadUnload(void *, uint32_t tp, void *)
{
    if (tp == 1)
        Attach();
    else if (tp == 0)
        Detach();
    return 1;
}
