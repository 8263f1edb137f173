// TLS commands: contexts (one SSL_CTX each, shared by every port that names
// it), TLS started on a port, and a port's TLS status.
#include "core/tls_hooks.h"

#include "core/library.h"
#include "core/socket_engine.h"

#include "common/host_call.h"
#include "common/logs.h"
#include "platform/sockets.h"

#include <openssl/err.h>
#include <openssl/ssl.h>

#include <cstddef>
#include <cstring>

namespace {

constexpr int kMaxContexts = 64;
// A path longer than this is not a path this library opens.
constexpr uint16_t kMaxPath = 4095;

struct Context {
    SSL_CTX *ctx;
    bool server;
};

// Numbered 1..64; slot 0 is never used.
Context Contexts[kMaxContexts + 1];

// One path of the record as a NUL-terminated text; false when it holds a
// NUL or is too long.
bool PathOf(const uint8_t *p, uint16_t len, char *out)
{
    if (len > kMaxPath || memchr(p, 0, len))
        return false;
    memcpy(out, p, len);
    out[len] = 0;
    return true;
}

// The one log line of a file that could not be used.
uint16_t ConfigFailed(SSL_CTX *ctx, const char *what, const char *path)
{
    char why[256] = "unknown reason";
    const unsigned long err = ERR_peek_last_error();
    if (err)
        ERR_error_string_n(err, why, sizeof why);
    ERR_clear_error();
    ZeipLog("CmdTlsContext: %s %s: %s", what, path, why);
    SSL_CTX_free(ctx);
    return kResultTlsConfig;
}

} // namespace

SSL_CTX *TlsContextGet(uint16_t context, bool server)
{
    if (context == 0 || context > kMaxContexts)
        return nullptr;
    const Context &c = Contexts[context];
    return c.ctx && c.server == server ? c.ctx : nullptr;
}

void TlsContextsRelease()
{
    for (Context &c : Contexts) {
        SSL_CTX_free(c.ctx);
        c.ctx = nullptr;
    }
}

uint16_t CmdTlsContext(TlsContextRecord *c)
{
    const uint16_t number = c->context.get();
    const uint16_t flags = c->flags.get();
    const uint16_t lens[4] = {c->ca_file_len.get(), c->ca_dir_len.get(), c->cert_len.get(),
                              c->key_len.get()};
    uint64_t total = offsetof(TlsContextRecord, texts);
    for (uint16_t l : lens)
        total += l;
    if (!RecordFits(total)) {
        ReportError("CmdTlsContext: paths reach past the block");
        return kResultRefused;
    }
    if (number > kMaxContexts) {
        ZeipLog("CmdTlsContext: no context %d", number);
        return kResultBadTlsContext;
    }
    int slot = number;
    for (int i = 1; slot == 0 && i <= kMaxContexts; i++)
        if (!Contexts[i].ctx)
            slot = i;
    if (slot == 0) {
        ZeipLog("CmdTlsContext: no free context");
        return kResultNoFreeHandle;
    }
    static char paths[4][kMaxPath + 1];
    const uint8_t *p = c->texts;
    for (int i = 0; i < 4; i++) {
        if (!PathOf(p, lens[i], paths[i])) {
            ReportError("CmdTlsContext: a path holds a NUL or is too long");
            return kResultRefused;
        }
        p += lens[i];
    }
    const char *caFile = lens[0] ? paths[0] : nullptr;
    const char *caDir = lens[1] ? paths[1] : nullptr;
    const char *cert = lens[2] ? paths[2] : nullptr;
    const char *key = lens[3] ? paths[3] : cert;
    const bool server = flags & kTlsServer;

    ERR_clear_error();
    SSL_CTX *ctx = SSL_CTX_new(server ? TLS_server_method() : TLS_client_method());
    if (!ctx)
        return ConfigFailed(nullptr, "context", "");
    SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION);
    SSL_CTX_set_max_proto_version(ctx, TLS1_3_VERSION);
    SSL_CTX_set_mode(ctx, SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER |
                              SSL_MODE_RELEASE_BUFFERS);
    if (server && !cert) {
        ZeipLog("CmdTlsContext: a server context needs a certificate");
        SSL_CTX_free(ctx);
        return kResultTlsConfig;
    }
    if (caFile || caDir) {
        if (SSL_CTX_load_verify_locations(ctx, caFile, caDir) != 1)
            return ConfigFailed(ctx, "CA", caFile ? caFile : caDir);
    } else if (!server && SSL_CTX_set_default_verify_paths(ctx) != 1) {
        return ConfigFailed(ctx, "trust store", "");
    }
    if (cert) {
        if (SSL_CTX_use_certificate_chain_file(ctx, cert) != 1)
            return ConfigFailed(ctx, "certificate", cert);
        if (SSL_CTX_use_PrivateKey_file(ctx, key, SSL_FILETYPE_PEM) != 1)
            return ConfigFailed(ctx, "key", key);
        if (SSL_CTX_check_private_key(ctx) != 1)
            return ConfigFailed(ctx, "key", key);
    } else if (lens[3]) {
        ZeipLog("CmdTlsContext: key %s without a certificate", key);
        SSL_CTX_free(ctx);
        return kResultTlsConfig;
    }
    if (server) {
        static const unsigned char sid[] = "zeip";
        SSL_CTX_set_session_id_context(ctx, sid, sizeof sid - 1);
        if (caFile) {
            if (STACK_OF(X509_NAME) *names = SSL_load_client_CA_file(caFile))
                SSL_CTX_set_client_CA_list(ctx, names);
            ERR_clear_error();
        }
        if (flags & kTlsRequireClientCert)
            SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT, nullptr);
    } else if (!(flags & kTlsNoVerify)) {
        SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, nullptr);
    }
    // A context set up again under its number: ports that use the old one
    // keep it until they end.
    SSL_CTX_free(Contexts[slot].ctx);
    Contexts[slot].ctx = ctx;
    Contexts[slot].server = server;
    return static_cast<uint16_t>(slot);
}

