// TLS made of command blocks, both ways:
//
//   https_get get PORT PATH CA-FILE [output-file] [libzeip.so]
//       an HTTPS client: a client TLS context trusting CA-FILE (command
//       130), a connection to 127.0.0.1:PORT (64), TLS started on it with
//       the name "localhost" sent and checked (132), a GET request written
//       (14) and the answer read (55) until the server closes; prints the
//       status line, the TLS status (133) and the sizes.
//   https_get echo CERT KEY [connections] [libzeip.so]
//       a TLS echo server: a server context (130), a listening port (58)
//       whose connections handshake before they are handed out (132), each
//       taken (59) and echoed until the peer closes (55, 14, 56).
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dlfcn.h>
#include <set>
#include <string>

#include "host_block.h"

namespace {

// Must hold the library's UVNTEP before any Cmd runs; main sets it from dlsym before calling Get
// or Echo.
RawEntry uvntep;

// Keeps its code so the same block can be run again, as Echo's accept loop does with one block;
// each run writes the code back before calling the library.
struct Cmd : HostBlock {
    uint16_t code;
    explicit Cmd(uint16_t c, size_t data = 64) : HostBlock(c, data), code(c) {}
    uint16_t run() { return HostBlock::run(uvntep, code); }
};

// Asks for reports of the flagged events (ZEIP_QF bits ORed) of port pno on the port queue; the
// result is ignored. Every handler below arms again after taking an event, before it waits again.
void Arm(uint16_t pno, uint16_t flags)
{
    Cmd arm(ZEIP_CMD_ARM_REPORTS);
    zeip_put16(arm.rec<zeip_arm_reports>()->p_no, pno);
    zeip_put16(arm.rec<zeip_arm_reports>()->flags, flags);
    arm.run();
}

// Waits for the next port event; its port and state.
uint32_t NextEvent(uint16_t *state)
{
    // Any result other than 1 (no event) just waits again, so this returns only once an event
    // arrives.
    for (;;) {
        Cmd wait(ZEIP_CMD_EVENT_WAIT);
        auto *ev = wait.rec<zeip_event>();
        zeip_put16(ev->q_no, ZEIP_PORT_QUEUE);
        if (wait.run() == 1) {
            *state = zeip_get16(ev->state);
            // The event carries a 32-bit port number; callers narrow it to 16 bits.
            return zeip_get32(ev->p_no);
        }
    }
}

// Events for other ports are read and dropped here, so this is used only where a single port is in
// play, as in Get.
uint16_t WaitFor(uint16_t pno, uint16_t flags)
{
    Arm(pno, flags);
    uint16_t state;
    while (NextEvent(&state) != pno) {
    }
    return state;
}

// Command 130: a context from a CA file, a certificate and a key.
uint16_t Context(uint16_t flags, const std::string &ca, const std::string &cert, const std::string &key)
{
    // The three texts are packed end to end after the fixed fields and the three lengths tell them
    // apart; for example a 6-byte CA path with no certificate or key gives 6 bytes of texts with
    // cert_len and key_len 0.
    Cmd c(ZEIP_CMD_TLS_CONTEXT, offsetof(zeip_tls_context, texts) + ca.size() + cert.size() + key.size());
    auto *r = c.rec<zeip_tls_context>();
    zeip_put16(r->flags, flags);
    zeip_put16(r->ca_file_len, static_cast<uint16_t>(ca.size()));
    zeip_put16(r->cert_len, static_cast<uint16_t>(cert.size()));
    zeip_put16(r->key_len, static_cast<uint16_t>(key.size()));
    // The order CA, certificate, key must match the order of the length fields above.
    const std::string texts = ca + cert + key;
    memcpy(c.data() + offsetof(zeip_tls_context, texts), texts.data(), texts.size());
    // The answer is the context number; callers treat anything above 64 as a refusal.
    return c.run();
}

uint16_t StartTls(uint16_t pno, uint16_t ctx, const std::string &name)
{
    // The name follows the fixed fields with its length in name_len; an empty name gives a block
    // with no name bytes.
    Cmd c(ZEIP_CMD_TLS_START, offsetof(zeip_tls_start, name) + name.size());
    auto *r = c.rec<zeip_tls_start>();
    zeip_put16(r->p_no, pno);
    zeip_put16(r->context, ctx);
    zeip_put16(r->name_len, static_cast<uint16_t>(name.size()));
    memcpy(c.data() + offsetof(zeip_tls_start, name), name.data(), name.size());
    // Callers take 0 as started.
    return c.run();
}

uint16_t Write(uint16_t pno, const void *data, size_t len)
{
    // The block is sized to the data, so any length fits; the result is not checked by callers
    // here.
    Cmd w(ZEIP_CMD_WRITE, offsetof(zeip_port_write, buf) + len);
    auto *wr = w.rec<zeip_port_write>();
    zeip_put16(wr->p_no, pno);
    zeip_put16(wr->len, static_cast<uint16_t>(len));
    memcpy(wr->buf, data, len);
    return w.run();
}

// Command 55: appends what the port holds to `to`; false when nothing was there.
bool Read(uint16_t pno, std::string &to)
{
    // A result of 60000 or more is an error word and counts as nothing read. For example, 300
    // waiting bytes append 300 and answer true; 0 answers false.
    Cmd r(ZEIP_CMD_TCP_READ, offsetof(zeip_tcp_read, buf) + 16000);
    auto *rd = r.rec<zeip_tcp_read>();
    zeip_put16(rd->p_no, pno);
    zeip_put16(rd->max_len, 16000);
    const uint16_t n = r.run();
    if (n == 0 || n >= 60000)
        return false;
    to.append(reinterpret_cast<char *>(rd->buf), n);
    return true;
}

void Release(uint16_t pno)
{
    Cmd release(ZEIP_CMD_PORT_RELEASE);
    zeip_put16(release.rec<zeip_port_ref>()->p_no, pno);
    release.run();
}

int Get(uint16_t port, const std::string &path, const std::string &ca, const char *out)
{
    // A client context: flags 0, trusting only the CA file, with no certificate or key.
    const uint16_t ctx = Context(0, ca, "", "");
    if (ctx > 64) {
        fprintf(stderr, "context refused: %04X\n", ctx);
        return 1;
    }
    Cmd open(ZEIP_CMD_TCP_OPEN);
    zeip_put32(open.rec<zeip_tcp_open>()->remote_ip, 0x7F000001);
    zeip_put16(open.rec<zeip_tcp_open>()->remote_port, port);
    const uint16_t p = open.run();
    // WaitFor runs only for a valid port; it waits for either a connected or a closed report, and
    // only ESTABLISHED goes on.
    if (p >= 4096 || WaitFor(p, ZEIP_QF_CONNECTED | ZEIP_QF_CLOSED) != ZEIP_STATE_ESTABLISHED) {
        fprintf(stderr, "could not connect to 127.0.0.1:%u\n", port);
        return 1;
    }
    if (StartTls(p, ctx, "localhost") != 0) {
        fprintf(stderr, "TLS did not start\n");
        return 1;
    }
    // Written at once: it goes out encrypted when the handshake is done.
    const std::string req = "GET " + path + " HTTP/1.0\r\nHost: localhost\r\n\r\n";
    Write(p, req.data(), req.size());
    std::string resp;
    // Drains what is there, then waits for input or close; an ESTABLISHED event means more input,
    // any other state means the server is closing, so whatever is left is drained and the loop
    // ends.
    for (;;) {
        if (Read(p, resp))
            continue;
        if (WaitFor(p, ZEIP_QF_INPUT | ZEIP_QF_CLOSED) == ZEIP_STATE_ESTABLISHED)
            continue;
        while (Read(p, resp)) {
        }
        break;
    }
    // 512 bytes leave room after the fixed fields for the subject and issuer texts, which are not
    // NUL-terminated; they are printed with explicit lengths, the issuer starting subjectLen bytes
    // in.
    Cmd st(ZEIP_CMD_TLS_STATUS, 512);
    auto *s = st.rec<zeip_tls_status>();
    zeip_put16(s->p_no, p);
    st.run();
    const int subjectLen = zeip_get16(s->subject_len);
    const int issuerLen = zeip_get16(s->issuer_len);
    const char *texts = reinterpret_cast<const char *>(st.data() + offsetof(zeip_tls_status, texts));
    if (zeip_get16(s->error) != 0) {
        fprintf(stderr, "TLS failed: port error %u, verify %u\n", zeip_get16(s->error), zeip_get16(s->verify));
        return 1;
    }
    printf("tls: %.16s %.64s, verify %u\n", s->protocol, s->cipher, zeip_get16(s->verify));
    printf("peer: %.*s, issued by %.*s\n", subjectLen, texts, issuerLen, texts + subjectLen);
    Release(p);
    // The body begins after the first blank line; with no blank line the whole answer counts as
    // body. For "HTTP/1.0 200 OK\r\n\r\nhi", head is 15 and body 19.
    const size_t head = resp.find("\r\n\r\n");
    const size_t body = head == std::string::npos ? 0 : head + 4;
    printf("%s\n", resp.substr(0, resp.find("\r\n")).c_str());
    printf("received %zu bytes: %zu of headers, %zu of body\n", resp.size(), body, resp.size() - body);
    if (out) {
        if (FILE *f = fopen(out, "wb")) {
            fwrite(resp.data() + body, 1, resp.size() - body, f);
            fclose(f);
        }
    }
    return 0;
}

int Echo(const std::string &cert, const std::string &key, int connections)
{
    // A server context: certificate and key, no CA file.
    const uint16_t ctx = Context(ZEIP_TLS_SERVER, "", cert, key);
    if (ctx > 64) {
        fprintf(stderr, "context refused: %04X\n", ctx);
        return 1;
    }
    // The port field is left zero from the zeroed block, so the system picks the port, read back
    // through command 7 below.
    Cmd listen(ZEIP_CMD_TCP_LISTEN);
    zeip_put32(listen.rec<zeip_tcp_listen>()->local_ip, 0x7F000001);
    const uint16_t lp = listen.run();
    // TLS started on the listening port makes each accepted connection handshake before it is
    // handed out.
    if (lp >= 4096 || StartTls(lp, ctx, "") != 0) {
        fprintf(stderr, "cannot listen\n");
        return 1;
    }
    Cmd st(ZEIP_CMD_PORT_STATUS);
    zeip_put16(st.rec<zeip_port_status>()->p_no, lp);
    st.run();
    printf("listening on port %u (TLS)\n", zeip_get16(st.rec<zeip_port_status>()->local_port));
    fflush(stdout);
    Arm(lp, ZEIP_QF_INPUT);
    // Connections accepted but not yet released; the loop runs until enough have been accepted and
    // every one of them is released. With connections 1, it ends only after the first connection
    // is closed and released.
    std::set<uint16_t> open;
    int served = 0;
    while (served < connections || !open.empty()) {
        uint16_t state;
        const uint16_t p = static_cast<uint16_t>(NextEvent(&state));
        if (p == lp) {
            Cmd take(ZEIP_CMD_TCP_ACCEPT);
            zeip_put16(take.data(), lp);
            // Takes every pending connection until the answer is 4096 or more; served counts
            // accepts, not finished connections.
            for (uint16_t c; (c = take.run()) < 4096;) {
                open.insert(c);
                served++;
                Arm(c, ZEIP_QF_INPUT | ZEIP_QF_CLOSED);
            }
            Arm(lp, ZEIP_QF_INPUT);
            continue;
        }
        std::string in;
        // Gathers all waiting input so it is echoed in one write.
        while (Read(p, in)) {
        }
        if (!in.empty()) {
            Write(p, in.data(), in.size());
            Arm(p, ZEIP_QF_INPUT | ZEIP_QF_CLOSED);
        } else if (state == ZEIP_STATE_PEER_CLOSED) {
            Cmd close(ZEIP_CMD_TCP_CLOSE);
            zeip_put16(close.data(), p);
            close.run(); // close_notify after every byte echoed
            Arm(p, ZEIP_QF_CLOSED);
        } else if (state == ZEIP_STATE_CLOSED) {
            Release(p);
            open.erase(p);
        } else {
            Arm(p, ZEIP_QF_INPUT | ZEIP_QF_CLOSED);
        }
    }
    // Released only after every accepted connection has been released.
    Release(lp);
    printf("served %d TLS connections\n", served);
    return 0;
}

} // namespace

int main(int argc, char **argv)
{
    const std::string mode = argc > 1 ? argv[1] : "";
    if (!(mode == "get" && argc >= 5) && !(mode == "echo" && argc >= 4)) {
        fprintf(stderr, "usage: https_get get PORT PATH CA-FILE [output-file] [libzeip.so]\n"
                        "       https_get echo CERT KEY [connections] [libzeip.so]\n");
        return 2;
    }
    // The optional output file shifts the library argument: get takes it at index 6, echo at index
    // 5 after the optional connection count.
    const int libArg = mode == "get" ? 6 : 5;
    const char *lib = argc > libArg ? argv[libArg] : "build/lib/libzeip.so";
    void *h = dlopen(lib, RTLD_NOW);
    if (!h || !(uvntep = reinterpret_cast<RawEntry>(dlsym(h, "UVNTEP")))) {
        fprintf(stderr, "cannot load %s\n", lib);
        return 1;
    }
    const int rc = mode == "get" ? Get(static_cast<uint16_t>(atoi(argv[2])), argv[3], argv[4], argc > 5 ? argv[5] : nullptr)
                                 : Echo(argv[2], argv[3], argc > 4 ? atoi(argv[4]) : 1);
    dlclose(h);
    return rc;
}
