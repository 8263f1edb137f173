// Event polling: timed events of the host queues and kEventTimerQueue, port
// notifications from kEventQueue, the blocking wait, and the inactivity timers
// of a port.
#include "support/clock.h"
#include "support/host.h"

#include "common/port_table.h"
#include "common/timer_queue.h"
#include "core/engine/engine.h"
#include "core/library.h"
#include "core/service_cmds.h"
#include "platform/locks_events.h"

#include <atomic>
#include <chrono>
#include <thread>

using namespace zt;

namespace {

struct Event {
    uint16_t result;
    uint32_t p_no;
    uint16_t msg, tp, state;
};

class Poll : public LibTest {
protected:
    // Timers here are set at a whole second, where a delay of d seconds
    // ends exactly d seconds of polling later.
    HeldClock clock;

    void SetUp() override
    {
        LibTest::SetUp();
        LockLibrary();
        ToWholeSecond(clock);
        UnlockLibrary();
        Block init(kCmdEventInit);
        Call(init);
    }

    static uint16_t Add(int16_t q, uint16_t delay, uint32_t tag, uint16_t msg)
    {
        Block b(kCmdEventAdd);
        b.put16(4, static_cast<uint16_t>(q));
        b.put16(6, delay);
        b.put32(8, tag);
        b.put16(12, msg);
        return Call(b);
    }
    static uint16_t Del(int16_t q, uint32_t tag, uint16_t msg)
    {
        Block b(kCmdEventDelete);
        b.put16(4, static_cast<uint16_t>(q));
        b.put32(6, tag);
        b.put16(10, msg);
        return Call(b);
    }
    static Event Get(int16_t q, uint16_t cmd = kCmdEventGetPoll)
    {
        Block b(cmd);
        memset(b.data(), 0xEE, 12);
        b.put16(4, static_cast<uint16_t>(q));
        Event e;
        e.result = Call(b);
        EXPECT_EQ(b.get16(4), 0); // q_no is cleared in the answer
        e.p_no = b.get32(6);
        e.msg = b.get16(10);
        e.tp = b.get16(12);
        e.state = b.get16(14);
        return e;
    }
    // Collects every event due now, one poll each.
    static std::vector<std::pair<uint32_t, uint16_t>> Drain(int16_t q)
    {
        std::vector<std::pair<uint32_t, uint16_t>> v;
        for (;;) {
            Event e = Get(q);
            if (e.result == 0)
                return v;
            v.push_back({e.p_no, e.msg});
        }
    }
    // Advances the clock by `seconds`, polling each second as a waiting
    // process would, and answers what came due.
    std::vector<std::pair<uint32_t, uint16_t>> Pass(int seconds, int16_t q)
    {
        std::vector<std::pair<uint32_t, uint16_t>> v;
        for (int i = 0; i < seconds; i++) {
            clock.Advance(1000);
            auto d = Drain(q);
            v.insert(v.end(), d.begin(), d.end());
        }
        return v;
    }
    using Got = std::vector<std::pair<uint32_t, uint16_t>>;
    // Moves the clock to `phase` ms past a whole second.
    void ToPhase(int phase)
    {
        LockLibrary();
        ToWholeSecond(clock);
        UnlockLibrary();
        clock.Advance(phase);
    }
    // Moves the clock in steps of 10 ms, polling queue q after each as a
    // waiting process would; the ms passed when (tag, msg) came, or -1. A
    // timer of d seconds comes at d seconds at the earliest and within the
    // second after (seen at the next step).
    int FiredAfter(int16_t q, uint32_t tag, uint16_t msg)
    {
        for (int ms = 0; ms <= 6000; ms += 10) {
            if (ms > 0)
                clock.Advance(10);
            for (auto &e : Drain(q))
                if (e == std::make_pair(tag, msg))
                    return ms;
        }
        return -1;
    }
};

} // namespace

TEST_F(Poll, DelaysCountInSecondsOfPolling)
{
    EXPECT_EQ(Add(0, 0, 100, 1), 0);
    EXPECT_EQ(Add(0, 1, 101, 2), 0);
    EXPECT_EQ(Add(0, 3, 102, 3), 0);
    EXPECT_EQ(Drain(0), (Got{{100, 1}}));
    EXPECT_EQ(Pass(1, 0), (Got{{101, 2}}));
    EXPECT_EQ(Pass(1, 0), Got{});
    EXPECT_EQ(Pass(1, 0), (Got{{102, 3}}));
}

