// A TCP echo server written the way a database program would write it:
// nothing but command blocks through UVNTEP. It posts a listen, arms the
// listening port, waits for events, takes connections, reads, writes back,
// closes at the end of input and releases closed ports.
//
//   echo_server [port] [connections] [path/to/libzeip.so]
//
// port 0 lets the system choose; the server prints "listening on port N".
// It ends after serving `connections` connections (0: never).
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dlfcn.h>

#include "host_block.h"

namespace {

RawEntry uvntep;

struct Cmd : HostBlock {
    uint16_t code;
    explicit Cmd(uint16_t c, size_t data = 64) : HostBlock(c, data), code(c) {}
    uint16_t run() { return HostBlock::run(uvntep, code); }
};

// Commands whose record is one port number.
uint16_t OnPort(uint16_t code, uint16_t pno)
{
    Cmd c(code);
    zeip_put16(c.rec<zeip_port_ref>()->p_no, pno);
    return c.run();
}

uint16_t Arm(uint16_t pno, uint16_t flags)
{
    Cmd c(ZEIP_CMD_ARM_REPORTS);
    auto *r = c.rec<zeip_arm_reports>();
    zeip_put16(r->p_no, pno);
    zeip_put16(r->flags, flags);
    return c.run();
}

} // namespace

int main(int argc, char **argv)
{
    const uint16_t port = static_cast<uint16_t>(argc > 1 ? atoi(argv[1]) : 0);
    const int wanted = argc > 2 ? atoi(argv[2]) : 0;
    const char *path = argc > 3 ? argv[3] : "build/lib/libzeip.so";
    void *lib = dlopen(path, RTLD_NOW);
    if (!lib || !(uvntep = reinterpret_cast<RawEntry>(dlsym(lib, "UVNTEP")))) {
        fprintf(stderr, "cannot load %s\n", path);
        return 1;
    }

    // Listen on 127.0.0.1:port for any number of connections.
    Cmd listen(ZEIP_CMD_TCP_LISTEN);
    auto *l = listen.rec<zeip_tcp_listen>();
    zeip_put32(l->local_ip, 0x7F000001);
    zeip_put16(l->local_port, port);
    zeip_put16(l->owner_no, 1); // our own number for the owner
    const uint16_t lp = listen.run();
    if (lp >= 4096) {
        fprintf(stderr, "listen refused: %d\n", static_cast<int16_t>(lp));
        return 1;
    }
    Cmd status(ZEIP_CMD_PORT_STATUS);
    zeip_put16(status.rec<zeip_port_status>()->p_no, lp);
    status.run();
    printf("listening on port %u (port control block %u)\n", zeip_get16(status.rec<zeip_port_status>()->local_port),
           lp);
    fflush(stdout);
    Arm(lp, ZEIP_QF_INPUT);

    int served = 0;
    while (wanted == 0 || served < wanted) {
        // Wait up to 10 seconds for the next event.
        Cmd wait(ZEIP_CMD_EVENT_WAIT);
        auto *ev = wait.rec<zeip_event>();
        zeip_put16(ev->q_no, ZEIP_PORT_QUEUE);
        if (wait.run() != 1)
            continue;
        const uint16_t p = static_cast<uint16_t>(zeip_get32(ev->p_no));
        const uint16_t state = zeip_get16(ev->state);
        if (p == lp) {
            for (;;) {
                const uint16_t c = OnPort(ZEIP_CMD_TCP_ACCEPT, lp); // the next accepted connection
                if (c >= 4096)
                    break;
                printf("connection on port control block %u\n", c);
                Arm(c, ZEIP_QF_INPUT);
            }
            Arm(lp, ZEIP_QF_INPUT);
            continue;
        }
        if (state == ZEIP_STATE_CLOSED) {
            OnPort(ZEIP_CMD_PORT_RELEASE, p);
            printf("port control block %u closed and released\n", p);
            served++;
            continue;
        }
        Cmd read(ZEIP_CMD_TCP_READ, offsetof(zeip_tcp_read, buf) + 16000);
        auto *rd = read.rec<zeip_tcp_read>();
        zeip_put16(rd->p_no, p);
        zeip_put16(rd->max_len, 16000);
        const uint16_t n = read.run();
        if (n > 0 && n < 60000) {
            Cmd write(ZEIP_CMD_WRITE, offsetof(zeip_port_write, buf) + n);
            auto *wr = write.rec<zeip_port_write>();
            zeip_put16(wr->p_no, p);
            zeip_put16(wr->len, n);
            memcpy(wr->buf, rd->buf, n);
            while (write.run() == 0) { // no room yet: try again
            }
            printf("echoed %u bytes on port control block %u\n", n, p);
            Arm(p, ZEIP_QF_INPUT);
        } else if (state == ZEIP_STATE_PEER_CLOSED || state != ZEIP_STATE_ESTABLISHED) {
            OnPort(ZEIP_CMD_TCP_CLOSE, p);
            Arm(p, ZEIP_QF_CLOSED);
        } else {
            Arm(p, ZEIP_QF_INPUT);
        }
        fflush(stdout);
    }
    OnPort(ZEIP_CMD_PORT_RELEASE, lp);
    printf("served %d connections\n", served);
    dlclose(lib);
    return 0;
}
