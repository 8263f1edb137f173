// Every port in use at once: one listening port serving 4094 connections,
// the next connection turned away, and nothing left behind after release.
#include "support/net.h"

#include "common/port_table.h"
#include "core/library.h"
#include "core/engine/engine.h"
#include "core/port_cmds.h"

#include <algorithm>
#include <atomic>
#include <mutex>
#include <set>
#include <sys/resource.h>
#include <thread>

using namespace zt;

namespace {

// Process CPU time in microseconds.
long CpuMicros()
{
    rusage ru;
    getrusage(RUSAGE_SELF, &ru);
    return (ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) * 1000000L + ru.ru_utime.tv_usec + ru.ru_stime.tv_usec;
}

// CPU the library's threads use in half a second while the test thread
// sleeps, as a share of one core.
// What an idle library may use of one core. This tells a loop that spins
// (a whole core, 1.0) from one that sleeps; it is no speed target, and it
// leaves room for a machine busy with other work (builds, sanitizers).
constexpr double kIdleCeiling = 0.05;

double IdleShare()
{
    const long c0 = CpuMicros();
    const auto t0 = std::chrono::steady_clock::now();
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    const long used = CpuMicros() - c0;
    const auto wall = std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - t0);
    return static_cast<double>(used) / static_cast<double>(wall.count());
}

class Many : public LibTest {};

} // namespace

TEST_F(Many, EveryPortServedThenTheNextTurnedAway)
{
    Peer peer("peer.py", {});
    const int fds = CountFds();
    const uint16_t lp = Listen(0);
    ASSERT_LT(lp, 4096);
    const uint16_t port = LocalPort(lp);
    ASSERT_EQ(QSet(lp, kReportInput), 0);

    // The server: takes every connection and echoes what arrives.
    std::atomic<bool> stop{false};
    std::set<uint16_t> conns;
    std::mutex mu;
    std::thread server([&] {
        while (!stop) {
            Polled e = Poll(-1, kCmdEventGet);
            if (e.result != 1)
                continue;
            const uint16_t p = static_cast<uint16_t>(e.p_no);
            if (p == lp) {
                for (uint16_t c; (c = GetListen(lp)) < 4096;) {
                    std::lock_guard<std::mutex> g(mu);
                    conns.insert(c);
                    QSet(c, kReportInput);
                }
                QSet(lp, kReportInput);
                continue;
            }
            Bytes in = Read(p, 100);
            if (in.empty() && e.state != kStateEstablished)
                continue; // the peer has gone: nothing more to serve
            if (!in.empty())
                Write(p, in);
            QSet(p, kReportInput);
        }
    });
    // Connections come in batches no larger than the listen backlog of 20,
    // so that none waits for a retransmitted SYN.
    for (int n = 0; n < 4094;) {
        const int batch = std::min(10, 4094 - n);
        peer.Say("many " + std::to_string(port) + " " + std::to_string(batch));
        n += batch;
        ASSERT_EQ(peer.Line(), "CONNECTED " + std::to_string(n));
        ASSERT_TRUE(WaitFor([&] {
            std::lock_guard<std::mutex> g(mu);
            return conns.size() == static_cast<size_t>(n);
        }));
    }
    peer.Say("pingall 90");
    EXPECT_EQ(peer.Line(), "PONG 4094");

    // No port is left: the next connection is accepted and closed at once
    // (reset, since it carries the listening socket's abortive close).
    peer.Say("extra " + std::to_string(port));
    const std::string extra = peer.Line();
    EXPECT_TRUE(extra == "EXTRA RESET" || extra == "EXTRA EOF") << extra;
    EXPECT_EQ(StateOf(lp), kStateListening);

    // 4094 idle connections cost the library's threads next to nothing.
    EXPECT_LT(IdleShare(), kIdleCeiling);

    stop = true;
    Block wake(kCmdEventAdd);
    wake.put16(4, 0xFFFF);
    Call(wake);
    server.join();
    for (uint16_t c : conns)
        ASSERT_EQ(Release(c), 0);
    ASSERT_EQ(Release(lp), 0);
    EXPECT_EQ(CountFds(), fds);
    peer.Say("closeall");
    EXPECT_EQ(peer.Line(), "OK");
    Block cfg(kCmdConfig);
    Call(cfg);
    EXPECT_EQ(cfg.get32(4 + 78), 4096u);
}

TEST_F(Many, APeerThatClosedAtTheHighWaterMarkCostsNoCpu)
{
    Peer peer("peer.py", {});
    peer.Say("listen");
    const std::string l = peer.Line();
    const uint16_t p = Open(static_cast<uint16_t>(std::stoi(l.substr(5))));
    peer.Say("accept");
    ASSERT_EQ(peer.Line(), "OK");
    peer.Say("send 100000 3");
    ASSERT_EQ(peer.Line(), "SENT 100000");
    peer.Say("close");
    ASSERT_EQ(peer.Line(), "OK");
    ASSERT_TRUE(WaitFor([&] { return InputCount(p) >= kHighWater; }));
    EXPECT_LT(IdleShare(), kIdleCeiling);
    EXPECT_EQ(StateOf(p), kStateEstablished); // the rest still waits in the socket
}
