// An HTTP client made of command blocks: opens a TCP connection with
// command 64, waits until it is connected, sends a GET request, reads the
// answer until the server closes, and prints what it received.
//
//   http_get port path [output-file] [path/to/libzeip.so]
//
// The server is at 127.0.0.1. The body is written to output-file when one
// is given.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dlfcn.h>

#include "host_block.h"
#include <string>

namespace {

RawEntry uvntep;

struct Cmd : HostBlock {
    uint16_t code;
    explicit Cmd(uint16_t c, size_t data = 64) : HostBlock(c, data), code(c) {}
    uint16_t run() { return HostBlock::run(uvntep, code); }
};

uint16_t WaitFor(uint16_t pno, uint16_t flags)
{
    Cmd arm(ZEIP_CMD_ARM_REPORTS);
    zeip_put16(arm.rec<zeip_arm_reports>()->p_no, pno);
    zeip_put16(arm.rec<zeip_arm_reports>()->flags, flags);
    arm.run();
    for (;;) {
        Cmd wait(ZEIP_CMD_EVENT_WAIT);
        auto *ev = wait.rec<zeip_event>();
        zeip_put16(ev->q_no, ZEIP_PORT_QUEUE);
        if (wait.run() == 1 && zeip_get32(ev->p_no) == pno)
            return zeip_get16(ev->state);
    }
}

} // namespace

int main(int argc, char **argv)
{
    if (argc < 3) {
        fprintf(stderr, "usage: http_get port path [output-file] [libzeip.so]\n");
        return 2;
    }
    const uint16_t port = static_cast<uint16_t>(atoi(argv[1]));
    const std::string path = argv[2];
    const char *out = argc > 3 ? argv[3] : nullptr;
    const char *lib = argc > 4 ? argv[4] : "build/lib/libzeip.so";
    void *h = dlopen(lib, RTLD_NOW);
    if (!h || !(uvntep = reinterpret_cast<RawEntry>(dlsym(h, "UVNTEP")))) {
        fprintf(stderr, "cannot load %s\n", lib);
        return 1;
    }

    Cmd open(ZEIP_CMD_TCP_OPEN);
    zeip_put32(open.rec<zeip_tcp_open>()->remote_ip, 0x7F000001);
    zeip_put16(open.rec<zeip_tcp_open>()->remote_port, port);
    const uint16_t p = open.run();
    if (p >= 4096) {
        fprintf(stderr, "open refused: %d\n", static_cast<int16_t>(p));
        return 1;
    }
    if (WaitFor(p, ZEIP_QF_CONNECTED | ZEIP_QF_CLOSED) != ZEIP_STATE_ESTABLISHED) {
        fprintf(stderr, "could not connect to 127.0.0.1:%u\n", port);
        return 1;
    }
    const std::string req = "GET " + path + " HTTP/1.0\r\nHost: 127.0.0.1\r\n\r\n";
    Cmd write(ZEIP_CMD_WRITE, offsetof(zeip_port_write, buf) + req.size());
    auto *wr = write.rec<zeip_port_write>();
    zeip_put16(wr->p_no, p);
    zeip_put16(wr->len, static_cast<uint16_t>(req.size()));
    memcpy(wr->buf, req.data(), req.size());
    write.run();

    // Read until the server has closed and nothing is left.
    std::string resp;
    auto read = [&] {
        Cmd r(ZEIP_CMD_TCP_READ, offsetof(zeip_tcp_read, buf) + 16000);
        auto *rd = r.rec<zeip_tcp_read>();
        zeip_put16(rd->p_no, p);
        zeip_put16(rd->max_len, 16000);
        const uint16_t n = r.run();
        if (n == 0 || n >= 60000)
            return false;
        resp.append(reinterpret_cast<char *>(rd->buf), n);
        return true;
    };
    for (;;) {
        if (read())
            continue;
        if (WaitFor(p, ZEIP_QF_INPUT) == ZEIP_STATE_ESTABLISHED)
            continue; // input arrived
        while (read()) {
        }
        break;
    }
    Cmd release(ZEIP_CMD_PORT_RELEASE);
    zeip_put16(release.rec<zeip_port_ref>()->p_no, p);
    release.run();

    const size_t head = resp.find("\r\n\r\n");
    const size_t body = head == std::string::npos ? 0 : head + 4;
    printf("%s\n", resp.substr(0, resp.find("\r\n")).c_str());
    printf("received %zu bytes: %zu of headers, %zu of body\n", resp.size(), body, resp.size() - body);
    if (out) {
        FILE *f = fopen(out, "wb");
        if (f) {
            fwrite(resp.data() + body, 1, resp.size() - body, f);
            fclose(f);
        }
    }
    dlclose(h);
    return 0;
}
