// TLS commands: contexts (one SSL_CTX each, shared by every port that names
// it), TLS started on a port, and a port's TLS status.
#include "core/tls_cmds.h"

#include "core/engine/engine.h"
#include "core/library.h"

#include "common/host_call.h"
#include "common/logs.h"
#include "platform/files.h"
#include "platform/inet_address.h"

#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>

#include <cerrno>
#include <cstddef>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace {

constexpr int kMaxContexts = 64;
// A path longer than this is not a path this library opens.
constexpr uint16_t kMaxPath = 4095;
// A CA bundle, certificate or key file larger than this is not one.
constexpr off_t kMaxTlsFile = 16 << 20;

struct Context {
    SSL_CTX *ctx;
    bool server;
};

// Numbered 1..64; slot 0 is never used.
Context Contexts[kMaxContexts + 1];

// The first free context number, 0 when none is free.
int FreeSlot()
{
    for (int i = 1; i <= kMaxContexts; i++)
        if (!Contexts[i].ctx)
            return i;
    return 0;
}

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

// An encrypted key is refused rather than asked for on a terminal.
int NoPassword(char *, int, int, void *)
{
    return -1;
}

// Why a file could not be opened, in words.
std::string OpenFailure(int err)
{
    if (pf::Confined() && (err == EACCES || err == EXDEV || err == ELOOP))
        return "the path leads outside ZEIP_ROOT (file access is confined)";
    return strerror(err);
}

// Reads a file the host named, through the same path mapping and
// confinement as every file command. It is opened without waiting and read
// only when it is a regular file: a FIFO or a device would hold the caller
// until somebody wrote to it. False with the reason in *why.
bool ReadTlsFile(const std::string &path, std::string *out, std::string *why)
{
    const int fd = pf::OpenPath(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY, 0);
    if (fd < 0) {
        *why = OpenFailure(errno);
        return false;
    }
    struct stat st;
    bool ok = false;
    if (fstat(fd, &st) != 0) {
        *why = strerror(errno);
    } else if (!S_ISREG(st.st_mode)) {
        *why = "not a regular file";
    } else if (st.st_size > kMaxTlsFile) {
        *why = "larger than 16 MB";
    } else {
        out->clear();
        out->reserve(static_cast<size_t>(st.st_size));
        char buf[16384];
        for (;;) {
            const ssize_t n = read(fd, buf, sizeof buf);
            if (n < 0 && errno == EINTR)
                continue;
            if (n < 0) {
                *why = strerror(errno);
                break;
            }
            if (n == 0) {
                ok = true;
                break;
            }
            if (out->size() + static_cast<size_t>(n) > static_cast<size_t>(kMaxTlsFile)) {
                *why = "larger than 16 MB";
                break;
            }
            out->append(buf, static_cast<size_t>(n));
        }
    }
    close(fd);
    return ok;
}

// The OpenSSL reason of the last failure, the error queue cleared.
std::string OpenSslReason()
{
    char why[256] = "unknown reason";
    const unsigned long err = ERR_peek_last_error();
    if (err)
        ERR_error_string_n(err, why, sizeof why);
    ERR_clear_error();
    return why;
}

int NameOrder(const X509_NAME *const *a, const X509_NAME *const *b)
{
    return X509_NAME_cmp(*a, *b);
}

// The certificates and CRLs of a PEM text added to the context's trust
// store; with `names`, each certificate's subject (once) as a client CA
// name a server asks for. How many were added, -1 when the text is not PEM.
int AddTrusted(SSL_CTX *ctx, const std::string &pem, STACK_OF(X509_NAME) *names)
{
    BIO *b = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
    STACK_OF(X509_INFO) *infos = b ? PEM_X509_INFO_read_bio(b, nullptr, NoPassword, nullptr) : nullptr;
    BIO_free(b);
    if (!infos)
        return -1;
    X509_STORE *store = SSL_CTX_get_cert_store(ctx);
    int n = 0;
    for (int i = 0; i < sk_X509_INFO_num(infos); i++) {
        X509_INFO *info = sk_X509_INFO_value(infos, i);
        if (info->x509 && X509_STORE_add_cert(store, info->x509) == 1) {
            n++;
            X509_NAME *subject = X509_get_subject_name(info->x509);
            if (names && sk_X509_NAME_find(names, subject) < 0)
                if (X509_NAME *copy = X509_NAME_dup(subject))
                    if (!sk_X509_NAME_push(names, copy))
                        X509_NAME_free(copy);
        }
        if (info->crl && X509_STORE_add_crl(store, info->crl) == 1)
            n++;
    }
    sk_X509_INFO_pop_free(infos, X509_INFO_free);
    return n;
}

