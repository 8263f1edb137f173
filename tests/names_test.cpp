// Connections by host name and name lookups, driven as a host drives them:
// command blocks in, result words, port states and answer texts out, with
// echo servers this project did not write (Python) on 127.0.0.1 and ::1. A
// name with both an IPv6 and an IPv4 address is made in a private mount
// namespace whose /etc/hosts the test writes.
#include "support/clock.h"
#include "support/bridge.h"
#include "support/net.h"

#include "common/port_table.h"
#include "core/library.h"
#include "core/engine/engine.h"
#include "platform/resolver.h"

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <poll.h>
#include <sstream>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

using namespace zt;

extern "C" int32_t (*const PxEntryTbl[259])(char *);

namespace {

// Set in the environment of the inner run that sees the test's hosts file.
constexpr const char *kInnerRun = "ZEIP_NAMES_INNER";
constexpr const char *kDualName = "dual.test";

struct NameRequest {
    std::string name;
    uint16_t remotePort = 0;
    uint8_t family = 0;
    uint16_t timeout = 0;
    uint16_t tls = 0;
    uint16_t localPort = 0;
    uint16_t port_no = 0;
};

Block OpenNameBlock(const NameRequest &r)
{
    Block b(kCmdTcpOpenName, 4 + 14 + r.name.size());
    b.put16(4, r.remotePort);
    b.put16(6, r.localPort);
    b.put16(8, r.port_no);
    b.put16(10, r.timeout);
    b.put16(12, r.tls);
    b.bytes[14] = r.family;
    b.put16(16, static_cast<uint16_t>(r.name.size()));
    memcpy(b.raw() + 18, r.name.data(), r.name.size());
    return b;
}

uint16_t OpenName(const NameRequest &r)
{
    Block b = OpenNameBlock(r);
    return Call(b);
}

struct Resolved {
    uint16_t result;
    std::string text;
};

Block ResolveBlock(const std::string &name, uint8_t family, uint16_t ms, size_t size)
{
    Block b(kCmdResolve, size);
    b.put16(4, ms);
    b.bytes[6] = family;
    b.put16(8, static_cast<uint16_t>(name.size()));
    memcpy(b.raw() + 10, name.data(), name.size());
    return b;
}

Resolved ResolveAnswer(const Block &b)
{
    Resolved r{b.result(), ""};
    if (r.result < 0xFFE0 && b.bytes.size() >= 10)
        r.text.assign(reinterpret_cast<const char *>(b.bytes.data()) + 10, b.get16(8));
    return r;
}

Resolved Resolve(const std::string &name, uint8_t family = 0, uint16_t ms = 0, size_t size = 4 + 1954)
{
    Block b = ResolveBlock(name, family, ms, size);
    Call(b);
    return ResolveAnswer(b);
}

// An echo server on the given addresses (see tests/peers/echo_server.py).
struct EchoServer {
    Peer peer;
    uint16_t port = 0;
    explicit EchoServer(const std::vector<std::string> &addrs) : peer("echo_server.py", addrs)
    {
        std::istringstream in(peer.Line());
        std::string word;
        in >> word >> port;
    }
};

// Sends bytes through the port and reads the same bytes back.
void ExpectEcho(uint16_t pno, const std::string &text)
{
    const Bytes out(text.begin(), text.end());
    ASSERT_EQ(Write(pno, out), out.size());
    Bytes back;
    EXPECT_TRUE(WaitFor([&] {
        Bytes b = Read(pno, 1000);
        back.insert(back.end(), b.begin(), b.end());
        return back.size() >= out.size();
    })) << "no echo on port " << pno;
    EXPECT_EQ(back, out);
}

int CountOf(const std::string &hay, const std::string &needle)
{
    int n = 0;
    for (size_t at = hay.find(needle); at != std::string::npos; at = hay.find(needle, at + 1))
        n++;
    return n;
}

class Names : public LibTest {
protected:
    void TearDown() override
    {
        pf::LookupDelaySeam(nullptr, 0);
        LibTest::TearDown();
    }
    std::string Log() { return FileRead(root.file("zeip.log")); }
    // Waits for the connection by name to end one way or the other.
    static uint16_t Settled(uint16_t pno)
    {
        uint16_t s = 0;
        WaitFor([&] { return (s = StateOf(pno)) != kStateConnecting; });
        return s;
    }
};

bool InnerRun()
{
    const char *v = getenv(kInnerRun);
    return v && *v;
}

} // namespace

