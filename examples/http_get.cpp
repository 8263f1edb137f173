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
#include <vector>

namespace {

RawEntry uvntep;

constexpr uint16_t ST_ESTABLISHED = 5;
constexpr uint16_t QF_INPUT = 1, QF_CONNECTED = 4, QF_CLOSED = 8;

struct Cmd : HostBlock {
    uint16_t code;
    explicit Cmd(uint16_t c, size_t data = 64) : HostBlock(c, data), code(c) {}
    uint16_t run() { return HostBlock::run(uvntep, code); }
};

// Arms the port and waits (command 66) until it is reported; its state.
uint16_t WaitFor(uint16_t pno, uint16_t flags)
{
    Cmd arm(65);
    arm.put16(4, pno);
    arm.put16(6, flags);
    arm.run();
    for (;;) {
        Cmd wait(66);
        wait.put16(4, 0xFFFF);
        if (wait.run() == 1 && wait.get32(6) == pno)
            return wait.get16(14);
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

    Cmd open(64);
    open.put32(10, 0x7F000001);
    open.put16(14, port);
    const uint16_t p = open.run();
    if (p >= 4096) {
        fprintf(stderr, "open refused: %d\n", static_cast<int16_t>(p));
        return 1;
    }
    if (WaitFor(p, QF_CONNECTED | QF_CLOSED) != ST_ESTABLISHED) {
        fprintf(stderr, "could not connect to 127.0.0.1:%u\n", port);
        return 1;
    }
    const std::string req = "GET " + path + " HTTP/1.0\r\nHost: 127.0.0.1\r\n\r\n";
    Cmd write(14, 4 + req.size());
    write.put16(4, p);
    write.put16(6, static_cast<uint16_t>(req.size()));
    memcpy(write.b.data() + 8, req.data(), req.size());
    write.run();

    // Read until the server has closed and nothing is left.
    std::string resp;
    auto read = [&] {
        Cmd r(55, 6 + 16000);
        r.put16(4, p);
        r.put16(6, 16000);
        const uint16_t n = r.run();
        if (n == 0 || n >= 60000)
            return false;
        resp.append(reinterpret_cast<char *>(r.b.data() + 10), n);
        return true;
    };
    for (;;) {
        if (read())
            continue;
        if (WaitFor(p, QF_INPUT) == ST_ESTABLISHED)
            continue; // input arrived
        while (read()) {
        }
        break;
    }
    Cmd release(4);
    release.put16(4, p);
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
