// The port table: allocation order, the queues' link discipline, and the
// resets of a port.
#include "support/host.h"

#include "common/port_table.h"
#include "core/engine/engine.h"
#include "core/engine/transport.h"
#include "core/library.h"
#include "platform/sockets.h"

#include <cstring>
#include <vector>

using namespace zt;

namespace {

// SetUp takes the library lock after the base setup, and TearDown gives it up before the base
// teardown. Every test body therefore runs with the lock held and can call the table and queue
// functions directly, with no command block in between.
class Ports : public LibTest {
protected:
    void SetUp() override
    {
        LibTest::SetUp();
        LockLibrary();
    }
    void TearDown() override
    {
        UnlockLibrary();
        LibTest::TearDown();
    }
    static void Release(int pno)
    {
        // Gives the port back through its table entry rather than through the release command, so
        // no logging or command checks take part.
        PortGiveBack(&PortTable[pno]);
    }
    static std::vector<int> Queue(int q)
    {
        std::vector<int> v;
        // A link value l names port l - 2, so values 0 and 1 cannot name a port and end the walk.
        // An emptied queue's anchor holds 1, as QueueDiscipline checks. For example, an anchor
        // linkf of 3 yields port 1 first.
        for (int l = PortQueues[q].linkf; l >= 2; l = PortTable[l - 2].queues[q].linkf)
            v.push_back(l - 2);
        return v;
    }
};

} // namespace

TEST_F(Ports, AllocationStartsAtOneAndNeverGivesPortZero)
{
    // All 4096 entries, port 0 among them, start on the free queue; ten takes leave 4086.
    EXPECT_EQ(+PortQueues[kFreeQueue].cnt, 4096);
    for (int i = 1; i <= 10; i++) {
        Port *z = PortTake(kTypeTcp);
        ASSERT_NE(z, nullptr);
        EXPECT_EQ(+z->pno, i);
        EXPECT_EQ(+z->tp, kTypeTcp);
    }
    EXPECT_EQ(+PortQueues[kFreeQueue].cnt, 4086);
}

TEST_F(Ports, AReleasedPortComesBackLast)
{
    for (int i = 1; i <= 10; i++)
        PortTake(0x41);
    // Port 5 goes to the tail of the free queue, behind the never-used ports 11 to 4095, so it is
    // handed out only after all of them.
    Release(5);
    EXPECT_EQ(+PortTake(0x41)->pno, 11);
    int last = -1;
    for (int i = 12; i <= 4095; i++)
        last = PortTake(0x41)->pno;
    EXPECT_EQ(last, 4095);
    EXPECT_EQ(+PortTake(0x41)->pno, 5);
    // Only port 0 is left: allocation fails and port 0 stays on the list.
    EXPECT_EQ(PortTake(0x41), nullptr);
    EXPECT_EQ(+PortQueues[kFreeQueue].cnt, 1);
    EXPECT_EQ(QueuePeek(kFreeQueue), 0);
}

TEST_F(Ports, PortNumbersMap)
{
    // Numbers 0 to 4095 map to their table entries; anything from 4096 up gives nullptr.
    EXPECT_EQ(PortByNumber(0), &PortTable[0]);
    EXPECT_EQ(PortByNumber(4095), &PortTable[4095]);
    EXPECT_EQ(PortByNumber(4096), nullptr);
    EXPECT_EQ(PortByNumber(65535), nullptr);
}

TEST_F(Ports, QueueDiscipline)
{
    for (int i = 1; i <= 4; i++)
        PortTake(kTypeTcp);
    // Appending a port already on the queue changes neither order nor count. Prepending puts port
    // 1 ahead of 2 and 3.
    QueueAppend(kEventQueue, 2);
    QueueAppend(kEventQueue, 3);
    QueueAppend(kEventQueue, 2); // already there: nothing changes
    QueuePrepend(kEventQueue, 1);
    EXPECT_EQ(Queue(kEventQueue), (std::vector<int>{1, 2, 3}));
    EXPECT_EQ(+PortQueues[kEventQueue].cnt, 3);

    // One port may sit on two queues; leaving one leaves the other alone.
    QueueAppend(kTransmitQueue, 2);
    QueueRemove(kEventQueue, 2);
    // Removing a port that is not on the queue, or a number past the table, is ignored and leaves
    // the count at 3.
    QueueRemove(kEventQueue, 4); // not on the queue
    QueueRemove(kEventQueue, 4096);
    EXPECT_EQ(Queue(kEventQueue), (std::vector<int>{1, 3}));
    EXPECT_EQ(Queue(kTransmitQueue), (std::vector<int>{2}));
    EXPECT_EQ(+PortQueues[kEventQueue].cnt, 2);

    EXPECT_EQ(QueuePeek(kEventQueue), 1);
    EXPECT_EQ(QueueTake(kEventQueue), 1);
    EXPECT_EQ(QueueTake(kEventQueue), 3);
    EXPECT_EQ(+PortQueues[kEventQueue].linkf, 1); // emptied: the anchor points at itself
    EXPECT_EQ(QueueTake(kEventQueue), -1);
    EXPECT_EQ(QueueTake(6), -1); // never used
    EXPECT_EQ(+PortQueues[kEventQueue].cnt, 0);
}

TEST_F(Ports, KillKeepsTheTypeAndInitClearsTheBlock)
{
    Port *z = PortTake(kTypeTcp);
    z->port_no = 9;
    const int s = pf::OpenSocket(pf::kFamily4, pf::kSocketTcp);
    ASSERT_GT(s, 0);
    z->sock.socket = static_cast<pf::Socket>(s);
    z->sock.state = kStateEstablished;
    ASSERT_EQ(RingReserve(&z->in, 100, kDirectionIn), 1);
    ASSERT_EQ(RingPut(&z->in, "abc", 3), 0);
    QueueAppend(kEventQueue, z->pno);
    const int fds = CountFds();

    // Ending the connection closes the socket, so one descriptor fewer is open. It also empties
    // the input ring and sets the state to closed, but keeps tp and port_no.
    PortEndConnection(z);
    EXPECT_EQ(+z->tp, kTypeTcp);
    EXPECT_EQ(+z->sock.state, kStateClosed);
    EXPECT_EQ(+z->sock.socket, 0u);
    EXPECT_EQ(+z->in.buf_alloc_size, 0);
    EXPECT_EQ(+z->in.buf_producer_cur, nullptr);
    EXPECT_EQ(CountFds(), fds - 1);
    EXPECT_EQ(+z->port_no, 9);

    const uint16_t no = z->pno;
    PortClear(z);
    EXPECT_EQ(+z->pno, no);
    Port blank;
    // The memset zeroes padding too, so the byte comparison needs PortClear to leave every byte
    // zero except pno and the transport pointer to kNoTransport. PortClear must also take the port
    // off the event queue.
    memset(static_cast<void *>(&blank), 0, sizeof blank);
    blank.pno = no;
    blank.transport = &kNoTransport;
    EXPECT_EQ(0, memcmp(&blank, z, sizeof blank));
    EXPECT_EQ(+PortQueues[kEventQueue].cnt, 0);
}