// Every certificate of every regular file of a CA directory, read now
// (each file through the same mapping and confinement as the directory),
// so that no file is opened later while a handshake runs under the lock.
bool AddTrustedDirectory(SSL_CTX *ctx, const std::string &dir, std::string *why)
{
    const int fd = pf::OpenPath(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC | O_NONBLOCK, 0);
    if (fd < 0) {
        *why = OpenFailure(errno);
        return false;
    }
    DIR *d = fdopendir(fd);
    if (!d) {
        *why = strerror(errno);
        close(fd);
        return false;
    }
    std::vector<std::string> names;
    while (dirent *e = readdir(d))
        if (strcmp(e->d_name, ".") != 0 && strcmp(e->d_name, "..") != 0)
            names.push_back(e->d_name);
    closedir(d);
    const char sep = dir.find('\\') != std::string::npos ? '\\' : '/';
    std::string pem, skipped;
    for (const std::string &name : names) {
        std::string path = dir;
        if (!path.empty() && path.back() != '/' && path.back() != '\\')
            path.push_back(sep);
        path += name;
        // Whatever is not a readable file of certificates is passed over,
        // as a directory lookup would.
        if (ReadTlsFile(path, &pem, &skipped))
            AddTrusted(ctx, pem, nullptr);
        ERR_clear_error();
    }
    return true;
}

// The certificate file's leaf and chain, and the key (from the same file
// when `key` is `cert`), put in the context. False with the log line's text
// in *log.
bool UseCertificate(SSL_CTX *ctx, const std::string &cert, const std::string &key, std::string *log)
{
    std::string text, why;
    auto failed = [&](const char *what, const std::string &path, const std::string &reason) {
        *log = std::string(what) + " " + path + ": " + reason;
        ERR_clear_error();
        return false;
    };
    if (!ReadTlsFile(cert, &text, &why))
        return failed("certificate", cert, why);
    BIO *b = BIO_new_mem_buf(text.data(), static_cast<int>(text.size()));
    X509 *leaf = b ? PEM_read_bio_X509_AUX(b, nullptr, NoPassword, nullptr) : nullptr;
    bool ok = leaf && SSL_CTX_use_certificate(ctx, leaf) == 1;
    X509_free(leaf);
    // The rest of the file is the chain up to the CA.
    if (ok && SSL_CTX_clear_chain_certs(ctx) == 1) {
        while (X509 *ca = PEM_read_bio_X509(b, nullptr, NoPassword, nullptr)) {
            if (SSL_CTX_add0_chain_cert(ctx, ca) != 1) {
                X509_free(ca);
                ok = false;
                break;
            }
        }
        const unsigned long e = ERR_peek_last_error();
        if (ok && e && !(ERR_GET_LIB(e) == ERR_LIB_PEM && ERR_GET_REASON(e) == PEM_R_NO_START_LINE))
            ok = false;
        if (ok)
            ERR_clear_error();
    }
    BIO_free(b);
    if (!ok)
        return failed("certificate", cert, OpenSslReason());
    if (&key != &cert && !ReadTlsFile(key, &text, &why))
        return failed("key", key, why);
    b = BIO_new_mem_buf(text.data(), static_cast<int>(text.size()));
    EVP_PKEY *pkey = b ? PEM_read_bio_PrivateKey(b, nullptr, NoPassword, nullptr) : nullptr;
    BIO_free(b);
    ok = pkey && SSL_CTX_use_PrivateKey(ctx, pkey) == 1;
    EVP_PKEY_free(pkey);
    if (!ok || SSL_CTX_check_private_key(ctx) != 1)
        return failed("key", key, OpenSslReason());
    return true;
}

// A context built from the record's paths, or null with the log line's
// text in *log. Runs without the library's lock: it reads files.
// SSLKEYLOGFILE: every session of a context made while it is set appends
// its secrets there, in the key log format that packet analysers read. The
// file is opened once per context (append, never through a link, readable by
// this account only) and each line is one write, so that processes sharing
// the file never interleave within a line. A file that cannot be opened
// costs one log line, never the context.
int KeyLogIndex = -1;
bool KeyLogFailureLogged;

void KeyLogClose(void *, void *ptr, CRYPTO_EX_DATA *, int, long, void *)
{
    if (ptr)
        close(static_cast<int>(reinterpret_cast<intptr_t>(ptr)) - 1);
}

