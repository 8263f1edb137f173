// TCP end to end with peers this project did not write: a server and a
// client made of command blocks, the flow of data through the rings, and
// the ways a connection ends.
#include "support/clock.h"
#include "support/net.h"

#include "common/port_table.h"
#include "common/rings.h"
#include "core/library.h"
#include "core/engine/engine.h"
#include "core/port_cmds.h"
#include "platform/process_heap.h"

#include <atomic>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sstream>
#include <sys/resource.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

using namespace zt;

namespace {

class Tcp : public LibTest {
protected:
    // Words of the peer's next line.
    static std::vector<std::string> Words(Peer &p)
    {
        std::istringstream in(p.Line());
        std::vector<std::string> w;
        std::string s;
        while (in >> s)
            w.push_back(s);
        return w;
    }
    static uint16_t PeerListen(Peer &p, const std::string &backlog = "")
    {
        p.Say("listen " + backlog);
        auto w = Words(p);
        EXPECT_EQ(w.size(), 2u);
        return w.size() == 2 ? static_cast<uint16_t>(std::stoi(w[1])) : 0;
    }
    // Opens a connection to the peer, which accepts it.
    static uint16_t Connected(Peer &p)
    {
        uint16_t port = PeerListen(p);
        uint16_t pno = Open(port);
        EXPECT_LT(pno, 4096);
        p.Say("accept");
        EXPECT_EQ(p.Line(), "OK");
        EXPECT_TRUE(WaitFor([&] { return StateOf(pno) == kStateEstablished; }));
        return pno;
    }
    // Reads everything the port delivers until the peer has closed and the
    // ring is empty.
    static Bytes ReadToEnd(uint16_t pno)
    {
        Bytes all;
        WaitFor([&] {
            Bytes b = Read(pno, 16000);
            all.insert(all.end(), b.begin(), b.end());
            return b.empty() && StateOf(pno) != kStateEstablished;
        });
        return all;
    }
};

} // namespace

TEST_F(Tcp, EchoServerMadeOfCommandBlocks)
{
    // The server a database program would write: listen, arm, wait, take
    // connections, read, write back, close, release.
    const uint16_t lp = Listen(0, 42);
    ASSERT_LT(lp, 4096);
    ASSERT_EQ(QSet(lp, kReportInput), 0);
    std::atomic<bool> stop{false};
    std::atomic<int> served{0};
    std::thread server([&] {
        while (!stop) {
            Polled e = Poll(-1, kCmdEventGet);
            if (e.result != 1)
                continue;
            const uint16_t p = static_cast<uint16_t>(e.p_no);
            if (p == lp) {
                for (uint16_t c; (c = GetListen(lp)) < 4096;) {
                    EXPECT_EQ(PortStatus(c).port_no, 42);
                    QSet(c, kReportInput);
                }
                QSet(lp, kReportInput);
                continue;
            }
            Bytes in = Read(p, 16000);
            if (in.empty() && e.state == kStatePeerClosed) {
                EXPECT_EQ(Close(p), 0);
                EXPECT_TRUE(WaitFor([&] { return StateOf(p) == kStateClosed; }));
                EXPECT_EQ(Release(p), 0);
                served++;
                continue;
            }
            while (!in.empty() && Write(p, in) == 0)
                std::this_thread::yield();
            QSet(p, kReportInput);
        }
    });
    const uint16_t port = LocalPort(lp);
    Peer a("peer.py", {}), b("peer.py", {});
    a.Say("echo " + std::to_string(port) + " 300000 7");
    b.Say("echo " + std::to_string(port) + " 5000 8");
    EXPECT_EQ(a.Line(), "ECHO 300000 " + Sha256(Pattern(300000, 7)));
    EXPECT_EQ(b.Line(), "ECHO 5000 " + Sha256(Pattern(5000, 8)));
    EXPECT_TRUE(WaitFor([&] { return served == 2; }));
    stop = true;
    Block wake(kCmdEventAdd); // a timed event due now ends the last wait
    wake.put16(4, 0xFFFF);
    Call(wake);
    server.join();
    EXPECT_EQ(StateOf(lp), kStateListening);
}

