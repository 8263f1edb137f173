// The TLS transport: a session on a port's TCP socket. Each TLS connection
// owns one SSL object that talks to two memory BIOs: the transport reads
// ciphertext from the port's socket into one and sends what the session
// writes into the other, and ends its sending as TCP does. The
// session never touches the socket itself, which gives the library:
// - bytes it has read already (a server-side upgrade after a plain
//   exchange) fed to the session as the start of its stream;
// - the port's notification set computed from what the BIOs hold, one-shot
//   as for plain ports, with no blocking call and no busy loop;
// - sessions freed in the child of a fork without a byte sent on the
//   parent's connections.
// The rings hold plaintext only, so every port command and the flow control
// work on a TLS port as on a plain one.
#include "core/engine/engine.h"
#include "core/engine/engine_internal.h"
#include "core/engine/transport.h"
#include "core/engine/trace.h"

#include "core/library.h"

#include "common/host_call.h"
#include "common/logs.h"
#include "common/timer_queue.h"
#include "platform/clock.h"
#include "platform/sockets.h"

#include <arpa/inet.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <algorithm>
#include <cstddef>
#include <cstdio>
#include <cstring>
#include <new>

namespace {

// Plaintext moved per SSL call: one full record.
constexpr int kPlainChunk = 16384;
// Ciphertext buffered per direction before the engine stops reading the
// socket or encrypting more of the output ring.
constexpr size_t kCipherInCap = 65536;
constexpr size_t kCipherOutCap = 65536;

constexpr uint8_t kPhaseNone = 0;
constexpr uint8_t kPhaseHandshake = 1;
constexpr uint8_t kPhaseOpen = 2;
constexpr uint8_t kPhaseEnded = 3;

} // namespace

struct TlsSession {
    SSL *ssl;      // null on a listening port and once the connection ended
    SSL_CTX *ctx;  // a listening port's context (referenced)
    BIO *rbio;     // ciphertext in (owned by ssl)
    BIO *wbio;     // ciphertext out (owned by ssl)
    uint8_t phase;
    bool server;
    bool listening;
    // The port shows ST_CONNECTING until the handshake is done: a port
    // opened by name, or a connection accepted on a TLS listening port.
    bool hidden;
    bool socketEof;
    // The peer reset the connection: what it sent before is still read.
    bool socketReset;
    bool shutdownSent;
    // The session needs the peer's bytes before it can write (a
    // renegotiation under way).
    bool writeWaitsRead;
    uint16_t listener; // accepted: the listening port, plus 1
    long verify;
    // While hidden: the tick by which the handshake must be done. An
    // accepted connection is unknown to the host, and a connection by name
    // has a time for the whole attempt, so the library ends them itself.
    uint32_t handshakeDue;
};