void KeyLogLine(const SSL *ssl, const char *line)
{
    void *p = SSL_CTX_get_ex_data(SSL_get_SSL_CTX(ssl), KeyLogIndex);
    if (!p)
        return;
    const size_t n = strlen(line);
    std::string out;
    out.reserve(n + 1);
    out.append(line, n).push_back('\n');
    const ssize_t w = write(static_cast<int>(reinterpret_cast<intptr_t>(p)) - 1, out.data(), out.size());
    (void)w; // a key log is a help for debugging, never a reason to fail
}

void KeyLogAttach(SSL_CTX *ctx)
{
    const char *path = getenv("SSLKEYLOGFILE");
    if (!path || !*path)
        return;
    if (KeyLogIndex < 0)
        KeyLogIndex = SSL_CTX_get_ex_new_index(0, nullptr, nullptr, nullptr, KeyLogClose);
    if (KeyLogIndex < 0)
        return;
    // Opened without waiting and kept only when it is a regular file: a FIFO
    // would block its open here and every write during a handshake, which
    // runs under the library's lock.
    int fd = open(path, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK, 0600);
    struct stat st;
    const char *why = fd < 0 ? strerror(errno) : nullptr;
    if (fd >= 0 && (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode))) {
        why = "not a regular file";
        close(fd);
        fd = -1;
    }
    if (fd < 0) {
        if (!KeyLogFailureLogged)
            ZeipLog("TLS: key log %s: %s", path, why);
        KeyLogFailureLogged = true;
        return;
    }
    fcntl(fd, F_SETFL, O_WRONLY | O_APPEND);
    if (SSL_CTX_set_ex_data(ctx, KeyLogIndex, reinterpret_cast<void *>(static_cast<intptr_t>(fd) + 1)) != 1) {
        close(fd);
        return;
    }
    SSL_CTX_set_keylog_callback(ctx, KeyLogLine);
}

// The context's trust: the CA file (and, for a server, the names of its
// certificates as the client CAs it asks for), the CA directory, or the
// system's store for a client that names neither. False with *log set.
bool LoadTrust(SSL_CTX *ctx, bool server, const std::string *caFile, const std::string *caDir, std::string *log)
{
    auto failed = [&](const char *what, const std::string &path, const std::string &why) {
        *log = std::string(what) + " " + path + ": " + why;
        return false;
    };
    std::string text, why;
    STACK_OF(X509_NAME) *clientCas = nullptr;
    if (caFile) {
        if (!ReadTlsFile(*caFile, &text, &why))
            return failed("CA", *caFile, why);
        clientCas = server ? sk_X509_NAME_new(NameOrder) : nullptr;
        const int n = AddTrusted(ctx, text, clientCas);
        if (n <= 0) {
            sk_X509_NAME_pop_free(clientCas, X509_NAME_free);
            return failed("CA", *caFile, n < 0 ? OpenSslReason() : "no certificate in the file");
        }
    }
    if (caDir && !AddTrustedDirectory(ctx, *caDir, &why)) {
        sk_X509_NAME_pop_free(clientCas, X509_NAME_free);
        return failed("CA", *caDir, why);
    }
    if (!caFile && !caDir && !server && SSL_CTX_set_default_verify_paths(ctx) != 1)
        return failed("trust store", "", OpenSslReason());
    if (clientCas) {
        if (sk_X509_NAME_num(clientCas) > 0)
            SSL_CTX_set_client_CA_list(ctx, clientCas); // the context owns it now
        else
            sk_X509_NAME_free(clientCas);
    }
    return true;
}

// What a peer must show: a server asks for a client certificate when told
// to, a client checks the server unless told not to.
void SetVerification(SSL_CTX *ctx, uint16_t flags, bool server)
{
    if (server) {
        static const unsigned char sid[] = "zeip";
        SSL_CTX_set_session_id_context(ctx, sid, sizeof sid - 1);
        if (flags & kTlsRequireClientCert)
            SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT, nullptr);
    } else if (!(flags & kTlsNoVerify)) {
        SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, nullptr);
    }
}

