// The socket engine against plain sockets, side by side in rounds (see
// rounds.h):
//   send     bytes/s sent with command 14 in 16000-byte blocks to a plain
//            reader, against a plain blocking send of the same blocks; the
//            host and the library on one CPU, the reader on the other;
//   receive  bytes/s received with command 55 in 16000-byte blocks from a
//            plain writer, against a plain blocking recv; placed the same way;
//            both ends of every connection run cubic (congestion.h);
//   wake     time from a peer's one-byte send to command 66 returning with
//            the port, against the same peer waking a blocking recv; not
//            pinned;
//   accept   connections per second (thousands) taken through one listening port: the
//            host waits in command 66 for the listener's report, takes every
//            waiting connection with command 59 and releases it with command
//            4, against a plain blocking accept loop; the whole process on
//            one CPU, so that wall time is CPU time. Then "accept-polling":
//            the same, with a host that polls command 59 and yields the CPU
//            when nothing waits.
//
//   net_bench [send|receive|wake|accept]...     (all when none is named)
#include "bench/congestion.h"
#include "bench/rounds.h"
#include "core/library.h"
#include "examples/host_block.h"

#include <zeip/zeip.h>

#include <arpa/inet.h>
#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <mutex>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sched.h>
#include <string>
#include <sys/socket.h>
#include <thread>
#include <time.h>
#include <unistd.h>
#include <vector>