TEST_F(Names, ConnectsByNameAndByAddressText)
{
    struct Case {
        const char *server;
        const char *name;
        uint8_t family;
    } cases[] = {
        {"127.0.0.1", "localhost", 0}, {"127.0.0.1", "localhost", 4}, {"127.0.0.1", "127.0.0.1", 0},
        {"::1", "::1", 0},             {"::1", "[::1]", 6},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        EchoServer server({c.server});
        ASSERT_NE(server.port, 0);
        const uint16_t pno = OpenName({c.name, server.port, c.family, 0, 0, 0, 77});
        ASSERT_LT(pno, kMaxPorts);
        // Reported "connected" as a port of command 64 is.
        ASSERT_EQ(QSet(pno, 4), 0);
        ASSERT_EQ(Settled(pno), kStateEstablished);
        Polled p{};
        EXPECT_TRUE(WaitFor([&] { return (p = Poll()).result == 1 && p.p_no == pno; }));
        ExpectEcho(pno, std::string("hello by name ") + c.name);
        const Status st = PortStatus(pno);
        EXPECT_EQ(st.port_no, 77);
        EXPECT_EQ(st.error, 0);
        EXPECT_EQ(st.rport, server.port);
        EXPECT_EQ(st.rip, std::string(c.server) == "::1" ? 0u : kLoopback) << "IPv6 peers read as zeros";
        EXPECT_EQ(Release(pno), 0);
    }
}

TEST_F(Names, UnknownNameEndsClosedWithOneLogLine)
{
    const uint16_t pno = OpenName({"no-such-host.invalid", 80});
    ASSERT_LT(pno, kMaxPorts);
    ASSERT_EQ(QSet(pno, 8), 0);
    ASSERT_EQ(Settled(pno), kStateClosed);
    Polled p{};
    EXPECT_TRUE(WaitFor([&] { return (p = Poll()).result == 1 && p.p_no == pno; }));
    EXPECT_EQ(p.state, kStateClosed);
    EXPECT_EQ(PortStatus(pno).error, kPortErrorNameUnknown);
    EXPECT_EQ(CountOf(Log(), "CmdTcpOpenName: no-such-host.invalid: name unknown"), 1) << Log();
    EXPECT_EQ(CountOf(Log(), "CmdTcpOpenName:"), 1);
}

TEST_F(Names, RefusedEverywhereEndsClosed)
{
    // A port nobody listens on any more: the one address refuses at once.
    uint16_t port;
    {
        EchoServer gone({"::1"});
        port = gone.port;
    }
    const uint16_t pno = OpenName({"::1", port});
    ASSERT_EQ(Settled(pno), kStateClosed);
    EXPECT_EQ(PortStatus(pno).error, kPortErrorRefused);
    EXPECT_EQ(CountOf(Log(), "CmdTcpOpenName: ::1: every address refused or unreachable"), 1) << Log();
}

TEST_F(Names, WholeAttemptTimesOut)
{
    ClockMover clock;
    EchoServer server({"silent:::1"});
    const uint16_t pno = OpenName({"::1", server.port, 0, 3});
    ASSERT_LT(pno, kMaxPorts);
    const int fdsDuring = CountFds();
    clock.Advance(2900);
    // Not yet: the attempt goes on until its three seconds are up.
    EXPECT_EQ(StateOf(pno), kStateConnecting);
    clock.Advance(200);
    ASSERT_EQ(Settled(pno), kStateClosed);
    EXPECT_EQ(PortStatus(pno).error, kPortErrorTimeout);
    EXPECT_EQ(CountOf(Log(), "CmdTcpOpenName: ::1: timed out"), 1) << Log();
    EXPECT_TRUE(WaitFor([&] { return CountFds() < fdsDuring; })) << "the attempt's socket stayed open";
}