TEST_F(Poll, ATimerFiresNoEarlierThanItsDelay)
{
    // Delays set at different instants of a second, and on a queue that
    // has not been polled for a while (the clock kept running meanwhile).
    for (int idle : {0, 5})
        for (int phase : {0, 1, 400, 999})
            for (uint16_t delay : {1, 2, 3}) {
                const std::string what = "delay " + std::to_string(delay) + " phase " + std::to_string(phase) +
                                         " idle " + std::to_string(idle);
                Drain(0);
                for (int i = 0; i < idle; i++) {
                    clock.Advance(1000);
                    Drain(7);
                }
                ToPhase(phase);
                ASSERT_EQ(Add(0, delay, 500, delay), 0) << what;
                const int after = FiredAfter(0, 500, delay);
                EXPECT_GE(after, delay * 1000) << what;
                EXPECT_LE(after, delay * 1000 + 1000) << what;
            }
}

TEST_F(Poll, InactivityTimersFireNoEarlierThanTheirDelay)
{
    // Set by 82, and restarted by the port's traffic, at different
    // instants of a second.
    LockLibrary();
    Port *z = PortTake(kTypeTcp);
    UnlockLibrary();
    const uint16_t pno = z->pno;
    for (int phase : {0, 1, 400, 999})
        for (uint16_t delay : {1, 2, 3}) {
            const std::string what = "delay " + std::to_string(delay) + " phase " + std::to_string(phase);
            ToPhase(phase);
            Block s(kCmdTcpSetEvents);
            s.put16(4, pno);
            s.data()[2] = 2; // restarted by data
            s.data()[4] = 7;
            s.put16(10, delay);
            ASSERT_EQ(Call(s), 0) << what;
            int after = FiredAfter(-1, pno, 7);
            EXPECT_GE(after, delay * 1000) << what << " set";
            EXPECT_LE(after, delay * 1000 + 1000) << what << " set";
            ToPhase(phase);
            LockLibrary();
            RestartConnEvents(kConnEventData, z);
            UnlockLibrary();
            after = FiredAfter(-1, pno, 7);
            EXPECT_GE(after, delay * 1000) << what << " restarted";
            EXPECT_LE(after, delay * 1000 + 1000) << what << " restarted";
        }
}

TEST_F(Poll, AGapOfMoreThanThirtySecondsIsNotCounted)
{
    Drain(0); // starts the clock
    Add(0, 10, 7, 1);
    clock.Advance(40000);
    EXPECT_EQ(Drain(0), Got{});
    EXPECT_EQ(Pass(9, 0), Got{});
    EXPECT_EQ(Pass(1, 0), (Got{{7, 1}}));
}

TEST_F(Poll, QueueNumbers)
{
    // Negative numbers all address kEventTimerQueue; 0 is the first host queue.
    Add(-1, 0, 1, 1);
    Add(-5, 0, 2, 1);
    Add(0, 0, 3, 1);
    EXPECT_EQ(TimerLeft(kEventTimerQueue, 2, 1), 0);
    EXPECT_EQ(TimerLeft(2, 3, 1), 0);
    // Queue 1 sees only kEventTimerQueue's events, not queue 0's.
    EXPECT_EQ(Drain(1), (Got{{1, 1}, {2, 1}}));
    EXPECT_EQ(Drain(0), (Got{{3, 1}}));
}

TEST_F(Poll, HostQueueBeforeEventTimq)
{
    Add(-1, 0, 50, 5);
    Add(-1, 0, 51, 5);
    Add(3, 0, 30, 1);
    Add(3, 0, 31, 1);
    EXPECT_EQ(Drain(3), (Got{{30, 1}, {31, 1}, {50, 5}, {51, 5}}));
}

TEST_F(Poll, AddingAgainRestartsAndDeletingByTagRemovesAll)
{
    Add(0, 5, 9, 1);
    Add(0, 2, 9, 1); // same tag and message: one entry, the new delay
    Add(0, 4, 9, 2);
    Add(0, 4, 8, 2);
    EXPECT_EQ(Pass(2, 0), (Got{{9, 1}}));
    EXPECT_EQ(Del(0, 9, 0), 0); // every message of tag 9
    EXPECT_EQ(Pass(5, 0), (Got{{8, 2}}));
}

TEST_F(Poll, HostQueueNumbersOfFiftyOrMoreAreRefused)
{
    EXPECT_EQ(Add(50, 0, 1, 1), 0xFFFF);
    EXPECT_EQ(Del(50, 1, 1), 0xFFFF);
    EXPECT_EQ(Add(32767, 0, 1, 1), 0xFFFF);
    EXPECT_EQ(Add(49, 0, 2, 1), 0);
    for (int t = 0; t < kTimerQueues; t++)
        EXPECT_EQ(TimerLeft(t, 1, 0), -1) << t;
    Add(-1, 0, 3, 1);
    // Polling such a number looks at kEventTimerQueue and kEventQueue only.
    EXPECT_EQ(Drain(50), (Got{{3, 1}}));
    EXPECT_EQ(Drain(49), (Got{{2, 1}}));
}

