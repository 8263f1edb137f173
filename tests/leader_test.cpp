// A host thread waiting in command 66 leads the readiness loop: it takes the
// socket notices itself while the loop's thread is parked. Reports still
// come once each and none is lost, whoever waits; timed events still fire;
// unload still ends the wait; a named pulse event keeps the wait on the
// pulse.
#include "support/clock.h"
#include "support/net.h"

#include "common/port_table.h"
#include "core/library.h"
#include "core/service_cmds.h"
#include "core/engine/engine.h"
#include "core/port_cmds.h"
#include "platform/locks_events.h"

#include <arpa/inet.h>
#include <atomic>
#include <map>
#include <mutex>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

using namespace zt;

namespace {

int PeerListener(uint16_t *port)
{
    int s = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(kLoopback);
    socklen_t len = sizeof a;
    bind(s, reinterpret_cast<sockaddr *>(&a), sizeof a);
    listen(s, 64);
    getsockname(s, reinterpret_cast<sockaddr *>(&a), &len);
    *port = ntohs(a.sin_port);
    return s;
}

pf::LoopTurn Turn()
{
    LockLibrary();
    pf::LoopTurn t = pf::LoopTurnOf(EventLoop);
    UnlockLibrary();
    return t;
}

bool HostLeads()
{
    const pf::LoopTurn t = Turn();
    return t.hostLeads && t.loopThreadOut;
}

class Leader : public LibTest {
protected:
    int listener = -1;
    uint16_t listenPort = 0;
    std::vector<uint16_t> ports;
    std::vector<int> peers;

