// The platform layer on its own: events, the hidden window's message loop,
// path translation, text files, the clock seam and the library's threads.
#include "support/host.h"

#include "platform/clock.h"
#include "platform/locks_events.h"
#include "platform/paths.h"
#include "platform/readiness_loop.h"
#include "platform/sockets.h"
#include "platform/text_files.h"
#include "platform/threads.h"

#include <atomic>
#include <csignal>
#include <cstring>
#include <filesystem>
#include <pthread.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <arpa/inet.h>
#include <unistd.h>

using namespace zt;

TEST(Events, AutomaticResetReleasesOneWaitPerSet)
{
    pf::Event *e = pf::EventCreate(false, false);
    EXPECT_EQ(pf::EventWait(e, 0), pf::kWaitTimeout);
    pf::EventSet(e);
    EXPECT_EQ(pf::EventWait(e, 0), pf::kWaitSignaled);
    EXPECT_EQ(pf::EventWait(e, 10), pf::kWaitTimeout);
    std::thread t([&] { pf::EventSet(e); });
    EXPECT_EQ(pf::EventWait(e, pf::kWaitForever), pf::kWaitSignaled);
    t.join();
    pf::EventClose(e);
}

TEST(Events, ManualResetStaysSetUntilReset)
{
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
    pf::NamedObjectRemove(name);
    pf::Event *e = pf::EventCreateNamed(name, false, false);
    ASSERT_NE(e, nullptr);
    struct stat st;
    ASSERT_EQ(stat((std::string("/dev/shm/") + name).c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0666u);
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
    EXPECT_TRUE(pf::NamedObjectRemove(name));
    EXPECT_EQ(pf::EventOpenNamed(name), nullptr);
}

static std::vector<uint32_t> PostedSeen;

static void NotePosted(void *context)
{
    PostedSeen.push_back(static_cast<uint32_t>(reinterpret_cast<uintptr_t>(context)));
}

TEST(ReadinessLoop, PostedWorkRunsInOrder)
{
    pf::ReadinessLoop *w = pf::LoopCreate();
    ASSERT_NE(w, nullptr);
    PostedSeen.clear();
    std::thread t([&] {
        pf::LoopWork m;
        while (pf::LoopNext(w, &m)) {
            pf::LoopRun(m);
            if (!PostedSeen.empty() && PostedSeen.back() == 8000)
                break;
        }
    });
    pf::LoopPost(w, NotePosted, reinterpret_cast<void *>(uintptr_t{1}));
    pf::LoopPost(w, NotePosted, reinterpret_cast<void *>(uintptr_t{2}));
    pf::LoopPost(w, NotePosted, reinterpret_cast<void *>(uintptr_t{8000}));
    t.join();
    EXPECT_EQ(PostedSeen, (std::vector<uint32_t>{1, 2, 8000}));
    pf::LoopDestroy(w);
}

TEST(Paths, Translation)
{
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
    EXPECT_EQ(pf::TranslatePath("\\x"), "/x");
}

TEST(TextFile, AppendsWithCarriageReturns)
{
    TempRoot root;
    EXPECT_TRUE(pf::AppendText("\\t.txt", "a\nb\n"));
    EXPECT_TRUE(pf::AppendText("\\t.txt", "c"));
    EXPECT_EQ(FileRead(root.file("t.txt")), "a\r\nb\r\nc");
    EXPECT_FALSE(pf::AppendText("\\no\\such\\dir\\t.txt", "x"));
}

TEST(Clock, SeamMovesTheTick)
{
    uint32_t t0 = pf::TickCount();
    pf::AdvanceTickCount(50000);
    uint32_t t1 = pf::TickCount();
    pf::AdvanceTickCount(-50000);
    EXPECT_GE(static_cast<uint32_t>(t1 - t0), 50000u);
    EXPECT_LT(static_cast<uint32_t>(t1 - t0), 51000u);
}

TEST(Clock, SharedSeamMovesAnotherProcess)
{
    // A name of this run's own: two runs of the suite on one machine must
    // not move each other's clocks.
    const std::string own = "ZeipTestClockSeam" + std::to_string(getpid());
    const char *name = own.c_str();
    ASSERT_TRUE(pf::ClockSeamCreate(name));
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
        uint32_t real = static_cast<uint32_t>(ts.tv_sec * 1000 + ts.tv_nsec / 1000000);
        _exit(static_cast<uint32_t>(t - real) >= 3600000u ? 0 : 1);
    }
    pf::AdvanceTickCount(3600000);
    ASSERT_EQ(write(pipefd[1], "x", 1), 1);
    int status = 0;
    waitpid(pid, &status, 0);
    EXPECT_EQ(WEXITSTATUS(status), 0);
    pf::AdvanceTickCount(-3600000);
    pf::ClockSeamRemove(name);
}

TEST(Threads, LibraryThreadsBlockSignalsAndCarryTheirName)
{
    struct Seen {
        std::atomic<bool> blocked{false};
        std::atomic<bool> release{false};
    } seen;
    pf::Thread *t = pf::ThreadStart(
        [](void *arg) -> uint32_t {
            Seen *seen = static_cast<Seen *>(arg);
            sigset_t s;
            pthread_sigmask(SIG_SETMASK, nullptr, &s);
            seen->blocked.store(sigismember(&s, SIGINT) && sigismember(&s, SIGTERM));
            seen->release.wait(false);
            return 7;
        },
        &seen, "zeip-test");
    ASSERT_NE(t, nullptr);
    int named = 0;
    for (const auto &e : std::filesystem::directory_iterator("/proc/self/task"))
        named += FileRead(e.path().string() + "/comm") == "zeip-test\n";
    EXPECT_EQ(named, 1);
    seen.release.store(true);
    seen.release.notify_all();
    EXPECT_EQ(pf::ThreadJoin(t), 7u);
    EXPECT_TRUE(seen.blocked);
}

TEST(ReadinessLoop, ARefusedConnectIsReportedWithItsWindowsSocketsError)
{
    pf::ReadinessLoop *w = pf::LoopCreate();
    // A port nobody listens on: bind one, note it, close it.
    pf::Socket probe = pf::SocketTcp();
    ASSERT_EQ(pf::Bind(probe, htonl(0x7F000001), 0), 0);
    uint32_t ip;
    uint16_t port;
    ASSERT_EQ(pf::GetSockName(probe, &ip, &port), 0);
    pf::CloseSocket(probe);

    pf::Socket s = pf::SocketTcp();
    ASSERT_NE(s, 0u);
    pf::SetNonBlocking(s);
    if (pf::Connect(s, htonl(0x7F000001), port) != 0) {
        EXPECT_EQ(pf::SocketLastError(), pf::kWsaWouldBlock);
    }
    static int context;
    const pf::SocketHandler handler = [](void *, const pf::SocketNotice &) {};
    pf::WatchSocket(w, s, pf::kWatchWrite | pf::kWatchConnect | pf::kWatchClose, handler, &context);
    pf::LoopWork m;
    ASSERT_EQ(pf::LoopNext(w, &m), 1);
    EXPECT_EQ(m.onSocket, handler);
    EXPECT_EQ(m.context, &context);
    EXPECT_EQ(m.notice.socket, s);
    EXPECT_EQ(m.notice.events, pf::kWatchConnect);
    EXPECT_EQ(m.notice.error, pf::kWsaConnRefused);
    // A failed connect is in the exception set, never writable.
    EXPECT_FALSE(pf::SelectWritable(s));
    EXPECT_TRUE(pf::SelectException(s));
    pf::CloseSocket(s);
    pf::LoopDestroy(w);
}
