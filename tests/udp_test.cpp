// UDP ports with a Python peer: datagrams in as framed records, records out
// as datagrams, and the framing's edges.
#include "support/clock.h"
#include "support/net.h"

#include "common/port_table.h"
#include "common/rings.h"
#include "core/library.h"
#include "core/engine/engine.h"
#include "core/port_cmds.h"
#include "platform/process_heap.h"

#include <fcntl.h>
#include <sstream>
#include <unistd.h>

using namespace zt;

namespace {

class Udp : public LibTest {
protected:
    Peer peer{"peer.py", {}};
    uint16_t pno = 0;
    uint16_t lport = 0;
    uint16_t peerPort = 0;

    void SetUp() override
    {
        LibTest::SetUp();
        pno = UdpOpen(0, 9);
        ASSERT_LT(pno, 4096);
        lport = LocalPort(pno);
    }
    void PeerBind(uint16_t port)
    {
        peer.Say("udp " + std::to_string(port));
        std::string l = peer.Line();
        ASSERT_EQ(l.rfind("PORT ", 0), 0u) << l;
        peerPort = static_cast<uint16_t>(std::stoi(l.substr(5)));
    }
    void PeerSend(int n, int seed)
    {
        peer.Say("udpsend " + std::to_string(lport) + " " + std::to_string(n) + " " + std::to_string(seed));
        ASSERT_EQ(peer.Line(), "OK");
    }
    // One record for the peer: header, then payload.
    Bytes Record(const Bytes &payload, int len = -1)
    {
        Bytes r;
        r.reserve(8 + payload.size());
        r.resize(8);
        const int l = len < 0 ? static_cast<int>(payload.size()) + 8 : len;
        r[0] = static_cast<uint8_t>(l >> 8);
        r[1] = static_cast<uint8_t>(l);
        r[2] = 127;
        r[3] = 0;
        r[4] = 0;
        r[5] = 1;
        r[6] = static_cast<uint8_t>(peerPort >> 8);
        r[7] = static_cast<uint8_t>(peerPort);
        r.insert(r.end(), payload.begin(), payload.end());
        return r;
    }
    static std::string Hex(const Bytes &b)
    {
        static const char d[] = "0123456789abcdef";
        std::string s;
        for (uint8_t c : b) {
            s.push_back(d[c >> 4]);
            s.push_back(d[c & 15]);
        }
        return s.empty() ? "-" : s;
    }
    std::string Expect(const Bytes &payload)
    {
        return "DGRAM 127.0.0.1 " + std::to_string(lport) + " " + Hex(payload);
    }
    static Bytes ReadRing(uint16_t p, uint16_t max)
    {
        Block b(kCmdRead, 4 + 4 + max);
        b.put16(4, p);
        b.put16(6, max);
        uint16_t n = Call(b);
        return Bytes(b.bytes.begin() + 8, b.bytes.begin() + 8 + n);
    }
};

} // namespace

TEST_F(Udp, ADatagramArrivesAsARecordWithItsSender)
{
    PeerBind(5000);
    PeerSend(100, 21);
    ASSERT_TRUE(WaitFor([&] { return ReadAvail(pno) == 108; }));
    Bytes want = {0x00, 0x6C, 0x7F, 0x00, 0x00, 0x01, 0x13, 0x88};
    Bytes payload = Pattern(100, 21);
    want.insert(want.end(), payload.begin(), payload.end());
    EXPECT_EQ(ReadRing(pno, 500), want);
    EXPECT_EQ(ReadAvail(pno), 0);
}

TEST_F(Udp, AnEmptyDatagramIsAnEightByteRecord)
{
    PeerBind(0);
    PeerSend(0, 1);
    PeerSend(3, 2);
    ASSERT_TRUE(WaitFor([&] { return ReadAvail(pno) == 8 + 11; }));
    Bytes got = ReadRing(pno, 100);
    EXPECT_EQ(got[0], 0);
    EXPECT_EQ(got[1], 8);
    EXPECT_EQ(got[9], 11);
}

