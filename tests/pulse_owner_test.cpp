// The pulse event that the library shares with other programs by name: it
// is taken only from this account or root and only when it has the size of
// an event, and one that another account shrinks later does not bring the
// host down.
#include "support/clock.h"
#include "support/host.h"

#include "core/library.h"
#include "platform/locks_events.h"

#include <atomic>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

using namespace zt;

namespace {

constexpr const char *kPulse = "ZenkelIPPulseProcess";
constexpr const char *kRefused =
    "ZEIP.DLL zeip\r\n         Attach: ZenkelIPPulseProcess is not this account's; using a private pulse event\r\n";

void Attach()
{
    OnLoadUnload(nullptr, 1, nullptr);
}
void Detach()
{
    OnLoadUnload(nullptr, 0, nullptr);
}

// Plants the named pulse event and changes it as another account could.
void Plant(const std::function<void(int fd)> &change)
{
    pf::NamedObjectRemove(kPulse);
    pf::Event *e = pf::EventCreateNamed(kPulse, false, false);
    ASSERT_NE(e, nullptr);
    pf::EventClose(e);
    const int fd = shm_open("/ZenkelIPPulseProcess", O_RDWR, 0);
    ASSERT_GE(fd, 0);
    change(fd);
    close(fd);
}

TEST(PulseOwner, ForeignOrShrunkEventIsNotAdopted)
{
    struct Case {
        const char *what;
        std::function<void(int)> change;
        int32_t local;
    };
    const Case cases[] = {
        {"this account's", [](int) {}, 0},
        {"another account's", [](int fd) { ASSERT_EQ(fchown(fd, 65534, 65534), 0); }, 1},
        {"shrunk", [](int fd) { ASSERT_EQ(ftruncate(fd, 0), 0); }, 1},
        {"grown", [](int fd) { ASSERT_EQ(ftruncate(fd, 4096), 0); }, 1},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        TempRoot root;
        Plant(c.change);
        Attach();
        EXPECT_EQ(PulseIsLocal, c.local);
        Detach();
        const bool logged = FileRead(root.file("ZenkelIP.err")).find(kRefused) != std::string::npos;
        EXPECT_EQ(logged, c.local == 1);
        pf::NamedObjectRemove(kPulse);
    }
}

// Adopted, then shrunk to nothing by another account while a host thread
// waits for events: the wait touches the event and goes on to its normal
// end. A process of its own, so that a fatal signal shows as its end.
TEST(PulseOwner, ShrunkAfterAdoptionDoesNotKillTheHost)
{
    TempRoot root;
    Plant([](int) {});
    const pid_t pid = fork();
    if (pid == 0) {
        Attach();
        if (PulseIsLocal != 0)
            _exit(2);
        const int fd = shm_open("/ZenkelIPPulseProcess", O_RDWR, 0);
        if (fd < 0 || ftruncate(fd, 0) != 0)
            _exit(3);
        close(fd);
        std::atomic<bool> done{false};
        ClockMover clock;
        std::thread mover([&] {
            WaitFor([&] {
                clock.Advance(1000);
                return done.load();
            });
        });
        Block w(kCmdEventGet, 4 + sizeof(EventGetRecord));
        Call(w);
        done = true;
        mover.join();
        Detach();
        _exit(w.done() && w.result() == 0 ? 0 : 4);
    }
    ASSERT_GT(pid, 0);
    int st = 0;
    ASSERT_EQ(waitpid(pid, &st, 0), pid);
    EXPECT_TRUE(WIFEXITED(st)) << "ended by signal " << WTERMSIG(st);
    EXPECT_EQ(WIFEXITED(st) ? WEXITSTATUS(st) : -1, 0);
    pf::NamedObjectRemove(kPulse);
}

} // namespace
