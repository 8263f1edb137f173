// TLS ports against plain OpenSSL, side by side in one run:
//   tls-bulk       bytes/s over one loopback TLS connection: the library sends
//                  with command 14 and then receives with command 55, against
//                  a plain blocking SSL_write/SSL_read client moving the same
//                  bytes; the far end is the same plain OpenSSL server thread
//                  for both, with the same cipher suite; the host and the
//                  library on one CPU, the far end on the other, and both
//                  ends of the connection on cubic (congestion.h);
//   tls-handshake  handshakes/s through a listening port with a server
//                  context (the host takes each connection with 59 and
//                  releases it with 4), against a plain OpenSSL accept loop;
//                  the clients are the same plain blocking OpenSSL clients.
//
//   tls_bench [megabytes] [handshakes] [bulk|handshake]
#include "bench/congestion.h"
#include "bench/rounds.h"
#include "core/library.h"
#include "examples/host_block.h"

#include <zeip/zeip.h>

#include <arpa/inet.h>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <malloc.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <string>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;
// Size of every bulk write and read. main rounds the bulk total down to a multiple of it, so the
// write loops move whole blocks only: 64 MB is 67108864 bytes, 67108864 / 16000 = 4194 blocks, and
// 4194 × 16000 = 67104000 bytes.
constexpr int kBlock = 16000;
// The one TLS 1.3 suite that both plain contexts allow, so every plain handshake and record uses
// it.
constexpr const char *kSuite = "TLS_AES_128_GCM_SHA256";

// Converts a steady-clock span into seconds as a double.
double Secs(Clock::duration d)
{
    return std::chrono::duration<double>(d).count();
}

// Each Cmd is built with its command code and data size (64 bytes unless given). run hands that
// code to HostBlock::run with UVNTEP and answers its 16-bit result, which the helpers below read
// as a port or context number, a byte count or a status.
struct Cmd : HostBlock {
    explicit Cmd(uint16_t code, size_t data = 64) : HostBlock(code, data) {}
    uint16_t run(uint16_t code) { return HostBlock::run(UVNTEP, code); }
};

// A self-signed certificate and its key, written as PEM files.
std::string Dir;
// Both are filled in by MakeCertificate inside Dir. The plain server context loads them by these
// full paths, while the library contexts name the same files relative to its root.
std::string CertPath, KeyPath;

// Must run before PlainServerCtx and before ZEIP_ROOT is set, since both need Dir and the two
// files. It makes a P-256 key and a version-3 certificate (OpenSSL counts versions from 0) for CN
// localhost, valid for 86400 seconds from now.
void MakeCertificate()
{
    char tmpl[] = "/tmp/zeip-tls-bench-XXXXXX";
    // mkdtemp replaces the X's in place, which is why the template is a writable array rather than
    // a literal.
    Dir = mkdtemp(tmpl);
    CertPath = Dir + "/cert.pem";
    KeyPath = Dir + "/key.pem";
    EVP_PKEY *key = EVP_EC_gen("P-256");
    X509 *x = X509_new();
    X509_set_version(x, 2);
    ASN1_INTEGER_set(X509_get_serialNumber(x), 1);
    X509_gmtime_adj(X509_getm_notBefore(x), 0);
    X509_gmtime_adj(X509_getm_notAfter(x), 86400);
    X509_set_pubkey(x, key);
    X509_NAME *name = X509_get_subject_name(x);
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char *>("localhost"), -1,
                               -1, 0);
    // The issuer is the subject's own name and the certificate is signed with its own key, which
    // makes it self-signed.
    X509_set_issuer_name(x, name);
    X509_sign(x, key, EVP_sha256());
    FILE *f = fopen(CertPath.c_str(), "w");
    PEM_write_X509(f, x);
    fclose(f);
    f = fopen(KeyPath.c_str(), "w");
    PEM_write_PrivateKey(f, key, nullptr, nullptr, 0, nullptr, nullptr);
    fclose(f);
    X509_free(x);
    EVP_PKEY_free(key);
}