TEST_F(Udp, RecordsLeaveAsDatagramsInOrder)
{
    PeerBind(0);
    Bytes a = Pattern(1024, 3), b = Pattern(10, 4);
    Bytes both = Record(a);
    Bytes rb = Record(b);
    both.insert(both.end(), rb.begin(), rb.end());
    ASSERT_EQ(Write(pno, both), both.size());
    ASSERT_EQ(Write(pno, Record({})), 8);
    peer.Say("udprecv");
    EXPECT_EQ(peer.Line(), Expect(a));
    peer.Say("udprecv");
    EXPECT_EQ(peer.Line(), Expect(b));
    peer.Say("udprecv");
    EXPECT_EQ(peer.Line(), Expect({}));
    EXPECT_EQ(OutputCount(pno), 0);
}

TEST_F(Udp, AnIncompleteRecordWaitsForTheRest)
{
    PeerBind(0);
    Bytes payload = Pattern(192, 5);
    Bytes rec = Record(payload);
    ASSERT_EQ(Write(pno, Bytes(rec.begin(), rec.begin() + 150)), 150);
    EXPECT_EQ(OutputCount(pno), 150);
    ASSERT_EQ(Write(pno, Bytes(rec.begin() + 150, rec.end())), 50);
    peer.Say("udprecv");
    EXPECT_EQ(peer.Line(), Expect(payload));
}

TEST_F(Udp, AnOversizedDatagramIsDroppedAndThePortStaysOpen)
{
    PeerBind(0);
    PeerSend(1025, 6);
    PeerSend(1024, 7);
    ASSERT_TRUE(WaitFor([&] { return ReadAvail(pno) == 1032; }));
    EXPECT_EQ(StateOf(pno), kStateUdpOpen);
    Bytes got = ReadRing(pno, 2000);
    EXPECT_EQ(Bytes(got.begin() + 8, got.end()), Pattern(1024, 7));
    EXPECT_EQ(UdpOversizeDrops, 1u);
    EXPECT_NE(FileRead(root.file("zeip.log")).find("  RecvUdp: datagram over 1024 bytes dropped\r\n"),
              std::string::npos);
}

TEST_F(Udp, ARecordWithImpossibleLengthClosesThePort)
{
    PeerBind(0);
    for (int len : {7, 1033}) {
        SCOPED_TRACE(len);
        const uint16_t p = UdpOpen(0);
        Bytes rec = Record(Pattern(20, 1), len);
        ASSERT_EQ(Write(p, rec), rec.size());
        EXPECT_EQ(StateOf(p), kStateClosed);
        EXPECT_EQ(OutputCount(p), 0);
    }
}

TEST_F(Udp, ASendTheSystemRefusesClosesThePortWithItsReason)
{
    // Port 0 is no destination: the system refuses the datagram at once.
    peerPort = 0;
    const uint16_t p = UdpOpen(0);
    Bytes rec = Record(Pattern(20, 1));
    ASSERT_EQ(Write(p, rec), rec.size());
    ASSERT_TRUE(WaitFor([&] { return StateOf(p) == kStateClosed; }));
    EXPECT_EQ(PortStatus(p).error, kPortErrorSocket);
    const std::string line = "SendUdp: port " + std::to_string(p) + " closed: Invalid argument (10022)";
    EXPECT_NE(FileRead(root.file("zeip.log")).find(line), std::string::npos) << line;
}

TEST_F(Udp, ReportsInputAndRoomToWrite)
{
    PeerBind(0);
    // A fresh port has all its output room.
    ASSERT_EQ(QSet(pno, kReportOutput), 0);
    Polled e = Poll();
    EXPECT_EQ(e.result, 1);
    EXPECT_EQ(e.p_no, pno);
    EXPECT_EQ(e.tp, kTypeUdp);
    EXPECT_EQ(e.state, kStateUdpOpen);
    ASSERT_EQ(QSet(pno, kReportInput), 0);
    EXPECT_EQ(Poll().result, 0);
    PeerSend(5, 8);
    EXPECT_TRUE(WaitFor([&] { return Poll().p_no == pno; }));
}