TEST_F(Tcp, FetchesAPageFromPythonsHttpServer)
{
    const Bytes page = Pattern(150000, 3);
    ASSERT_EQ(mkdir(root.file("www").c_str(), 0755), 0);
    FILE *f = fopen(root.file("www/page.bin").c_str(), "wb");
    fwrite(page.data(), 1, page.size(), f);
    fclose(f);
    Peer http("http_server.py", {root.file("www")});
    std::string line = http.Line();
    ASSERT_EQ(line.rfind("PORT ", 0), 0u) << line;
    const uint16_t port = static_cast<uint16_t>(std::stoi(line.substr(5)));

    const uint16_t p = Open(port);
    ASSERT_LT(p, 4096);
    ASSERT_EQ(QSet(p, kReportConnected), 0);
    Polled e;
    ASSERT_TRUE(WaitFor([&] { return (e = Poll()).result == 1; }));
    EXPECT_EQ(e.p_no, p);
    EXPECT_EQ(e.state, kStateEstablished);
    const std::string req = "GET /page.bin HTTP/1.0\r\nHost: 127.0.0.1\r\n\r\n";
    ASSERT_EQ(Write(p, Bytes(req.begin(), req.end())), req.size());
    Bytes resp = ReadToEnd(p);
    std::string text(resp.begin(), resp.end());
    size_t body = text.find("\r\n\r\n");
    ASSERT_NE(body, std::string::npos);
    EXPECT_EQ(text.rfind("HTTP/1.0 200", 0), 0u) << text.substr(0, 40);
    EXPECT_EQ(Bytes(resp.begin() + static_cast<long>(body) + 4, resp.end()), page);
    EXPECT_EQ(StateOf(p), kStatePeerClosed);
}

TEST_F(Tcp, OutputLeavesInChunksOfAtMost32768)
{
    Peer peer("peer.py", {});
    const uint16_t p = Connected(peer);
    const Bytes data = Pattern(100000, 5);
    std::vector<int32_t> left;
    LockLibrary();
    Port *z = &PortTable[p];
    int big = 4 << 20;
    setsockopt(static_cast<int>(z->sock.socket), SOL_SOCKET, SO_SNDBUF, &big, sizeof big);
    ASSERT_EQ(RingReserve(&z->out, 100000, kDirectionOut), 1);
    RingPut(&z->out, data.data(), 100000);
    while (PortSend(z))
        left.push_back(+z->out.buf_cnt);
    UnlockLibrary();
    EXPECT_EQ(left, (std::vector<int32_t>{67232, 34464, 1696, 0}));
    peer.Say("recv 100000");
    EXPECT_EQ(peer.Line(), "GOT 100000 " + Sha256(data));
}

TEST_F(Tcp, WritesThatTheSocketCannotTakeAtOnceAllArrive)
{
    // A peer that does not read yet: sends stop part way and the rest waits
    // in the ring for write notifications and the transmit thread. The
    // port's socket gets a small send buffer too: some kernels start a
    // loopback socket with room for megabytes, and the transmit thread
    // could then move all of it into the socket before the ring is looked
    // at, whenever this thread is held up between the writes and the look.
    Peer peer("peer.py", {});
    peer.Say("rcvbuf 4096");
    const uint16_t p = Connected(peer);
    LockLibrary();
    const int fd = static_cast<int>(PortTable[p].sock.socket);
    UnlockLibrary();
    const int sndbuf = 4096;
    ASSERT_EQ(setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &sndbuf, sizeof sndbuf), 0);
    // Blocks are taken until the output ring reaches its high-water mark;
    // once the peer reads, the rest is written as room comes back.
    const Bytes data = Pattern(2000000, 9);
    size_t off = 0;
    auto writeNext = [&] {
        const uint16_t r =
            Write(p, Bytes(data.begin() + static_cast<long>(off), data.begin() + static_cast<long>(off) + 50000));
        if (r == 50000)
            off += 50000;
        return r;
    };
    while (off < data.size() && writeNext() != 0) {
    }
    EXPECT_GT(OutputCount(p), 0);
    peer.Say("recv 2000000");
    while (off < data.size()) {
        if (writeNext() == 0) {
            ASSERT_TRUE(WaitFor([&] { return OutputCount(p) < kOutputHighWater; }));
        }
    }
    EXPECT_EQ(peer.Line(), "GOT 2000000 " + Sha256(data));
    EXPECT_TRUE(WaitFor([&] { return OutputCount(p) == 0; }));
}

