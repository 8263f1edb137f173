// Timer queues as delta lists, and the ports' connection-event timers.
#include "support/clock.h"
#include "support/host.h"

#include "common/timer_queue.h"
#include "core/library.h"

#include <vector>

namespace {

struct Entry {
    int delta, pno, msg;
    bool operator==(const Entry &o) const { return delta == o.delta && pno == o.pno && msg == o.msg; }
};

std::ostream &operator<<(std::ostream &os, const Entry &e)
{
    return os << "{" << e.delta << "," << e.pno << "," << e.msg << "}";
}

std::vector<Entry> Dump(int q)
{
    std::vector<Entry> v;
    for (TimerEntry *e = TimerQueueHeads[q]; e; e = e->next)
        v.push_back({static_cast<int>(e->TimeLeft), e->pno, e->msg});
    return v;
}

class TimerQueue : public ::testing::Test {
protected:
    static constexpr int Q = 10;
    // Restarts happen at a whole second, with the port queue charged up to
    // it: a delay of d seconds is d ticks from the queue's head.
    zt::HeldClock clock;
    void SetUp() override
    {
        zt::ToWholeSecond(clock);
        TimerChargeRestart(kEventTimerQueue);
    }
    void TearDown() override
    {
        for (int q = 0; q < kTimerQueues; q++) {
            int32_t p;
            int16_t m;
            while (TimerTake(q, 32767, &p, &m) >= 0) {
            }
            while (TimerQueueHeads[q])
                TimerCancel(q, TimerQueueHeads[q]->pno, 0);
        }
    }
};

} // namespace

TEST_F(TimerQueue, DeltaListsKeepDueOrder)
{
    TimerSchedule(Q, 10, 1, 1);
    TimerSchedule(Q, 5, 2, 1);
    TimerSchedule(Q, 5, 3, 1);
    EXPECT_EQ(Dump(Q), (std::vector<Entry>{{5, 2, 1}, {0, 3, 1}, {5, 1, 1}}));
    EXPECT_EQ(TimerLeft(Q, 1, 1), 10);
    EXPECT_EQ(TimerLeft(Q, 3, 0), 5);
    EXPECT_EQ(TimerLeft(Q, 9, 0), -1);
    TimerCancel(Q, 2, 1); // the next entry inherits the delta
    EXPECT_EQ(Dump(Q), (std::vector<Entry>{{5, 3, 1}, {5, 1, 1}}));
}

TEST_F(TimerQueue, AdvancingYieldsOneDueEntryPerCall)
{
    int32_t p;
    int16_t m;
    TimerSchedule(Q, 10, 7, 2);
    EXPECT_EQ(TimerTake(Q, 4, &p, &m), -1);
    EXPECT_EQ(Dump(Q), (std::vector<Entry>{{6, 7, 2}}));
    EXPECT_EQ(TimerTake(Q, 6, &p, &m), 0);
    EXPECT_EQ(p, 7);
    EXPECT_EQ(m, 2);
    EXPECT_EQ(TimerTake(Q, 0, &p, &m), -1);

    TimerSchedule(Q, 3, 1, 1);
    TimerSchedule(Q, 5, 2, 1);
    EXPECT_EQ(TimerTake(Q, 7, &p, &m), 4);
    EXPECT_EQ(p, 1);
    EXPECT_EQ(TimerTake(Q, 4, &p, &m), 2);
    EXPECT_EQ(p, 2);
}

TEST_F(TimerQueue, SchedulingReplacesNamesakes)
{
    TimerSchedule(Q, 10, 4, 1);
    TimerSchedule(Q, 20, 4, 2);
    TimerSchedule(Q, 30, 5, 1);
    TimerSchedule(Q, 3, 4, 1); // moves the pending entry
    EXPECT_EQ(Dump(Q), (std::vector<Entry>{{3, 4, 1}, {17, 4, 2}, {10, 5, 1}}));
    TimerSchedule(Q, 7, 4, 0); // message 0 replaces every entry of the tag
    EXPECT_EQ(Dump(Q), (std::vector<Entry>{{7, 4, 0}, {23, 5, 1}}));
    TimerCancel(Q, 5, 0);
    TimerCancel(Q, 4, 0);
    EXPECT_EQ(Dump(Q), std::vector<Entry>{});
}