    void SetUp() override
    {
        LibTest::SetUp();
        Block init(kCmdEventInit);
        Call(init);
        listener = PeerListener(&listenPort);
    }
    void TearDown() override
    {
        for (int s : peers)
            close(s);
        close(listener);
        LibTest::TearDown();
    }
    // n connected ports, each with its peer's socket, armed for input.
    void Connect(int n)
    {
        for (int i = 0; i < n; i++) {
            const uint16_t p = Open(listenPort);
            ASSERT_LT(p, kMaxPorts);
            const int s = accept(listener, nullptr, nullptr);
            ASSERT_GE(s, 0);
            int one = 1;
            setsockopt(s, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
            ASSERT_TRUE(WaitFor([&] { return StateOf(p) == kStateEstablished; }));
            ASSERT_EQ(QSet(p, kReportInput), 0);
            ports.push_back(p);
            peers.push_back(s);
        }
    }
    void Send(size_t i) { ASSERT_EQ(send(peers[i], "x", 1, MSG_NOSIGNAL), 1); }
    size_t IndexOf(uint32_t p) const
    {
        for (size_t i = 0; i < ports.size(); i++)
            if (ports[i] == p)
                return i;
        return ports.size();
    }
};

} // namespace

TEST_F(Leader, LoneWaiterLeadsAndHandsTheLoopBack)
{
    Connect(1);
    std::atomic<bool> done{false};
    Polled got{};
    std::thread host([&] {
        got = Poll(-1, kCmdEventGet);
        done = true;
    });
    // The waiting host takes the loop and the loop's thread steps out of it.
    ASSERT_TRUE(WaitFor([] { return HostLeads(); }));
    Send(0);
    ASSERT_TRUE(WaitFor([&] { return done.load(); }));
    host.join();
    EXPECT_EQ(got.result, 1);
    EXPECT_EQ(got.p_no, ports[0]);
    EXPECT_EQ(Read(ports[0], 16), Bytes{'x'});
    // Nobody leads once the host has its answer, and the loop's thread goes
    // back into the set: a notice with no host waiting is still taken.
    ASSERT_TRUE(WaitFor([] { return !Turn().hostLeads && !Turn().loopThreadOut; }));
    ASSERT_EQ(QSet(ports[0], kReportInput), 0);
    Send(0);
    EXPECT_TRUE(WaitFor([&] { return Poll().p_no == ports[0]; }));
}

TEST_F(Leader, TwoWaitingHostsAndTheLoopThreadReportEachPortOnce)
{
    // Two hosts wait in 66 at once: one leads, the other waits on the pulse;
    // between their calls the loop's thread takes the notices. Each host
    // reads what its report announced and arms the port again.
    constexpr int kPorts = 6;
    constexpr int kRounds = 60;
    Connect(kPorts);
    std::mutex mu;
    std::map<uint32_t, int> reports;
    std::atomic<int> total{0};
    std::atomic<int> empty{0};
    std::atomic<bool> stop{false};
    auto host = [&] {
        while (!stop.load()) {
            const Polled e = Poll(-1, kCmdEventGet);
            if (e.result != 1)
                continue;
            // A report says there is input: one reported twice finds none.
            if (Read(static_cast<uint16_t>(e.p_no), 16).size() != 1)
                empty++;
            QSet(static_cast<uint16_t>(e.p_no), kReportInput);
            {
                std::lock_guard<std::mutex> g(mu);
                reports[e.p_no]++;
            }
            total++;
        }
    };
    std::thread a(host), b(host);
    // One host leads while the other sleeps on the pulse.
    EXPECT_TRUE(WaitFor([] { return HostLeads() && pf::EventWaiters(PulseEvent) > 0; }));
    for (int r = 1; r <= kRounds; r++) {
        for (int i = 0; i < kPorts; i++)
            Send(static_cast<size_t>(i));
        ASSERT_TRUE(WaitFor([&] { return total.load() >= r * kPorts; })) << "round " << r;
    }
    stop = true;
    // The hosts leave at their next report or within 10 s: give them one.
    for (int i = 0; i < kPorts; i++)
        Send(static_cast<size_t>(i));
    a.join();
    b.join();
    EXPECT_EQ(empty.load(), 0);
    std::lock_guard<std::mutex> g(mu);
    for (uint16_t p : ports)
        EXPECT_GE(reports[p], kRounds) << "port " << p;
    for (uint16_t p : ports)
        EXPECT_LE(reports[p], kRounds + 1) << "port " << p;
}

TEST_F(Leader, NoticeInFlightWhenTheLeaderLeavesIsReportedOnce)
{
    // Two ports get input at once; the leader answers with the first and
    // leaves, the other's notice may be anywhere on its way. It arrives once:
    // through the next 66 on even rounds, through 80 on odd ones.
    Connect(2);
    for (int r = 0; r < 100; r++) {
        std::atomic<bool> done{false};
        Polled first{};
        std::thread host([&] {
            first = Poll(-1, kCmdEventGet);
            done = true;
        });
        ASSERT_TRUE(WaitFor([] { return HostLeads(); }));
        Send(0);
        Send(1);
        ASSERT_TRUE(WaitFor([&] { return done.load(); }));
        host.join();
        ASSERT_EQ(first.result, 1);
        const size_t i = IndexOf(first.p_no);
        ASSERT_LT(i, 2u);
        const uint16_t other = ports[1 - i];
        Polled second{};
        if (r % 2 == 0) {
            second = Poll(-1, kCmdEventGet);
        } else {
            ASSERT_TRUE(WaitFor([&] { return (second = Poll()).result == 1; }));
        }
        ASSERT_EQ(second.p_no, other) << "round " << r;
        EXPECT_EQ(Read(ports[0], 16), Bytes{'x'});
        EXPECT_EQ(Read(ports[1], 16), Bytes{'x'});
        // Nothing more is queued: neither port was reported twice.
        EXPECT_EQ(Poll().result, 0) << "round " << r;
        ASSERT_EQ(QSet(ports[0], kReportInput), 0);
        ASSERT_EQ(QSet(ports[1], kReportInput), 0);
    }
}

TEST_F(Leader, TimedEventsFireWhileAHostLeads)
{
    struct Case {
        int16_t q;
        uint16_t delay;
        uint32_t tag;
        uint16_t msg;
    };
    const Case cases[] = {{-1, 3, 77, 5}, {4, 1, 1234, 9}};
    ClockMover clock;
    for (const Case &k : cases) {
        std::atomic<bool> done{false};
        Polled got{};
        std::thread host([&] {
            got = Poll(k.q, kCmdEventGet);
            done = true;
        });
        ASSERT_TRUE(WaitFor([] { return HostLeads(); }));
        Block add(kCmdEventAdd);
        add.put16(4, static_cast<uint16_t>(k.q));
        add.put16(6, k.delay);
        add.put32(8, k.tag);
        add.put16(12, k.msg);
        ASSERT_EQ(Call(add), 0);
        clock.Advance((k.delay + 1) * 1000);
        ASSERT_TRUE(WaitFor([&] { return done.load(); }));
        host.join();
        EXPECT_EQ(got.result, 1);
        EXPECT_EQ(got.p_no, k.tag);
        EXPECT_EQ(got.msg, k.msg);
    }
}

TEST_F(Leader, UnloadWhileAHostLeadsEndsTheWaitWithNothing)
{
    Connect(1);
    std::atomic<bool> done{false};
    Polled got{};
    got.result = 0xEEEE;
    std::thread host([&] {
        got = Poll(-1, kCmdEventGet);
        done = true;
    });
    ASSERT_TRUE(WaitFor([] { return HostLeads(); }));
    OnLoadUnload(nullptr, 0, nullptr);
    // Unload returns only once the host has left.
    EXPECT_TRUE(done.load());
    host.join();
    EXPECT_EQ(got.result, 0);
    EXPECT_EQ(got.p_no, 0u);
    EXPECT_EQ(FileRead(root.file("ZenkelIP.err")).find("unload left a call running"), std::string::npos);
    ports.clear();
    OnLoadUnload(nullptr, 1, nullptr); // for TearDown
}

TEST_F(Leader, ForkWhileAHostLeadsGivesTheChildALoopOfItsOwn)
{
#if defined(__SANITIZE_THREAD__)
    GTEST_SKIP() << "ThreadSanitizer does not start threads in the child of a fork";
#endif
    Connect(1);
    std::atomic<bool> done{false};
    Polled got{};
    std::thread host([&] {
        got = Poll(-1, kCmdEventGet);
        done = true;
    });
    ASSERT_TRUE(WaitFor([] { return HostLeads(); }));
    const pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        // The child: no leader came with it; its own waiting host leads its
        // own loop and gets its own connection's report.
        alarm(20);
        const uint16_t p = Open(listenPort);
        const int s = accept(listener, nullptr, nullptr);
        if (p >= kMaxPorts || s < 0)
            _exit(2);
        if (!WaitFor([&] { return StateOf(p) == kStateEstablished; }) || QSet(p, kReportInput) != 0)
            _exit(3);
        if (send(s, "k", 1, MSG_NOSIGNAL) != 1)
            _exit(4);
        const Polled e = Poll(-1, kCmdEventGet);
        _exit(e.result == 1 && e.p_no == p ? 0 : 5);
    }
    int st = 0;
    ASSERT_EQ(waitpid(pid, &st, 0), pid);
    EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0) << "child status " << st;
    // The parent's leader is untouched.
    EXPECT_FALSE(done.load());
    Send(0);
    ASSERT_TRUE(WaitFor([&] { return done.load(); }));
    host.join();
    EXPECT_EQ(got.result, 1);
    EXPECT_EQ(got.p_no, ports[0]);
}