TEST_F(Names, BadInputIsRefusedWithItsWord)
{
    struct Case {
        const char *what;
        NameRequest req;
        uint16_t want;
    } cases[] = {
        {"empty name", {"", 80}, kResultBadName},
        {"control byte", {std::string("local\x01host"), 80}, kResultBadName},
        {"NUL byte", {std::string("local\0host", 10), 80}, kResultBadName},
        {"254 bytes", {std::string(254, 'a'), 80}, kResultBadName},
        {"remote port 0", {"localhost", 0}, kResultBadPortNumber},
        {"family 5", {"localhost", 80, 5}, kResultBadFamily},
        {"family 46", {"localhost", 80, 46}, kResultBadFamily},
        {"no such TLS context", {"localhost", 80, 0, 0, 3}, kResultBadTlsContext},
    };
    const int freeBefore = PortQueues[kFreeQueue].cnt;
    for (const Case &c : cases)
        EXPECT_EQ(OpenName(c.req), c.want) << c.what;
    EXPECT_EQ(PortQueues[kFreeQueue].cnt, freeBefore) << "a refused command took a port";

    // A name longer than the block holds is refused as any short block is.
    Block b = OpenNameBlock({"localhost", 80});
    b.put16(16, 200);
    EXPECT_EQ(Call(b), kResultRefused);
    Block r = ResolveBlock("localhost", 0, 0, 4 + 6 + 9);
    r.put16(8, 10);
    Call(r);
    EXPECT_EQ(r.result(), kResultRefused);

    EXPECT_EQ(Resolve("").result, kResultBadName);
    EXPECT_EQ(Resolve(std::string(254, 'a')).result, kResultBadName);
    EXPECT_EQ(Resolve("a\tb").result, kResultBadName);
    EXPECT_EQ(Resolve("localhost", 5).result, kResultBadFamily);
}

TEST_F(Names, ResolveAnswersAddressesAsText)
{
    Resolved r = Resolve("localhost", 4);
    EXPECT_EQ(r.result, 1);
    EXPECT_EQ(r.text, "127.0.0.1");
    r = Resolve("127.0.0.1");
    EXPECT_EQ(r.result, 1);
    EXPECT_EQ(r.text, "127.0.0.1");
    r = Resolve("[::1]");
    EXPECT_EQ(r.result, 1);
    EXPECT_EQ(r.text, "::1");
    EXPECT_EQ(Resolve("::1", 4).result, kResultNameUnknown);
    EXPECT_EQ(Resolve("no-such-host.invalid").result, kResultNameUnknown);

}

TEST_F(Names, SlowLookupHoldsUpNobodyElse)
{
    pf::LookupDelaySeam("localhost", 60000);
    EchoServer server({"127.0.0.1"});
    const uint16_t slow = OpenName({"localhost", server.port});
    ASSERT_LT(slow, kMaxPorts);

    // Another port's traffic goes on.
    const uint16_t other = Open(server.port);
    ASSERT_TRUE(WaitFor([&] { return StateOf(other) == kStateEstablished; }));
    ExpectEcho(other, "while a name is slow");

    // So does another host thread's command, and its own lookup of another
    // name, which goes to the resolver while the slow one is still there.
    std::atomic<uint16_t> result{0xFFFF}, unknown{0xFFFF};
    std::string text;
    std::thread t([&] {
        Resolved r = Resolve("127.0.0.1");
        text = r.text;
        result = r.result;
        unknown = Resolve("no-such-host.invalid").result;
    });
    t.join();
    EXPECT_EQ(result.load(), 1);
    EXPECT_EQ(text, "127.0.0.1");
    EXPECT_EQ(unknown.load(), kResultNameUnknown);

    // A host thread that waits for the slow name waits only as long as it said.
    EXPECT_EQ(Resolve("localhost", 0, 50).result, kResultResolverFailed);
    EXPECT_EQ(StateOf(slow), kStateConnecting);

    // When the name answers, the waiting port connects.
    pf::LookupDelaySeam(nullptr, 0);
    ASSERT_EQ(Settled(slow), kStateEstablished);
    ExpectEcho(slow, "slow but there");
}