namespace {

constexpr int kBlock = 16000;

struct Cmd : HostBlock {
    explicit Cmd(uint16_t code, size_t data = 64) : HostBlock(code, data) {}
    uint16_t run(uint16_t code) { return HostBlock::run(UVNTEP, code); }
};

uint16_t Listen()
{
    Cmd c(ZEIP_CMD_TCP_LISTEN);
    zeip_put32(c.rec<zeip_tcp_listen>()->local_ip, 0x7F000001);
    return c.run(ZEIP_CMD_TCP_LISTEN);
}

uint16_t Status(Cmd &c, uint16_t pno)
{
    zeip_put16(c.rec<zeip_port_status>()->p_no, pno);
    return c.run(ZEIP_CMD_PORT_STATUS);
}

uint16_t LocalPort(uint16_t pno)
{
    Cmd c(ZEIP_CMD_PORT_STATUS);
    Status(c, pno);
    return zeip_get16(c.rec<zeip_port_status>()->local_port);
}

void Arm(Cmd &c, uint16_t pno, uint16_t flags)
{
    zeip_put16(c.rec<zeip_arm_reports>()->p_no, pno);
    zeip_put16(c.rec<zeip_arm_reports>()->flags, flags);
    c.run(ZEIP_CMD_ARM_REPORTS);
}

uint16_t Release(uint16_t pno)
{
    Cmd c(ZEIP_CMD_PORT_RELEASE);
    zeip_put16(c.rec<zeip_port_ref>()->p_no, pno);
    return c.run(ZEIP_CMD_PORT_RELEASE);
}

uint16_t Open(uint16_t port)
{
    Cmd open(ZEIP_CMD_TCP_OPEN);
    zeip_put32(open.rec<zeip_tcp_open>()->remote_ip, 0x7F000001);
    zeip_put16(open.rec<zeip_tcp_open>()->remote_port, port);
    return open.run(ZEIP_CMD_TCP_OPEN);
}

// Waits (command 66) for the next port event; its port number, or 0 when
// the wait ended without one.
uint32_t WaitEvent(Cmd &wait)
{
    zeip_put16(wait.rec<zeip_event>()->q_no, ZEIP_PORT_QUEUE);
    return wait.run(ZEIP_CMD_EVENT_WAIT) == 1 ? zeip_get32(wait.rec<zeip_event>()->p_no) : 0;
}

int PlainListener(uint16_t *port, int backlog)
{
    int l = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(l, reinterpret_cast<sockaddr *>(&a), sizeof a);
    listen(l, backlog);
    socklen_t len = sizeof a;
    getsockname(l, reinterpret_cast<sockaddr *>(&a), &len);
    *port = ntohs(a.sin_port);
    return l;
}

int PlainConnect(uint16_t port)
{
    int s = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(port);
    if (connect(s, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0) {
        close(s);
        return -1;
    }
    return s;
}

void NoDelay(int s)
{
    int one = 1;
    setsockopt(s, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
}

// A count one thread raises and another waits on.
struct Count {
    std::mutex m;
    std::condition_variable cv;
    uint64_t n = 0;
    void add(uint64_t k)
    {
        std::lock_guard<std::mutex> g(m);
        n += k;
        cv.notify_all();
    }
    void waitFor(uint64_t target)
    {
        std::unique_lock<std::mutex> g(m);
        cv.wait(g, [&] { return n >= target; });
    }
    uint64_t get()
    {
        std::lock_guard<std::mutex> g(m);
        return n;
    }
};

// Bytes per round for a transfer: about one round's time of the plain side.
template <typename F>
uint64_t Calibrate(F plainSeconds)
{
    const uint64_t probe = 256 * uint64_t{kBlock};
    double s = plainSeconds(probe);
    s = plainSeconds(probe); // the second, once everything is warm
    uint64_t blocks = static_cast<uint64_t>(rounds::kRoundSeconds / std::max(s, 1e-6) * 256);
    return std::max<uint64_t>(blocks, 64) * kBlock;
}

// ---- one connection between the host and a plain peer thread

// A library port connected to a plain socket, or two plain sockets.
struct Connection {
    uint16_t pno = 0; // the library's end, when it has one
    int mine = -1;    // the plain end on the host's side otherwise
    int peer = -1;
    int listener = -1;

    explicit Connection(bool library)
    {
        uint16_t port;
        listener = PlainListener(&port, 20);
        if (library) {
            pno = Open(port);
            peer = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
            Cmd st(ZEIP_CMD_PORT_STATUS);
            while (Status(st, pno), zeip_get16(st.rec<zeip_port_status>()->state) != ZEIP_STATE_ESTABLISHED)
                std::this_thread::yield();
        } else {
            mine = PlainConnect(port);
            peer = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
        }
        congestion::SetBothEnds(peer);
    }
    ~Connection()
    {
        if (pno)
            Release(pno);
        if (mine >= 0)
            close(mine);
        close(peer);
        close(listener);
    }
};

// The peer's reading side: counts what arrives until the end of stream.
void Reader(int s, Count *got, int cpu)
{
    rounds::PinThread(cpu);
    std::vector<char> buf(kBlock);
    for (;;) {
        ssize_t n = recv(s, buf.data(), buf.size(), 0);
        if (n <= 0)
            return;
        got->add(static_cast<uint64_t>(n));
    }
}

// The peer's writing side: sends each amount asked for until told to stop.
struct Writer {
    int s;
    Count asked;
    std::thread t;
    Writer(int sock, int cpu) : s(sock)
    {
        t = std::thread([this, cpu] {
            rounds::PinThread(cpu);
            std::vector<char> buf(kBlock, 0x5A);
            for (uint64_t sent = 0;;) {
                asked.waitFor(sent + 1);
                const uint64_t target = asked.get();
                if (target == UINT64_MAX)
                    return;
                for (; sent < target; sent += kBlock)
                    send(s, buf.data(), kBlock, MSG_NOSIGNAL);
            }
        });
    }
    void stop()
    {
        asked.add(UINT64_MAX - asked.get());
        t.join();
    }
};

// ---- send

struct SendSide {
    Connection conn;
    Count got;
    std::thread reader;
    uint64_t total = 0;
    Cmd w{ZEIP_CMD_WRITE, offsetof(zeip_port_write, buf) + kBlock};
    Cmd arm{ZEIP_CMD_ARM_REPORTS};
    Cmd wait{ZEIP_CMD_EVENT_WAIT};

    SendSide(bool library, int peerCpu) : conn(library)
    {
        reader = std::thread(Reader, conn.peer, &got, peerCpu);
        zeip_put16(w.rec<zeip_port_write>()->p_no, conn.pno);
        zeip_put16(w.rec<zeip_port_write>()->len, kBlock);
        memset(w.rec<zeip_port_write>()->buf, 0x5A, kBlock);
    }
    ~SendSide()
    {
        if (conn.pno) {
            Release(conn.pno);
            conn.pno = 0;
        } else {
            shutdown(conn.mine, SHUT_WR);
        }
        shutdown(conn.peer, SHUT_RDWR);
        reader.join();
    }
    // The library takes each block into the port's ring; the host lets at
    // most a megabyte pile up before it waits (command 66) for the report
    // that the ring has drained.
    double library(uint64_t bytes)
    {
        const auto t0 = rounds::Clock::now();
        const uint64_t target = total + bytes;
        for (int n = 0; total < target; n++) {
            if (n % 64 == 63) {
                Arm(arm, conn.pno, ZEIP_QF_OUTPUT);
                WaitEvent(wait);
            }
            if (w.run(ZEIP_CMD_WRITE) == kBlock)
                total += kBlock;
        }
        got.waitFor(target);
        return rounds::SecondsSince(t0);
    }
    double plain(uint64_t bytes)
    {
        static const std::vector<char> buf(kBlock, 0x5A);
        const auto t0 = rounds::Clock::now();
        const uint64_t target = total + bytes;
        for (; total < target; total += kBlock)
            send(conn.mine, buf.data(), kBlock, MSG_NOSIGNAL);
        got.waitFor(target);
        return rounds::SecondsSince(t0);
    }
};

// ---- receive

struct ReceiveSide {
    Connection conn;
    Writer writer;
    uint64_t total = 0;
    Cmd r{ZEIP_CMD_TCP_READ, offsetof(zeip_tcp_read, buf) + kBlock};
    Cmd arm{ZEIP_CMD_ARM_REPORTS};
    Cmd wait{ZEIP_CMD_EVENT_WAIT};
    std::vector<char> buf = std::vector<char>(kBlock);

    ReceiveSide(bool library, int peerCpu) : conn(library), writer(conn.peer, peerCpu)
    {
        zeip_put16(r.rec<zeip_tcp_read>()->p_no, conn.pno);
        zeip_put16(r.rec<zeip_tcp_read>()->max_len, kBlock);
    }
    ~ReceiveSide() { writer.stop(); }
    // Command 55 answers what is waiting; when nothing is, the host arms the
    // port and waits (command 66).
    double library(uint64_t bytes)
    {
        const auto t0 = rounds::Clock::now();
        const uint64_t target = total + bytes;
        writer.asked.add(bytes);
        while (total < target) {
            const uint16_t n = r.run(ZEIP_CMD_TCP_READ);
            if (n > 0 && n <= kBlock) {
                total += n;
                continue;
            }
            Arm(arm, conn.pno, ZEIP_QF_INPUT);
            WaitEvent(wait);
        }
        return rounds::SecondsSince(t0);
    }
    double plain(uint64_t bytes)
    {
        const auto t0 = rounds::Clock::now();
        const uint64_t target = total + bytes;
        writer.asked.add(bytes);
        while (total < target) {
            const ssize_t n = recv(conn.mine, buf.data(), buf.size(), 0);
            if (n <= 0)
                break;
            total += static_cast<uint64_t>(n);
        }
        return rounds::SecondsSince(t0);
    }
};

template <typename Side>
void Transfer(const char *name)
{
    // The host and the library's threads on one CPU, the peer on another.
    const int hostCpu = rounds::NthCpu(0), peerCpu = rounds::NthCpu(1);
    rounds::Placement place(hostCpu);
    uint64_t bytes;
    {
        Side probe(false, peerCpu);
        bytes = Calibrate([&](uint64_t n) { return probe.plain(n); });
    }
    // Every round runs on a connection of its own, first warmed with a
    // quarter of the round's bytes: a connection's congestion control
    // settles into a state of its own that it keeps, so that two fixed
    // connections would compare those states rather than the two ways of
    // sending.
    const uint64_t warm = std::max<uint64_t>(bytes / 4 / kBlock, 1) * kBlock;
    auto measure = [&](bool library) {
        Side s(library, peerCpu);
        library ? s.library(warm) : s.plain(warm);
        const double cpu0 = rounds::ProcessCpuSeconds();
        const double secs = library ? s.library(bytes) : s.plain(bytes);
        const double cpu = rounds::ProcessCpuSeconds() - cpu0;
        return rounds::Sample{static_cast<double>(bytes) / secs / 1e6, static_cast<double>(bytes / kBlock), cpu};
    };
    // A round's ratio swings with the state its two connections drew, so a
    // transfer takes more rounds than most figures for a steady median.
    const rounds::Result r =
        rounds::Compare([&] { return measure(true); }, [&] { return measure(false); }, rounds::RoundCount(61));
    rounds::PrintFigure(name, "MB/s", r);
}

// ---- wake-up latency

constexpr int kWakeSamples = 150;

// A peer that sends one byte each time it is asked, a moment after, so
// that the host is asleep in its wait by then.
struct Pinger {
    int s;
    Count asked;
    std::atomic<int64_t> sentAt{0};
    std::thread t;
    explicit Pinger(int sock) : s(sock)
    {
        NoDelay(s);
        t = std::thread([this] {
            for (uint64_t done = 0;;) {
                asked.waitFor(done + 1);
                if (asked.get() == UINT64_MAX)
                    return;
                done++;
                const timespec pause{0, 100 * 1000};
                nanosleep(&pause, nullptr);
                sentAt = rounds::Clock::now().time_since_epoch().count();
                send(s, "x", 1, MSG_NOSIGNAL);
            }
        });
    }
    ~Pinger()
    {
        asked.add(UINT64_MAX - asked.get());
        t.join();
    }
    double since() const
    {
        return static_cast<double>(rounds::Clock::now().time_since_epoch().count() - sentAt) / 1000.0;
    }
};

void Wake()
{
    Connection libConn(true), refConn(false);
    Pinger libPeer(libConn.peer), refPeer(refConn.peer);
    Cmd arm(ZEIP_CMD_ARM_REPORTS), wait(ZEIP_CMD_EVENT_WAIT);
    Cmd r(ZEIP_CMD_TCP_READ, 64);
    zeip_put16(r.rec<zeip_tcp_read>()->p_no, libConn.pno);
    zeip_put16(r.rec<zeip_tcp_read>()->max_len, 16);
    auto library = [&] {
        std::vector<double> us;
        for (int i = 0; i < kWakeSamples; i++) {
            Arm(arm, libConn.pno, ZEIP_QF_INPUT);
            libPeer.asked.add(1);
            while (WaitEvent(wait) != libConn.pno) {
            }
            us.push_back(libPeer.since());
            while (r.run(ZEIP_CMD_TCP_READ) != 1) {
            }
        }
        return us;
    };
    auto plain = [&] {
        std::vector<double> us;
        char b;
        for (int i = 0; i < kWakeSamples; i++) {
            refPeer.asked.add(1);
            recv(refConn.mine, &b, 1, 0);
            us.push_back(refPeer.since());
        }
        return us;
    };
    rounds::PrintLatency("wake", rounds::CompareLatency(library, plain));
}

// ---- accepts

// Connects `n` times to `port`, never more than `window` ahead of the
// acceptor, so that no SYN meets a full listen queue and waits for a
// retransmission. Each socket is closed once the acceptor has taken and
// closed its end, so the wait after the close falls on the listening side
// and the local ports are never used up.
struct Connector {
    Count accepted;
    Count asked;
    std::thread t;
    explicit Connector(uint16_t port, uint64_t window)
    {
        t = std::thread([this, port, window] {
            std::deque<std::pair<uint64_t, int>> open;
            auto closeTaken = [&](uint64_t taken) {
                while (!open.empty() && open.front().first < taken) {
                    close(open.front().second);
                    open.pop_front();
                }
            };
            for (uint64_t done = 0;;) {
                asked.waitFor(done + 1);
                const uint64_t target = asked.get();
                if (target == UINT64_MAX)
                    break;
                for (; done < target; done++) {
                    if (done >= window)
                        accepted.waitFor(done - window + 1);
                    closeTaken(accepted.get());
                    const int s = PlainConnect(port);
                    if (s >= 0)
                        open.emplace_back(done, s);
                }
            }
            closeTaken(UINT64_MAX);
        });
    }
    ~Connector()
    {
        asked.add(UINT64_MAX - asked.get());
        t.join();
    }
};

void Accept()
{
    // Everything on one CPU: the connector, the host and the library.
    rounds::Placement place(rounds::NthCpu(0));
    const uint16_t lp = Listen();
    uint16_t plainPort;
    const int pl = PlainListener(&plainPort, 20);
    Connector libPeer(LocalPort(lp), 16), refPeer(plainPort, 16);
    Cmd arm(ZEIP_CMD_ARM_REPORTS), wait(ZEIP_CMD_EVENT_WAIT), take(ZEIP_CMD_TCP_ACCEPT);
    zeip_put16(take.rec<zeip_port_ref>()->p_no, lp);
    uint64_t libTotal = 0, refTotal = 0;
    auto library = [&](uint64_t n) {
        const auto t0 = rounds::Clock::now();
        const uint64_t target = libTotal + n;
        libPeer.asked.add(n);
        while (libTotal < target) {
            Arm(arm, lp, ZEIP_QF_INPUT);
            if (WaitEvent(wait) != lp)
                continue;
            for (uint16_t c; (c = take.run(ZEIP_CMD_TCP_ACCEPT)) < 4096;) {
                Release(c);
                libTotal++;
                libPeer.accepted.add(1);
            }
        }
        return rounds::SecondsSince(t0);
    };
    auto plain = [&](uint64_t n) {
        const auto t0 = rounds::Clock::now();
        const uint64_t target = refTotal + n;
        refPeer.asked.add(n);
        while (refTotal < target) {
            const int a = accept4(pl, nullptr, nullptr, SOCK_CLOEXEC);
            if (a < 0)
                continue;
            close(a);
            refTotal++;
            refPeer.accepted.add(1);
        }
        return rounds::SecondsSince(t0);
    };
    plain(200);
    const double probe = plain(200);
    const uint64_t n = std::max<uint64_t>(100, static_cast<uint64_t>(rounds::kRoundSeconds / probe * 200));
    // A host that polls: it asks 59 for the next connection and, when none
    // waits, yields the CPU (on the one CPU of this figure, to the connector
    // and the library's threads) instead of waiting in 66.
    auto polling = [&](uint64_t n) {
        const auto t0 = rounds::Clock::now();
        const uint64_t target = libTotal + n;
        libPeer.asked.add(n);
        while (libTotal < target) {
            const uint16_t c = take.run(ZEIP_CMD_TCP_ACCEPT);
            if (c >= 4096) {
                sched_yield();
                continue;
            }
            Release(c);
            libTotal++;
            libPeer.accepted.add(1);
        }
        return rounds::SecondsSince(t0);
    };
    auto measure = [&](int side) {
        const double s = side == 0 ? library(n) : side == 1 ? polling(n) : plain(n);
        return rounds::Sample{static_cast<double>(n) / s / 1e3, static_cast<double>(n)};
    };
    const rounds::Result r = rounds::Compare([&] { return measure(0); }, [&] { return measure(2); });
    rounds::PrintFigure("accept", "k/s", r);
    const rounds::Result rp = rounds::Compare([&] { return measure(1); }, [&] { return measure(2); });
    rounds::PrintFigure("accept-polling", "k/s", rp);
    Release(lp);
    close(pl);
}

} // namespace

int main(int argc, char **argv)
{
    char root[] = "/tmp/zeip-bench-XXXXXX";
    setenv("ZEIP_ROOT", mkdtemp(root), 1);
    OnLoadUnload(nullptr, 1, nullptr);

    auto wanted = [&](const char *name) {
        if (argc < 2)
            return true;
        for (int i = 1; i < argc; i++)
            if (strcmp(argv[i], name) == 0)
                return true;
        return false;
    };
    if (wanted("send"))
        Transfer<SendSide>("send");
    if (wanted("receive"))
        Transfer<ReceiveSide>("receive");
    if (wanted("wake"))
        Wake();
    if (wanted("accept"))
        Accept();

    OnLoadUnload(nullptr, 0, nullptr);
    std::string rm = std::string("rm -rf ") + root;
    return system(rm.c_str()) == 0 ? 0 : 1;
}
