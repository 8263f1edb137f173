// Connecting by name against connecting to a raw address, side by side in
// one run: connections per second opened with command 120 to "localhost"
// (a lookup through the system resolver on a lookup thread, then the
// connect) against command 64 to 127.0.0.1, each waited for with commands
// 65 and 66 and released with command 4. A plain listener accepts and
// closes every connection.
//
//   name_bench [connections-per-round] [rounds]
#include "core/library.h"
#include "examples/host_block.h"
#include "rounds.h"

#include <zeip/zeip.h>

#include <arpa/inet.h>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <netinet/in.h>
#include <string>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

namespace {

using Clock = std::chrono::steady_clock;

struct Cmd : HostBlock {
    explicit Cmd(uint16_t code, size_t data = 64) : HostBlock(code, data) {}
    uint16_t run(uint16_t code) { return HostBlock::run(UVNTEP, code); }
};

// A plain listener on 127.0.0.1 that accepts and closes until stopped.
struct Sink {
    int fd = -1;
    uint16_t port = 0;
    std::atomic<bool> stop{false};
    std::thread t;
    Sink()
    {
        fd = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof a);
        listen(fd, 512);
        socklen_t len = sizeof a;
        getsockname(fd, reinterpret_cast<sockaddr *>(&a), &len);
        port = ntohs(a.sin_port);
        t = std::thread([this] {
            while (!stop.load()) {
                const int c = accept(fd, nullptr, nullptr);
                if (c >= 0)
                    close(c);
            }
        });
    }
    ~Sink()
    {
        stop = true;
        shutdown(fd, SHUT_RDWR);
        t.join();
        close(fd);
    }
};

// Waits (command 66) until the port is reported connected or closed; its
// state then.
uint16_t Settle(uint16_t pno)
{
    Cmd arm(ZEIP_CMD_ARM_REPORTS);
    zeip_put16(arm.rec<zeip_arm_reports>()->p_no, pno);
    zeip_put16(arm.rec<zeip_arm_reports>()->flags, ZEIP_QF_CONNECTED | ZEIP_QF_CLOSED);
    arm.run(ZEIP_CMD_ARM_REPORTS);
    for (;;) {
        Cmd wait(ZEIP_CMD_EVENT_WAIT);
        auto *ev = wait.rec<zeip_event>();
        zeip_put16(ev->q_no, ZEIP_PORT_QUEUE);
        if (wait.run(ZEIP_CMD_EVENT_WAIT) == 1 && zeip_get32(ev->p_no) == pno)
            return zeip_get16(ev->state);
    }
}

void Release(uint16_t pno)
{
    Cmd c(ZEIP_CMD_PORT_RELEASE);
    zeip_put16(c.rec<zeip_port_ref>()->p_no, pno);
    c.run(ZEIP_CMD_PORT_RELEASE);
}

uint16_t OpenByName(const char *name, uint16_t port)
{
    const size_t len = strlen(name);
    Cmd c(ZEIP_CMD_TCP_OPEN_NAME, offsetof(zeip_tcp_open_name, name) + len);
    auto *r = c.rec<zeip_tcp_open_name>();
    zeip_put16(r->remote_port, port);
    zeip_put16(r->name_len, static_cast<uint16_t>(len));
    memcpy(r->name, name, len);
    return c.run(ZEIP_CMD_TCP_OPEN_NAME);
}

uint16_t OpenRaw(uint16_t port)
{
    Cmd c(ZEIP_CMD_TCP_OPEN);
    zeip_put32(c.rec<zeip_tcp_open>()->remote_ip, 0x7F000001);
    zeip_put16(c.rec<zeip_tcp_open>()->remote_port, port);
    return c.run(ZEIP_CMD_TCP_OPEN);
}

// Connections per second of `n` opens, one after the other.
rounds::Sample Connections(int n, const std::function<uint16_t()> &open)
{
    const auto t0 = Clock::now();
    int ok = 0;
    for (int i = 0; i < n; i++) {
        const uint16_t pno = open();
        if (pno >= 4096)
            continue;
        // The sink closes at once: a port may already read as closed by
        // the peer when its report is taken; only a failed connect reads 1.
        ok += Settle(pno) != ZEIP_STATE_CLOSED;
        Release(pno);
    }
    const double s = std::chrono::duration<double>(Clock::now() - t0).count();
    if (ok != n)
        fprintf(stderr, "only %d of %d connections were made\n", ok, n);
    return {ok / s, static_cast<double>(n)};
}

} // namespace

int main(int argc, char **argv)
{
    const int n = argc > 1 ? atoi(argv[1]) : 300;
    const int count = argc > 2 ? atoi(argv[2]) : rounds::RoundCount();
    char root[] = "/tmp/zeip-bench-XXXXXX";
    setenv("ZEIP_ROOT", mkdtemp(root), 1);
    OnLoadUnload(nullptr, 1, nullptr);
    {
        Sink sink;
        const rounds::Result r = rounds::Compare([&] { return Connections(n, [&] { return OpenByName("localhost", sink.port); }); },
                                                 [&] { return Connections(n, [&] { return OpenRaw(sink.port); }); }, count);
        rounds::PrintFigure("connect-by-name", "conn/s", r);
    }
    OnLoadUnload(nullptr, 0, nullptr);
    std::string rm = std::string("rm -rf ") + root;
    return system(rm.c_str()) == 0 ? 0 : 1;
}