namespace {

int LiveSessions;
// Hidden connections begun (accepted, or opened by name), so that the
// sweep costs nothing while there are none.
int HiddenHandshakes;

// Under the library's lock only.
uint8_t Scratch[kCipherOutCap];

bool OnTls(const Port *z)
{
    return z->transport == &kTlsTransport || z->transport == &kTlsListenerTransport;
}

TlsSession *Of(const Port *z)
{
    return OnTls(z) ? z->transportState.tls : nullptr;
}

void FreeSsl(TlsSession *t)
{
    if (t->ssl) {
        // Memory BIOs: freeing sends nothing.
        SSL_free(t->ssl);
        t->ssl = nullptr;
        t->rbio = t->wbio = nullptr;
        LiveSessions--;
    }
    if (t->ctx) {
        SSL_CTX_free(t->ctx);
        t->ctx = nullptr;
    }
}

bool IsAlert(int reason, int alert)
{
    return reason == SSL_AD_REASON_OFFSET + alert;
}

// The port error word of a failure, and its reason as text.
uint16_t Classify(TlsSession *t, unsigned long err, bool handshake, char *why, size_t whySize)
{
    const int reason = err ? ERR_GET_REASON(err) : 0;
    if (err)
        ERR_error_string_n(err, why, whySize);
    else
        snprintf(why, whySize, "%s", handshake ? "the peer ended the connection during the handshake"
                                                : "the connection failed");
    if (reason == SSL_R_CERTIFICATE_VERIFY_FAILED && t->verify != X509_V_OK) {
        snprintf(why + strlen(why), whySize - strlen(why), " (%s)",
                 X509_verify_cert_error_string(t->verify));
        if (t->server)
            return kPortErrorTlsPeerCert;
        switch (t->verify) {
        case X509_V_ERR_CERT_HAS_EXPIRED:
        case X509_V_ERR_CERT_NOT_YET_VALID:
            return kPortErrorTlsExpired;
        case X509_V_ERR_HOSTNAME_MISMATCH:
        case X509_V_ERR_IP_ADDRESS_MISMATCH:
            return kPortErrorTlsName;
        default:
            return kPortErrorTlsUntrusted;
        }
    }
    if (t->server && (reason == SSL_R_PEER_DID_NOT_RETURN_A_CERTIFICATE ||
                      reason == SSL_R_NO_CERTIFICATES_RETURNED))
        return kPortErrorTlsPeerCert;
    // The peer turned down the certificate this side sent.
    if (!t->server && (IsAlert(reason, SSL_AD_BAD_CERTIFICATE) || IsAlert(reason, SSL_AD_CERTIFICATE_REQUIRED) ||
                       IsAlert(reason, SSL_AD_UNKNOWN_CA) || IsAlert(reason, SSL_AD_CERTIFICATE_UNKNOWN) ||
                       IsAlert(reason, SSL_AD_CERTIFICATE_EXPIRED) ||
                       IsAlert(reason, SSL_AD_UNSUPPORTED_CERTIFICATE)))
        return kPortErrorTlsPeerCert;
    if (handshake) {
        switch (reason) {
        case SSL_R_WRONG_VERSION_NUMBER:
        case SSL_R_HTTP_REQUEST:
        case SSL_R_HTTPS_PROXY_REQUEST:
        case SSL_R_UNKNOWN_PROTOCOL:
        case SSL_R_PACKET_LENGTH_TOO_LONG:
        case SSL_R_RECORD_LENGTH_MISMATCH:
        case SSL_R_UNEXPECTED_MESSAGE:
            return kPortErrorTlsNotTls;
        case SSL_R_UNSUPPORTED_PROTOCOL:
        case SSL_R_NO_PROTOCOLS_AVAILABLE:
        case SSL_R_NO_SHARED_CIPHER:
        case SSL_R_NO_CIPHERS_AVAILABLE:
        case SSL_R_VERSION_TOO_LOW:
        case SSL_R_VERSION_TOO_HIGH:
        case SSL_R_NO_SUITABLE_SIGNATURE_ALGORITHM:
        case SSL_R_NO_SHARED_GROUPS:
            return kPortErrorTlsProtocol;
        default:
            break;
        }
        if (reason > SSL_AD_REASON_OFFSET)
            return kPortErrorTlsProtocol; // a fatal alert from the peer
        return kPortErrorTlsHandshake;
    }
    return kPortErrorTlsFailed;
}

// Sends what the session wrote. False when the socket failed.
bool Flush(Port *z, TlsSession *t, int *moved)
{
    for (;;) {
        char *p = nullptr;
        const long pending = BIO_get_mem_data(t->wbio, &p);
        if (pending <= 0)
            return true;
        const int n = pf::Send(z->sock.socket, p, static_cast<int>(std::min<long>(pending, 1 << 20)));
        if (n < 0)
            return pf::WouldBlock(n);
        if (n == 0)
            return true;
        *moved = 1;
        // Drops the bytes sent from the BIO.
        for (int left = n; left > 0;) {
            const int k = BIO_read(t->wbio, Scratch, std::min(left, static_cast<int>(sizeof Scratch)));
            if (k <= 0)
                break;
            left -= k;
        }
        if (n < pending)
            return true; // the socket is full
    }
}

// Ends the session with a failure: one log line, the port error word, the
// port closed. A connection that no host has seen yet is given back.
void Fail(Port *z, TlsSession *t, bool handshake)
{
    const unsigned long err = ERR_peek_last_error();
    if (t->ssl)
        t->verify = SSL_get_verify_result(t->ssl);
    char why[300];
    const uint16_t word = Classify(t, err, handshake, why, sizeof why);
    ERR_clear_error();
    ZeipLog("TLS: port %d: %s", z->pno, why);
    TRACE(z, "TLS failed: %s", why);
    int moved = 0;
    if (t->ssl)
        Flush(z, t, &moved); // the alert, when there is one
    t->phase = kPhaseEnded;
    if (t->hidden && t->listener) {
        PortGiveBack(z);
        return;
    }
    z->error = word;
    PortEndConnection(z);
}

// The peer ended its side: with close_notify or by closing the socket.
void PeerEnded(Port *z)
{
    PortSocket &ip = z->sock;
    if (ip.state == kStateClosing)
        PortEndConnection(z);
    else if (ip.state == kStateEstablished)
        ip.state = kStatePeerClosed;
}

void HandshakeDone(Port *z, TlsSession *t)
{
    t->phase = kPhaseOpen;
    t->verify = SSL_get_verify_result(t->ssl);
    TRACE(z, "TLS handshake done: %s %s, verify %ld (%s)", SSL_get_version(t->ssl), SSL_get_cipher_name(t->ssl),
          t->verify, X509_verify_cert_error_string(t->verify));
    if (!t->hidden)
        return;
    t->hidden = false;
    PortSocket &ip = z->sock;
    ip.state = kStateEstablished;
    if (!t->listener)
        return; // reported connected by the caller's ReportPort
    Port *lz = PortByNumber(static_cast<uint16_t>(t->listener - 1));
    t->listener = 0;
    if (!lz || lz->tp != kTypeTcp || lz->sock.state != kStateListening || z->listener != lz->pno ||
        !RingReserve(&lz->in, 2, kDirectionIn)) {
        PortGiveBack(z);
        return;
    }
    HandOver(lz, z);
}

// Moves ciphertext from the socket into the session while it may take more.
// False when the port ended.
bool Pull(Port *z, TlsSession *t, int *moved)
{
    if (t->socketEof)
        return true;
    const bool room = t->phase == kPhaseHandshake || t->writeWaitsRead ||
                      z->in.buf_cnt < kHighWater;
    if (!room) {
        // Only learn whether the connection has ended. Data still waiting
        // stays in the socket until the host reads.
        uint8_t one;
        const int n = pf::Recv(z->sock.socket, &one, 1, true);
        if (n == 0)
            t->socketEof = true;
        else if (n < 0 && !pf::WouldBlock(n))
            t->socketEof = t->socketReset = true;
        return true;
    }
    while (BIO_ctrl_pending(t->rbio) < kCipherInCap) {
        const int n = pf::Recv(z->sock.socket, Scratch, sizeof Scratch, false);
        if (n > 0) {
            BIO_write(t->rbio, Scratch, n);
            *moved = 1;
            continue;
        }
        if (n == 0) {
            t->socketEof = true;
            return true;
        }
        if (pf::WouldBlock(n))
            return true;
        // Reset by the peer. Its last records (an alert) may wait in the
        // BIO: the session reads them first.
        t->socketEof = t->socketReset = true;
        return true;
    }
    return true;
}

// Decrypts into the input ring up to its high-water mark. False when the
// port ended.
bool Decrypt(Port *z, TlsSession *t, int *moved)
{
    RingBuffer *in = &z->in;
    bool ended = false;
    while (in->buf_cnt < kHighWater) {
        size_t got = 0;
        const int r = SSL_read_ex(t->ssl, Scratch, kPlainChunk, &got);
        if (r == 1) {
            if (!RingReserve(in, static_cast<int>(got), kDirectionIn)) {
                // Cannot happen below the high-water mark; nothing is lost
                // silently if it does.
                ZeipLog("TLS: port %d: no room for input", z->pno);
                PortEndConnection(z);
                return false;
            }
            RingPut(in, Scratch, static_cast<int>(got));
            TRACE(z, "read %zu bytes", got);
            *moved = 1;
            continue;
        }
        const int e = SSL_get_error(t->ssl, r);
        if (e == SSL_ERROR_WANT_READ) {
            if (t->socketEof && BIO_ctrl_pending(t->rbio) == 0)
                ended = true; // closed without close_notify: taken as its end
            break;
        }
        if (e == SSL_ERROR_ZERO_RETURN) {
            ended = true;
            break;
        }
        if (e == SSL_ERROR_WANT_WRITE)
            break;
        if (e == SSL_ERROR_SYSCALL && ERR_peek_error() == 0) {
            ended = true;
            break;
        }
        Fail(z, t, false);
        return false;
    }
    if (*moved)
        RestartConnEvents(kConnEventData, z);
    if (ended && t->socketReset) {
        PortEndConnection(z); // ends as a plain connection that was reset
        return false;
    }
    if (ended && (z->sock.state == kStateEstablished || z->sock.state == kStateClosing)) {
        const bool closing = z->sock.state == kStateClosing;
        PeerEnded(z);
        if (closing)
            return false;
    }
    return true;
}

// Sending failed: the peer has gone. Its last records may still wait in the
// socket, often an alert that says why it went (a refused certificate is
// only told after this side thinks the handshake is done). The session reads
// them, so that the port ends with that reason rather than as a bare reset.
void SendingFailed(Port *z, TlsSession *t, int *moved)
{
    ERR_clear_error();
    Pull(z, t, moved);
    if (t->phase == kPhaseHandshake) {
        const int r = SSL_do_handshake(t->ssl);
        const int e = r == 1 ? SSL_ERROR_NONE : SSL_get_error(t->ssl, r);
        if (e != SSL_ERROR_NONE && e != SSL_ERROR_WANT_READ && e != SSL_ERROR_WANT_WRITE) {
            Fail(z, t, true);
            return;
        }
    } else if (t->phase == kPhaseOpen && z->sock.state != kStatePeerClosed) {
        if (!Decrypt(z, t, moved))
            return; // ended there, with its reason
    }
    if (t->hidden && t->listener) {
        PortGiveBack(z); // no host has seen it
        return;
    }
    PortEndConnection(z);
}

// Encrypts the output ring; once it is empty after the host's close, the
// session's close_notify follows.
bool Encrypt(Port *z, TlsSession *t, int *moved)
{
    RingBuffer *out = &z->out;
    t->writeWaitsRead = false;
    if (t->shutdownSent)
        return true;
    bool took = false;
    while (out->buf_cnt > 0 && BIO_ctrl_pending(t->wbio) < kCipherOutCap) {
        const int n = RingPeek(out, Scratch, kPlainChunk);
        size_t done = 0;
        const int r = SSL_write_ex(t->ssl, Scratch, static_cast<size_t>(n), &done);
        if (r == 1) {
            TRACE(z, "wrote %zu bytes", done);
            RingConsume(out, static_cast<int>(done));
            took = true;
            continue;
        }
        const int e = SSL_get_error(t->ssl, r);
        if (e == SSL_ERROR_WANT_READ) {
            t->writeWaitsRead = true;
            break;
        }
        if (e == SSL_ERROR_WANT_WRITE)
            break;
        Fail(z, t, false);
        return false;
    }
    if (took) {
        *moved = 1;
        RingRelease(out, kDirectionOut);
        RestartConnEvents(kConnEventData, z);
    }
    if (out->buf_cnt == 0 && (z->sock.status & kCloseRequested)) {
        SSL_shutdown(t->ssl);
        t->shutdownSent = true;
        *moved = 1;
    }
    return true;
}

// One turn of the session: ciphertext in, handshake or plaintext both ways,
// ciphertext out. Answers 1 when bytes moved. Without `input` only the
// output moves (the transmit path, which reports nothing to the host: a
// change it cannot see it must not make).
int Pump(Port *z, bool input = true)
{
    TlsSession *t = Of(z);
    if (!t || !t->ssl)
        return 0;
    PortSocket &ip = z->sock;
    int moved = 0;
    ERR_clear_error();
    if (input && !Pull(z, t, &moved))
        return moved;
    if (input && t->phase == kPhaseHandshake) {
        const int r = SSL_do_handshake(t->ssl);
        if (r == 1) {
            HandshakeDone(z, t);
            if (Of(z) != t || !t->ssl)
                return 1;
        } else {
            const int e = SSL_get_error(t->ssl, r);
            if ((e != SSL_ERROR_WANT_READ && e != SSL_ERROR_WANT_WRITE) ||
                (t->socketEof && BIO_ctrl_pending(t->rbio) == 0)) {
                Fail(z, t, true);
                return moved;
            }
        }
    }
    if (t->phase == kPhaseOpen) {
        if (input && ip.state != kStatePeerClosed && !Decrypt(z, t, &moved))
            return moved;
        if (!Encrypt(z, t, &moved))
            return moved;
    }
    if (!Flush(z, t, &moved)) {
        SendingFailed(z, t, &moved);
        return moved;
    }
    // Our close_notify is out: sending ends as on a plain connection.
    if (t->shutdownSent && BIO_ctrl_pending(t->wbio) == 0 && ip.state != kStateClosing)
        EndSending(z);
    return moved;
}

// The address bytes (4 or 16) of an address text, with or without
// [brackets] and a %scope, which names no certificate. 0 for a host name.
size_t AddressOfText(const char *name, unsigned char *out)
{
    char text[256];
    size_t len = strlen(name);
    if (len >= sizeof text)
        return 0;
    memcpy(text, name, len + 1);
    char *p = text;
    if (p[0] == '[') {
        if (len < 2 || p[len - 1] != ']')
            return 0;
        p[len - 1] = 0;
        p++;
    }
    const bool v6 = strchr(p, ':') != nullptr;
    if (char *pct = strchr(p, '%')) {
        if (!v6)
            return 0;
        *pct = 0;
    }
    if (!v6)
        return inet_pton(AF_INET, p, out) == 1 ? 4 : 0;
    if (inet_pton(AF_INET6, p, out) != 1)
        return 0;
    // An IPv4 peer of a dual-stack socket: its certificate names the IPv4
    // address.
    static const unsigned char kMapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF};
    if (memcmp(out, kMapped, sizeof kMapped) == 0) {
        memmove(out, out + 12, 4);
        return 4;
    }
    return 16;
}

