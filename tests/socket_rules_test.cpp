// The rules that turn a port's state and ring levels into its notification
// set and into reports to the host.
#include "support/host.h"

#include "common/port_table.h"
#include "common/timer_queue.h"
#include "core/library.h"
#include "core/socket_engine.h"

#include <vector>

using namespace zt;

namespace {

constexpr int kNone = -1;

class Rules : public LibTest {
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
    // A port without a socket in the given shape.
    static Port *Shape(uint8_t tp, uint16_t state, int in, int out, bool closeReq = false)
    {
        Port *z = PortTake(tp);
        z->sock.state = state;
        if (closeReq)
            z->sock.status |= CLOSE_REQ;
        std::vector<uint8_t> fill(static_cast<size_t>(std::max(in, out) + 1), 'x');
        if (in) {
            RingReserve(&z->b.bufs[0], in, DIR_IN);
            RingPut(&z->b.bufs[0], fill.data(), in);
        }
        if (out) {
            RingReserve(&z->b.bufs[1], out, DIR_OUT);
            RingPut(&z->b.bufs[1], fill.data(), out);
        }
        return z;
    }
    static void Drop(Port *z)
    {
        TimerCancel(EVENT_TIMER_QUEUE, z->pno, 0);
        PortWipe(z);
        PortGiveBack(z);
    }
};

} // namespace

TEST_F(Rules, NotificationSets)
{
    struct {
        uint8_t tp;
        uint16_t state;
        int in, out;
        bool closeReq;
        int32_t set;
    } cases[] = {
        {TP_TCP, ST_CONNECTING, 0, 0, false, 0x32},
        {TP_TCP, ST_ESTABLISHED, 0, 0, false, 0x21},
        {TP_TCP, ST_ESTABLISHED, 0, 10, false, 0x23},
        {TP_TCP, ST_ESTABLISHED, 0, 0, true, 0x23},
        {TP_TCP, ST_ESTABLISHED, 15999, 0, false, 0x21},
        {TP_TCP, ST_ESTABLISHED, 16000, 0, false, 0x20},
        {TP_TCP, ST_CLOSING, 0, 10, true, 0x21},
        {TP_TCP, ST_CLOSING, 16000, 0, false, 0x20},
        {TP_TCP, ST_PEER_CLOSED, 5, 0, false, 0x00},
        {TP_TCP, ST_PEER_CLOSED, 0, 5, false, 0x02},
        {TP_TCP, ST_PEER_CLOSED, 0, 0, true, 0x02},
        {TP_TCP, ST_LISTENING, 0, 0, false, 0x08},
        {TP_TCP, ST_CLOSED, 0, 0, false, 0x00},
        {TP_UDP, ST_UDP_OPEN, 0, 0, false, 0x01},
        {TP_UDP, ST_UDP_OPEN, 0, 8, false, 0x03},
        {TP_UDP, ST_UDP_OPEN, 16000, 8, false, 0x02},
        {TP_UDP, ST_CLOSED, 0, 8, false, 0x00},
        {0x41, ST_ESTABLISHED, 5, 5, false, 0x00},
    };
    for (auto &c : cases) {
        Port *z = Shape(c.tp, c.state, c.in, c.out, c.closeReq);
        z->sock.fd_flags = -1;
        RearmPort(z);
        EXPECT_EQ(+z->sock.fd_flags, c.set)
            << "tp " << int(c.tp) << " state " << c.state << " in " << c.in << " out " << c.out;
        Drop(z);
    }
}

TEST_F(Rules, ReportsOneRuleAtATimeInOrder)
{
    // The timers tell which activity a report posted: slot 0 restarts on
    // connection and data reports, slot 1 on connection reports only.
    struct {
        uint8_t tp;
        uint16_t state;
        uint8_t flags;
        int in, out;
        bool reported;
        int kind;
    } cases[] = {
        {TP_TCP, ST_LISTENING, QF_INPUT, 2, 0, true, kNone},
        {TP_TCP, ST_LISTENING, QF_INPUT, 1, 0, false, kNone},
        {TP_TCP, ST_LISTENING, QF_CONNECTED | QF_CLOSED | QF_OUTPUT, 0, 0, false, kNone},
        {TP_TCP, ST_CLOSED, QF_CLOSED, 0, 0, true, kNone},
        {TP_TCP, ST_CLOSED, QF_CONNECTED | QF_INPUT, 0, 0, false, kNone},
        {TP_TCP, ST_ESTABLISHED, QF_CONNECTED | QF_INPUT, 5, 0, true, EV_CONNECTED},
        {TP_TCP, ST_CLOSING, QF_CONNECTED, 0, 0, true, EV_CONNECTED},
        {TP_TCP, ST_CONNECTING, QF_CONNECTED | QF_INPUT, 0, 0, false, kNone},
        {TP_TCP, ST_ESTABLISHED, QF_INPUT, 5, 0, true, EV_DATA},
        {TP_TCP, ST_ESTABLISHED, QF_INPUT, 0, 0, false, kNone},
        {TP_TCP, ST_PEER_CLOSED, QF_INPUT, 0, 0, true, kNone}, // end of input
        {TP_TCP, ST_ESTABLISHED, QF_INPUT | QF_OUTPUT, 0, 0, true, EV_DATA},
        {TP_TCP, ST_ESTABLISHED, QF_OUTPUT, 0, 8191, true, EV_DATA},
        {TP_TCP, ST_ESTABLISHED, QF_OUTPUT, 0, 8192, false, kNone},
        {TP_UDP, ST_UDP_OPEN, QF_INPUT, 10, 0, true, EV_DATA},
        {TP_UDP, ST_UDP_OPEN, QF_OUTPUT, 0, 0, true, EV_DATA},
        {TP_UDP, ST_UDP_OPEN, QF_OUTPUT, 0, 100, false, kNone}, // 8068 free
        {0x41, ST_ESTABLISHED, 0xFF, 5, 5, false, kNone},
    };
    for (auto &c : cases) {
        Port *z = Shape(c.tp, c.state, c.in, c.out);
        const uint16_t pno = z->pno;
        z->sock.a_flags = c.flags;
        z->TcpEvents[0] = {2, 1, 100};
        z->TcpEvents[1] = {1, 2, 100};
        ReportPort(z);
        const int kind = TimerLeft(EVENT_TIMER_QUEUE, pno, 2) >= 0   ? EV_CONNECTED
                         : TimerLeft(EVENT_TIMER_QUEUE, pno, 1) >= 0 ? EV_DATA
                                                             : kNone;
        const std::string what = "tp " + std::to_string(c.tp) + " state " + std::to_string(c.state) + " flags " +
                                 std::to_string(c.flags);
        EXPECT_EQ(PortQueues[EVENT_Q].cnt == 1, c.reported) << what;
        EXPECT_EQ(kind, c.kind) << what;
        EXPECT_EQ(+z->sock.a_flags, c.flags) << what; // left for the poll to clear
        Drop(z);
    }
}
