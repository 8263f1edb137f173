// zeipqms, the bridge server: hosts the core library on behalf of the QM
// database, whose processes cannot load it themselves. It creates the
// channel of its instance, loads the core library, and runs every command
// block that a client posts through the library's QmEP entry, one at a
// time on a call thread of its own, until a client asks it to stop, or
// until SIGTERM or SIGINT.
//
//   zeipqms [instance]       (instance "DEVIV" when none is given)
//   zeipqms --help | --version
//
// Exit code 1 after a stop request and when the core library cannot be
// loaded or bound; 0 after a stop signal, when the channel cannot be
// created, and after --help and --version; 2 for a wrong argument.
#include "bridge/channel.h"
#include "platform/clock.h"
#include "platform/locks_events.h"
#include "platform/named_objects.h"
#include "platform/processes.h"
#include "platform/shared_library.h"
#include "platform/diagnostics.h"
#include "platform/threads.h"

#include <atomic>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <string>

#define PRINTF_LIKE(f, a) __attribute__((format(printf, f, a)))

namespace {

using QmEntry = int32_t (*)(int32_t CmdLen, unsigned char *c);

constexpr const char *kTraceLog = "c:\\zeips.log";
constexpr const char *kMsgTitle = "ZEIPXXS.EXE  zeipxxs";
// The core library, looked up beside this program first, then in the
// current directory.
constexpr const char *kCoreLib = "zeip_d/libzeip.so";
constexpr int kMsgBuf = 240;

constexpr const char *kMsgLoad = "Error loading ZEIP.DLL";
constexpr const char *kMsgBind = "Error binding 'Main' function in ZEIP.DLL";
constexpr const char *kMsgMapping = "Error with CreateFileMapping  err = %d(x%X)";
constexpr const char *kMsgView = "Error with MapViewOfFile  err = %d(x%X)";
constexpr const char *kMsgClaim = "Error with CreateMutex  err = %d(x%X)";
constexpr const char *kMsgRunning = "ZEIPQMS.EXE for %s is already running";
constexpr const char *kMsgEvent = "Error with CreateEvent %s  err = %d(x%X)";
constexpr const char *kMsgUnsound = "%s has been shrunk or replaced: stopping";

char Name[kNameMax + 1];
Channel Ch;
char ObjNames[5][kObjNameMax]; // mutex, replyEvent, requestEvent, pacing, mapping
pf::Library *DllHandle;
QmEntry CoreEntry;
std::atomic<int32_t> GlobalState;
pf::Thread *CallThreadHandle;
uint32_t CallStatus;

enum { kMutexName, kEvent1Name, kEvent2Name, kPulseName, kMappedName };

// A handle as the traces show it: the low 32 bits of its value.
unsigned Low32(const void *p)
{
    return static_cast<unsigned>(reinterpret_cast<uintptr_t>(p));
}

void TraceLine(const char *fmt, ...) PRINTF_LIKE(1, 2);
void TraceLine(const char *fmt, ...)
{
    char msg[kMsgBuf];
    va_list ap;
    va_start(ap, fmt);
    vsnprintf(msg, sizeof msg, fmt, ap);
    va_end(ap);
    char line[kMsgBuf + 16];
    snprintf(line, sizeof line, "%d %s\n", static_cast<int>(pf::TickCount()), msg);
    pf::WriteDiagnostic(kTraceLog, line, pf::DiagLevel::Info);
}

// A fatal start-up error: a line on standard error and in the trace log.
void DispMsg(const char *fmt, ...) PRINTF_LIKE(1, 2);
void DispMsg(const char *fmt, ...)
{
    char msg[kMsgBuf];
    va_list ap;
    va_start(ap, fmt);
    vsnprintf(msg, sizeof msg, fmt, ap);
    va_end(ap);
    fprintf(stderr, "%s: %s\n", kMsgTitle, msg);
    fflush(stderr);
    TraceLine("%s", msg);
}

// The call thread looks at the stop this often even when no request wakes
// it: a request event shrunk by another account may never wake it again.
constexpr uint32_t kStopPollMs = 200;

// The block the core library works on. The shared area is open to every
// account: what is read from it is read once, and nothing there can change
// or vanish under the core library while it runs.
unsigned char Block[kBufSize];

uint32_t CallThread(void *)
{
    for (;;) {
        const bool woken = ChanAwaitRequest(Ch, kStopPollMs);
        if (GlobalState.load() == 1)
            return 0;
        if (!woken)
            continue;
        pf::EventReset(Ch.requestEvent);
        uint32_t seq;
        if (!ChanTake(Ch, &seq))
            continue;
        const int32_t len = std::atomic_ref<int32_t>(Ch.shared->CmdLen).load();
        if (len < 0 || len > kBufSize) {
            // No client of ours posts such a length.
            Ch.shared->buf[2] = Ch.shared->buf[3] = 0xFF;
        } else {
            memcpy(Block, Ch.shared->buf, static_cast<size_t>(len));
            CoreEntry(len, Block);
            memcpy(Ch.shared->buf, Block, static_cast<size_t>(len));
        }
        ChanAnswer(Ch, seq);
    }
}

pf::Library *LoadCore()
{
    std::string dir = pf::ExeDir();
    pf::Library *lib = nullptr;
    if (!dir.empty())
        lib = pf::LibraryLoad((dir + "/" + kCoreLib).c_str());
    if (!lib)
        lib = pf::LibraryLoad((std::string("./") + kCoreLib).c_str());
    return lib;
}

// Closes what exists of the channel and gives its names up; the mutex goes
// last, since it tells clients that this server runs.
void CloseChannel()
{
    pf::EventClose(Ch.replyEvent);
    pf::EventClose(Ch.requestEvent);
    pf::EventClose(Ch.pulse);
    Ch.replyEvent = Ch.requestEvent = Ch.pulse = nullptr;
    if (Ch.mapping) {
        pf::MappingUnview(Ch.mapping, Ch.shared);
        pf::MappingClose(Ch.mapping);
    }
    Ch.mapping = nullptr;
    Ch.shared = nullptr;
    for (int i = kEvent1Name; i <= kMappedName; i++)
        pf::NamedObjectRemove(ObjNames[i]);
    pf::NamedMutexClose(Ch.mutex);
    Ch.mutex = nullptr;
}

constexpr const char *kUsage = "usage: zeipqms [instance]\n"
                               "       zeipqms --help | --version\n";
constexpr const char *kHelp =
    "Serves the QM bridge's instance (\"DEVIV\" when none is given): runs the\n"
    "command blocks that the QM processes send through libzeipqmd.so with the\n"
    "core library zeip_d/libzeip.so, found beside this program or in the\n"
    "current directory. It stops when a client asks it to, or on SIGTERM or\n"
    "SIGINT. An instance name of one character means \"DEVIV\"; put \"--\"\n"
    "before a name that starts with \"-\".\n"
    "\n"
    "  --help     show this text and exit\n"
    "  --version  show the version and exit\n";

enum class Invocation { kServe, kHelp, kVersion, kUnknownOption, kTooMany };

// The command line: at most one instance name, and the two options, which
// start nothing. Clients start the server with "zeipqms name"; that form
// and the bare "zeipqms" are read as they always were. *word is the
// instance name, or the argument that is wrong.
Invocation ReadArguments(int argc, char **argv, const char **word)
{
    *word = "";
    bool haveName = false, optionsDone = false;
    for (int i = 1; i < argc; i++) {
        const char *a = argv[i];
        if (!optionsDone && a[0] == '-' && a[1] != 0) {
            if (strcmp(a, "--") == 0) {
                optionsDone = true;
                continue;
            }
            if (strcmp(a, "--help") == 0 || strcmp(a, "-h") == 0)
                return Invocation::kHelp;
            if (strcmp(a, "--version") == 0)
                return Invocation::kVersion;
            *word = a;
            return Invocation::kUnknownOption;
        }
        *word = a;
        if (haveName)
            return Invocation::kTooMany;
        haveName = true;
    }
    return Invocation::kServe;
}

// The instance name: the word given, when it has two characters or more.
void NameInstance(const char *word)
{
    snprintf(Name, sizeof Name, "%s", strlen(word) >= 2 ? word : kDefaultName);
    TraceLine("WinMain: Name = %s\n", Name);
    const char *fmts[5] = {kMutexFmt, kCallEvent1Fmt, kCallEvent2Fmt, kPulseFmt, kMappedFileFmt};
    for (int i = 0; i < 5; i++)
        ChanObjName(ObjNames[i], fmts[i], Name);
}

// A start-up failure: what exists of the channel goes, then the core
// library; `code` is the program's exit code.
int AbandonStart(int code)
{
    CloseChannel();
    if (DllHandle)
        pf::LibraryFree(DllHandle);
    DllHandle = nullptr;
    return code;
}

// Takes the instance's name before anything is created under it, clears
// what a server that died may have left, and creates the pacing event. The
// mutex becomes visible to clients only once everything else exists.
bool ClaimInstance()
{
    int err = 0;
    Ch.mutex = pf::NamedMutexClaim(ObjNames[kMutexName], &err);
    if (!Ch.mutex) {
        if (err == EEXIST)
            DispMsg(kMsgRunning, Name);
        else
            DispMsg(kMsgClaim, err, err);
        return false;
    }
    for (int i = kEvent1Name; i <= kMappedName; i++)
        pf::NamedObjectRemove(ObjNames[i]);
    ChanTakeOwner(Ch);

    Ch.pulse = pf::EventCreateNamed(ObjNames[kPulseName], false, false);
    if (!Ch.pulse) {
        err = errno;
        DispMsg(kMsgEvent, ObjNames[kPulseName], err, err);
        return false;
    }
    return true;
}

// The core library and its QmEP entry.
bool BindCore()
{
    // The core library's control socket answers zeipctl under the instance's
    // name too, so that an operator need not know the server's process id.
    setenv("ZEIP_CTL_SERVER", Name, 1);
    DllHandle = LoadCore();
    TraceLine("DllHandle = %x", Low32(DllHandle));
    if (!DllHandle) {
        DispMsg("%s", kMsgLoad);
        return false;
    }
    CoreEntry = reinterpret_cast<QmEntry>(pf::LibrarySymbol(DllHandle, "QmEP"));
    TraceLine("Main = %x", Low32(reinterpret_cast<void *>(CoreEntry)));
    if (!CoreEntry) {
        DispMsg("%s", kMsgBind);
        return false;
    }
    return true;
}

// The shared area, zero-filled, so that Status starts at 0.
bool CreateSharedArea()
{
    Ch.mapping = pf::MappingCreate(ObjNames[kMappedName], kMappedFileSize);
    TraceLine("MappedFile = %x", Ch.mapping ? static_cast<unsigned>(pf::MappingHandle(Ch.mapping)) : 0u);
    if (!Ch.mapping) {
        const int err = errno;
        DispMsg(kMsgMapping, err, err);
        return false;
    }
    Ch.shared = static_cast<ChannelArea *>(pf::MappingView(Ch.mapping));
    TraceLine("Base = %x", Low32(Ch.shared));
    if (!Ch.shared) {
        const int err = errno;
        DispMsg(kMsgView, err, err);
        return false;
    }
    memset(static_cast<void *>(Ch.shared), 0, kMappedFileSize);
    return true;
}

// The reply and request events. An object that another account made under
// one of the names, and that this server could neither remove nor use,
// ends the start.
bool CreateCallEvents()
{
    Ch.replyEvent = pf::EventCreateNamed(ObjNames[kEvent1Name], true, false);
    TraceLine("CallEvent1 = %d  %s", static_cast<int>(Low32(Ch.replyEvent)), ObjNames[kEvent1Name]);
    Ch.requestEvent = pf::EventCreateNamed(ObjNames[kEvent2Name], true, false);
    TraceLine("CallEvent2 = %d  %s", static_cast<int>(Low32(Ch.requestEvent)), ObjNames[kEvent2Name]);
    if (Ch.replyEvent && Ch.requestEvent && ChanSound(Ch))
        return true;
    const char *bad = !Ch.replyEvent ? ObjNames[kEvent1Name] : !Ch.requestEvent ? ObjNames[kEvent2Name] : nullptr;
    char nm[kObjNameMax];
    if (!bad) {
        ChanObjName(nm, Ch.unsound, Name);
        bad = nm;
    }
    DispMsg(kMsgEvent, bad, EEXIST, EEXIST);
    return false;
}

// Publishes the mutex, owned, starts the call thread, then lets clients'
// calls through.
void OpenForCalls()
{
    pf::NamedMutexPublish(Ch.mutex, true);
    TraceLine("cs = %d  %s", pf::NamedMutexHandle(Ch.mutex), ObjNames[kMutexName]);
    CallThreadHandle = pf::ThreadStart(CallThread, nullptr, "zeipqms-call");
    if (CallThreadHandle)
        pf::ThreadSetHighestPriority(CallThreadHandle);
    GlobalState.store(0);
    pf::NamedMutexRelease(Ch.mutex);
}

// Everything up to serving; -1 once the server serves, else the exit code.
int StartServing()
{
    // Without the name nothing is this server's to remove: the names may
    // be another server's.
    if (!ClaimInstance())
        return Ch.mutex ? AbandonStart(0) : 0;
    if (!BindCore())
        return AbandonStart(1);
    if (!CreateSharedArea() || !CreateCallEvents())
        return AbandonStart(0);
    OpenForCalls();
    return -1;
}

enum class StopCause { kRequest, kUnsound, kSignal };

// The stop request in the shared area is looked at this often.
constexpr uint32_t kStatusPollMs = 200;

// Serves until a client asks for the stop, a stop signal comes, or another
// account shrinks an object of the channel: then nothing in it can be
// trusted, and the server stops as if asked, so that a fresh one can be
// started.
StopCause Serve()
{
    for (;;) {
        if (ChanStatus(Ch) == 1)
            return StopCause::kRequest;
        if (!ChanSound(Ch)) {
            char nm[kObjNameMax];
            ChanObjName(nm, Ch.unsound, Name);
            TraceLine(kMsgUnsound, nm);
            return StopCause::kUnsound;
        }
        if (pf::StopSignalWait(kStatusPollMs))
            return StopCause::kSignal;
    }
}

// Wakes the call thread so that it sees the stop and lets it end; then the
// channel goes, so that a new server may start at once, and the core
// library is unloaded last, which shuts it down.
void StopServing()
{
    GlobalState.store(1);
    pf::EventSet(Ch.requestEvent);
    CallStatus = pf::ThreadJoin(CallThreadHandle);
    CloseChannel();
    pf::LibraryFree(DllHandle);
}

} // namespace