TlsSession *NewSession(Port *z, SSL_CTX *ctx, bool server)
{
    SSL *ssl = SSL_new(ctx);
    BIO *rbio = BIO_new(BIO_s_mem());
    BIO *wbio = BIO_new(BIO_s_mem());
    TlsSession *t = ssl && rbio && wbio ? new (std::nothrow) TlsSession{} : nullptr;
    if (!t) {
        BIO_free(rbio);
        BIO_free(wbio);
        SSL_free(ssl);
        return nullptr;
    }
    BIO_set_mem_eof_return(rbio, -1);
    SSL_set_bio(ssl, rbio, wbio);
    // The session's output leaves in batches of whole records that it has
    // already gathered, so Nagle's algorithm has nothing to coalesce. It did
    // hold back the tail of a batch that a full socket had split, until the
    // peer's delayed acknowledgement 40 ms later, while the peer waited for
    // the rest of that record.
    pf::SetNoDelay(z->sock.socket);
    if (server)
        SSL_set_accept_state(ssl);
    else
        SSL_set_connect_state(ssl);
    t->ssl = ssl;
    t->rbio = rbio;
    t->wbio = wbio;
    t->server = server;
    t->phase = kPhaseHandshake;
    PortUse(z, &kTlsTransport);
    z->transportState.tls = t;
    TRACE(z, "TLS handshake begun as the %s", server ? "server" : "client");
    LiveSessions++;
    return t;
}

