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
#include <vector>

namespace {

RawEntry uvntep;

// Port states and report flags as the host sees them.
constexpr uint16_t ST_CLOSED = 1, ST_ESTABLISHED = 5, ST_PEER_CLOSED = 8;
constexpr uint16_t QF_INPUT = 1, QF_CLOSED = 8;

struct Cmd : HostBlock {
    uint16_t code;
    explicit Cmd(uint16_t c, size_t data = 64) : HostBlock(c, data), code(c) {}
    uint16_t run() { return HostBlock::run(uvntep, code); }
};

uint16_t Arm(uint16_t pno, uint16_t flags)
{
    Cmd c(65);
    c.put16(4, pno);
    c.put16(6, flags);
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

    // Command 58: listen on 127.0.0.1:port for any number of connections.
    Cmd listen(58);
    listen.put32(4, 0x7F000001);
    listen.put16(8, port);
    listen.put16(10, 1); // our own number for the owner
    const uint16_t lp = listen.run();
    if (lp >= 4096) {
        fprintf(stderr, "listen refused: %d\n", static_cast<int16_t>(lp));
        return 1;
    }
    Cmd status(7);
    status.put16(4, lp);
    status.run();
    printf("listening on port %u (port control block %u)\n", status.get16(26), lp);
    fflush(stdout);
    Arm(lp, QF_INPUT);

    int served = 0;
    while (wanted == 0 || served < wanted) {
        // Command 66: wait up to 10 seconds for the next event.
        Cmd wait(66);
        wait.put16(4, 0xFFFF);
        if (wait.run() != 1)
            continue;
        const uint16_t p = static_cast<uint16_t>(wait.get32(6));
        const uint16_t state = wait.get16(14);
        if (p == lp) {
            for (;;) {
                Cmd take(59); // the next accepted connection
                take.put16(4, lp);
                const uint16_t c = take.run();
                if (c >= 4096)
                    break;
                printf("connection on port control block %u\n", c);
                Arm(c, QF_INPUT);
            }
            Arm(lp, QF_INPUT);
            continue;
        }
        if (state == ST_CLOSED) {
            Cmd release(4);
            release.put16(4, p);
            release.run();
            printf("port control block %u closed and released\n", p);
            served++;
            continue;
        }
        Cmd read(55, 6 + 16000);
        read.put16(4, p);
        read.put16(6, 16000);
        const uint16_t n = read.run();
        if (n > 0 && n < 60000) {
            Cmd write(14, 4 + n);
            write.put16(4, p);
            write.put16(6, n);
            memcpy(write.b.data() + 8, read.b.data() + 10, n);
            while (write.run() == 0) { // no room yet: try again
            }
            printf("echoed %u bytes on port control block %u\n", n, p);
            Arm(p, QF_INPUT);
        } else if (state == ST_PEER_CLOSED || state != ST_ESTABLISHED) {
            Cmd close(56);
            close.put16(4, p);
            close.run();
            Arm(p, QF_CLOSED);
        } else {
            Arm(p, QF_INPUT);
        }
        fflush(stdout);
    }
    Cmd release(4);
    release.put16(4, lp);
    release.run();
    printf("served %d connections\n", served);
    dlclose(lib);
    return 0;
}