SSL_CTX *BuildContext(uint16_t flags, const std::string *paths, const uint16_t *lens, std::string *log)
{
    const bool server = flags & kTlsServer;
    const std::string *caFile = lens[0] ? &paths[0] : nullptr;
    const std::string *caDir = lens[1] ? &paths[1] : nullptr;
    const std::string *cert = lens[2] ? &paths[2] : nullptr;
    const std::string *key = lens[3] ? &paths[3] : cert;
    if (server && !cert) {
        *log = "a server context needs a certificate";
        return nullptr;
    }
    if (!cert && lens[3]) {
        *log = "key " + paths[3] + " without a certificate";
        return nullptr;
    }
    ERR_clear_error();
    SSL_CTX *ctx = SSL_CTX_new(server ? TLS_server_method() : TLS_client_method());
    if (!ctx) {
        *log = "context: " + OpenSslReason();
        return nullptr;
    }
    KeyLogAttach(ctx);
    SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION);
    SSL_CTX_set_max_proto_version(ctx, TLS1_3_VERSION);
    SSL_CTX_set_mode(ctx, SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER |
                              SSL_MODE_RELEASE_BUFFERS);
    SSL_CTX_set_default_passwd_cb(ctx, NoPassword);
    if (!LoadTrust(ctx, server, caFile, caDir, log) || (cert && !UseCertificate(ctx, *cert, *key, log))) {
        ERR_clear_error();
        SSL_CTX_free(ctx);
        return nullptr;
    }
    SetVerification(ctx, flags, server);
    ERR_clear_error();
    return ctx;
}

} // namespace

SSL_CTX *TlsContextGet(uint16_t context, bool server)
{
    if (context == 0 || context > kMaxContexts)
        return nullptr;
    const Context &c = Contexts[context];
    return c.ctx && c.server == server ? c.ctx : nullptr;
}

bool TlsContextUsable(uint16_t context, bool server)
{
    return TlsContextGet(context, server) != nullptr;
}

SSL_CTX *TlsContextHold(uint16_t context, bool server)
{
    SSL_CTX *ctx = TlsContextGet(context, server);
    if (ctx && SSL_CTX_up_ref(ctx) != 1)
        return nullptr;
    return ctx;
}

void TlsContextsRelease()
{
    for (Context &c : Contexts) {
        SSL_CTX_free(c.ctx);
        c.ctx = nullptr;
    }
    ERR_clear_error();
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
    int slot = number ? number : FreeSlot();
    if (slot == 0) {
        ZeipLog("CmdTlsContext: no free context");
        return kResultNoFreeHandle;
    }
    std::string paths[4];
    // Four paths may reach past the declared array in a longer block; the
    // total was checked against the block above.
    const uint8_t *p = VariablePart(c, offsetof(TlsContextRecord, texts)).data();
    for (int i = 0; i < 4; i++) {
        char path[kMaxPath + 1];
        if (!PathOf(p, lens[i], path)) {
            ReportError("CmdTlsContext: a path holds a NUL or is too long");
            return kResultRefused;
        }
        paths[i] = path;
        p += lens[i];
    }
    // Files are read without the lock: a slow file system holds up only
    // this host thread.
    std::string log;
    UnlockLibrary();
    SSL_CTX *ctx = BuildContext(flags, paths, lens, &log);
    LockLibrary();
    if (!ctx) {
        ZeipLog("CmdTlsContext: %s", log.c_str());
        return kResultTlsConfig;
    }
    if (ShuttingDown.load()) {
        SSL_CTX_free(ctx);
        return kResultTlsConfig;
    }
    // Another host thread may have taken the free slot meanwhile.
    if (number == 0 && Contexts[slot].ctx) {
        slot = FreeSlot();
        if (slot == 0) {
            ZeipLog("CmdTlsContext: no free context");
            SSL_CTX_free(ctx);
            return kResultNoFreeHandle;
        }
    }
    // A context set up again under its number: ports that use the old one
    // keep it until they end.
    SSL_CTX_free(Contexts[slot].ctx);
    Contexts[slot].ctx = ctx;
    Contexts[slot].server = (flags & kTlsServer) != 0;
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
    const std::span<uint8_t> given = VariablePart(c, offsetof(TlsStartRecord, name), len);
    for (const uint8_t ch : given) {
        if (ch < 0x20 || ch == 0x7F) {
            ZeipLog("CmdTlsStart: a control byte in the name");
            return kResultBadName;
        }
    }
    memcpy(name, given.data(), given.size());
    name[given.size()] = 0;
    if (!server && z->tp == kTypeTcp && z->sock.state == kStateListening) {
        ZeipLog("CmdTlsStart: context %d is a client context; port %d listens", context, pno);
        return kResultBadTlsContext;
    }
    if (!server && len == 0 && z->tp == kTypeTcp && z->sock.socket != 0) {
        // No name: the peer's address, of either family, is what the
        // certificate must name.
        pf::Address peer;
        if (pf::PeerAddress(z->sock.socket, &peer) == 0)
            pf::AddressText(peer, name, sizeof name);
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
