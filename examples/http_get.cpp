// An HTTP client made of command blocks: opens a TCP connection, waits
// until it is connected, sends a GET request, reads the answer until the
// server closes, and prints what it received.
//
//   http_get port path [output-file] [path/to/libzeip.so]
//   http_get host port path [output-file] [path/to/libzeip.so]
//
// Without a host the server is at 127.0.0.1 and the connection is opened
// with command 64. With a host (a name such as "localhost", or an address
// text such as "::1" or "[::1]") it is opened by name with command 120,
// which looks the name up and connects over IPv6 or IPv4. The body is
// written to output-file when one is given.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <cctype>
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

// Opens the connection by name (command 120); the port number, or a
// result word of 4096 and above.
uint16_t OpenByName(const std::string &host, uint16_t port)
{
    Cmd open(ZEIP_CMD_TCP_OPEN_NAME, offsetof(zeip_tcp_open_name, name) + host.size());
    auto *rec = open.rec<zeip_tcp_open_name>();
    zeip_put16(rec->remote_port, port);
    zeip_put16(rec->timeout, 10);
    zeip_put16(rec->name_len, static_cast<uint16_t>(host.size()));
    memcpy(rec->name, host.data(), host.size());
    return open.run();
}

// Why a port ended closed (command 7's error word).
uint16_t PortError(uint16_t pno)
{
    Cmd status(ZEIP_CMD_PORT_STATUS);
    zeip_put16(status.rec<zeip_port_status>()->p_no, pno);
    status.run();
    return zeip_get16(status.rec<zeip_port_status>()->error);
}

} // namespace

int main(int argc, char **argv)
{
    // The host is optional: a first argument that is not a number names it.
    const bool byName = argc > 1 && !isdigit(static_cast<unsigned char>(argv[1][0]));
    const int a = byName ? 2 : 1;
    if (argc < a + 2) {
        fprintf(stderr, "usage: http_get [host] port path [output-file] [libzeip.so]\n");
        return 2;
    }
    const std::string host = byName ? argv[1] : "127.0.0.1";
    const uint16_t port = static_cast<uint16_t>(atoi(argv[a]));
    const std::string path = argv[a + 1];
    const char *out = argc > a + 2 ? argv[a + 2] : nullptr;
    const char *lib = argc > a + 3 ? argv[a + 3] : "build/lib/libzeip.so";
    void *h = dlopen(lib, RTLD_NOW);
    if (!h || !(uvntep = reinterpret_cast<RawEntry>(dlsym(h, "UVNTEP")))) {
        fprintf(stderr, "cannot load %s\n", lib);
        return 1;
    }

    uint16_t p;
    if (byName) {
        p = OpenByName(host, port);
    } else {
        Cmd open(ZEIP_CMD_TCP_OPEN);
        zeip_put32(open.rec<zeip_tcp_open>()->remote_ip, 0x7F000001);
        zeip_put16(open.rec<zeip_tcp_open>()->remote_port, port);
        p = open.run();
    }
    if (p >= 4096) {
        fprintf(stderr, "open refused: %d\n", static_cast<int16_t>(p));
        return 1;
    }
    if (WaitFor(p, ZEIP_QF_CONNECTED | ZEIP_QF_CLOSED) != ZEIP_STATE_ESTABLISHED) {
        fprintf(stderr, "could not connect to %s port %u (port error %u)\n", host.c_str(), port, PortError(p));
        return 1;
    }
    if (byName)
        printf("connected to %s port %u by name (command 120)\n", host.c_str(), port);
    // An IPv6 address goes into the Host header in brackets.
    const bool bare6 = host.find(':') != std::string::npos && host[0] != '[';
    const std::string hostHeader = bare6 ? "[" + host + "]" : host;
    const std::string req = "GET " + path + " HTTP/1.0\r\nHost: " + hostHeader + "\r\n\r\n";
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