// Session caching is off and no tickets are sent, so no client can resume a session. Every plain
// handshake is therefore a full one, like the library's.
SSL_CTX *PlainServerCtx()
{
    SSL_CTX *ctx = SSL_CTX_new(TLS_server_method());
    SSL_CTX_set_min_proto_version(ctx, TLS1_3_VERSION);
    SSL_CTX_set_ciphersuites(ctx, kSuite);
    SSL_CTX_use_certificate_file(ctx, CertPath.c_str(), SSL_FILETYPE_PEM);
    SSL_CTX_use_PrivateKey_file(ctx, KeyPath.c_str(), SSL_FILETYPE_PEM);
    SSL_CTX_set_session_cache_mode(ctx, SSL_SESS_CACHE_OFF);
    SSL_CTX_set_num_tickets(ctx, 0);
    return ctx;
}

// Verification is off because the server's certificate is self-signed.
SSL_CTX *PlainClientCtx()
{
    SSL_CTX *ctx = SSL_CTX_new(TLS_client_method());
    SSL_CTX_set_min_proto_version(ctx, TLS1_3_VERSION);
    SSL_CTX_set_ciphersuites(ctx, kSuite);
    SSL_CTX_set_verify(ctx, SSL_VERIFY_NONE, nullptr);
    return ctx;
}