// Sends `name` and checks the certificate against it. An address text is
// checked as an IP address and never sent: a server name is a host name
// only (RFC 6066).
bool SetPeerName(SSL *ssl, const char *name)
{
    if (!name || !*name)
        return true;
    unsigned char ip[16];
    if (const size_t n = AddressOfText(name, ip))
        return X509_VERIFY_PARAM_set1_ip(SSL_get0_param(ssl), ip, n) == 1;
    return SSL_set_tlsext_host_name(ssl, name) == 1 && SSL_set1_host(ssl, name) == 1;
}

// The session goes; the port goes on as a plain TCP port.
void ForgetSession(Port *z)
{
    TlsSession *t = Of(z);
    if (!t)
        return;
    PortUse(z, &kTcpTransport);
    FreeSsl(t);
    delete t;
}

} // namespace

void TlsContextDrop(SSL_CTX *ctx)
{
    SSL_CTX_free(ctx);
}

bool TlsStartAfterConnect(Port *z, SSL_CTX *ctx, const char *name, uint32_t due)
{
    if (!ctx || OnTls(z))
        return false;
    TlsSession *t = NewSession(z, ctx, false);
    if (!t)
        return false;
    if (!SetPeerName(t->ssl, name)) {
        ForgetSession(z);
        return false;
    }
    t->hidden = true;
    t->handshakeDue = due;
    HiddenHandshakes++;
    z->sock.state = kStateConnecting;
    Pump(z);
    RearmPort(z);
    return true;
}