int main(int argc, char **argv)
{
    // Before any thread starts: the environment is changed.
    const int ready = pf::ReadyNoticeTake();
    const char *word;
    switch (ReadArguments(argc, argv, &word)) {
    case Invocation::kHelp:
        printf("%s\n%s", kUsage, kHelp);
        return 0;
    case Invocation::kVersion:
        printf("zeipqms %s\n", ZEIPQMS_VERSION);
        return 0;
    case Invocation::kUnknownOption:
        fprintf(stderr, "zeipqms: unknown option %s\n%s", word, kUsage);
        return 2;
    case Invocation::kTooMany:
        fprintf(stderr, "zeipqms: one instance name only, not also %s\n%s", word, kUsage);
        return 2;
    case Invocation::kServe:
        break;
    }
    NameInstance(word);
    pf::StopSignalsCatch();
    const int failed = StartServing();
    if (failed >= 0)
        return failed;
    // Started: the starter learns it, nothing more goes to standard error,
    // and the starter's terminal or pipes are not kept open by a server
    // that runs on.
    pf::ReadyNoticeGive(ready);
    pf::DetachStdio();
    const StopCause cause = Serve();
    StopServing();
    // A stop signal is how a service manager stops the server: it ends as
    // a daemon that was told to.
    return cause == StopCause::kSignal ? 0 : 1;
}