TEST_F(Poll, InitDiscardsPendingEvents)
{
    Add(0, 0, 1, 1);
    Add(-1, 5, 2, 1);
    Block init(kCmdEventInit);
    EXPECT_EQ(Call(init), 0);
    EXPECT_EQ(Pass(6, 0), Got{});
}

TEST_F(Poll, PortNotificationsComeAfterTimedEventsAndOnce)
{
    LockLibrary();
    Port *z = PortTake(kTypeTcp);
    z->sock.state = kStateEstablished;
    z->sock.a_flags = 1;
    QueueAppend(kEventQueue, z->pno);
    UnlockLibrary();
    Add(-1, 0, 77, 4);
    Event t = Get(-1);
    EXPECT_EQ(t.result, 1);
    EXPECT_EQ(t.p_no, 77u);
    EXPECT_EQ(t.msg, 4);
    EXPECT_EQ(t.tp, 0);
    Event p = Get(-1);
    EXPECT_EQ(p.result, 1);
    EXPECT_EQ(p.p_no, 1u);
    EXPECT_EQ(p.msg, 0);
    EXPECT_EQ(p.tp, 0x45);
    EXPECT_EQ(p.state, 5);
    EXPECT_EQ(+z->sock.a_flags, 0); // cleared until the host re-arms it
    Event none = Get(-1);
    EXPECT_EQ(none.result, 0);
    EXPECT_EQ(none.p_no, 0u);
}

TEST_F(Poll, BlockingWaitGivesUpAfterTenSecondsWithZeros)
{
    std::atomic<bool> done{false};
    Event e{};
    std::thread t([&] {
        e = Get(-1, kCmdEventGet);
        done = true;
    });
    // The clock moves ten seconds in steps; the wait counts what it sees.
    for (int i = 0; i < 25 && !done; i++) {
        EXPECT_FALSE(done.load());
        clock.Advance(500);
        WaitFor([&] { return done.load(); }, std::chrono::milliseconds(60));
    }
    EXPECT_TRUE(WaitFor([&] { return done.load(); }));
    t.join();
    EXPECT_EQ(e.result, 0);
    EXPECT_EQ(e.p_no, 0u);
    EXPECT_EQ(e.msg, 0);
}

TEST_F(Poll, BlockingWaitWakesOnThePulse)
{
    // A wait woken by the pulse answers well before its next 50 ms poll.
    // Three tries, so that one slow scheduling on a busy machine does not
    // decide it.
    for (int round = 0; round < 3; round++) {
        std::atomic<bool> done{false};
        Event e{};
        std::thread t([&] {
            e = Get(-1, kCmdEventGet);
            done = true;
        });
        std::this_thread::sleep_for(std::chrono::milliseconds(20)); // let it start waiting
        auto t0 = std::chrono::steady_clock::now();
        LockLibrary();
        Port *z = PortTake(kTypeTcp);
        QueueAppend(kEventQueue, z->pno);
        pf::EventSet(PulseEvent);
        UnlockLibrary();
        ASSERT_TRUE(WaitFor([&] { return done.load(); }));
        auto took = std::chrono::steady_clock::now() - t0;
        t.join();
        EXPECT_EQ(e.result, 1);
        EXPECT_EQ(e.p_no, +z->pno);
        if (took < std::chrono::milliseconds(25))
            return;
    }
    ADD_FAILURE() << "the wait did not wake on the pulse";
}

TEST_F(Poll, SetEventsAreInactivityTimers)
{
    LockLibrary();
    Port *z = PortTake(kTypeTcp);
    UnlockLibrary();
    const uint16_t pno = z->pno;
    Block s(kCmdTcpSetEvents);
    s.put16(4, pno);
    s.data()[2] = 2; // slot 0 restarts on data
    s.data()[3] = 0;
    s.data()[4] = 7;
    s.data()[5] = 9;
    s.put16(10, 60);
    s.put16(12, 90);
    EXPECT_EQ(Call(s), 0);
    // Activity every 30 seconds keeps message 7 away; slot 1 fires once.
    Got seen;
    for (int i = 0; i < 4; i++) {
        auto d = Pass(30, 0);
        seen.insert(seen.end(), d.begin(), d.end());
        LockLibrary();
        RestartConnEvents(kConnEventData, z);
        UnlockLibrary();
    }
    EXPECT_EQ(seen, (Got{{pno, 9}}));
    EXPECT_EQ(Pass(59, 0), Got{});
    EXPECT_EQ(Pass(1, 0), (Got{{pno, 7}}));
    EXPECT_EQ(Pass(120, 0), Got{}); // fires once per arming

    // Setting a slot to message 0 removes its pending event.
    s.put16(0, kCmdTcpSetEvents);
    s.data()[4] = 0;
    s.data()[5] = 0;
    LockLibrary();
    RestartConnEvents(kConnEventData, z);
    UnlockLibrary();
    EXPECT_EQ(Call(s), 0);
    EXPECT_EQ(TimerLeft(kEventTimerQueue, pno, 0), -1);
}