TEST_F(TimerQueue, AFullHeapRefusesNewEntriesButNotRestarts)
{
    zt::TempRoot root;
    // Filled across the host queues, so that no queue grows long.
    for (int i = 0; i < kTimerEntries; i++)
        ASSERT_TRUE(TimerSchedule(2 + i % 50, 100, i, 1)) << i;
    EXPECT_FALSE(TimerSchedule(Q, 1, 99999, 1));
    EXPECT_EQ(TimerLeft(Q, 99999, 1), -1);
    // A pending entry is restarted in its own place.
    ASSERT_EQ(Q, 10);
    EXPECT_TRUE(TimerSchedule(Q, 3, 8, 1));
    EXPECT_EQ(TimerLeft(Q, 8, 1), 3);
    // A restart that finds no room is written to the error file.
    Port z{};
    z.pno = 33;
    z.TcpEvents[0] = {2, 7, 60};
    RestartConnEvents(kConnEventData, &z);
    EXPECT_EQ(TimerLeft(kEventTimerQueue, 33, 7), -1);
    EXPECT_NE(zt::FileRead(root.file("ZenkelIP.err")).find("TcpEvent: no room to restart timer, port 33 msg 7\r\n"),
              std::string::npos);
}

TEST_F(TimerQueue, PortTimersEndWithThePortAndHostEventsStay)
{
    // Port 33's slot timer and a host event that carries the tag 33.
    Port z{};
    z.pno = 33;
    z.TcpEvents[0] = {2, 7, 60};
    RestartConnEvents(kConnEventData, &z);
    TimerSchedule(kEventTimerQueue, 90, 33, 8);
    TimerDropPort(33);
    EXPECT_EQ(Dump(kEventTimerQueue), (std::vector<Entry>{{90, 33, 8}}));
}

TEST_F(TimerQueue, ConnectionEventsRestartByKind)
{
    Port z{};
    z.pno = 33;
    struct {
        uint8_t flg;
        bool opened, connected, data;
    } cases[] = {
        {0, false, false, false},
        {1, true, true, false},
        {2, true, true, true},
        {3, true, false, false},
    };
    for (auto &c : cases) {
        z.TcpEvents[0] = {c.flg, 7, 60};
        z.TcpEvents[1] = {0, 0, 0};
        for (int kind : {kConnEventOpened, kConnEventConnected, kConnEventData}) {
            TimerCancel(kEventTimerQueue, 33, 0);
            RestartConnEvents(kind, &z);
            bool want = kind == kConnEventOpened ? c.opened : kind == kConnEventConnected ? c.connected : c.data;
            EXPECT_EQ(TimerLeft(kEventTimerQueue, 33, 7) == 60, want) << int(c.flg) << " kind " << kind;
        }
    }
    // A restart moves the due time; the old entry is gone.
    z.TcpEvents[0] = {2, 7, 60};
    RestartConnEvents(kConnEventData, &z);
    TimerSchedule(kEventTimerQueue, 0, 1, 1); // something in front
    int32_t p;
    int16_t m;
    TimerTake(kEventTimerQueue, 30, &p, &m);
    RestartConnEvents(kConnEventData, &z);
    EXPECT_EQ(Dump(kEventTimerQueue), (std::vector<Entry>{{60, 33, 7}}));
    // A slot with message 0 takes the port's other timer with it.
    z.TcpEvents[1] = {2, 0, 5};
    RestartConnEvents(kConnEventData, &z);
    EXPECT_EQ(Dump(kEventTimerQueue), (std::vector<Entry>{{5, 33, 0}}));
}