TEST_F(Names, ResolvingPortIsNotConnectedByWritableDescriptorZero)
{
    // A port still waiting for its lookup has no socket (0). Serviced while
    // the process's descriptor 0 is writable, it must not take that for a
    // connection of its own.
    pf::LookupDelaySeam("localhost", 60000);
    EchoServer server({"127.0.0.1"});
    const uint16_t pno = OpenName({"localhost", server.port});
    ASSERT_LT(pno, kMaxPorts);
    ASSERT_EQ(QSet(pno, kReportConnected), 0);
    struct WritableStdin {
        int pipeFds[2] = {-1, -1};
        int saved = -1;
        WritableStdin()
        {
            if (pipe(pipeFds) == 0 && (saved = dup(0)) >= 0)
                dup2(pipeFds[1], 0);
        }
        ~WritableStdin()
        {
            if (saved >= 0) {
                dup2(saved, 0);
                close(saved);
            }
            for (int fd : pipeFds)
                if (fd >= 0)
                    close(fd);
        }
    } stdinPipe;
    ASSERT_GE(stdinPipe.saved, 0);
    pollfd zero{0, POLLOUT, 0};
    ASSERT_EQ(poll(&zero, 1, 0), 1);
    // The loop services it, and its lookup ticks go on meanwhile.
    for (int i = 0; i < 3; i++) {
        LockLibrary();
        ServicePort(&PortTable[pno]);
        UnlockLibrary();
        EXPECT_FALSE(WaitFor([&] { return StateOf(pno) != kStateConnecting; }, std::chrono::milliseconds(50)));
    }
    EXPECT_EQ(StateOf(pno), kStateConnecting);
    EXPECT_EQ(Poll().result, 0);
    EXPECT_EQ(PortStatus(pno).error, 0);

    // Its lookup answered, it connects to the server named.
    pf::LookupDelaySeam(nullptr, 0);
    ASSERT_EQ(Settled(pno), kStateEstablished);
    ExpectEcho(pno, "connected for real");
}

TEST_F(Names, ReleasedPortIsLeftAloneByItsLateLookup)
{
    pf::LookupDelaySeam("localhost", 60000);
    EchoServer server({"127.0.0.1"});
    const int fdsBefore = CountFds();
    const uint16_t slow = OpenName({"localhost", server.port});
    ASSERT_LT(slow, kMaxPorts);
    EXPECT_EQ(Release(slow), 0);
    // The same number again, now a connection of command 64.
    Block reinit(kCmdReinit);
    Call(reinit);
    const uint16_t reused = Open(server.port, 9);
    ASSERT_EQ(reused, slow);
    ASSERT_TRUE(WaitFor([&] { return StateOf(reused) == kStateEstablished; }));

    pf::LookupDelaySeam(nullptr, 0);
    EXPECT_TRUE(WaitFor([&] { return pf::LookupsIdle(); }));
    const Status st = PortStatus(reused);
    EXPECT_EQ(st.state, kStateEstablished);
    EXPECT_EQ(st.port_no, 9);
    EXPECT_EQ(st.error, 0);
    ExpectEcho(reused, "untouched");
    EXPECT_EQ(Release(reused), 0);
    EXPECT_TRUE(WaitFor([&] { return CountFds() <= fdsBefore; }));
}

TEST_F(Names, ReleaseDuringAttemptsLeavesNoSocket)
{
    EchoServer server({"silent:::1"});
    const int fdsBefore = CountFds();
    const uint16_t pno = OpenName({"::1", server.port});
    ASSERT_LT(pno, kMaxPorts);
    ASSERT_TRUE(WaitFor([&] { return CountFds() > fdsBefore; }));
    EXPECT_EQ(Release(pno), 0);
    EXPECT_TRUE(WaitFor([&] { return CountFds() == fdsBefore; })) << "an attempt's socket stayed open";
    EXPECT_EQ(CountOf(Log(), "CmdTcpOpenName:"), 0) << "a released port is not reported as failed";
}

