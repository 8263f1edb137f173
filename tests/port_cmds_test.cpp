// Port commands as a host sees them: allocation, release, status, the
// generic read and write, and the buffers for an in-process host.
#include "support/clock.h"
#include "support/net.h"

#include "common/port_table.h"
#include "common/timer_queue.h"
#include "core/library.h"
#include "core/engine/engine.h"
#include "core/port_cmds.h"

#include <cstring>

using namespace zt;

namespace {

class PortCmds : public LibTest {
protected:
    static uint16_t Alloc(uint8_t tp, uint16_t port_no)
    {
        Block b(kCmdAllocPort);
        b.data()[0] = tp;
        b.put16(6, port_no);
        return Call(b);
    }
    std::string Log() { return FileRead(root.file("zeip.log")); }
};

} // namespace

TEST_F(PortCmds, AllocateReportAndRelease)
{
    const uint16_t p = Alloc(0x41, 7);
    EXPECT_EQ(p, 1);
    Status s = PortStatus(p);
    EXPECT_EQ(s.result, 0xFFF6); // neither TCP nor UDP: the common fields only
    EXPECT_EQ(s.tp, 0x41);
    EXPECT_EQ(s.port_no, 7);
    EXPECT_EQ(ReadAvail(p), 0);
    EXPECT_EQ(Alloc(0x41, 8), 2);
    EXPECT_EQ(Release(p), 0);
    EXPECT_EQ(Alloc(0x41, 9), 3); // a released port comes back last
    EXPECT_EQ(Release(p), 0);     // releasing a free port is not refused
}

TEST_F(PortCmds, StatusOfFreeAndUnknownPorts)
{
    Block b(kCmdPortStatus);
    memset(b.data(), 0xAA, 28);
    b.put16(4, 77);
    EXPECT_EQ(Call(b), 0);
    EXPECT_EQ(b.data()[2], 0xFF);
    for (int i = 3; i < 28; i++)
        EXPECT_EQ(b.data()[i], 0xAA) << i;
    EXPECT_EQ(PortStatus(4096).result, 0xFFF6);
    EXPECT_EQ(Release(4096), 0xFFF6);
    // One log line: the release's; the status command logs nothing.
    const std::string log = Log();
    EXPECT_EQ(log.size(), 21 + strlen("CmdDeallocZkcb: (null)zkcb  c->p_no.x = 4096") + 2) << log;
    EXPECT_NE(log.find("  CmdDeallocZkcb: (null)zkcb  c->p_no.x = 4096\r\n"), std::string::npos);
}

TEST_F(PortCmds, WritesAreCheckedByTypeAndState)
{
    const uint16_t other = Alloc(0x41, 0);
    EXPECT_EQ(Write(other, Bytes{1}), 0xFFF6);
    const uint16_t tcp = Alloc(kTypeTcp, 0); // no socket, state 0
    EXPECT_EQ(Write(tcp, Bytes{1}), 0xFFF6);
    EXPECT_EQ(Write(4096, Bytes{1}), 0xFFF6);
    const std::string log = Log();
    for (const char *line : {"CmdWrite: bad TP 65", "CmdWrite: TP_TCP bad state 0",
                             "CmdWrite: (null)zkcb  c->p_no.x = 4096"})
        EXPECT_NE(log.find(std::string("  ") + line + "\r\n"), std::string::npos) << line;
    for (uint16_t cmd : {kCmdReadAvail, kCmdRead, kCmdWriteAvail}) {
        Block b(cmd);
        b.put16(4, 4096);
        EXPECT_EQ(Call(b), 0xFFF6);
    }
}

