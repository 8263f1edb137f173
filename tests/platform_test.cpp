// The platform layer on its own: events, the hidden window's message loop,
// path translation, text files, the clock seam, the library's threads,
// sockets and their errors, and addresses.
#include "support/host.h"

#include "platform/clock.h"
#include "platform/locks_events.h"
#include "platform/paths.h"
#include "platform/readiness_loop.h"
#include "platform/inet_address.h"
#include "platform/sockets.h"
#include "platform/text_files.h"
#include "platform/threads.h"

#include <atomic>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <functional>
#include <poll.h>
#include <string>
#include <pthread.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <arpa/inet.h>
#include <unistd.h>

using namespace zt;

// Created with both flags false, the event starts unset and resets itself: one set releases
// exactly one wait, so the 10 ms wait after the consumed set times out.
TEST(Events, AutomaticResetReleasesOneWaitPerSet)
{
    pf::Event *e = pf::EventCreate(false, false);
    EXPECT_EQ(pf::EventWait(e, 0), pf::kWaitTimeout);
    pf::EventSet(e);
    EXPECT_EQ(pf::EventWait(e, 0), pf::kWaitSignaled);
    EXPECT_EQ(pf::EventWait(e, 10), pf::kWaitTimeout);
    // The thread may set the event before or after the main thread starts waiting forever. Either
    // order must give kWaitSignaled, so a set with no waiter is held for the next wait.
    std::thread t([&] { pf::EventSet(e); });
    EXPECT_EQ(pf::EventWait(e, pf::kWaitForever), pf::kWaitSignaled);
    t.join();
    pf::EventClose(e);
}

TEST(Events, ManualResetStaysSetUntilReset)
{
    // Manual reset and initially set: waits, the spinning one included, leave the state set. Only
    // EventReset clears it, after which a 5 ms wait times out.
    pf::Event *e = pf::EventCreate(true, true);
    EXPECT_EQ(pf::EventWait(e, 0), pf::kWaitSignaled);
    EXPECT_EQ(pf::EventWaitSpin(e, 0, 10), pf::kWaitSignaled);
    pf::EventReset(e);
    EXPECT_EQ(pf::EventWait(e, 5), pf::kWaitTimeout);
    pf::EventClose(e);
}