uint16_t CmdTlsContextFree(TlsContextFreeRecord *c)
{
    const uint16_t number = c->context.get();
    if (number == 0 || number > kMaxContexts || !Contexts[number].ctx) {
        ZeipLog("CmdTlsContextFree: no context %d", number);
        return kResultBadTlsContext;
    }
    // Every session and listening port holds its own reference.
    SSL_CTX_free(Contexts[number].ctx);
    Contexts[number].ctx = nullptr;
    return 0;
}

uint16_t CmdTlsStart(TlsStartRecord *c)
{
    const uint16_t pno = c->p_no.get();
    const uint16_t context = c->context.get();
    const uint16_t len = c->name_len.get();
    if (!RecordFits(offsetof(TlsStartRecord, name) + uint32_t{len})) {
        ReportError("CmdTlsStart: the name reaches past the block");
        return kResultRefused;
    }
    Port *z = CommandPort(pno, "CmdTlsStart: no port %d");
    if (!z)
        return kResultBadPort;
    if (z->queues[kFreeQueue].linkf != 0) {
        ZeipLog("CmdTlsStart: port %d is free", pno);
        return kResultBadPort;
    }
    if (context == 0 || context > kMaxContexts || !Contexts[context].ctx) {
        ZeipLog("CmdTlsStart: no context %d", context);
        return kResultBadTlsContext;
    }
    const bool server = Contexts[context].server;
    char name[256];
    if (len > 253) {
        ZeipLog("CmdTlsStart: name of %d bytes", len);
        return kResultBadName;
    }
    for (uint16_t i = 0; i < len; i++) {
        if (c->name[i] < 0x20 || c->name[i] == 0x7F) {
            ZeipLog("CmdTlsStart: a control byte in the name");
            return kResultBadName;
        }
    }
    memcpy(name, c->name, len);
    name[len] = 0;
    if (!server && z->tp == kTypeTcp && z->sock.state == kStateListening) {
        ZeipLog("CmdTlsStart: context %d is a client context; port %d listens", context, pno);
        return kResultBadTlsContext;
    }
    if (!server && len == 0 && z->tp == kTypeTcp && z->sock.socket != 0) {
        // No name: the peer's address is what the certificate must name.
        uint32_t ip = 0;
        uint16_t port = 0;
        if (pf::GetPeerName(z->sock.socket, &ip, &port) == 0) {
            const uint8_t *b = reinterpret_cast<const uint8_t *>(&ip);
            snprintf(name, sizeof name, "%u.%u.%u.%u", b[0], b[1], b[2], b[3]);
        }
    }
    const uint16_t r = TlsBegin(z, Contexts[context].ctx, server, server ? nullptr : name,
                                (c->flags.get() & kTlsNoVerify) != 0);
    if (r == kResultWrongState)
        ZeipLog("CmdTlsStart: port %d cannot start TLS in state %d", pno, z->sock.state);
    return r;
}

uint16_t CmdTlsStatus(TlsStatusRecord *c)
{
    const uint16_t pno = c->p_no.get();
    Port *z = CommandPort(pno, "CmdTlsStatus: no port %d");
    if (!z)
        return kResultBadPort;
    TlsStatusOf(z, c);
    return 0;
}