uint16_t TlsBegin(Port *z, SSL_CTX *ctx, bool server, const char *name, bool noVerify)
{
    PortSocket &ip = z->sock;
    if (z->tp != kTypeTcp || OnTls(z) || ip.socket == 0)
        return kResultWrongState;
    if (ip.state == kStateListening) {
        if (!server)
            return kResultWrongState;
        TlsSession *t = new (std::nothrow) TlsSession{};
        if (!t)
            return kResultRefused;
        SSL_CTX_up_ref(ctx);
        t->ctx = ctx;
        t->listening = true;
        t->server = true;
        t->phase = kPhaseOpen;
        PortUse(z, &kTlsListenerTransport);
        z->transportState.tls = t;
        return 0;
    }
    if (ip.state != kStateEstablished || (ip.status & kCloseRequested))
        return kResultWrongState;
    TlsSession *t = NewSession(z, ctx, server);
    if (!t)
        return kResultRefused;
    if (!server) {
        if (noVerify)
            SSL_set_verify(t->ssl, SSL_VERIFY_NONE, nullptr);
        if (!SetPeerName(t->ssl, name)) {
            ForgetSession(z);
            return kResultBadName;
        }
    } else {
        // What the library read past the host's last read is the start of
        // the client's TLS stream.
        RingBuffer *in = &z->in;
        while (in->buf_cnt > 0) {
            const int n = RingTake(in, Scratch, sizeof Scratch);
            BIO_write(t->rbio, Scratch, n);
        }
        RingRelease(in, kDirectionIn);
    }
    Pump(z);
    RearmPort(z);
    return 0;
}

