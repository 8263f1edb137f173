// The port table: allocation order, the queues' link discipline, and the
// resets of a port.
#include "support/host.h"

#include "common/port_table.h"
#include "core/library.h"
#include "platform/sockets.h"

#include <cstring>
#include <vector>

using namespace zt;

namespace {

class Ports : public LibTest {
protected:
    void SetUp() override
    {
        LibTest::SetUp();
        EnterCS();
    }
    void TearDown() override
    {
        LeaveCS();
        LibTest::TearDown();
    }
    static void Release(int pno)
    {
        InitZkcb(&ZkcbArray[pno]);
        put_avail_zkcb(&ZkcbArray[pno]);
    }
    static std::vector<int> Queue(int q)
    {
        std::vector<int> v;
        for (int l = zkcb_queues[q].linkf; l >= 2; l = ZkcbArray[l - 2].queues[q].linkf)
            v.push_back(l - 2);
        return v;
    }
};

} // namespace

TEST_F(Ports, AllocationStartsAtOneAndNeverGivesPortZero)
{
    EXPECT_EQ(+zkcb_queues[AVAIL_Q].cnt, 4096);
    for (int i = 1; i <= 10; i++) {
        _ZKCB *z = get_avail_zkcb(TP_TCP);
        ASSERT_NE(z, nullptr);
        EXPECT_EQ(+z->zkcb_no, i);
        EXPECT_EQ(+z->tp, TP_TCP);
    }
    EXPECT_EQ(+zkcb_queues[AVAIL_Q].cnt, 4086);
}

TEST_F(Ports, AReleasedPortComesBackLast)
{
    for (int i = 1; i <= 10; i++)
        get_avail_zkcb(0x41);
    Release(5);
    EXPECT_EQ(+get_avail_zkcb(0x41)->zkcb_no, 11);
    int last = -1;
    for (int i = 12; i <= 4095; i++)
        last = get_avail_zkcb(0x41)->zkcb_no;
    EXPECT_EQ(last, 4095);
    EXPECT_EQ(+get_avail_zkcb(0x41)->zkcb_no, 5);
    // Only port 0 is left: allocation fails and port 0 stays on the list.
    EXPECT_EQ(get_avail_zkcb(0x41), nullptr);
    EXPECT_EQ(+zkcb_queues[AVAIL_Q].cnt, 1);
    EXPECT_EQ(zkcb_peekq(AVAIL_Q), 0);
}

TEST_F(Ports, PortNumbersMap)
{
    EXPECT_EQ(pno_to_zkcb(0), &ZkcbArray[0]);
    EXPECT_EQ(pno_to_zkcb(4095), &ZkcbArray[4095]);
    EXPECT_EQ(pno_to_zkcb(4096), nullptr);
    EXPECT_EQ(pno_to_zkcb(65535), nullptr);
}

TEST_F(Ports, QueueDiscipline)
{
    for (int i = 1; i <= 4; i++)
        get_avail_zkcb(TP_TCP);
    zkcb_insertq_tail(EVENT_Q, 2);
    zkcb_insertq_tail(EVENT_Q, 3);
    zkcb_insertq_tail(EVENT_Q, 2); // already there: nothing changes
    zkcb_insertq_head(EVENT_Q, 1);
    EXPECT_EQ(Queue(EVENT_Q), (std::vector<int>{1, 2, 3}));
    EXPECT_EQ(+zkcb_queues[EVENT_Q].cnt, 3);

    // One port may sit on two queues; leaving one leaves the other alone.
    zkcb_insertq_tail(XMIT_Q, 2);
    zkcb_removeq(EVENT_Q, 2);
    zkcb_removeq(EVENT_Q, 4); // not on the queue
    zkcb_removeq(EVENT_Q, 4096);
    EXPECT_EQ(Queue(EVENT_Q), (std::vector<int>{1, 3}));
    EXPECT_EQ(Queue(XMIT_Q), (std::vector<int>{2}));
    EXPECT_EQ(+zkcb_queues[EVENT_Q].cnt, 2);

    EXPECT_EQ(zkcb_peekq(EVENT_Q), 1);
    EXPECT_EQ(zkcb_getq(EVENT_Q), 1);
    EXPECT_EQ(zkcb_getq(EVENT_Q), 3);
    EXPECT_EQ(+zkcb_queues[EVENT_Q].linkf, 1); // emptied: the anchor points at itself
    EXPECT_EQ(zkcb_getq(EVENT_Q), -1);
    EXPECT_EQ(zkcb_getq(6), -1); // never used
    EXPECT_EQ(+zkcb_queues[EVENT_Q].cnt, 0);
}

TEST_F(Ports, KillKeepsTheTypeAndInitClearsTheBlock)
{
    _ZKCB *z = get_avail_zkcb(TP_TCP);
    z->port_no = 9;
    z->d.ip_dll.socket = pf::SocketTcp();
    z->d.ip_dll.state = ST_ESTABLISHED;
    ASSERT_EQ(AllocRingBufSpace(&z->b.tcp.ibuf, 100, DIR_IN), 1);
    ASSERT_EQ(put_ring_buf(&z->b.tcp.ibuf, "abc", 3), 0);
    zkcb_insertq_tail(EVENT_Q, z->zkcb_no);
    const int fds = CountFds();

    KillZkcb(z);
    EXPECT_EQ(+z->tp, TP_TCP);
    EXPECT_EQ(+z->d.ip_dll.state, ST_CLOSED);
    EXPECT_EQ(+z->d.ip_dll.socket, 0u);
    EXPECT_EQ(+z->b.tcp.ibuf.buf_alloc_size, 0);
    EXPECT_EQ(+z->b.tcp.ibuf.buf_producer_cur, nullptr);
    EXPECT_EQ(CountFds(), fds - 1);
    EXPECT_EQ(+z->port_no, 9);

    const uint16_t no = z->zkcb_no;
    InitZkcb(z);
    EXPECT_EQ(+z->zkcb_no, no);
    _ZKCB blank;
    memset(static_cast<void *>(&blank), 0, sizeof blank);
    blank.zkcb_no = no;
    EXPECT_EQ(0, memcmp(&blank, z, sizeof blank));
    EXPECT_EQ(+zkcb_queues[EVENT_Q].cnt, 0);
}