TEST_F(Names, UnloadDuringLookupLeavesNoThread)
{
    const int threadsBefore = CountThreads();
    pf::LookupDelaySeam("localhost", 60000);
    const uint16_t pno = OpenName({"localhost", 80});
    ASSERT_LT(pno, kMaxPorts);
    std::atomic<uint16_t> waiter{0};
    // Lookup threads: the slow one, the ticker, and one for the waiter.
    std::thread t([&] { waiter = Resolve("localhost", 0, 60000).result; });
    ASSERT_TRUE(WaitFor([&] { return CountThreads() >= threadsBefore + 4; }));
    OnLoadUnload(nullptr, 0, nullptr);
    t.join();
    EXPECT_EQ(waiter.load(), kResultResolverFailed) << "a waiting host thread answers at unload";
    EXPECT_EQ(CountThreads(), threadsBefore - 3) << "the library's loop, transmit and control threads also end";
    OnLoadUnload(nullptr, 1, nullptr);
    pf::LookupDelaySeam(nullptr, 0);
    EXPECT_EQ(Resolve("127.0.0.1").result, 1);
    EXPECT_EQ(Resolve("localhost", 4).result, 1);
}

TEST_F(Names, ChildOfForkStartsWithoutLookups)
{
#if defined(__SANITIZE_THREAD__)
    GTEST_SKIP() << "ThreadSanitizer cannot start threads in the child of a multi-threaded fork";
#endif
    pf::LookupDelaySeam("localhost", 60000);
    EchoServer server({"127.0.0.1"});
    const uint16_t pno = OpenName({"localhost", server.port});
    ASSERT_LT(pno, kMaxPorts);
    const pid_t pid = fork();
    if (pid == 0) {
        // Nothing of the parent's lookup reaches the child; its own work.
        pf::LookupDelaySeam(nullptr, 0);
        int bad = 0;
        bad |= StateOf(pno) != 0 && StateOf(pno) != kStateClosed;
        bad |= Resolve("localhost", 4).result != 1;
        const uint16_t mine = OpenName({"127.0.0.1", server.port});
        bad |= !WaitFor([&] { return StateOf(mine) == kStateEstablished; });
        _exit(bad);
    }
    ASSERT_GT(pid, 0);
    int st = 0;
    ASSERT_EQ(waitpid(pid, &st, 0), pid);
    EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0);
    EXPECT_EQ(StateOf(pno), kStateConnecting);
    pf::LookupDelaySeam(nullptr, 0);
    ASSERT_EQ(Settled(pno), kStateEstablished);
    ExpectEcho(pno, "the parent's lookup goes on");
}

TEST_F(Names, ThroughTheHexWordEntry)
{
    EchoServer server({"::1"});
    Block open = OpenNameBlock({"[::1]", server.port});
    std::string t = ToHex(open);
    ASSERT_EQ(PxEntryTbl[1](t.data()), 0);
    FromHex(t, open);
    const uint16_t pno = open.result();
    ASSERT_LT(pno, kMaxPorts);
    ASSERT_EQ(Settled(pno), kStateEstablished);
    ExpectEcho(pno, "hex words");

    Block res = ResolveBlock("::1", 6, 0, 4 + 6 + 16);
    t = ToHex(res);
    ASSERT_EQ(PxEntryTbl[1](t.data()), 0);
    FromHex(t, res);
    EXPECT_EQ(ResolveAnswer(res).result, 1);
    EXPECT_EQ(ResolveAnswer(res).text, "::1");
}

TEST_F(Names, ThroughTheBridge)
{
    BridgeServer bridge("NM");
    ASSERT_EQ(bridge.failure(), "");
    auto send = [&](Block &b) { return bridge.Send(b); };

    Block resolve = ResolveBlock("[::1]", 0, 0, 4 + 6 + 16);
    EXPECT_EQ(send(resolve), 1);
    EXPECT_EQ(ResolveAnswer(resolve).text, "::1");
    Block unknown = ResolveBlock("no-such-host.invalid", 0, 0, 4 + 6 + 32);
    EXPECT_EQ(send(unknown), kResultNameUnknown);

    {
        EchoServer echo({"::1"});
        Block open = OpenNameBlock({"::1", echo.port, 6});
        const uint16_t pno = send(open);
        EXPECT_LT(pno, kMaxPorts); // no ASSERT here: the server must still be stopped
        Block status(kCmdPortStatus, 4 + sizeof(PortStatusRecord));
        EXPECT_TRUE(pno < kMaxPorts && WaitFor([&] {
            status = Block(kCmdPortStatus, 4 + sizeof(PortStatusRecord)); // the answer replaced the code
            status.put16(4, pno);
            send(status);
            return status.get16(4 + offsetof(PortStatusRecord, tcp.state)) == kStateEstablished;
        })) << "the server's port did not connect: state " << status.get16(4 + offsetof(PortStatusRecord, tcp.state))
            << " error " << status.get16(4 + offsetof(PortStatusRecord, error)) << " type " << int(status.bytes[6]);
        EXPECT_EQ(status.get16(4 + offsetof(PortStatusRecord, tcp.rport)), echo.port);
    }

}