void TlsAccepted(Port *lz, Port *nz)
{
    TlsSession *t = NewSession(nz, Of(lz)->ctx, true);
    if (!t) {
        ZeipLog("TLS: port %d: no memory for a session", nz->pno);
        PortGiveBack(nz);
        return;
    }
    t->hidden = true;
    t->listener = static_cast<uint16_t>(lz->pno + 1);
    t->handshakeDue = pf::TickCount() + kAcceptHandshakeMs;
    HiddenHandshakes++;
    nz->sock.state = kStateConnecting;
    Pump(nz);
    RearmPort(nz);
}

static int32_t TlsWatch(Port *z)
{
    TlsSession *t = Of(z);
    if (!t || !t->ssl)
        return 0;
    const PortSocket &ip = z->sock;
    if (ip.state == kStateClosed)
        return 0;
    int32_t set = 0;
    if (!t->socketEof) {
        set |= pf::kWatchClose;
        const bool room = z->in.buf_cnt < kHighWater && BIO_ctrl_pending(t->rbio) < kCipherInCap;
        if (t->phase == kPhaseHandshake || t->writeWaitsRead ||
            (room && ip.state != kStatePeerClosed))
            set |= pf::kWatchRead;
    }
    if (BIO_ctrl_pending(t->wbio) > 0) {
        set |= pf::kWatchWrite;
    } else if (t->phase == kPhaseOpen && !t->writeWaitsRead && !t->shutdownSent &&
               (z->out.buf_cnt > 0 || (ip.status & kCloseRequested))) {
        set |= pf::kWatchWrite;
    }
    return set;
}

namespace {

// The connection ends (`final` false: what 133 reports is kept) or the
// port itself goes (`final` true).
void TlsEnd(Port *z, bool final)
{
    TlsSession *t = Of(z);
    if (!t)
        return;
    if (t->listening) {
        // Connections still in their handshake go with their listener.
        const uint16_t mark = static_cast<uint16_t>(z->pno + 1);
        for (Port &a : PortTable) {
            TlsSession *h = Of(&a);
            if (h && h->hidden && h->listener == mark) {
                h->listener = 0;
                h->hidden = false;
                PortGiveBack(&a);
            }
        }
    }
    if (final) {
        ForgetSession(z);
        return;
    }
    if (t->ssl && t->phase != kPhaseEnded) {
        t->verify = SSL_get_verify_result(t->ssl);
        t->phase = kPhaseEnded;
    }
    FreeSsl(t);
    t->listening = false;
}

// One notice: the session reads what the peer sent before any error the
// notice carries (its alert, when it ended the session with one).
void TlsService(Port *z, int)
{
    Pump(z);
}

void TlsReceive(Port *z)
{
    Pump(z);
}

// The transmit path reports nothing to the host: only the output moves.
int TlsSend(Port *z)
{
    return Pump(z, false);
}

void TlsListenerService(Port *z, int error)
{
    if (EndedByNoticeError(z, error))
        return;
    AcceptPending(z, TlsAccepted, false);
}

int32_t TlsListenerWatch(Port *z)
{
    return z->sock.state == kStateListening ? pf::kWatchAccept : 0;
}

void TlsListenerEnd(Port *z, bool final)
{
    DropUntaken(z);
    TlsEnd(z, final);
}

} // namespace

