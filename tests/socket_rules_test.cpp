// The rules that turn a port's state and ring levels into its notification
// set and into reports to the host.
#include "support/host.h"

#include "common/port_table.h"
#include "common/timer_queue.h"
#include "core/library.h"
#include "core/engine/engine.h"
#include "core/port_cmds.h"

#include <vector>

using namespace zt;

namespace {

// Stands for "no activity kind": what the loop below computes when neither event timer is left
// running after a report.
constexpr int kNone = -1;

// Each case runs with the library attached and its lock held the whole time, so ports can be
// shaped and their fields read directly without the lock-taking helpers.
class Rules : public LibTest {
protected:
    void SetUp() override
    {
        LibTest::SetUp();
        // Taken only after the library is attached, and released in TearDown before it is
        // detached, so every case body runs under the lock.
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
        // PortTake gives a port of transport tp; state, close request and ring contents are then
        // set by hand, so only the rule code sees them and no socket is involved.
        Port *z = PortTake(tp);
        // A listening port is one on the listener transport.
        if (state == kStateListening)
            ListenerStart(z);
        // Written after ListenerStart, so the case's state is what the port ends with, whatever
        // that call set.
        z->sock.state = state;
        if (closeReq)
            z->sock.status |= kCloseRequested;
        // One buffer serves both rings: its size is max(in, out) + 1, so in = 16000 and out = 0
        // gives 16001 bytes of 'x', and the + 1 keeps it non-empty when both counts are 0.
        std::vector<uint8_t> fill(static_cast<size_t>(std::max(in, out) + 1), 'x');
        // A ring is reserved only when it is to hold data, so a count of 0 leaves it unreserved
        // rather than reserved and empty.
        if (in) {
            RingReserve(&z->in, in, kDirectionIn);
            RingPut(&z->in, fill.data(), in);
        }
        if (out) {
            RingReserve(&z->out, out, kDirectionOut);
            RingPut(&z->out, fill.data(), out);
        }
        return z;
    }
    static void Drop(Port *z)
    {
        // This port number's event timer is cancelled before the port goes back, since ReportPort
        // may have started one and a later case may get the same number.
        TimerCancel(kEventTimerQueue, z->pno, 0);
        PortGiveBack(z);
    }
};

} // namespace

// The table pins exact sets, including edges: an established TCP port gets a different set at
// 16000 queued input bytes than at 15999, and a UDP port with 16000 input bytes and queued output
// keeps only one of the two bits it had with none.
TEST_F(Rules, NotificationSets)
{
    struct {
        uint8_t tp;
        uint16_t state;
        int in, out;
        bool closeReq;
        int32_t set;
    } cases[] = {
        {kTypeTcp, kStateConnecting, 0, 0, false, 0x32},
        {kTypeTcp, kStateEstablished, 0, 0, false, 0x21},
        {kTypeTcp, kStateEstablished, 0, 10, false, 0x23},
        {kTypeTcp, kStateEstablished, 0, 0, true, 0x23},
        {kTypeTcp, kStateEstablished, 15999, 0, false, 0x21},
        {kTypeTcp, kStateEstablished, 16000, 0, false, 0x20},
        {kTypeTcp, kStateClosing, 0, 10, true, 0x21},
        {kTypeTcp, kStateClosing, 16000, 0, false, 0x20},
        {kTypeTcp, kStatePeerClosed, 5, 0, false, 0x00},
        {kTypeTcp, kStatePeerClosed, 0, 5, false, 0x02},
        {kTypeTcp, kStatePeerClosed, 0, 0, true, 0x02},
        {kTypeTcp, kStateListening, 0, 0, false, 0x08},
        {kTypeTcp, kStateClosed, 0, 0, false, 0x00},
        {kTypeUdp, kStateUdpOpen, 0, 0, false, 0x01},
        {kTypeUdp, kStateUdpOpen, 0, 8, false, 0x03},
        {kTypeUdp, kStateUdpOpen, 16000, 8, false, 0x02},
        {kTypeUdp, kStateClosed, 0, 8, false, 0x00},
        {0x41, kStateEstablished, 5, 5, false, 0x00},
    };
    for (auto &c : cases) {
        Port *z = Shape(c.tp, c.state, c.in, c.out, c.closeReq);
        // Poisoned with -1 first, so a RearmPort that left the field alone fails every case, since
        // no expected set is -1.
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
        {kTypeTcp, kStateListening, kReportInput, 2, 0, true, kNone},
        {kTypeTcp, kStateListening, kReportInput, 1, 0, false, kNone},
        {kTypeTcp, kStateListening, kReportConnected | kReportClosed | kReportOutput, 0, 0, false, kNone},
        {kTypeTcp, kStateClosed, kReportClosed, 0, 0, true, kNone},
        {kTypeTcp, kStateClosed, kReportConnected, 0, 0, false, kNone},
        {kTypeTcp, kStateClosed, kReportInput, 0, 0, true, kNone}, // the connection ended: end of input
        {kTypeTcp, kStateEstablished, kReportConnected | kReportInput, 5, 0, true, kConnEventConnected},
        {kTypeTcp, kStateClosing, kReportConnected, 0, 0, true, kConnEventConnected},
        {kTypeTcp, kStateConnecting, kReportConnected | kReportInput, 0, 0, false, kNone},
        {kTypeTcp, kStateEstablished, kReportInput, 5, 0, true, kConnEventData},
        {kTypeTcp, kStateEstablished, kReportInput, 0, 0, false, kNone},
        {kTypeTcp, kStatePeerClosed, kReportInput, 0, 0, true, kNone}, // end of input
        {kTypeTcp, kStateEstablished, kReportInput | kReportOutput, 0, 0, true, kConnEventData},
        {kTypeTcp, kStateEstablished, kReportOutput, 0, 8191, true, kConnEventData},
        {kTypeTcp, kStateEstablished, kReportOutput, 0, 8192, false, kNone},
        {kTypeUdp, kStateUdpOpen, kReportInput, 10, 0, true, kConnEventData},
        {kTypeUdp, kStateUdpOpen, kReportOutput, 0, 0, true, kConnEventData},
        {kTypeUdp, kStateUdpOpen, kReportOutput, 0, 100, false, kNone}, // 8068 free
        {0x41, kStateEstablished, 0xFF, 5, 5, false, kNone},
    };
    for (auto &c : cases) {
        Port *z = Shape(c.tp, c.state, c.in, c.out);
        const uint16_t pno = z->pno;
        z->sock.a_flags = c.flags;
        // The two slots get different settings, so the timer number left running after the report
        // tells which slot restarted.
        z->TcpEvents[0] = {2, 1, 100};
        z->TcpEvents[1] = {1, 2, 100};
        ReportPort(z);
        // Timer 2 is tested first, so it decides when both run; timer 1 alone reads as data, and a
        // negative TimerLeft means not running.
        const int kind = TimerLeft(kEventTimerQueue, pno, 2) >= 0   ? kConnEventConnected
                         : TimerLeft(kEventTimerQueue, pno, 1) >= 0 ? kConnEventData
                                                             : kNone;
        const std::string what = "tp " + std::to_string(c.tp) + " state " + std::to_string(c.state) + " flags " +
                                 std::to_string(c.flags);
        // Only a count of exactly one counts as reported.
        EXPECT_EQ(PortQueues[kEventQueue].cnt == 1, c.reported) << what;
        EXPECT_EQ(kind, c.kind) << what;
        EXPECT_EQ(+z->sock.a_flags, c.flags) << what; // left for the poll to clear
        Drop(z);
    }
}