TEST_F(Poll, SetEventsRefusesOtherPorts)
{
    LockLibrary();
    Port *z = PortTake(0x41);
    UnlockLibrary();
    Block s(kCmdTcpSetEvents);
    s.put16(4, z->pno);
    EXPECT_EQ(Call(s), 0xFFF6);
    Block u(kCmdTcpSetEvents);
    u.put16(4, 4096);
    EXPECT_EQ(Call(u), 0xFFF6);
    std::string log = FileRead(root.file("zeip.log"));
    EXPECT_NE(log.find("  CmdTcpSetEvents: bad TP 1 65\r\n"), std::string::npos) << log;
    EXPECT_NE(log.find("  CmdTcpSetEvents: (null)zkcb  c->p_no.x = 4096\r\n"), std::string::npos) << log;
}

TEST_F(Poll, AQueuePolledRarelyStillDeliversWhatIsDue)
{
    // Queue 3 holds two events due one second apart and is polled only
    // every 30000 seconds, while another queue keeps the clock running.
    // The seconds not yet charged to it add up past what a 16-bit count
    // holds; they must not turn round and push its events later.
    Add(3, 1, 31, 1);
    Add(3, 2, 32, 1);
    Drain(4);
    auto idle = [&](int seconds) {
        for (int i = 0; i < seconds; i += 30) {
            clock.Advance(30000);
            Drain(4);
        }
    };
    idle(30000);
    EXPECT_EQ(Get(3).p_no, 31u);
    idle(30000);
    EXPECT_EQ(Get(3).p_no, 32u);
}

TEST_F(Poll, TimersThatFindNoRoomAreRefusedNeverDropped)
{
    // A port whose slot timer has fired, and one whose timer is pending.
    Block a(kCmdAllocPort);
    a.data()[0] = kTypeTcp;
    const uint16_t fired = Call(a);
    a.put16(0, kCmdAllocPort);
    const uint16_t pending = Call(a);
    auto setEvents = [](uint16_t pno, uint8_t msg, uint16_t delay) {
        Block s(kCmdTcpSetEvents);
        s.put16(4, pno);
        s.data()[2] = 2;
        s.data()[4] = msg;
        s.put16(10, delay);
        return Call(s);
    };
    ASSERT_EQ(setEvents(fired, 7, 0), 0);
    ASSERT_EQ(Drain(0), (Got{{fired, 7}}));
    ASSERT_EQ(setEvents(pending, 5, 1000), 0);

    // More timed events than the heap holds, across the host queues.
    int accepted = 0, refused = 0;
    for (int i = 0; i < kTimerEntries + 100; i++) {
        const uint16_t r = Add(static_cast<int16_t>(i % 50), 0, 100000 + i, 1);
        ASSERT_TRUE(r == 0 || r == 0xFFFF) << r;
        (r == 0 ? accepted : refused)++;
    }
    EXPECT_GE(refused, 100);
    // Adding again what is queued still restarts it.
    EXPECT_EQ(Add(0, 0, 100000, 1), 0);
    // Command 82 is refused and changes nothing; a refused restart is logged.
    EXPECT_EQ(setEvents(pending, 6, 10), 0xFFFF);
    EXPECT_EQ(TimerLeft(kEventTimerQueue, pending, 5), 1000);
    EXPECT_EQ(TimerLeft(kEventTimerQueue, pending, 6), -1);
    LockLibrary();
    RestartConnEvents(kConnEventData, &PortTable[fired]);
    UnlockLibrary();

    // Every event answered as queued arrives.
    int delivered = 0;
    for (int16_t q = 0; q < 50; q++)
        delivered += static_cast<int>(Drain(q).size());
    EXPECT_EQ(delivered, accepted);
    const std::string err = FileRead(root.file("ZenkelIP.err"));
    for (std::string line : {"CmdTcpQAdd: no room for timed event, q_no " + std::to_string(accepted % 50) + " tag " +
                                 std::to_string(100000 + accepted) + " msg 1",
                             "CmdTcpSetEvents: no room for the timers of port " + std::to_string(pending),
                             "TcpEvent: no room to restart timer, port " + std::to_string(fired) + " msg 7"})
        EXPECT_NE(err.find("         " + line + "\r\n"), std::string::npos) << line;
}
