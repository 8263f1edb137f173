// The socket engine against plain sockets, side by side in one run:
//   bulk   bytes/s moved over one loopback connection between the library and
//          a plain peer, sent with command 14 and received with command 55 in
//          16000-byte blocks, against a plain blocking-socket writer and
//          reader moving the same bytes;
//   wake   time from a peer's send to command 66 returning with the port,
//          against the same peer waking a plain blocking recv;
//   accept connections accepted per second through one listening port
//          (taken with command 59 and released with command 4), against a
//          plain accept loop.
// Each figure is the best of a few rounds; the ratio is library / plain.
//
//   net_bench [megabytes] [wake-samples] [connections] [bulk|wake|accept]
#include "common/commands.h"
#include "core/library.h"
#include "examples/host_block.h"

#include <zeip/zeip.h>

#include <algorithm>
#include <arpa/inet.h>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;
constexpr int kBlock = 16000;

double Secs(Clock::duration d)
{
    return std::chrono::duration<double>(d).count();
}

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

// The status of one port (command 7).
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

void Arm(uint16_t pno, uint16_t flags)
{
    Cmd c(ZEIP_CMD_ARM_REPORTS);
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

// A connection to 127.0.0.1:port (command 64); the new port.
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

// A TCP read (command 55) of up to max bytes.
void SetRead(Cmd &r, uint16_t pno, uint16_t max)
{
    zeip_put16(r.rec<zeip_tcp_read>()->p_no, pno);
    zeip_put16(r.rec<zeip_tcp_read>()->max_len, max);
}

int PlainListener(uint16_t *port, int backlog)
{
    int l = socket(AF_INET, SOCK_STREAM, 0);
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
    int s = socket(AF_INET, SOCK_STREAM, 0);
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

// ---- bulk

// One loopback connection between the library and a plain peer thread.
struct Link {
    uint16_t pno = 0;
    int peer = -1;
    int listener = -1;
    Link()
    {
        uint16_t port;
        listener = PlainListener(&port, 20);
        pno = Open(port);
        peer = accept(listener, nullptr, nullptr);
        Cmd st(ZEIP_CMD_PORT_STATUS);
        while (Status(st, pno), zeip_get16(st.rec<zeip_port_status>()->state) != ZEIP_STATE_ESTABLISHED)
            std::this_thread::yield();
    }
    ~Link()
    {
        Release(pno);
        close(peer);
        close(listener);
    }
};

void PlainReader(int s, size_t total)
{
    std::vector<char> buf(kBlock);
    for (size_t got = 0; got < total;) {
        ssize_t n = recv(s, buf.data(), buf.size(), 0);
        if (n <= 0)
            break;
        got += static_cast<size_t>(n);
    }
}

void PlainWriter(int s, size_t total)
{
    std::vector<char> buf(kBlock, 0x5A);
    for (size_t sent = 0; sent < total; sent += kBlock)
        send(s, buf.data(), buf.size(), MSG_NOSIGNAL);
}

// The library sends with command 14; when the output ring is full the host
// waits (command 66) until the port has room again.
double BulkSendLibrary(size_t total)
{
    Link link;
    auto t0 = Clock::now();
    std::thread reader(PlainReader, link.peer, total);
    Cmd w(ZEIP_CMD_WRITE, offsetof(zeip_port_write, buf) + kBlock);
    zeip_put16(w.rec<zeip_port_write>()->p_no, link.pno);
    zeip_put16(w.rec<zeip_port_write>()->len, kBlock);
    memset(w.rec<zeip_port_write>()->buf, 0x5A, kBlock);
    Cmd wait(ZEIP_CMD_EVENT_WAIT);
    for (size_t sent = 0; sent < total;) {
        if (w.run(ZEIP_CMD_WRITE) == kBlock) {
            sent += kBlock;
            continue;
        }
        Arm(link.pno, ZEIP_QF_OUTPUT);
        WaitEvent(wait);
    }
    reader.join();
    return static_cast<double>(total) / Secs(Clock::now() - t0);
}

// The library receives with command 55; when nothing is waiting the host
// arms the port and waits (command 66).
double BulkRecvLibrary(size_t total)
{
    Link link;
    auto t0 = Clock::now();
    std::thread writer(PlainWriter, link.peer, total);
    Cmd r(ZEIP_CMD_TCP_READ, offsetof(zeip_tcp_read, buf) + kBlock);
    SetRead(r, link.pno, kBlock);
    Cmd wait(ZEIP_CMD_EVENT_WAIT);
    for (size_t got = 0; got < total;) {
        const uint16_t n = r.run(ZEIP_CMD_TCP_READ);
        if (n > 0 && n < 60000) {
            got += n;
            continue;
        }
        Arm(link.pno, ZEIP_QF_INPUT);
        WaitEvent(wait);
    }
    writer.join();
    return static_cast<double>(total) / Secs(Clock::now() - t0);
}

// The same bytes between two plain blocking sockets.
double BulkPlain(size_t total)
{
    uint16_t port;
    int l = PlainListener(&port, 20);
    int c = PlainConnect(port);
    int a = accept(l, nullptr, nullptr);
    auto t0 = Clock::now();
    std::thread reader(PlainReader, a, total);
    PlainWriter(c, total);
    reader.join();
    const double s = Secs(Clock::now() - t0);
    close(c);
    close(a);
    close(l);
    return static_cast<double>(total) / s;
}

// ---- wake-up latency

double Median(std::vector<double> v)
{
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

double Percentile(std::vector<double> v, double p)
{
    std::sort(v.begin(), v.end());
    return v[static_cast<size_t>(p * static_cast<double>(v.size() - 1))];
}

std::vector<double> WakeLibrary(int samples)
{
    uint16_t lp;
    uint16_t port;
    int l = PlainListener(&port, 20);
    const uint16_t p = Open(port);
    int peer = accept(l, nullptr, nullptr);
    int one = 1;
    setsockopt(peer, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    (void)lp;
    std::vector<double> us;
    std::atomic<int64_t> sentAt{0};
    std::atomic<bool> ready{false};
    std::thread sender([&] {
        for (int i = 0; i < samples; i++) {
            while (!ready.exchange(false))
                std::this_thread::yield();
            std::this_thread::sleep_for(std::chrono::microseconds(200)); // the host is waiting by now
            sentAt = Clock::now().time_since_epoch().count();
            send(peer, "x", 1, MSG_NOSIGNAL);
        }
    });
    Cmd wait(ZEIP_CMD_EVENT_WAIT);
    Cmd r(ZEIP_CMD_TCP_READ, 64);
    SetRead(r, p, 64);
    for (int i = 0; i < samples; i++) {
        Arm(p, ZEIP_QF_INPUT);
        ready = true;
        while (WaitEvent(wait) != p) {
        }
        const int64_t now = Clock::now().time_since_epoch().count();
        us.push_back(static_cast<double>(now - sentAt) / 1000.0);
        while (r.run(ZEIP_CMD_TCP_READ) == 0) {
        }
    }
    sender.join();
    close(peer);
    close(l);
    Release(p);
    return us;
}

std::vector<double> WakePlain(int samples)
{
    uint16_t port;
    int l = PlainListener(&port, 20);
    int c = PlainConnect(port);
    int peer = accept(l, nullptr, nullptr);
    int one = 1;
    setsockopt(peer, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    std::vector<double> us;
    std::atomic<int64_t> sentAt{0};
    std::atomic<bool> ready{false};
    std::thread sender([&] {
        for (int i = 0; i < samples; i++) {
            while (!ready.exchange(false))
                std::this_thread::yield();
            std::this_thread::sleep_for(std::chrono::microseconds(200));
            sentAt = Clock::now().time_since_epoch().count();
            send(peer, "x", 1, MSG_NOSIGNAL);
        }
    });
    char b;
    for (int i = 0; i < samples; i++) {
        ready = true;
        recv(c, &b, 1, 0);
        const int64_t now = Clock::now().time_since_epoch().count();
        us.push_back(static_cast<double>(now - sentAt) / 1000.0);
    }
    sender.join();
    close(c);
    close(peer);
    close(l);
    return us;
}

// ---- accepts

// Connects `n` times, never more than `window` ahead of the acceptor, so
// that no SYN meets a full listen queue and waits for a retransmission.
void Connector(uint16_t port, int n, int window, std::atomic<int> *accepted)
{
    for (int i = 0; i < n; i++) {
        while (i - accepted->load() >= window)
            std::this_thread::yield();
        int s = PlainConnect(port);
        if (s >= 0)
            close(s);
    }
}

double AcceptLibrary(int n)
{
    const uint16_t lp = Listen();
    const uint16_t port = LocalPort(lp);
    std::atomic<int> accepted{0};
    auto t0 = Clock::now();
    std::thread client(Connector, port, n, 16, &accepted);
    Cmd take(ZEIP_CMD_TCP_ACCEPT);
    zeip_put16(take.rec<zeip_port_ref>()->p_no, lp);
    while (accepted < n) {
        const uint16_t c = take.run(ZEIP_CMD_TCP_ACCEPT);
        if (c < 4096) {
            Release(c);
            accepted++;
        } else {
            std::this_thread::yield();
        }
    }
    client.join();
    const double s = Secs(Clock::now() - t0);
    Release(lp);
    return n / s;
}

double AcceptPlain(int n)
{
    uint16_t port;
    int l = PlainListener(&port, 20);
    std::atomic<int> accepted{0};
    auto t0 = Clock::now();
    std::thread client(Connector, port, n, 16, &accepted);
    while (accepted < n) {
        int a = accept(l, nullptr, nullptr);
        if (a >= 0) {
            close(a);
            accepted++;
        }
    }
    client.join();
    const double s = Secs(Clock::now() - t0);
    close(l);
    return n / s;
}

template <typename F>
double Best(int rounds, F f)
{
    double best = 0;
    for (int i = 0; i < rounds; i++)
        best = std::max(best, f());
    return best;
}

} // namespace

int main(int argc, char **argv)
{
    const size_t mb = argc > 1 ? static_cast<size_t>(atoi(argv[1])) : 512;
    const int samples = argc > 2 ? atoi(argv[2]) : 2000;
    const int conns = argc > 3 ? atoi(argv[3]) : 20000;
    const std::string only = argc > 4 ? argv[4] : "";
    char root[] = "/tmp/zeip-bench-XXXXXX";
    setenv("ZEIP_ROOT", mkdtemp(root), 1);
    OnLoadUnload(nullptr, 1, nullptr);

    if (only.empty() || only == "bulk") {
        const size_t total = mb << 20;
        const double send = Best(3, [&] { return BulkSendLibrary(total); });
        const double recv = Best(3, [&] { return BulkRecvLibrary(total); });
        const double plain = Best(3, [&] { return BulkPlain(total); });
        printf("send    library %8.1f MB/s   plain %8.1f MB/s   ratio %.2f\n", send / 1e6, plain / 1e6, send / plain);
        printf("receive library %8.1f MB/s   plain %8.1f MB/s   ratio %.2f\n", recv / 1e6, plain / 1e6, recv / plain);
    }
    if (only.empty() || only == "wake") {
        auto wl = WakeLibrary(samples);
        auto wp = WakePlain(samples);
        printf("wake    library median %6.1f us p99 %7.1f us   plain median %6.1f us p99 %7.1f us\n", Median(wl),
               Percentile(wl, 0.99), Median(wp), Percentile(wp, 0.99));
    }
    if (only.empty() || only == "accept") {
        const double al = Best(3, [&] { return AcceptLibrary(conns); });
        const double ap = Best(3, [&] { return AcceptPlain(conns); });
        printf("accept  library %8.0f /s      plain %8.0f /s      ratio %.2f\n", al, ap, al / ap);
    }

    OnLoadUnload(nullptr, 0, nullptr);
    std::string rm = std::string("rm -rf ") + root;
    return system(rm.c_str()) == 0 ? 0 : 1;
}