// The inner run: /etc/hosts gives kDualName an IPv6 and an IPv4 address.
TEST_F(Names, DualStackInner)
{
    if (!InnerRun())
        GTEST_SKIP() << "runs inside the namespace of DualStackFallsBack";
    Resolved r = Resolve(kDualName);
    ASSERT_EQ(r.result, 2);
    // The resolver sorts ::1 first here; the attempts below rely on it.
    ASSERT_EQ(r.text, "::1 127.0.0.1");
    // Room for the name and the first address, not for both addresses:
    // only whole addresses are answered.
    const std::string first = r.text.substr(0, r.text.find(' '));
    Block b = ResolveBlock(kDualName, 0, 0, 4 + 6 + std::max(strlen(kDualName), first.size() + 1));
    Call(b);
    EXPECT_EQ(ResolveAnswer(b).result, 1);
    EXPECT_EQ(ResolveAnswer(b).text, first);

    struct Case {
        const char *what;
        std::vector<std::string> server;
        bool driveClock;
    } cases[] = {
        // ::1 refuses at once: the IPv4 attempt starts at once.
        {"IPv6 refuses", {"127.0.0.1"}, false},
        // ::1 never answers: the IPv4 attempt starts 250 ms later.
        {"IPv6 silent", {"127.0.0.1", "silent:::1"}, true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        EchoServer server(c.server);
        ASSERT_NE(server.port, 0);
        ClockMover clock;
        // A whole-attempt limit far beyond what the clock is moved by.
        const uint16_t pno = OpenName({kDualName, server.port, 0, 3600});
        ASSERT_LT(pno, kMaxPorts);
        // Within half a second of the library's time, which only this test
        // moves forward.
        int64_t moved = 0;
        ASSERT_TRUE(WaitFor([&] {
            if (c.driveClock && moved < 500) {
                clock.Advance(50);
                moved += 50;
            }
            return StateOf(pno) != kStateConnecting;
        }));
        ASSERT_EQ(StateOf(pno), kStateEstablished);
        EXPECT_EQ(PortStatus(pno).rip, kLoopback) << "the IPv4 address won";
        ExpectEcho(pno, c.what);
        EXPECT_EQ(Release(pno), 0);
    }
    // Family 6 has only the address that does not answer.
    EchoServer refusing({"127.0.0.1"});
    const uint16_t six = OpenName({kDualName, refusing.port, 6});
    ASSERT_EQ(Settled(six), kStateClosed);
    EXPECT_EQ(PortStatus(six).error, kPortErrorRefused);
}

TEST(NamesDualStack, FallsBackFromIPv6ToIPv4)
{
    if (InnerRun())
        GTEST_SKIP();
    TempRoot dir;
    const std::string hosts = dir.file("hosts");
    std::ofstream(hosts) << "127.0.0.1 localhost\n::1 " << kDualName << "\n127.0.0.1 " << kDualName << "\n";
    char self[4096];
    const ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
    ASSERT_GT(n, 0);
    self[n] = 0;
    const std::string cmd = std::string("unshare -m sh -c 'mount --bind ") + hosts + " /etc/hosts && " + kInnerRun +
                            "=1 exec " + self + " --gtest_filter=Names.DualStackInner' > " + dir.file("out") +
                            " 2>&1";
    const int rc = system(cmd.c_str());
    EXPECT_TRUE(WIFEXITED(rc) && WEXITSTATUS(rc) == 0) << FileRead(dir.file("out"));
    EXPECT_EQ(FileRead(dir.file("out")).find("[  SKIPPED ]"), std::string::npos) << FileRead(dir.file("out"));
}