TEST_F(Tcp, InputStopsAtTheHighWaterMarkAndResumesWithNothingLost)
{
    Peer peer("peer.py", {});
    const uint16_t p = Connected(peer);
    peer.Say("send 200000 11");
    // The ring fills to the mark and no further; reads are no longer selected.
    ASSERT_TRUE(WaitFor([&] { return InputCount(p) >= kHighWater; }));
    int32_t held = InputCount(p);
    EXPECT_LT(held, kHighWater + 4096);
    EXPECT_EQ(SelectedSet(p) & 0x01, 0);
    EXPECT_EQ(peer.Line(), "SENT 200000"); // the rest waits in the sockets
    EXPECT_EQ(InputCount(p), held);
    Bytes all;
    while (all.size() < 200000) {
        Bytes b = Read(p, 7000);
        all.insert(all.end(), b.begin(), b.end());
        if (b.empty()) {
            ASSERT_TRUE(WaitFor([&] { return InputCount(p) > 0; }));
        }
    }
    EXPECT_EQ(all, Pattern(200000, 11));
}

TEST_F(Tcp, InputStillFlowsWhenMemoryAllowsOnlyAChunk)
{
    Peer peer("peer.py", {});
    const uint16_t p = Connected(peer);
    // Buffers for one 4096-byte receive (three) and no more, none spare.
    LockLibrary();
    RingSparesRelease();
    pf::HeapFailAfter(3);
    peer.Say("send 20000 14");
    EXPECT_EQ(peer.Line(), "SENT 20000");
    UnlockLibrary();
    const bool flowed = WaitFor([&] { return InputCount(p) >= 4096; });
    pf::HeapFailAfter(-1);
    EXPECT_TRUE(flowed);
    peer.Say("close");
    EXPECT_EQ(peer.Line(), "OK");
    EXPECT_EQ(ReadToEnd(p), Pattern(20000, 14));
}