TEST(LeaderNamedPulse, WaitStaysOnANamedPulseEvent)
{
    // Other processes set a named pulse event: a host waits on it as before,
    // and the loop's thread keeps the loop.
    constexpr const char *kPulse = "ZenkelIPPulseProcess";
    TempRoot root;
    pf::NamedObjectRemove(kPulse);
    pf::Event *named = pf::EventCreateNamed(kPulse, false, false);
    ASSERT_NE(named, nullptr);
    OnLoadUnload(nullptr, 1, nullptr);
    EXPECT_EQ(PulseIsLocal, 0);
    std::atomic<bool> done{false};
    Polled got{};
    std::thread host([&] {
        got = Poll(-1, kCmdEventGet);
        done = true;
    });
    EXPECT_TRUE(WaitFor([&] { return pf::EventWaiters(named) > 0; }));
    EXPECT_TRUE(WaitFor([] { return !Turn().loopThreadOut; }));
    EXPECT_FALSE(Turn().hostLeads);
    LockLibrary();
    Port *z = PortTake(kTypeTcp);
    QueueAppend(kEventQueue, z->pno);
    UnlockLibrary();
    pf::EventSet(named); // as another process would
    EXPECT_TRUE(WaitFor([&] { return done.load(); }));
    host.join();
    EXPECT_EQ(got.result, 1);
    EXPECT_EQ(got.p_no, +z->pno);
    OnLoadUnload(nullptr, 0, nullptr);
    pf::EventClose(named);
    pf::NamedObjectRemove(kPulse);
}