TEST_F(Udp, InputShortOfMemoryWaitsWithoutSpinning)
{
    // No memory at all while datagrams wait in the socket: the port neither
    // reads nor keeps being notified, and is tried again now and then. None
    // of the datagrams is lost, and the host armed for input is told once
    // they are in.
    HeldClock clock;
    PeerBind(0);
    ASSERT_EQ(QSet(pno, kReportInput), 0);
    ASSERT_EQ(Poll().result, 0);
    LockLibrary();
    // The idle port's empty ring gives back the room it keeps reserved, so
    // that the next datagram needs the heap.
    RingFree(&PortTable[pno].in);
    RingSparesRelease();
    pf::HeapFailAfter(0);
    PeerSend(100, 31);
    PeerSend(200, 32);
    const uint32_t before = UdpInputMemoryWaits;
    UnlockLibrary();
    auto waits = [&] {
        LockLibrary();
        const uint32_t n = UdpInputMemoryWaits - before;
        UnlockLibrary();
        return n;
    };
    ASSERT_TRUE(WaitFor([&] { return waits() > 0; }));
    // A second of the clock in steps of 50 ms, with real time for a spin to
    // show: at most one try per 100 ms of it, and a few for the host's own
    // commands.
    for (int i = 0; i < 20; i++) {
        clock.Advance(50);
        WaitFor([&] { return waits() > 100; }, std::chrono::milliseconds(20));
    }
    EXPECT_LE(waits(), 15u);
    EXPECT_EQ(ReadAvail(pno), 0);
    EXPECT_EQ(StateOf(pno), kStateUdpOpen);
    pf::HeapFailAfter(-1);
    clock.Advance(100); // the next try finds memory
    ASSERT_TRUE(WaitFor([&] { return ReadAvail(pno) == 108 + 208; }));
    EXPECT_TRUE(WaitFor([&] { return Poll().p_no == pno; }));
    const Bytes got = ReadRing(pno, 1000);
    ASSERT_EQ(got.size(), 316u);
    EXPECT_EQ(Bytes(got.begin() + 8, got.begin() + 108), Pattern(100, 31));
    EXPECT_EQ(Bytes(got.begin() + 116, got.end()), Pattern(200, 32));
}

TEST_F(Udp, StatusShowsTheLocalAddressAndBindFailuresAreRefused)
{
    Status s = PortStatus(pno);
    EXPECT_EQ(s.result, 0);
    EXPECT_EQ(s.tp, kTypeUdp);
    EXPECT_EQ(s.port_no, 9);
    EXPECT_EQ(s.lip, kLoopback);
    EXPECT_EQ(s.lport, lport);
    EXPECT_EQ(UdpOpen(lport), 0xFFF6);
    EXPECT_NE(FileRead(root.file("zeip.log"))
                  .find("  CmdUdpListen: error binding socket: 127.0.0.1:" + std::to_string(lport) +
                        ": Address already in use\r\n"),
              std::string::npos);
}

TEST(UdpDescriptors, APortsSocketIsNeverDescriptorZero)
{
    // With the standard input closed, the next descriptor is 0; a port must
    // not get it, since 0 means "no socket".
    TempRoot root;
    OnLoadUnload(nullptr, 1, nullptr);
    ASSERT_EQ(close(0), 0);
    const uint16_t p = UdpOpen(0);
    ASSERT_LT(p, 4096);
    LockLibrary();
    const uint32_t s = PortTable[p].sock.socket;
    UnlockLibrary();
    EXPECT_NE(s, 0u);
    EXPECT_EQ(fcntl(0, F_GETFD), -1); // descriptor 0 was handed back
    EXPECT_EQ(PortStatus(p).lport, LocalPort(p));
    EXPECT_NE(LocalPort(p), 0);
    EXPECT_EQ(Release(p), 0);
    OnLoadUnload(nullptr, 0, nullptr);
}