TEST_F(Tcp, InputShortOfMemoryWaitsWithoutSpinning)
{
    // No memory at all while input waits in the socket: the port neither
    // reads nor keeps being notified, and is tried again now and then.
    HeldClock clock;
    Peer peer("peer.py", {});
    const uint16_t p = Connected(peer);
    LockLibrary();
    RingSparesRelease();
    pf::HeapFailAfter(0);
    peer.Say("send 20000 15");
    EXPECT_EQ(peer.Line(), "SENT 20000");
    const uint32_t before = TcpInputMemoryWaits;
    UnlockLibrary();
    auto waits = [&] {
        LockLibrary();
        const uint32_t n = TcpInputMemoryWaits - before;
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
    EXPECT_EQ(InputCount(p), 0);
    pf::HeapFailAfter(-1);
    clock.Advance(100); // the next try finds memory
    EXPECT_TRUE(WaitFor([&] { return InputCount(p) > 0; }));
    peer.Say("close");
    EXPECT_EQ(peer.Line(), "OK");
    EXPECT_EQ(ReadToEnd(p), Pattern(20000, 15));
}

TEST_F(Tcp, PeerClosingAtTheHighWaterMarkKeepsTheInput)
{
    Peer peer("peer.py", {});
    const uint16_t p = Connected(peer);
    peer.Say("send 30000 12");
    EXPECT_EQ(peer.Line(), "SENT 30000");
    peer.Say("close");
    EXPECT_EQ(peer.Line(), "OK");
    ASSERT_TRUE(WaitFor([&] { return InputCount(p) >= kHighWater; }));
    Bytes all = ReadToEnd(p);
    EXPECT_EQ(all, Pattern(30000, 12));
    EXPECT_EQ(StateOf(p), kStatePeerClosed);
}

TEST_F(Tcp, CloseCompletesOnlyAfterThePeerHasEverything)
{
    Peer peer("peer.py", {});
    peer.Say("rcvbuf 4096");
    const uint16_t p = Connected(peer);
    const Bytes data = Pattern(50000, 13);
    ASSERT_EQ(Write(p, data), 50000);
    ASSERT_EQ(Close(p), 0);
    EXPECT_NE(StateOf(p), kStateClosed);
    peer.Say("recvall"); // ends at our end of stream, after all the data
    EXPECT_EQ(peer.Line(), "GOT 50000 " + Sha256(data));
    EXPECT_EQ(StateOf(p), kStateClosing); // sent and shut down; waiting for the peer
    peer.Say("close");
    EXPECT_EQ(peer.Line(), "OK");
    EXPECT_TRUE(WaitFor([&] { return StateOf(p) == kStateClosed; }));
    EXPECT_EQ(Release(p), 0);
}

TEST_F(Tcp, CloseAfterThePeerClosedEndsAtOnceOnceSent)
{
    Peer peer("peer.py", {});
    const uint16_t p = Connected(peer);
    peer.Say("shutdown");
    EXPECT_EQ(peer.Line(), "OK");
    ASSERT_TRUE(WaitFor([&] {
        Read(p, 100);
        return StateOf(p) == kStatePeerClosed;
    }));
    ASSERT_EQ(Write(p, Pattern(20000, 14)), 20000);
    ASSERT_EQ(Close(p), 0);
    peer.Say("recvall");
    EXPECT_EQ(peer.Line(), "GOT 20000 " + Sha256(Pattern(20000, 14)));
    EXPECT_TRUE(WaitFor([&] { return StateOf(p) == kStateClosed; }));
}

TEST_F(Tcp, APeerThatResetsLeavesThePortClosed)
{
    Peer peer("peer.py", {});
    const uint16_t p = Connected(peer);
    ASSERT_EQ(QSet(p, kReportClosed), 0);
    peer.Say("reset");
    EXPECT_EQ(peer.Line(), "OK");
    EXPECT_TRUE(WaitFor([&] { return StateOf(p) == kStateClosed; }));
    // The host learns of it from the state, or when a command runs ReportPort.
    EXPECT_EQ(Write(p, Bytes{1}), 0xFFF6);
    ASSERT_EQ(QSet(p, kReportClosed), 0);
    Polled e = Poll();
    EXPECT_EQ(e.result, 1);
    EXPECT_EQ(e.p_no, p);
    EXPECT_EQ(e.state, kStateClosed);
    EXPECT_EQ(Release(p), 0);
}

TEST_F(Tcp, AResetIsReportedToAPortArmedForIt)
{
    // The host waits in 66 on a port armed for input, for its close or for
    // both; the peer resets the connection, with or without sending first.
    // The data and the reset arrive together (the library's lock is held
    // meanwhile), so the reset ends the port however its notice is taken.
    const uint16_t lp = Listen(0);
    ASSERT_LT(lp, 4096);
    const int ls = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(kLoopback);
    ASSERT_EQ(bind(ls, reinterpret_cast<sockaddr *>(&a), sizeof a), 0);
    ASSERT_EQ(listen(ls, 4), 0);
    socklen_t alen = sizeof a;
    getsockname(ls, reinterpret_cast<sockaddr *>(&a), &alen);
    const uint16_t lsPort = ntohs(a.sin_port);
    for (bool accepted : {true, false})
        for (int arming : {1, 8, 9}) // input, closed, both
            for (bool input : {false, true}) {
                const std::string what = std::string(accepted ? "accepted" : "opened") + " arming " +
                                         std::to_string(arming) + (input ? " input" : "");
                uint16_t p;
                int fd;
                if (accepted) {
                    fd = socket(AF_INET, SOCK_STREAM, 0);
                    sockaddr_in to{};
                    to.sin_family = AF_INET;
                    to.sin_addr.s_addr = htonl(kLoopback);
                    to.sin_port = htons(LocalPort(lp));
                    ASSERT_EQ(connect(fd, reinterpret_cast<sockaddr *>(&to), sizeof to), 0) << what;
                    ASSERT_TRUE(WaitFor([&] { return InputCount(lp) == 2; })) << what;
                    p = GetListen(lp);
                } else {
                    p = Open(lsPort);
                    fd = accept(ls, nullptr, nullptr);
                }
                ASSERT_LT(p, 4096) << what;
                ASSERT_GE(fd, 0) << what;
                ASSERT_TRUE(WaitFor([&] { return StateOf(p) == kStateEstablished; })) << what;
                ASSERT_EQ(QSet(p, static_cast<uint16_t>(arming)), 0) << what;
                LockLibrary();
                if (input) {
                    EXPECT_EQ(send(fd, "hello", 5, 0), 5) << what;
                }
                linger l{1, 0};
                setsockopt(fd, SOL_SOCKET, SO_LINGER, &l, sizeof l);
                close(fd);
                UnlockLibrary();
                Polled e = Poll(-1, kCmdEventGet);
                EXPECT_EQ(e.result, 1) << what;
                EXPECT_EQ(e.p_no, p) << what;
                EXPECT_EQ(e.state, kStateClosed) << what;
                Status st = PortStatus(p);
                EXPECT_EQ(st.error, kPortErrorReset) << what;
                EXPECT_EQ(Release(p), 0) << what;
                while (Poll().result == 1) {
                }
            }
    close(ls);
    const std::string log = FileRead(root.file("zeip.log"));
    EXPECT_NE(log.find("closed: Connection reset by peer (10054)"), std::string::npos) << log;
}

TEST_F(Tcp, AConnectionThatASendEndsIsReported)
{
    // The peer resets while the host writes: the send that meets the reset
    // ends the port, on the host's thread or the transmit thread, before any
    // notice does. The library's lock is held meanwhile, so the notice finds
    // the port's socket gone and reports nothing itself.
    const int ls = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(kLoopback);
    ASSERT_EQ(bind(ls, reinterpret_cast<sockaddr *>(&a), sizeof a), 0);
    ASSERT_EQ(listen(ls, 1), 0);
    socklen_t alen = sizeof a;
    getsockname(ls, reinterpret_cast<sockaddr *>(&a), &alen);
    const uint16_t p = Open(ntohs(a.sin_port));
    ASSERT_LT(p, 4096);
    const int fd = accept(ls, nullptr, nullptr);
    ASSERT_GE(fd, 0);
    ASSERT_TRUE(WaitFor([&] { return StateOf(p) == kStateEstablished; }));
    ASSERT_EQ(QSet(p, kReportClosed), 0);
    LockLibrary();
    linger l{1, 0};
    setsockopt(fd, SOL_SOCKET, SO_LINGER, &l, sizeof l);
    close(fd);
    pollfd pf{static_cast<int>(PortByNumber(p)->sock.socket), POLLERR, 0};
    ASSERT_EQ(poll(&pf, 1, 5000), 1);
    Write(p, Bytes(100, 'x'));
    TransmitPending();
    UnlockLibrary();
    Polled e = Poll();
    EXPECT_EQ(e.result, 1);
    EXPECT_EQ(e.p_no, p);
    EXPECT_EQ(e.state, kStateClosed);
    EXPECT_EQ(PortStatus(p).error, kPortErrorReset);
    EXPECT_EQ(Release(p), 0);
    close(ls);
}

TEST_F(Tcp, ConnectToAPortWhereNobodyListens)
{
    const uint16_t to = FreeTcpPort();
    const uint16_t p = Open(to);
    ASSERT_LT(p, 4096);
    ASSERT_EQ(QSet(p, kReportClosed), 0);
    // The host waiting for the port learns that it closed, and why; the log
    // line names the address, which the socket no longer knows by then.
    Polled e = Poll(-1, kCmdEventGet);
    EXPECT_EQ(e.result, 1);
    EXPECT_EQ(e.p_no, p);
    EXPECT_EQ(e.state, kStateClosed);
    EXPECT_TRUE(WaitFor([&] { return StateOf(p) == kStateClosed; }));
    EXPECT_EQ(PortStatus(p).error, kPortErrorRefused);
    EXPECT_EQ(Write(p, Bytes{1}), 0xFFF6);
    const std::string line = "port " + std::to_string(p) + " (127.0.0.1:" + std::to_string(to) +
                             ") closed: Connection refused (10061)";
    EXPECT_NE(FileRead(root.file("zeip.log")).find(line), std::string::npos) << line;
}

TEST_F(Tcp, ThreeClientsTakenInOrderOfAcceptance)
{
    const uint16_t lp = Listen(0);
    ASSERT_EQ(QSet(lp, kReportInput), 0);
    const uint16_t port = LocalPort(lp);
    std::vector<std::unique_ptr<Peer>> peers;
    for (int i = 0; i < 3; i++) {
        peers.push_back(std::make_unique<Peer>("peer.py", std::vector<std::string>{}));
        peers.back()->Say("connect " + std::to_string(port));
        EXPECT_EQ(peers.back()->Line(), "OK");
        ASSERT_TRUE(WaitFor([&] { return InputCount(lp) == 2 * (i + 1); }));
    }
    Polled e = Poll();
    EXPECT_EQ(e.p_no, lp);
    EXPECT_EQ(e.tp, kTypeTcp);
    EXPECT_EQ(e.state, kStateListening);
    std::vector<uint16_t> got;
    for (int i = 0; i < 3; i++)
        got.push_back(GetListen(lp));
    EXPECT_EQ(GetListen(lp), 0xFFE3);
    EXPECT_EQ(got[1], got[0] + 1);
    EXPECT_EQ(got[2], got[0] + 2);
    for (uint16_t c : got)
        EXPECT_EQ(StateOf(c), kStateEstablished);
}

TEST_F(Tcp, ReadsAnswerWhatIsHeldAndCommand54HidesFF)
{
    Peer peer("peer.py", {});
    const uint16_t p = Connected(peer);
    EXPECT_EQ(Read(p, 10).size(), 0u); // empty ring: 0, the socket untouched
    LockLibrary();
    const uint8_t four[4] = {0x41, 0xFF, 0x00, 0xFF};
    RingReserve(&PortTable[p].in, 4, kDirectionIn);
    RingPut(&PortTable[p].in, four, 4);
    RingPut(&PortTable[p].in, four, 4);
    UnlockLibrary();
    uint16_t r;
    EXPECT_EQ(Read(p, 4, &r, /*text=*/true), (Bytes{0x41, 0x5F, 0x00, 0x5F}));
    EXPECT_EQ(r, 4);
    EXPECT_EQ(Read(p, 10, &r), (Bytes{0x41, 0xFF, 0x00, 0xFF}));
    // Only the bytes read are touched; a failure touches nothing.
    Block b(kCmdTcpRead);
    b.put16(4, 5000);
    b.put16(6, 10);
    memset(b.data() + 6, 0xFF, 10);
    EXPECT_EQ(Call(b), 0xFFF6);
    EXPECT_EQ(b.data()[6], 0xFF);
    EXPECT_NE(FileRead(root.file("zeip.log")).find("  CmdTcpRead: (null)zkcb  c->p_no.x = 5000\r\n"),
              std::string::npos);
}

TEST_F(Tcp, CommandsRefuseWrongPortsWithTheirLogLines)
{
    const uint16_t u = UdpOpen(0);
    ASSERT_LT(u, 4096);
    // A listener that takes one connection into its queue and no more keeps
    // the second connect in progress.
    Peer peer("peer.py", {});
    const uint16_t port = PeerListen(peer, "0");
    const uint16_t first = Open(port);
    ASSERT_TRUE(WaitFor([&] { return StateOf(first) == kStateEstablished; }));
    const uint16_t c = Open(port);
    ASSERT_EQ(StateOf(c), kStateConnecting);
    EXPECT_EQ(QSet(c, kReportConnected), 0); // serviced without waiting: still connecting
    EXPECT_EQ(StateOf(c), kStateConnecting);
    EXPECT_EQ(Close(c), 0xFFF6);
    EXPECT_EQ(Write(c, Bytes{1}), 0xFFF6);
    EXPECT_EQ(Close(u), 0xFFF6);
    uint16_t r;
    Read(u, 10, &r);
    EXPECT_EQ(r, 0xFFF6);
    EXPECT_EQ(Close(4096), 0xFFF6);
    EXPECT_EQ(QSet(4096, 1), 0xFFF6);
    EXPECT_EQ(GetListen(4096), 0xFFF6);
    std::string log = FileRead(root.file("zeip.log"));
    for (std::string line : {std::string("TcpTcpClose: bad TCP state 3"), std::string("CmdWrite: TP_TCP bad state 3"),
                             "CmdTcpClose: not TP_TCP " + std::to_string(u) + " 68",
                             "CmdTcpRead: not a TCP control block " + std::to_string(u) + " 68",
                             std::string("CmdTcpClose: (null)zkcb  c->p_no.x = 4096"),
                             std::string("CmdTcpQSet: (null)zkcb  c->p_no.x = 4096"),
                             std::string("CmdTcpGetListen: (null)zkcb  c->p_no.x = 4096")})
        EXPECT_NE(log.find("  " + line + "\r\n"), std::string::npos) << line;
}

TEST_F(Tcp, ListeningOnAPortInUseIsRefused)
{
    const uint16_t a = Listen(0);
    const uint16_t b = Listen(LocalPort(a));
    EXPECT_EQ(b, 0xFFF6);
    // The text hosts search for, then where and why.
    EXPECT_NE(FileRead(root.file("zeip.log"))
                  .find("  CmdTcpPostMulListen: error binding socket: 127.0.0.1:" + std::to_string(LocalPort(a)) +
                        ": Address already in use\r\n"),
              std::string::npos);
    Block c(kCmdConfig);
    Call(c);
    EXPECT_EQ(c.get32(4 + 78), 4095u); // the refused port went back to the free list
}

namespace {

// The timed events due now on kEventTimerQueue, polled as a host polls; port
// notifications (message 0) are left out.
std::vector<std::pair<uint32_t, uint16_t>> TimedEvents()
{
    std::vector<std::pair<uint32_t, uint16_t>> v;
    for (Polled e; (e = Poll()).result == 1;)
        if (e.msg != 0)
            v.push_back({e.p_no, e.msg});
    return v;
}

} // namespace

TEST_F(Tcp, InactivityTimersAreRestartedByTraffic)
{
    // Time moves only in whole seconds from a whole second, so the timers
    // are set and restarted at whole seconds.
    HeldClock clock;
    LockLibrary();
    ToWholeSecond(clock);
    UnlockLibrary();
    // Slot 0 on a listening port: message 7 after 60 quiet seconds, restarted
    // by data; accepted connections start with a copy of it.
    const uint16_t lp = Listen(0);
    Block s(kCmdTcpSetEvents);
    s.put16(4, lp);
    s.data()[2] = 2;
    s.data()[4] = 7;
    s.put16(10, 60);
    ASSERT_EQ(Call(s), 0);
    Peer peer("peer.py", {});
    peer.Say("connect " + std::to_string(LocalPort(lp)));
    ASSERT_EQ(peer.Line(), "OK");
    ASSERT_TRUE(WaitFor([&] { return InputCount(lp) == 2; }));
    const uint16_t c = GetListen(lp);
    using Got = std::vector<std::pair<uint32_t, uint16_t>>;
    auto pass = [&](int seconds) {
        Got all;
        for (int i = 0; i < seconds; i++) {
            clock.Advance(1000);
            Got g = TimedEvents();
            all.insert(all.end(), g.begin(), g.end());
        }
        return all;
    };
    // Data every 30 seconds keeps the connection's timer from firing; the
    // listening port has no traffic and fires at 60.
    Got seen;
    for (int i = 0; i < 4; i++) {
        Got g = pass(30);
        seen.insert(seen.end(), g.begin(), g.end());
        // The host arms the port; the data's report restarts the timer.
        ASSERT_EQ(QSet(c, kReportInput), 0);
        peer.Say("send 10 " + std::to_string(i));
        ASSERT_EQ(peer.Line(), "SENT 10");
        ASSERT_TRUE(WaitFor([&] { return InputCount(c) > 0; }));
        Read(c, 100);
    }
    EXPECT_EQ(seen, (Got{{lp, 7}}));
    EXPECT_EQ(pass(59), Got{});
    EXPECT_EQ(pass(1), (Got{{c, 7}})); // 60 quiet seconds after the last data
}

namespace {

uint32_t FreePorts()
{
    Block c(kCmdConfig);
    Call(c);
    return c.get32(4 + 78);
}

// A client of this test's own: a blocking socket connected to 127.0.0.1.
int ConnectTo(uint16_t port)
{
    int s = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(kLoopback);
    a.sin_port = htons(port);
    EXPECT_EQ(connect(s, reinterpret_cast<sockaddr *>(&a), sizeof a), 0);
    return s;
}

// Waits for the connection to end: end of stream or a reset.
bool Ended(int s)
{
    pollfd p{s, POLLIN, 0};
    if (poll(&p, 1, 10000) != 1)
        return false;
    char c;
    return recv(s, &c, 1, 0) <= 0;
}

} // namespace

TEST_F(Tcp, AcceptedConnectionsAreReadyAtOnceAndCloseGracefully)
{
    // A taken connection is non-blocking, closed on exec, above the select
    // range when the limit allows, and neither it nor its listener carries a
    // linger option: its close hands the peer everything, then an end. The
    // same for a listener from 58 and one from 121 (an address text).
    auto listenOnText = [] {
        const std::string text = "127.0.0.1";
        Block b(kCmdTcpListenAddress, 4 + 6 + text.size());
        b.put16(6, 7);
        b.put16(8, static_cast<uint16_t>(text.size()));
        memcpy(b.raw() + 10, text.data(), text.size());
        return Call(b);
    };
    rlimit rl{};
    getrlimit(RLIMIT_NOFILE, &rl);
    for (const uint16_t lp : {Listen(0, 7), listenOnText()}) {
        ASSERT_LT(lp, 4096);
        Peer peer("peer.py", {});
        peer.Say("connect " + std::to_string(LocalPort(lp)));
        ASSERT_EQ(peer.Line(), "OK");
        uint16_t c = 0;
        ASSERT_TRUE(WaitFor([&] { return (c = GetListen(lp)) < 4096; }));
        for (uint16_t pno : {lp, c}) {
            LockLibrary();
            const int fd = static_cast<int>(PortTable[pno].sock.socket);
            UnlockLibrary();
            EXPECT_NE(fcntl(fd, F_GETFL) & O_NONBLOCK, 0) << pno;
            EXPECT_NE(fcntl(fd, F_GETFD) & FD_CLOEXEC, 0) << pno;
            if (rl.rlim_cur > 2048) {
                EXPECT_GE(fd, 1024) << pno;
            }
            linger l{1, 1};
            socklen_t len = sizeof l;
            ASSERT_EQ(getsockopt(fd, SOL_SOCKET, SO_LINGER, &l, &len), 0);
            EXPECT_EQ(l.l_onoff, 0) << pno;
        }
        const Bytes data = Pattern(30000, 21);
        ASSERT_EQ(Write(c, data), 30000);
        EXPECT_EQ(Close(c), 0);
        peer.Say("recvall");
        EXPECT_EQ(peer.Line(), "GOT 30000 " + Sha256(data));
        peer.Say("close");
        EXPECT_EQ(peer.Line(), "OK");
        EXPECT_TRUE(WaitFor([&] { return StateOf(c) == kStateClosed; }));
        EXPECT_EQ(Release(c), 0);
        EXPECT_EQ(Release(lp), 0);
    }
}

TEST_F(Tcp, ReleasingAListenerEndsTheConnectionsNobodyTook)
{
    const uint16_t lp = Listen(0);
    const uint16_t port = LocalPort(lp);
    std::vector<int> clients;
    for (int i = 0; i < 4; i++) {
        clients.push_back(ConnectTo(port));
        ASSERT_TRUE(WaitFor([&] { return InputCount(lp) == 2 * (i + 1); }));
    }
    const uint16_t taken = GetListen(lp);
    ASSERT_LT(taken, 4096);
    const uint32_t before = FreePorts();
    EXPECT_EQ(Release(lp), 0);
    // The listener and the three connections nobody took are free again.
    EXPECT_EQ(FreePorts(), before + 4);
    for (size_t i = 1; i < clients.size(); i++)
        EXPECT_TRUE(Ended(clients[i])) << i;
    // The connection the host took is its own and goes on.
    EXPECT_EQ(StateOf(taken), kStateEstablished);
    EXPECT_EQ(Write(taken, Bytes{42}), 1);
    char c = 0;
    EXPECT_EQ(recv(clients[0], &c, 1, 0), 1);
    EXPECT_EQ(c, 42);
    for (int s : clients)
        close(s);
}

TEST_F(Tcp, TakingAConnectionFromAPortThatDoesNotListenIsRefused)
{
    Peer peer("peer.py", {});
    const uint16_t c = Connected(peer);
    peer.Say("send 10 1");
    ASSERT_EQ(peer.Line(), "SENT 10");
    ASSERT_TRUE(WaitFor([&] { return InputCount(c) == 10; }));
    const uint16_t u = UdpOpen(0);
    struct {
        uint16_t pno, state;
    } cases[] = {{c, kStateEstablished}, {u, kStateUdpOpen}};
    for (auto &k : cases) {
        EXPECT_EQ(GetListen(k.pno), 0xFFF6) << k.pno;
        EXPECT_NE(FileRead(root.file("zeip.log"))
                      .find("  CmdTcpGetListen: not a listening port " + std::to_string(k.pno) + " " +
                            std::to_string(k.state) + "\r\n"),
                  std::string::npos)
            << k.pno;
    }
    // The connection's data is left alone.
    EXPECT_EQ(Read(c, 100), Pattern(10, 1));
}

TEST_F(Tcp, APortsTimersEndWithItsConnection)
{
    ClockMover clock;
    using Got = std::vector<std::pair<uint32_t, uint16_t>>;
    auto setTimer = [](uint16_t pno) {
        Block s(kCmdTcpSetEvents);
        s.put16(4, pno);
        s.data()[2] = 2;
        s.data()[4] = 7;
        s.put16(10, 60);
        return Call(s);
    };
    auto pass = [&](int seconds) {
        Got all;
        for (int i = 0; i < seconds; i++) {
            clock.Advance(1000);
            Got g = TimedEvents();
            all.insert(all.end(), g.begin(), g.end());
        }
        return all;
    };
    // A connection whose peer reset it, reset in place by the status command.
    Peer peer("peer.py", {});
    const uint16_t c = Connected(peer);
    ASSERT_EQ(setTimer(c), 0);
    peer.Say("reset");
    ASSERT_EQ(peer.Line(), "OK");
    ASSERT_TRUE(WaitFor([&] { return StateOf(c) == kStateClosed; }));
    ASSERT_EQ(PortStatus(c).state, kStateClosed);
    EXPECT_EQ(pass(61), Got{});
    EXPECT_EQ(Release(c), 0);

    // Re-initialisation ends every port's timers, and no host event, even
    // one whose tag is a port's number.
    const uint16_t u = UdpOpen(0);
    ASSERT_EQ(setTimer(u), 0);
    Block add(kCmdEventAdd);
    add.put16(4, 0xFFFF);
    add.put16(6, 60);
    add.put32(8, u);
    add.put16(12, 9);
    ASSERT_EQ(Call(add), 0);
    Block reinit(kCmdReinit);
    ASSERT_EQ(Call(reinit), 1);
    EXPECT_EQ(pass(61), (Got{{u, 9}}));
}