TEST(Events, NamedEventCrossesProcesses)
{
    const char *name = "ZeipTestNamedEvent";
    // Removing first means the create below starts from a fresh object, not one a previous run of
    // the suite left behind.
    pf::NamedObjectRemove(name);
    pf::Event *e = pf::EventCreateNamed(name, false, false);
    ASSERT_NE(e, nullptr);
    struct stat st;
    // The named event is backed by a file under /dev/shm. Mode 0666 lets processes of any user
    // open it, not only the creator's.
    ASSERT_EQ(stat((std::string("/dev/shm/") + name).c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0666u);
    // The forked child opens the event by name and sets it. Exit code 2 marks a failed open, so
    // the parent's status check tells it apart from success.
    pid_t pid = fork();
    if (pid == 0) {
        pf::Event *c = pf::EventOpenNamed(name);
        if (!c)
            _exit(2);
        pf::EventSet(c);
        _exit(0);
    }
    EXPECT_EQ(pf::EventWait(e, 5000), pf::kWaitSignaled);
    int status = 0;
    waitpid(pid, &status, 0);
    EXPECT_EQ(WEXITSTATUS(status), 0);
    // Creating it again opens the same event.
    pf::Event *same = pf::EventCreateNamed(name, false, false);
    pf::EventSet(same);
    EXPECT_EQ(pf::EventWait(e, 0), pf::kWaitSignaled);
    pf::EventClose(same);
    pf::EventClose(e);
    // Removal succeeds for a name that exists. Afterwards opening by that name yields null.
    EXPECT_TRUE(pf::NamedObjectRemove(name));
    EXPECT_EQ(pf::EventOpenNamed(name), nullptr);
}

// Written by NotePosted on the loop thread and read by the test thread only after join, which
// orders the two.
static std::vector<uint32_t> PostedSeen;

static void NotePosted(void *context)
{
    // The context pointer carries a small integer, not an address, cast back through uintptr_t.
    PostedSeen.push_back(static_cast<uint32_t>(reinterpret_cast<uintptr_t>(context)));
}

TEST(ReadinessLoop, PostedWorkRunsInOrder)
{
    pf::ReadinessLoop *w = pf::LoopCreate();
    ASSERT_NE(w, nullptr);
    PostedSeen.clear();
    // The loop thread takes each posted item with LoopNext and runs it with LoopRun. It leaves
    // after running the item whose context is 8000, the last one posted, so join can return.
    std::thread t([&] {
        pf::LoopWork m;
        while (pf::LoopNext(w, &m)) {
            pf::LoopRun(m);
            if (!PostedSeen.empty() && PostedSeen.back() == 8000)
                break;
        }
    });
    // These posts may come before the thread first calls LoopNext; the loop keeps them queued and
    // hands them out in posting order.
    pf::LoopPost(w, NotePosted, reinterpret_cast<void *>(uintptr_t{1}));
    pf::LoopPost(w, NotePosted, reinterpret_cast<void *>(uintptr_t{2}));
    pf::LoopPost(w, NotePosted, reinterpret_cast<void *>(uintptr_t{8000}));
    t.join();
    EXPECT_EQ(PostedSeen, (std::vector<uint32_t>{1, 2, 8000}));
    pf::LoopDestroy(w);
}

TEST(Paths, Translation)
{
    // The root has a trailing slash, yet the expected results show no doubled slash. A leading
    // separator, or a drive letter followed by one, is replaced by the root. "C:rel" loses only
    // its drive and stays relative, and "sub\file" only has its separators turned.
    setenv("ZEIP_ROOT", "/srv/zeip/", 1);
    struct {
        const char *in, *out;
    } cases[] = {
        {"\\zeip.log", "/srv/zeip/zeip.log"},
        {"c:\\ZenkelIP.err", "/srv/zeip/ZenkelIP.err"},
        {"D:/data/x.txt", "/srv/zeip/data/x.txt"},
        {"sub\\file", "sub/file"},
        {"C:rel", "rel"},
        {"/abs", "/srv/zeip/abs"},
    };
    for (auto &c : cases)
        EXPECT_EQ(pf::TranslatePath(c.in), c.out) << c.in;
    unsetenv("ZEIP_ROOT");
    // With ZEIP_ROOT unset, a rooted path lands under the filesystem root: "\x" becomes "/x".
    EXPECT_EQ(pf::TranslatePath("\\x"), "/x");
}

TEST(TextFile, AppendsWithCarriageReturns)
{
    TempRoot root;
    // The file written through "\t.txt" is the one root.file("t.txt") names. Each "\n" is stored
    // as "\r\n", text without a newline is stored as is, and the second call adds to the end.
    EXPECT_TRUE(pf::AppendText("\\t.txt", "a\nb\n"));
    EXPECT_TRUE(pf::AppendText("\\t.txt", "c"));
    EXPECT_EQ(FileRead(root.file("t.txt")), "a\r\nb\r\nc");
    // A path whose directories do not exist makes the call answer false.
    EXPECT_FALSE(pf::AppendText("\\no\\such\\dir\\t.txt", "x"));
}

TEST(Clock, SeamMovesTheTick)
{
    // AdvanceTickCount shifts what TickCount returns. The offset is undone right after the second
    // read, so other tests see the unshifted tick.
    uint32_t t0 = pf::TickCount();
    pf::AdvanceTickCount(50000);
    uint32_t t1 = pf::TickCount();
    pf::AdvanceTickCount(-50000);
    // The unsigned difference holds even if the tick wraps between reads. The range 50000 to 51000
    // allows up to a second of real time between the two reads.
    EXPECT_GE(static_cast<uint32_t>(t1 - t0), 50000u);
    EXPECT_LT(static_cast<uint32_t>(t1 - t0), 51000u);
}

TEST(Clock, SharedSeamMovesAnotherProcess)
{
    // A name of this run's own: two runs of the suite on one machine must
    // not move each other's clocks.
    const std::string own = "ZeipTestClockSeam" + std::to_string(getpid());
    const char *name = own.c_str();
    // The seam is created before the fork, so the child shares it by name.
    ASSERT_TRUE(pf::ClockSeamCreate(name));
    // The pipe orders the steps: the child blocks on its read until the parent has moved the
    // shared clock and written one byte.
    int pipefd[2];
    ASSERT_EQ(pipe(pipefd), 0);
    pid_t pid = fork();
    if (pid == 0) {
        // The child reads the offset the parent sets after it started.
        char c;
        if (read(pipefd[0], &c, 1) != 1)
            _exit(3);
        uint32_t t = pf::TickCount();
        timespec ts;
        clock_gettime(CLOCK_MONOTONIC, &ts);
        // This is CLOCK_MONOTONIC in milliseconds, cut to 32 bits like the tick. If real is
        // 5000000 and the child's tick 8600000, the difference 3600000 exits 0; had the offset not
        // reached the child, the difference would be near 0 and it exits 1.
        uint32_t real = static_cast<uint32_t>(ts.tv_sec * 1000 + ts.tv_nsec / 1000000);
        _exit(static_cast<uint32_t>(t - real) >= 3600000u ? 0 : 1);
    }
    pf::AdvanceTickCount(3600000);
    ASSERT_EQ(write(pipefd[1], "x", 1), 1);
    int status = 0;
    waitpid(pid, &status, 0);
    EXPECT_EQ(WEXITSTATUS(status), 0);
    // The offset is undone before the seam is removed, leaving the clock as this run found it.
    pf::AdvanceTickCount(-3600000);
    pf::ClockSeamRemove(name);
}

TEST(Threads, LibraryThreadsBlockSignalsAndCarryTheirName)
{
    // Shared with the new thread through its void* argument. Atomics, because both threads touch
    // the fields.
    struct Seen {
        std::atomic<bool> blocked{false};
        std::atomic<bool> release{false};
    } seen;
    pf::Thread *t = pf::ThreadStart(
        [](void *arg) -> uint32_t {
            Seen *seen = static_cast<Seen *>(arg);
            sigset_t s;
            pthread_sigmask(SIG_SETMASK, nullptr, &s);
            // A library thread has SIGINT and SIGTERM in its signal mask, so these signals go to
            // other threads of the process.
            seen->blocked.store(sigismember(&s, SIGINT) && sigismember(&s, SIGTERM));
            // The thread stays alive until released, so its name can still be found under /proc
            // below.
            seen->release.wait(false);
            // This value becomes what ThreadJoin answers.
            return 7;
        },
        &seen, "zeip-test");
    ASSERT_NE(t, nullptr);
    // Each thread has /proc/self/task/<tid>/comm holding its name and a newline. Exactly one
    // thread must carry the name given to ThreadStart.
    int named = 0;
    for (const auto &e : std::filesystem::directory_iterator("/proc/self/task"))
        named += FileRead(e.path().string() + "/comm") == "zeip-test\n";
    EXPECT_EQ(named, 1);
    // Storing true and then notifying wakes the atomic wait in the thread.
    seen.release.store(true);
    seen.release.notify_all();
    EXPECT_EQ(pf::ThreadJoin(t), 7u);
    EXPECT_TRUE(seen.blocked);
}

namespace {

// A new socket of the library's, or 0 (with a test failure).
pf::Socket NewSocket(uint8_t family, pf::SocketKind kind)
{
    // OpenSocket answers a descriptor or a negative error. Zero is treated as failure too, since 0
    // stands for "no socket".
    const int s = pf::OpenSocket(family, kind);
    EXPECT_GT(s, 0);
    return s > 0 ? static_cast<pf::Socket>(s) : 0;
}

} // namespace

TEST(ReadinessLoop, ARefusedConnectIsReportedWithItsWindowsSocketsError)
{
    pf::ReadinessLoop *w = pf::LoopCreate();
    // A port nobody listens on: bind one, note it, close it.
    const pf::Socket probe = NewSocket(pf::kFamily4, pf::kSocketTcp);
    ASSERT_NE(probe, 0u);
    // Port 0 lets the system pick a free loopback port. LocalAddress reads it back, and closing
    // the probe leaves that port with no listener, so a connect to it is refused.
    ASSERT_EQ(pf::Bind(probe, pf::Ipv4Address(htonl(0x7F000001), 0)), 0);
    pf::Address unused;
    ASSERT_EQ(pf::LocalAddress(probe, &unused), 0);
    pf::CloseSocket(probe);

    const pf::Socket s = NewSocket(pf::kFamily4, pf::kSocketTcp);
    ASSERT_NE(s, 0u);
    // Non-blocking, so the connect returns at once (0 or in progress) and the refusal arrives
    // through the loop instead.
    pf::SetNonBlocking(s);
    const int r = pf::Connect(s, unused);
    EXPECT_TRUE(r == 0 || r == pf::kErrInProgress) << r;
    static int context;
    const pf::SocketHandler handler = [](void *, const pf::SocketNotice &) {};
    // Write, connect and close are all watched, yet the one notice expected carries only the
    // connect event, with the refused error.
    pf::WatchSocket(w, s, pf::kWatchWrite | pf::kWatchConnect | pf::kWatchClose, handler, &context);
    pf::LoopWork m;
    // LoopNext answers 1 for one item of work. That item carries the handler and context given to
    // WatchSocket and the socket the notice is about.
    ASSERT_EQ(pf::LoopNext(w, &m), 1);
    EXPECT_EQ(m.onSocket, handler);
    EXPECT_EQ(m.context, &context);
    EXPECT_EQ(m.notice.socket, s);
    EXPECT_EQ(m.notice.events, pf::kWatchConnect);
    EXPECT_EQ(m.notice.error, pf::kErrConnRefused);
    EXPECT_EQ(pf::WinsockNumber(m.notice.error), 10061); // as a host is told it
    // A failed connect is in the exception set, never writable.
    EXPECT_FALSE(pf::SelectWritable(s));
    EXPECT_TRUE(pf::SelectException(s));
    pf::CloseSocket(s);
    pf::LoopDestroy(w);
}

// The numbers and texts a host is told for a failure: port error words and
// log lines carry them, so they stay what they have always been.
TEST(Sockets, FailuresReachTheHostAsTheirWindowsSocketsNumbersAndTexts)
{
    struct Case {
        int err;
        uint16_t wsa;
    };
    // Errors are negative errno values, and several share a number. kErrAgain and kErrInProgress
    // both give 10035, -EPIPE gives 10054 like a reset, and -ENOMEM falls back to 10022 like
    // -EINVAL.
    for (const Case &k : {Case{pf::kErrAgain, 10035}, Case{pf::kErrInProgress, 10035},
                          Case{-EINTR, 10004}, Case{-EINVAL, 10022}, Case{pf::kErrNotSocket, 10038},
                          Case{pf::kErrMsgSize, 10040}, Case{pf::kErrFamily, 10047},
                          Case{-EADDRINUSE, 10048}, Case{pf::kErrConnAborted, 10053},
                          Case{pf::kErrConnReset, 10054}, Case{-EPIPE, 10054}, Case{-ENOTCONN, 10057},
                          Case{-ETIMEDOUT, 10060}, Case{pf::kErrConnRefused, 10061},
                          Case{-EHOSTUNREACH, 10065}, Case{-ENOMEM, 10022}})
        EXPECT_EQ(pf::WinsockNumber(k.err), k.wsa) << k.err;
    // WinsockNumber can be evaluated at compile time.
    static_assert(pf::WinsockNumber(pf::kErrConnReset) == 10054, "usable where a constant is needed");
    // A number shared by two errors reads as the first of them.
    EXPECT_STREQ(pf::WinsockText(10054), strerror(ECONNRESET));
    EXPECT_STREQ(pf::WinsockText(10035), strerror(EAGAIN));
    EXPECT_STREQ(pf::WinsockText(10061), strerror(ECONNREFUSED));
    // Zero, and a number no error maps to such as 10036, read as "unknown error".
    EXPECT_STREQ(pf::WinsockText(0), "unknown error");
    EXPECT_STREQ(pf::WinsockText(10036), "unknown error");
    EXPECT_STREQ(pf::ErrorText(-EADDRINUSE), strerror(EADDRINUSE));
    // WouldBlock holds exactly for the two errors that map to 10035; success (0) is not
    // would-block.
    EXPECT_TRUE(pf::WouldBlock(pf::kErrAgain));
    EXPECT_TRUE(pf::WouldBlock(pf::kErrInProgress));
    EXPECT_FALSE(pf::WouldBlock(pf::kErrConnReset));
    EXPECT_FALSE(pf::WouldBlock(0));
}

// Socket 0 stands for "no socket" in a port: every call refuses it, leaving
// the process's standard input alone, and says so as the system would.
TEST(Sockets, SocketZeroIsRefusedByEveryCall)
{
    char buf[4] = {};
    pf::IoSeg seg{buf, sizeof buf};
    pf::Address a = pf::Ipv4Address(htonl(0x7F000001), htons(9));
    struct Case {
        const char *call;
        std::function<int()> run;
    };
    const Case cases[] = {
        {"AcceptSocket", [] { return pf::AcceptSocket(0); }},
        {"CloseSocket", [] { return pf::CloseSocket(0); }},
        {"SetNonBlocking", [] { return pf::SetNonBlocking(0); }},
        {"SetKeepAlive", [] { return pf::SetKeepAlive(0); }},
        {"SetOobInline", [] { return pf::SetOobInline(0); }},
        {"SetNoDelay", [] { return pf::SetNoDelay(0); }},
        {"SetReuseAddr", [] { return pf::SetReuseAddr(0); }},
        {"SetSoLinger", [] { return pf::SetSoLinger(0, 1, 0); }},
        {"Bind", [&] { return pf::Bind(0, a); }},
        {"Listen", [] { return pf::Listen(0, 1); }},
        {"Connect", [&] { return pf::Connect(0, a); }},
        {"ShutdownSend", [] { return pf::ShutdownSend(0); }},
        {"Recv", [&] { return pf::Recv(0, buf, sizeof buf, true); }},
        {"RecvV", [&] { return pf::RecvV(0, &seg, 1); }},
        {"SendV", [&] { return pf::SendV(0, &seg, 1); }},
        {"Send", [&] { return pf::Send(0, buf, sizeof buf); }},
        {"RecvFrom", [&] { return pf::RecvFrom(0, buf, sizeof buf, &a); }},
        {"SendTo", [&] { return pf::SendTo(0, buf, sizeof buf, a); }},
        {"LocalAddress", [&] { return pf::LocalAddress(0, &a); }},
        {"PeerAddress", [&] { return pf::PeerAddress(0, &a); }},
    };
    // Standard input's flags are read first; finding them unchanged afterwards shows no call,
    // SetNonBlocking in particular, reached descriptor 0.
    const int flags = fcntl(0, F_GETFL);
    for (const Case &k : cases) {
        // Cleared so each check sees errno as this call left it, ENOTSOCK, as the system itself
        // would report.
        errno = 0;
        EXPECT_EQ(k.run(), pf::kErrNotSocket) << k.call;
        EXPECT_EQ(errno, ENOTSOCK) << k.call;
    }
    EXPECT_EQ(fcntl(0, F_GETFL), flags);
    // PendingError on socket 0 gives 0, not an error, and SelectWritable reports it not writable.
    EXPECT_EQ(pf::PendingError(0), 0);
    EXPECT_FALSE(pf::SelectWritable(0));
}

// A connected pair on loopback, the accepted end non-blocking.
struct LoopbackPair {
    // Zero means "none", so the destructor skips any socket that was not made or was already
    // closed.
    pf::Socket listener = 0, client = 0, server = 0;
    LoopbackPair()
    {
        listener = NewSocket(pf::kFamily4, pf::kSocketTcp);
        EXPECT_EQ(pf::Bind(listener, pf::Ipv4Address(htonl(0x7F000001), 0)), 0);
        EXPECT_EQ(pf::Listen(listener, 4), 0);
        pf::Address at;
        EXPECT_EQ(pf::LocalAddress(listener, &at), 0);
        client = NewSocket(pf::kFamily4, pf::kSocketTcp);
        // A blocking connect to a listening loopback socket completes at once, and the accept
        // gives the server end.
        EXPECT_EQ(pf::Connect(client, at), 0);
        const int s = pf::AcceptSocket(listener);
        EXPECT_GT(s, 0);
        server = s > 0 ? static_cast<pf::Socket>(s) : 0;
    }
    ~LoopbackPair()
    {
        // Only nonzero sockets are closed, so a test that closes one itself sets it to 0.
        for (pf::Socket s : {listener, client, server})
            if (s != 0)
                pf::CloseSocket(s);
    }
};

// Counts and failures come back from the same call; the host's number for
// a failure is made from it. Sockets the library makes are close-on-exec,
// never descriptor 0, and accepted ones are non-blocking from the start.
TEST(Sockets, CallsAnswerTheirCountOrANegativeErrno)
{
    LoopbackPair p;
    ASSERT_NE(p.server, 0u);
    // Every socket the library made carries close-on-exec.
    for (pf::Socket s : {p.listener, p.client, p.server})
        EXPECT_TRUE(fcntl(static_cast<int>(s), F_GETFD) & FD_CLOEXEC) << s;
    EXPECT_TRUE(fcntl(static_cast<int>(p.server), F_GETFL) & O_NONBLOCK);
    // The listener is made non-blocking, so an accept with no pending connection answers kErrAgain
    // instead of waiting.
    ASSERT_EQ(pf::SetNonBlocking(p.listener), 0);
    EXPECT_EQ(pf::AcceptSocket(p.listener), pf::kErrAgain);

    char buf[8];
    // Nothing has been sent yet, so the non-blocking server end answers would-block for either
    // value of the last argument: kErrAgain, 10035 to a host.
    EXPECT_EQ(pf::Recv(p.server, buf, sizeof buf, false), pf::kErrAgain);
    EXPECT_EQ(pf::WinsockNumber(pf::Recv(p.server, buf, sizeof buf, true)), 10035);
    ASSERT_EQ(pf::Send(p.client, "abc", 3), 3);
    char one = 0, rest[2] = {};
    // RecvV scatters into both segments: 'a' into one, "bc" into rest. SendV then gathers the same
    // three bytes back.
    pf::IoSeg segs[] = {{&one, 1}, {rest, 2}};
    int n = 0;
    // The bytes may not have reached the server yet. poll with no descriptors sleeps 1 ms between
    // tries, for up to 1000 tries.
    for (int tries = 0; tries < 1000 && (n = pf::RecvV(p.server, segs, 2)) == pf::kErrAgain; tries++)
        poll(nullptr, 0, 1);
    ASSERT_EQ(n, 3);
    EXPECT_EQ(one, 'a');
    EXPECT_EQ(std::string(rest, 2), "bc");
    EXPECT_EQ(pf::SendV(p.server, segs, 2), 3);

    // The peer resets: a send fails with a reset or a broken pipe (both
    // 10054 to a host), never with SIGPIPE.
    pf::SetSoLinger(p.client, 1, 0);
    pf::CloseSocket(p.client);
    // Zeroed so the destructor does not close the descriptor again.
    p.client = 0;
    int sent = 0;
    // Sends may still succeed before the reset arrives, so the loop runs until one fails or the
    // tries run out.
    for (int tries = 0; tries < 1000 && sent >= 0; tries++)
        sent = pf::Send(p.server, "x", 1);
    EXPECT_TRUE(sent == pf::kErrConnReset || sent == -EPIPE) << sent;
    // The library also leaves errno at the failure's positive value.
    EXPECT_EQ(errno, -sent);
    EXPECT_EQ(pf::WinsockNumber(sent), 10054);
    // Once the reset is told, sending meets a broken pipe: still no signal.
    pf::IoSeg seg{rest, 1};
    for (const int again : {pf::Send(p.server, "x", 1), pf::SendV(p.server, &seg, 1)}) {
        EXPECT_EQ(again, -EPIPE);
        EXPECT_EQ(pf::WinsockNumber(again), 10054);
    }
}

TEST(Sockets, AnUnknownFamilyMakesNoSocket)
{
    // An unknown family makes no socket and answers kErrFamily. Binding a default Address, whose
    // family is none, answers the same.
    EXPECT_EQ(pf::OpenSocket(pf::kFamilyNone, pf::kSocketTcp), pf::kErrFamily);
    const pf::Socket s = NewSocket(pf::kFamily4, pf::kSocketUdp);
    ASSERT_NE(s, 0u);
    EXPECT_EQ(pf::Bind(s, pf::Address{}), pf::kErrFamily);
    pf::CloseSocket(s);
}

// A dual-stack datagram socket takes an IPv4 sender, told as IPv4; a
// datagram longer than the buffer fails and is gone.
TEST(Sockets, DatagramsOfEitherFamilyAndTheOversized)
{
    const pf::Socket u6 = NewSocket(pf::kFamily6, pf::kSocketUdp);
    ASSERT_NE(u6, 0u);
    // Bound to the IPv6 any address on port 0. LocalAddress reports the chosen port, which the
    // IPv4 sender then targets.
    ASSERT_EQ(pf::Bind(u6, pf::AnyAddress(pf::kFamily6, 0)), 0);
    pf::Address at;
    ASSERT_EQ(pf::LocalAddress(u6, &at), 0);
    EXPECT_EQ(at.family, pf::kFamily6);
    EXPECT_TRUE(pf::AddressIsAny6(at));
    const pf::Socket u4 = NewSocket(pf::kFamily4, pf::kSocketUdp);
    ASSERT_NE(u4, 0u);
    const pf::Address to = pf::Ipv4Address(htonl(0x7F000001), at.portNet);
    // The 10-byte datagram is sent first, then the 2-byte one; the receives below rely on that
    // order.
    ASSERT_EQ(pf::SendTo(u4, "0123456789", 10, to), 10);
    ASSERT_EQ(pf::SendTo(u4, "v4", 2, to), 2);
    pf::Address mine;
    ASSERT_EQ(pf::LocalAddress(u4, &mine), 0);

    char small[4];
    // Ten bytes do not fit in four: the call answers kErrMsgSize and the datagram is discarded, so
    // the next receive gets "v4".
    EXPECT_EQ(pf::RecvFrom(u6, small, sizeof small, &mine), pf::kErrMsgSize);
    pf::Address from{};
    ASSERT_EQ(pf::RecvFrom(u6, small, sizeof small, &from), 2);
    EXPECT_EQ(std::string(small, 2), "v4");
    EXPECT_EQ(from.family, pf::kFamily6);
    EXPECT_EQ(pf::AddressShownFamily(from), pf::kFamily4);
    EXPECT_EQ(pf::AddressIpv4(from), htonl(0x7F000001));
    EXPECT_EQ(from.portNet, mine.portNet);
    char text[pf::kMaxAddressText + 1];
    EXPECT_EQ(pf::AddressText(from, text, sizeof text), 9u);
    EXPECT_STREQ(text, "127.0.0.1");
    pf::CloseSocket(u4);
    pf::CloseSocket(u6);
}

TEST(Addresses, TextsParseAndFormatBack)
{
    struct Case {
        const char *text;
        bool parses;
        uint8_t family, shown;
        const char *formatted;
    };
    // Brackets are accepted around IPv6 only, and a scope "%n" only on IPv6 and only with digits.
    // A trailing space or an unclosed bracket is refused, and a mapped address formats as plain
    // IPv4.
    const Case cases[] = {
        {"127.0.0.1", true, 4, 4, "127.0.0.1"},
        {"::1", true, 6, 6, "::1"},
        {"[::1]", true, 6, 6, "::1"},
        {"fe80::1%3", true, 6, 6, "fe80::1%3"},
        {"[fe80::1%3]", true, 6, 6, "fe80::1%3"},
        {"::ffff:10.1.2.3", true, 6, 4, "10.1.2.3"},
        {"1.2.3", false, 0, 0, ""},
        {"[1.2.3.4]", false, 0, 0, ""},
        {"1.2.3.4%1", false, 0, 0, ""},
        {"::1%", false, 0, 0, ""},
        {"::1 ", false, 0, 0, ""},
        {"[::1", false, 0, 0, ""},
    };
    for (const Case &k : cases) {
        pf::Address a{};
        // The text is passed with its length, and the port given in network order lands in
        // portNet.
        ASSERT_EQ(pf::ParseAddress(k.text, strlen(k.text), htons(80), &a), k.parses) << k.text;
        if (!k.parses)
            continue;
        EXPECT_EQ(a.family, k.family) << k.text;
        EXPECT_EQ(pf::AddressShownFamily(a), k.shown) << k.text;
        EXPECT_EQ(a.portNet, htons(80)) << k.text;
        char text[pf::kMaxAddressText + 1];
        EXPECT_EQ(pf::AddressText(a, text, sizeof text), strlen(k.formatted)) << k.text;
        EXPECT_STREQ(text, k.formatted);
    }
    // The longest address with a scope: the scope is left off, not the address cut.
    const char *longest = "ffff:ffff:ffff:ffff:ffff:ffff:255.255.255.255%4000000000";
    pf::Address a;
    ASSERT_TRUE(pf::ParseAddress(longest, strlen(longest), 0, &a));
    char text[pf::kMaxAddressText + 1];
    EXPECT_EQ(pf::AddressText(a, text, sizeof text), 39u);
    EXPECT_STREQ(text, "ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff");
    // A default Address formats as empty text of length 0.
    EXPECT_EQ(pf::AddressText(pf::Address{}, text, sizeof text), 0u);
    EXPECT_STREQ(text, "");
}