const Transport kTlsTransport = {"tls", TlsService, TlsReceive, TlsSend, nullptr, TlsWatch, TlsEnd};
const Transport kTlsListenerTransport = {"tls-listener", TlsListenerService, NoReceive, NoSend, nullptr, TlsListenerWatch,
                                         TlsListenerEnd};

void TlsSweepHandshakes()
{
    if (HiddenHandshakes == 0)
        return;
    const uint32_t now = pf::TickCount();
    int hidden = 0;
    for (int p = 0; p < kMaxPorts; p++) {
        TlsSession *t = Of(&PortTable[p]);
        if (!t || !t->hidden || !t->ssl || t->phase != kPhaseHandshake)
            continue;
        if (static_cast<int32_t>(now - t->handshakeDue) < 0) {
            hidden++;
            continue;
        }
        Port *z = &PortTable[p];
        t->phase = kPhaseEnded;
        t->hidden = false;
        if (t->listener) {
            ZeipLog("TLS: port %d: no handshake within %d seconds", p, kAcceptHandshakeMs / 1000);
            t->listener = 0;
            PortGiveBack(z);
        } else {
            ZeipLog("TLS: port %d: no handshake in the time of the attempt", p);
            PortEndConnection(z);
            z->error = kPortErrorTimeout;
            ReportPort(z);
        }
    }
    HiddenHandshakes = hidden;
}

int TlsLiveSessions()
{
    return LiveSessions;
}

namespace {

// A name on one line, as OpenSSL prints it.
int NameText(X509_NAME *name, char *buf, int size)
{
    BIO *b = BIO_new(BIO_s_mem());
    if (!b)
        return 0;
    X509_NAME_print_ex(b, name, 0, XN_FLAG_ONELINE & ~ASN1_STRFLGS_ESC_MSB);
    const int n = BIO_read(b, buf, size);
    BIO_free(b);
    return n > 0 ? n : 0;
}

} // namespace

uint8_t TlsProtocolOf(const Port *z, char *protocol, size_t size)
{
    const TlsSession *t = Of(z);
    const bool open = t && t->ssl && t->phase == kPhaseOpen;
    snprintf(protocol, size, "%s", open ? SSL_get_version(t->ssl) : "");
    return t ? t->phase : kPhaseNone;
}

void TlsStatusOf(Port *z, TlsStatusRecord *c)
{
    const TlsSession *t = Of(z);
    c->tls_state.set(t ? t->phase : kPhaseNone);
    c->error.set(z->error);
    PutTextField(c->protocol, sizeof c->protocol, nullptr);
    PutTextField(c->cipher, sizeof c->cipher, nullptr);
    c->subject_len.set(0);
    c->issuer_len.set(0);
    long verify = t ? t->verify : 0;
    if (t && t->ssl) {
        if (t->phase == kPhaseOpen) {
            verify = SSL_get_verify_result(t->ssl);
            PutTextField(c->protocol, sizeof c->protocol, SSL_get_version(t->ssl));
            PutTextField(c->cipher, sizeof c->cipher, SSL_get_cipher_name(t->ssl));
        }
        if (X509 *peer = SSL_get1_peer_certificate(t->ssl)) {
            const std::span<uint8_t> texts = VariablePart(c, offsetof(TlsStatusRecord, texts));
            const uint32_t room = static_cast<uint32_t>(texts.size());
            char text[1024];
            int s = std::min<uint32_t>(NameText(X509_get_subject_name(peer), text, sizeof text), room);
            memcpy(texts.data(), text, static_cast<size_t>(s));
            int i = std::min<uint32_t>(NameText(X509_get_issuer_name(peer), text, sizeof text), room - s);
            memcpy(texts.data() + s, text, static_cast<size_t>(i));
            c->subject_len.set(static_cast<uint16_t>(s));
            c->issuer_len.set(static_cast<uint16_t>(i));
            X509_free(peer);
        }
    }
    c->verify.set(static_cast<uint16_t>(verify));
}