// sin_port stays 0, so the kernel picks a free loopback port; getsockname then reads that port
// back for the caller. The backlog is 128.
int Listener(uint16_t *port)
{
    int l = socket(AF_INET, SOCK_STREAM, 0);
    int one = 1;
    setsockopt(l, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(l, reinterpret_cast<sockaddr *>(&a), sizeof a);
    listen(l, 128);
    socklen_t len = sizeof a;
    getsockname(l, reinterpret_cast<sockaddr *>(&a), &len);
    *port = ntohs(a.sin_port);
    return l;
}

// Answers -1, with the socket already closed, when the connection is refused.
int Connect(uint16_t port)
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

// ---- library commands

uint16_t Context(uint16_t flags, const std::string &cert, const std::string &key)
{
    // Data layout: flags at offset 2, certificate length at 8, key length at 10, then the
    // certificate bytes and the key bytes from offset 12. Both lengths are cut to 16 bits. main
    // treats an answer above 64 as a failure.
    Cmd c(ZEIP_CMD_TLS_CONTEXT, 12 + cert.size() + key.size());
    zeip_put16(c.data() + 2, flags);
    zeip_put16(c.data() + 8, static_cast<uint16_t>(cert.size()));
    zeip_put16(c.data() + 10, static_cast<uint16_t>(key.size()));
    memcpy(c.data() + 12, cert.data(), cert.size());
    memcpy(c.data() + 12 + cert.size(), key.data(), key.size());
    return c.run(ZEIP_CMD_TLS_CONTEXT);
}

// The port number goes at offset 0 and the context number at offset 2.
uint16_t StartTls(uint16_t pno, uint16_t ctx)
{
    Cmd c(ZEIP_CMD_TLS_START, 8);
    zeip_put16(c.data(), pno);
    zeip_put16(c.data() + 2, ctx);
    return c.run(ZEIP_CMD_TLS_START);
}

// Answers the 16-bit state at offset 2 of the status data; callers keep looping while it reads 1.
uint16_t TlsState(uint16_t pno)
{
    Cmd c(ZEIP_CMD_TLS_STATUS, 92);
    zeip_put16(c.data(), pno);
    c.run(ZEIP_CMD_TLS_STATUS);
    return zeip_get16(c.data() + 2);
}

// PortState and LocalPort issue the same status command and read different fields of its record.
uint16_t PortState(uint16_t pno)
{
    Cmd c(ZEIP_CMD_PORT_STATUS);
    zeip_put16(c.rec<zeip_port_status>()->p_no, pno);
    c.run(ZEIP_CMD_PORT_STATUS);
    return zeip_get16(c.rec<zeip_port_status>()->state);
}

uint16_t LocalPort(uint16_t pno)
{
    Cmd c(ZEIP_CMD_PORT_STATUS);
    zeip_put16(c.rec<zeip_port_status>()->p_no, pno);
    c.run(ZEIP_CMD_PORT_STATUS);
    return zeip_get16(c.rec<zeip_port_status>()->local_port);
}

// Asks for reports of the given events on the port; WaitEvent then waits on the port queue for
// one.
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

// The queue number is written again on every call, so one Cmd can be reused across many waits.
void WaitEvent(Cmd &wait)
{
    zeip_put16(wait.rec<zeip_event>()->q_no, ZEIP_PORT_QUEUE);
    wait.run(ZEIP_CMD_EVENT_WAIT);
}

// ---- bulk

// The CPU of the bulk rounds' far end, chosen before the host's side is
// pinned to the other.
int FarCpu = -1;

// The far end of every bulk round: takes `total` bytes, then sends as many.
void PlainBulkServer(SSL_CTX *ctx, int listener, size_t total)
{
    // FarCpu was chosen in main before the process was pinned. A new thread inherits its starter's
    // placement, so without this call the far end would share CPU 0 with the host.
    rounds::PinThread(FarCpu);
    int s = accept(listener, nullptr, nullptr);
    congestion::SetBothEnds(s);
    SSL *ssl = SSL_new(ctx);
    SSL_set_fd(ssl, s);
    if (SSL_accept(ssl) == 1) {
        // One buffer of 0x5A bytes serves both the reads and the replies.
        std::vector<char> buf(kBlock, 0x5A);
        size_t n = 0, got = 0, sent = 0;
        // The reply starts only once all `total` bytes have arrived. With total a multiple of
        // kBlock, the replies are whole blocks that add up to exactly total.
        while (got < total && SSL_read_ex(ssl, buf.data(), buf.size(), &n) == 1)
            got += n;
        while (got >= total && sent < total && SSL_write_ex(ssl, buf.data(), kBlock, &n) == 1)
            sent += n;
        // A short count on either leg is reported on stderr along with OpenSSL's error queue.
        if (got < total || sent < total) {
            fprintf(stderr, "tls_bench: the plain server got %zu and sent %zu of %zu bytes\n", got, sent, total);
            ERR_print_errors_fp(stderr);
        }
        SSL_shutdown(ssl);
    }
    SSL_free(ssl);
    close(s);
}

// Each round makes its own listener and far-end thread. The clock starts only after the TLS
// handshake, so the value covers data transfer alone. The Sample leaves cpu below 0, so Compare
// counts the whole round's CPU time, handshake and thread start included.
rounds::Sample BulkLibrary(SSL_CTX *server, uint16_t clientCtx, size_t total)
{
    uint16_t port;
    int l = Listener(&port);
    std::thread far(PlainBulkServer, server, l, total);
    Cmd open(ZEIP_CMD_TCP_OPEN);
    zeip_put32(open.rec<zeip_tcp_open>()->remote_ip, 0x7F000001);
    zeip_put16(open.rec<zeip_tcp_open>()->remote_port, port);
    const uint16_t p = open.run(ZEIP_CMD_TCP_OPEN);
    while (PortState(p) != ZEIP_STATE_ESTABLISHED)
        std::this_thread::yield();
    StartTls(p, clientCtx);
    Cmd wait(ZEIP_CMD_EVENT_WAIT);
    // Loops while the TLS state reads 1, re-arming for connected and input events and yielding on
    // each pass.
    while (TlsState(p) == 1) {
        Arm(p, ZEIP_QF_CONNECTED | ZEIP_QF_INPUT);
        std::this_thread::yield();
    }
    const auto t0 = Clock::now();
    // The write command is built once with kBlock bytes of 0x5A and reused for every block.
    Cmd w(ZEIP_CMD_WRITE, offsetof(zeip_port_write, buf) + kBlock);
    zeip_put16(w.rec<zeip_port_write>()->p_no, p);
    zeip_put16(w.rec<zeip_port_write>()->len, kBlock);
    memset(w.rec<zeip_port_write>()->buf, 0x5A, kBlock);
    for (size_t sent = 0; sent < total;) {
        // Only an answer of exactly kBlock advances `sent`. Any other answer waits for an output
        // event and resends the same block, so partial acceptance is never counted.
        if (w.run(ZEIP_CMD_WRITE) == kBlock) {
            sent += kBlock;
            continue;
        }
        Arm(p, ZEIP_QF_OUTPUT);
        WaitEvent(wait);
    }
    Cmd r(ZEIP_CMD_TCP_READ, offsetof(zeip_tcp_read, buf) + kBlock);
    zeip_put16(r.rec<zeip_tcp_read>()->p_no, p);
    zeip_put16(r.rec<zeip_tcp_read>()->max_len, kBlock);
    for (size_t got = 0; got < total;) {
        const uint16_t n = r.run(ZEIP_CMD_TCP_READ);
        // Answers from 1 to 59999 count as bytes received; 0 or larger answers mean waiting for
        // input instead.
        if (n > 0 && n < 60000) {
            got += n;
            continue;
        }
        Arm(p, ZEIP_QF_INPUT);
        WaitEvent(wait);
    }
    // Both directions are counted: total 67104000 bytes over 0.5 s gives 2 × 67104000 / 0.5 =
    // 268416000 B/s and 2 × 67104000 / 16000 = 8388 operations.
    const double s = Secs(Clock::now() - t0);
    // The join comes after the clock stops, so the far end's shutdown is not timed.
    far.join();
    Release(p);
    close(l);
    return {2.0 * static_cast<double>(total) / s, 2.0 * static_cast<double>(total) / kBlock};
}

// Mirrors BulkLibrary with a blocking OpenSSL client: the same far end, the same per-round
// listener, the handshake before t0 and the same value formula.
rounds::Sample BulkPlain(SSL_CTX *server, SSL_CTX *client, size_t total)
{
    uint16_t port;
    int l = Listener(&port);
    std::thread far(PlainBulkServer, server, l, total);
    int s = Connect(port);
    SSL *ssl = SSL_new(client);
    SSL_set_fd(ssl, s);
    SSL_connect(ssl);
    const auto t0 = Clock::now();
    std::vector<char> buf(kBlock, 0x5A);
    size_t n = 0;
    for (size_t sent = 0; sent < total && SSL_write_ex(ssl, buf.data(), kBlock, &n) == 1;)
        sent += n;
    for (size_t got = 0; got < total && SSL_read_ex(ssl, buf.data(), buf.size(), &n) == 1;)
        got += n;
    const double secs = Secs(Clock::now() - t0);
    far.join();
    SSL_free(ssl);
    close(s);
    close(l);
    return {2.0 * static_cast<double>(total) / secs, 2.0 * static_cast<double>(total) / kBlock};
}

// ---- handshakes

// `count` full handshakes one after the other from a plain client.
void PlainClients(SSL_CTX *client, uint16_t port, int count)
{
    // Clients run one after another, each on a new TCP connection with a full handshake, so the
    // server side never has more than one connection pending.
    for (int i = 0; i < count; i++) {
        int s = Connect(port);
        SSL *ssl = SSL_new(client);
        SSL_set_fd(ssl, s);
        if (SSL_connect(ssl) == 1) {
            char one;
            SSL_read(ssl, &one, 1); // the server's byte: its side is done too
        }
        SSL_free(ssl);
        close(s);
    }
}

// The TLS context is attached to the listening port itself, so connections accepted from it do
// their handshakes as server. The clock starts before the client thread and stops after it joins,
// so it covers all `count` handshakes.
rounds::Sample HandshakesLibrary(uint16_t serverCtx, SSL_CTX *client, int count)
{
    Cmd listen(ZEIP_CMD_TCP_LISTEN);
    zeip_put32(listen.rec<zeip_tcp_listen>()->local_ip, 0x7F000001);
    const uint16_t lp = listen.run(ZEIP_CMD_TCP_LISTEN);
    StartTls(lp, serverCtx);
    const uint16_t port = LocalPort(lp);
    const auto t0 = Clock::now();
    std::thread clients(PlainClients, client, port, count);
    Cmd take(ZEIP_CMD_TCP_ACCEPT);
    // The accept command carries the listening port number at offset 0 and is reused for every
    // accept.
    zeip_put16(take.data(), lp);
    Cmd w(ZEIP_CMD_WRITE, offsetof(zeip_port_write, buf) + 1);
    zeip_put16(w.rec<zeip_port_write>()->len, 1);
    Cmd wait(ZEIP_CMD_EVENT_WAIT);
    for (int taken = 0; taken < count;) {
        const uint16_t p = take.run(ZEIP_CMD_TCP_ACCEPT);
        // An answer below 4096 is taken as an accepted port. It gets the one byte that
        // PlainClients waits for and is then closed; any other answer arms the listener for input
        // and waits.
        if (p < 4096) {
            zeip_put16(w.rec<zeip_port_write>()->p_no, p);
            w.run(ZEIP_CMD_WRITE);
            Cmd close(ZEIP_CMD_TCP_CLOSE);
            zeip_put16(close.data(), p);
            close.run(ZEIP_CMD_TCP_CLOSE);
            taken++;
            continue;
        }
        Arm(lp, ZEIP_QF_INPUT);
        WaitEvent(wait);
    }
    clients.join();
    const double s = Secs(Clock::now() - t0);
    Release(lp);
    // Connections closed by the host end by themselves; release them all.
    for (uint16_t p = 1; p < 4096; p++) {
        Cmd st(ZEIP_CMD_PORT_STATUS);
        zeip_put16(st.rec<zeip_port_status>()->p_no, p);
        st.run(ZEIP_CMD_PORT_STATUS);
        // The sweep runs after the clock stops, so it adds to the round's CPU time but not to its
        // value. Only ports whose status type reads 0x45 are released.
        if (st.rec<zeip_port_status>()->type == 0x45)
            Release(p);
    }
    // For example, 200 handshakes in 0.4 s give 500 hs/s, with 200 operations.
    return {count / s, static_cast<double>(count)};
}

// Each round gets a fresh listener. The blocking accept loop takes clients one by one and sends
// each the byte it waits for before shutting down.
rounds::Sample HandshakesPlain(SSL_CTX *server, SSL_CTX *client, int count)
{
    uint16_t port;
    int l = Listener(&port);
    const auto t0 = Clock::now();
    std::thread clients(PlainClients, client, port, count);
    for (int i = 0; i < count; i++) {
        int s = accept(l, nullptr, nullptr);
        SSL *ssl = SSL_new(server);
        SSL_set_fd(ssl, s);
        if (SSL_accept(ssl) == 1) {
            SSL_write(ssl, "x", 1);
            SSL_shutdown(ssl);
        }
        SSL_free(ssl);
        close(s);
    }
    clients.join();
    const double s = Secs(Clock::now() - t0);
    close(l);
    return {count / s, static_cast<double>(count)};
}

// Heap bytes that one idle TLS connection holds inside the library after its
// handshake and a first exchange: `count` client ports and as many accepted
// server ports, measured with the allocator's own count.
void Memory(uint16_t serverCtx, uint16_t clientCtx, int count)
{
    Cmd listen(ZEIP_CMD_TCP_LISTEN);
    zeip_put32(listen.rec<zeip_tcp_listen>()->local_ip, 0x7F000001);
    const uint16_t lp = listen.run(ZEIP_CMD_TCP_LISTEN);
    StartTls(lp, serverCtx);
    const uint16_t port = LocalPort(lp);
    // The baseline is read after the listener and its TLS setup exist, so only per-connection
    // allocations fall between the two reads. uordblks counts every allocation in the process.
    const size_t before = mallinfo2().uordblks;
    std::vector<uint16_t> clients, servers;
    Cmd take(ZEIP_CMD_TCP_ACCEPT);
    zeip_put16(take.data(), lp);
    for (int i = 0; i < count; i++) {
        Cmd open(ZEIP_CMD_TCP_OPEN);
        zeip_put32(open.rec<zeip_tcp_open>()->remote_ip, 0x7F000001);
        zeip_put16(open.rec<zeip_tcp_open>()->remote_port, port);
        const uint16_t p = open.run(ZEIP_CMD_TCP_OPEN);
        while (PortState(p) != ZEIP_STATE_ESTABLISHED)
            std::this_thread::yield();
        StartTls(p, clientCtx);
        uint16_t a;
        // The accept is polled with yields rather than events until it answers a port below 4096.
        while ((a = take.run(ZEIP_CMD_TCP_ACCEPT)) >= 4096)
            std::this_thread::yield();
        while (TlsState(p) == 1)
            std::this_thread::yield();
        clients.push_back(p);
        servers.push_back(a);
    }
    const size_t after = mallinfo2().uordblks;
    // The growth is split over both ends of every connection: 200 connections give 400 ends, and
    // 4000000 bytes of growth reads as 10000 bytes per end.
    printf("memory tls-connection | %.0f bytes per connection end | %d ends\n",
           static_cast<double>(after - before) / (2.0 * count), 2 * count);
    for (uint16_t p : clients)
        Release(p);
    for (uint16_t p : servers)
        Release(p);
    Release(lp);
}

} // namespace

