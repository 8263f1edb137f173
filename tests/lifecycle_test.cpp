// Load and unload of the library in one process: tables built, threads
// started and ended, the pulse event chosen, nothing left behind.
#include "support/host.h"

#include "common/port_table.h"
#include "core/file_cmds.h"
#include "core/engine/engine.h"
#include "core/library.h"
#include "core/listing_cmds.h"
#include "platform/locks_events.h"

#include <atomic>
#include <chrono>
#include <sys/resource.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

using namespace zt;

namespace {

constexpr const char *kPulse = "ZenkelIPPulseProcess";

void Attach()
{
    OnLoadUnload(nullptr, 1, nullptr);
}
void Detach()
{
    OnLoadUnload(nullptr, 0, nullptr);
}

} // namespace

TEST(Lifecycle, LoadBuildsTablesAndStartsItsThreads)
{
    TempRoot root;
    const int threads = CountThreads();
    Attach();
    // The loop, the transmit thread and the control socket's thread.
    EXPECT_EQ(CountThreads(), threads + 3);
    EXPECT_EQ(+PortQueues[kFreeQueue].cnt, 4096);
    for (int i = 0; i < 100; i++) {
        EXPECT_EQ(FileHandles[i], pf::kNoFile);
        EXPECT_EQ(DirHandles[i], pf::kNoFile);
    }
    EXPECT_NE(EventLoop, nullptr);
    // Every port may hold a socket: the open-file limit is as high as allowed.
    rlimit rl;
    getrlimit(RLIMIT_NOFILE, &rl);
    EXPECT_EQ(rl.rlim_cur, rl.rlim_max);
    Detach();
    EXPECT_EQ(CountThreads(), threads);
}

TEST(Lifecycle, CyclesLeaveNothingBehind)
{
    TempRoot root;
    Attach();
    Detach();
    const int fds = CountFds();
    const int threads = CountThreads();
    for (int i = 0; i < 50; i++) {
        Attach();
        LockLibrary();
        Port *z = PortTake(kTypeTcp);
        RingReserve(&z->out, 100000, kDirectionOut);
        UnlockLibrary();
        auto t0 = std::chrono::steady_clock::now();
        Detach();
        // Unload joins the threads instead of sleeping.
        EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(1000));
    }
    EXPECT_EQ(CountFds(), fds);
    EXPECT_EQ(CountThreads(), threads);
}

TEST(Lifecycle, PrivatePulseEventWhenNoneIsNamed)
{
    TempRoot root;
    pf::NamedObjectRemove(kPulse);
    Attach();
    EXPECT_EQ(PulseIsLocal, 1);
    Detach();
    EXPECT_EQ(pf::EventOpenNamed(kPulse), nullptr);
}

TEST(Lifecycle, NamedPulseEventIsUsedAndLeftInPlace)
{
    TempRoot root;
    pf::NamedObjectRemove(kPulse);
    // Another program creates the event and goes on its way.
    pid_t pid = fork();
    if (pid == 0)
        _exit(pf::EventCreateNamed(kPulse, false, false) ? 0 : 1);
    int status = 0;
    waitpid(pid, &status, 0);
    ASSERT_EQ(WEXITSTATUS(status), 0);
    pf::Event *mine = pf::EventOpenNamed(kPulse);
    ASSERT_NE(mine, nullptr);
    Attach();
    EXPECT_EQ(PulseIsLocal, 0);
    // The library's pulse reaches whoever waits on the named event.
    pf::EventSet(PulseEvent);
    EXPECT_EQ(pf::EventWait(mine, 1000), pf::kWaitSignaled);
    Detach();
    pf::Event *again = pf::EventOpenNamed(kPulse);
    EXPECT_NE(again, nullptr);
    pf::EventClose(again);
    pf::EventClose(mine);
    pf::NamedObjectRemove(kPulse);
}

TEST(Lifecycle, UnloadWaitsForTheRunningCommand)
{
    TempRoot root;
    Attach();
    LockLibrary(); // as a command in progress holds it
    std::atomic<bool> unloaded{false};
    std::thread t([&] {
        Detach();
        unloaded = true;
    });
    EXPECT_FALSE(WaitFor([&] { return unloaded.load(); }, std::chrono::milliseconds(200)));
    EXPECT_EQ(+PortQueues[kFreeQueue].cnt, 4096); // nothing cleared yet
    UnlockLibrary();
    t.join();
    EXPECT_TRUE(unloaded);
}