TEST_F(PortCmds, WriteAvailableIsTheRoomBelowTheMark)
{
    Peer peer("peer.py", {});
    peer.Say("rcvbuf 4096");
    peer.Say("listen");
    const std::string l = peer.Line();
    const uint16_t p = Open(static_cast<uint16_t>(std::stoi(l.substr(5))));
    ASSERT_TRUE(WaitFor([&] { return StateOf(p) == kStateEstablished; }));
    Block wa(kCmdWriteAvail);
    wa.put16(4, p);
    EXPECT_EQ(Call(wa), kOutputHighWater);
    // Fill the socket until output stays queued, then look again. The
    // library may still move queued bytes into a socket that found room
    // meanwhile; only that shrinks the output ring, so what it holds after
    // the call is at most what it held during it. A look after which a
    // ring at its high-water mark is still queued must have answered no room.
    for (int tries = 0;; tries++) {
        ASSERT_LT(tries, 100);
        while (OutputCount(p) < kOutputHighWater)
            ASSERT_EQ(Write(p, Pattern(60000, 1)), 60000);
        wa.put16(0, kCmdWriteAvail);
        const uint16_t room = Call(wa);
        if (OutputCount(p) >= kOutputHighWater) {
            EXPECT_EQ(room, 0);
            break;
        }
    }
}

TEST_F(PortCmds, ReadTakesFromTheInputRing)
{
    const uint16_t p = Alloc(0x41, 0);
    LockLibrary();
    RingReserve(&PortTable[p].in, 10, kDirectionIn);
    RingPut(&PortTable[p].in, "abcdefghij", 10);
    UnlockLibrary();
    Block r(kCmdRead, 64);
    r.put16(4, p);
    r.put16(6, 0);
    EXPECT_EQ(Call(r), 0); // max_len 0 changes nothing
    EXPECT_EQ(ReadAvail(p), 10);
    r.put16(0, kCmdRead);
    r.put16(6, 4);
    EXPECT_EQ(Call(r), 4);
    EXPECT_EQ(std::string(reinterpret_cast<char *>(r.data() + 4), 4), "abcd");
    EXPECT_EQ(ReadAvail(p), 6);
}

TEST_F(PortCmds, ReleaseRemovesThePortsTimers)
{
    HeldClock clock; // the timers are set at a whole second
    LockLibrary();
    ToWholeSecond(clock);
    UnlockLibrary();
    Block init(kCmdEventInit); // with every queue charged up to it
    ASSERT_EQ(Call(init), 0);
    const uint16_t u = UdpOpen(0);
    Block s(kCmdTcpSetEvents);
    s.put16(4, u);
    s.data()[4] = 3;
    s.data()[5] = 4;
    s.put16(10, 100);
    s.put16(12, 200);
    ASSERT_EQ(Call(s), 0);
    EXPECT_EQ(TimerLeft(kEventTimerQueue, u, 3), 100);
    EXPECT_EQ(Release(u), 0);
    EXPECT_EQ(TimerLeft(kEventTimerQueue, u, 0), -1);
}

TEST_F(PortCmds, BufferAddressesForAnInProcessHost)
{
    Block b(kCmdGetBufAddr);
    b.put16(4, 2048);
    ASSERT_EQ(Call(b), 0);
    const uint32_t fn = b.get32(6), buf = b.get32(10);
    ASSERT_NE(fn, 0u);
    ASSERT_NE(buf, 0u);
    Block again(kCmdGetBufAddr);
    again.put16(4, 2048);
    Call(again);
    EXPECT_EQ(again.get32(10), buf); // the same slot keeps its buffer
    Block bad(kCmdGetBufAddr);
    memset(bad.data(), 0x55, 10);
    bad.put16(4, 2049);
    EXPECT_EQ(Call(bad), 0xFFFF);
    EXPECT_EQ(bad.get32(6), 0u);
    EXPECT_EQ(bad.get32(10), 0u);

    // The host calls the hex-word entry at FnAddr with a text in the buffer.
    char *text = reinterpret_cast<char *>(static_cast<uintptr_t>(buf));
    strcpy(text, "00006E0000000000000000000000000000000000000000");
    auto entry = reinterpret_cast<void (*)(char *)>(static_cast<uintptr_t>(fn));
    entry(text);
    EXPECT_STREQ(text, "0080E10001322E302E302E333600000000000000000000");
}