// Arguments: megabytes per bulk direction (default 64), handshakes per round (default 200, also
// the connection count for memory), and an optional choice of bulk, memory or handshake. With no
// choice, all three run.
int main(int argc, char **argv)
{
    const size_t megabytes = argc > 1 ? strtoul(argv[1], nullptr, 10) : 64;
    const int handshakes = argc > 2 ? atoi(argv[2]) : 200;
    const std::string only = argc > 3 ? argv[3] : "";
    MakeCertificate();
    // The library finds its files beneath its root: the certificate's
    // directory is the root, and its logs go there too.
    setenv("ZEIP_ROOT", Dir.c_str(), 1);
    SSL_CTX *server = PlainServerCtx();
    SSL_CTX *client = PlainClientCtx();
    // The library's contexts with the same certificate; the suite is the
    // one both sides prefer first (TLS 1.3 with AES-128-GCM).
    OnLoadUnload(nullptr, 1, nullptr);
    const uint16_t libClient = Context(ZEIP_TLS_NO_VERIFY, "", "");
    const uint16_t libServer = Context(ZEIP_TLS_SERVER, "/cert.pem", "/key.pem");
    // A context answer above 64 stops the run before any figure, printing both answers in hex.
    if (libClient > 64 || libServer > 64) {
        fprintf(stderr, "tls_bench: contexts %x %x\n", libClient, libServer);
        return 1;
    }
    if (only.empty() || only == "bulk") {
        const size_t total = (megabytes << 20) / kBlock * kBlock;
        // FarCpu must be read before Placement narrows the process's allowed CPUs to one, or
        // NthCpu(1) would wrap round to that same CPU.
        FarCpu = rounds::NthCpu(1);
        // The pinning lasts only for this block; the destructor frees every thread again, so the
        // memory and handshake runs are unpinned.
        rounds::Placement place(rounds::NthCpu(0));
        rounds::PrintFigure("tls-bulk", "B/s",
                            rounds::Compare([&] { return BulkLibrary(server, libClient, total); },
                                            [&] { return BulkPlain(server, client, total); }, rounds::RoundCount()));
    }
    // Uses the handshake count as the number of connections.
    if (only.empty() || only == "memory")
        Memory(libServer, libClient, handshakes);
    if (only.empty() || only == "handshake") {
        rounds::PrintFigure("tls-handshake", "hs/s",
                            rounds::Compare([&] { return HandshakesLibrary(libServer, client, handshakes); },
                                            [&] { return HandshakesPlain(server, client, handshakes); }, rounds::RoundCount()));
    }
    // The library is unloaded before the plain contexts are freed and the temporary directory is
    // removed.
    OnLoadUnload(nullptr, 0, nullptr);
    SSL_CTX_free(server);
    SSL_CTX_free(client);
    (void)!system(("rm -rf " + Dir).c_str());
    return 0;
}
