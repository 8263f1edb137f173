#include "harness.h"

#include "core/library.h"
#include "platform/clock.h"
#include "platform/locks_events.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <memory>
#include <mutex>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <string>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>
#include <vector>

extern "C" {
void MentorEP(unsigned char *c);
void UVNTEP(int32_t len, unsigned char *c);
void UDNTEP(int32_t len, unsigned char *c);
int32_t QmEP(int32_t len, unsigned char *c);
extern int32_t (*const PxEntryTbl[259])(char *);
}

namespace zfuzz {

namespace {

constexpr size_t kFullBlock = sizeof(CommandBlock);
constexpr int kMaxBlocksPerInput = 32;
constexpr uint32_t kLoopback = 0x7F000001;
constexpr uint16_t kPortRange = 16;

std::string Root;
uint16_t PortBase;
// Ports that command 61 handed out in this input: their writes are
// datagram records whose addresses must stay on loopback.
std::set<uint16_t> UdpPorts;
// The same for command 122, whose records carry either family.
std::set<uint16_t> Udp6Ports;
// ZEIP_FUZZ_TRACE=1 prints every raw block's result, for writing seeds.
bool Trace;
// ZEIP_FUZZ_ROOMY=1 gives every raw block kRoomyBlock bytes whatever its
// length says, and sends hex-word blocks through UVNTEP instead: a command
// that ignores the block's length then stays inside it, and the fuzzer can
// look past those faults for others.
bool Roomy;
constexpr size_t kRoomyBlock = 4 + 2 * 65536 + 64;

enum Entry { kMentor, kUvn, kUdn, kQm, kHexAll, kHexHeader, kHexDamaged, kUvn2 };

uint16_t Get16(const uint8_t *b, size_t size, size_t off)
{
    return off + 2 <= size ? static_cast<uint16_t>(b[off] << 8 | b[off + 1]) : 0;
}

void Put16(uint8_t *b, size_t size, size_t off, uint16_t v)
{
    if (off + 2 > size)
        return;
    b[off] = static_cast<uint8_t>(v >> 8);
    b[off + 1] = static_cast<uint8_t>(v);
}

void Put32(uint8_t *b, size_t size, size_t off, uint32_t v)
{
    if (off + 4 > size)
        return;
    for (int i = 0; i < 4; i++)
        b[off + i] = static_cast<uint8_t>(v >> (24 - 8 * i));
}

// Breaks every ".." from `from` on (up to the path's zero byte when
// `path`), so no path can climb out of the root.
void ScrubDots(uint8_t *b, size_t size, size_t from, bool path = false)
{
    for (size_t i = from + 1; i < size; i++) {
        if (path && b[i - 1] == 0)
            break;
        if (b[i] == '.' && b[i - 1] == '.')
            b[i] = '_';
    }
}

// The names a lookup may see: the local host's own, literal loopback
// addresses, and one that never exists (the net guard answers every name
// but "localhost" so, without asking the system's resolver).
const char *const kNames[] = {"localhost", "127.0.0.1", "::1", "[::1]", "nowhere.invalid"};
// The longest wait a lookup of 124 may ask for, in milliseconds.
constexpr uint16_t kLookupMs = 100;

// Keeps the name of 120 or 124 (its length word at lenAt, the text after
// it) to those above: any other name the library would look up becomes one
// of them, chosen by its bytes. Names the library refuses before any lookup
// (empty, too long, with a control byte) stay, so that the refusals are
// reached. False when no allowed name fits the block.
bool ConfineName(uint8_t *b, size_t size, size_t lenAt)
{
    const size_t at = lenAt + 2;
    if (at > size)
        return true; // the record does not fit: refused unread
    const size_t len = Get16(b, size, lenAt);
    if (at + len > size) {
        // Refused as reaching past the block; nothing of it is a name.
        std::fill(b + at, b + size, 0);
        return true;
    }
    const uint8_t *n = b + at;
    if (len == 0 || len > 253 || std::any_of(n, n + len, [](uint8_t c) { return c < 0x20 || c == 0x7F; }))
        return true;
    unsigned sum = 0;
    for (const char *name : kNames)
        if (strlen(name) == len && memcmp(name, n, len) == 0)
            return true;
    for (size_t i = 0; i < len; i++)
        sum += n[i];
    const size_t count = sizeof kNames / sizeof kNames[0];
    for (size_t k = 0; k < count; k++) {
        const char *name = kNames[(sum + k) % count];
        const size_t l = strlen(name);
        if (at + l <= size) {
            memcpy(b + at, name, l);
            Put16(b, size, lenAt, static_cast<uint16_t>(l));
            return true;
        }
    }
    return false;
}

// The TLS files the harness made at start, under TlsDir: a CA, a server
// certificate for localhost, 127.0.0.1 and ::1 signed by it with its key
// (apart and together), a second key that matches nothing, an expired
// certificate, a file that is no PEM, one that does not exist, and a CA
// directory in the hashed layout.
std::string TlsDir;
const char *const kTlsFiles[] = {"ca.pem",      "cert.pem",    "key.pem",  "cert+key.pem", "other-key.pem",
                                 "expired.pem", "junk.pem",    "missing.pem", "cadir"};

// The fixture a path of 130 names: the one whose name is the path's last
// component, else one chosen by its bytes. Never the path itself.
std::string TlsFixture(const uint8_t *p, size_t len)
{
    const uint8_t *slash = p + len;
    while (slash > p && slash[-1] != '/' && slash[-1] != '\\')
        slash--;
    const size_t base = static_cast<size_t>(p + len - slash);
    const size_t count = sizeof kTlsFiles / sizeof kTlsFiles[0];
    size_t pick = count;
    for (size_t i = 0; i < count && pick == count; i++)
        if (strlen(kTlsFiles[i]) == base && memcmp(kTlsFiles[i], slash, base) == 0)
            pick = i;
    if (pick == count) {
        unsigned sum = 0;
        for (size_t i = 0; i < len; i++)
            sum += p[i];
        pick = sum % count;
    }
    return TlsDir + "/" + kTlsFiles[pick];
}

// Maps the four paths of 130 (lengths at d + 4 to d + 11, the texts from
// d + 12) to the harness's TLS files. A path the library refuses unopened
// (one holding a NUL or longer than it takes) becomes as many zero bytes;
// paths reaching past the block are zeroed as far as the block holds them.
void ConfineTlsPaths(uint8_t *b, size_t size, size_t d)
{
    const size_t texts = d + 12;
    if (texts > size)
        return;
    uint16_t lens[4];
    size_t total = 0;
    for (int i = 0; i < 4; i++)
        total += lens[i] = Get16(b, size, d + 4 + 2 * i);
    if (texts + total > size) {
        std::fill(b + texts, b + size, 0);
        return;
    }
    std::string out;
    size_t p = texts;
    for (int i = 0; i < 4; i++) {
        const size_t len = lens[i];
        if (len == 0) {
        } else if (len > 4095 || memchr(b + p, 0, len)) {
            out.append(len, '\0');
        } else {
            const std::string path = TlsFixture(b + p, len);
            out += path;
            lens[i] = static_cast<uint16_t>(path.size());
        }
        p += len;
    }
    std::fill(b + texts, b + texts + total, 0);
    if (texts + out.size() > size) {
        // The fixtures' names do not fit: a length that reaches past the
        // block, which the library refuses.
        Put16(b, size, d + 4, 0xFFFF);
        for (int i = 1; i < 4; i++)
            Put16(b, size, d + 4 + 2 * i, 0);
        return;
    }
    std::copy(out.begin(), out.end(), b + texts);
    for (int i = 0; i < 4; i++)
        Put16(b, size, d + 4 + 2 * i, lens[i]);
}

// Rewrites what would leave the sandbox; answers false for a block that
// must not run at all.
bool Sandbox(uint8_t *b, size_t size)
{
    const uint16_t code = Get16(b, size, 0);
    const size_t d = 4; // the data area
    switch (code) {
    case kCmdTcpOpenName:
        Put16(b, size, d, SandboxPort(Get16(b, size, d)));
        Put16(b, size, d + 2, SandboxPort(Get16(b, size, d + 2)));
        return ConfineName(b, size, d + 12);
    case kCmdResolve: {
        const uint16_t ms = Get16(b, size, d);
        Put16(b, size, d, ms == 0 || ms > kLookupMs ? kLookupMs : ms);
        return ConfineName(b, size, d + 4);
    }
    case kCmdTcpListenAddress:
    case kCmdUdpOpenAddress:
        // The address text stays as the fuzzer made it: the net guard
        // binds whatever it parses to on loopback.
        Put16(b, size, d, SandboxPort(Get16(b, size, d)));
        break;
    case kCmdTlsContext:
        ConfineTlsPaths(b, size, d);
        break;
    case kCmdTcpPostMulListen:
    case kCmdUdpListen:
        Put32(b, size, d, kLoopback);
        Put16(b, size, d + 4, SandboxPort(Get16(b, size, d + 4)));
        break;
    case kCmdTcpOpen:
        Put32(b, size, d, kLoopback);
        Put16(b, size, d + 4, 0);
        Put32(b, size, d + 6, kLoopback);
        Put16(b, size, d + 10, SandboxPort(Get16(b, size, d + 10)));
        break;
    case kCmdWrite:
        if (UdpPorts.count(Get16(b, size, d))) {
            // The records as the host lays them out: length, address, port.
            const size_t end = std::min(size, d + 4 + Get16(b, size, d + 2));
            for (size_t r = d + 4; r + 8 <= end;) {
                const uint16_t len = Get16(b, size, r);
                Put32(b, size, r + 2, kLoopback);
                Put16(b, size, r + 6, SandboxPort(Get16(b, size, r + 6)));
                if (len < 8)
                    break;
                r += len;
            }
        }
        if (Udp6Ports.count(Get16(b, size, d))) {
            // Length, family, reserved, port, 16 address bytes, scope.
            const size_t end = std::min(size, d + 4 + Get16(b, size, d + 2));
            for (size_t r = d + 4; r + 24 <= end;) {
                const uint16_t len = Get16(b, size, r);
                static const uint8_t kFour[16] = {127, 0, 0, 1};
                static const uint8_t kSix[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
                if (b[r + 2] == 4 || b[r + 2] == 6)
                    memcpy(b + r + 6, b[r + 2] == 4 ? kFour : kSix, 16);
                Put16(b, size, r + 4, SandboxPort(Get16(b, size, r + 4)));
                Put16(b, size, r + 22, 0);
                if (len < 24)
                    break;
                r += len;
            }
        }
        break;
    case kCmdDirOpen:
    case kCmdFileOpen:
    case kCmdFileOpenWrite:
        ScrubDots(b, size, d + 2, true);
        break;
    default:
        break;
    }
    return true;
}

// Every call into the library is watched: a call still inside after
// WaitMs (the event wait with nothing to report, or anything else that
// waits) has the library's clock moved on by more than the longest wait
// and the pulse set, so that it ends at its next look at the time instead of
// after 10 seconds. Real time does not pass for the library meanwhile; only
// its clock jumps, as it may for any host.
using Clock = std::chrono::steady_clock;
std::atomic<uint64_t> WaitsCut{0};
uint32_t WaitMs = 20;
// Made once and never destroyed: the fuzz target exits with the watchdog
// still running.
struct Watch {
    std::mutex mu;
    std::condition_variable cv;
    bool stop = false;
    bool inCall = false;
    uint64_t seq = 0; // calls begun
    Clock::time_point start;
    std::thread thread;
};
Watch *Watcher;

void WatchCalls()
{
    Watch &w = *Watcher;
    std::unique_lock<std::mutex> lk(w.mu);
    for (;;) {
        w.cv.wait(lk, [&] { return w.stop || w.inCall; });
        if (w.stop)
            return;
        const uint64_t seq = w.seq;
        Clock::time_point due = w.start + std::chrono::milliseconds(WaitMs);
        // Cut the call short each time it outlasts WaitMs, until it returns.
        while (!w.cv.wait_until(lk, due, [&] { return w.stop || !w.inCall || w.seq != seq; })) {
            pf::AdvanceTickCount(10001);
            pf::EventSet(PulseEvent);
            WaitsCut++;
            due = Clock::now() + std::chrono::milliseconds(WaitMs);
        }
    }
}

// Marks one call into the library for the watchdog, which sleeps until the
// call is due to be cut.
struct Watched {
    Watched()
    {
        {
            std::lock_guard<std::mutex> lk(Watcher->mu);
            Watcher->inCall = true;
            Watcher->seq++;
            Watcher->start = Clock::now();
        }
        Watcher->cv.notify_one();
    }
    ~Watched()
    {
        std::lock_guard<std::mutex> lk(Watcher->mu);
        Watcher->inCall = false;
    }
};

// ZEIP_FUZZ_SUMMARY=1: which commands the blocks reached, printed at exit.
bool Summary;
struct CodeCount {
    uint64_t blocks = 0;   // handed to an entry point
    uint64_t answered = 0; // of the raw ones, answered other than -1
};
std::array<CodeCount, 257> Counts; // the last one: any code above 255
std::array<uint64_t, 8> EntryCounts;
uint64_t Inputs;
const uint16_t kKnownCodes[] = {1,   3,   4,   7,   11,  12,  13,  14,  35,  54,  55,  56,  58,  59,
                                61,  64,  65,  66,  67,  68,  69,  75,  76,  77,  78,  79,  80,  82,
                                83,  86,  87,  88,  89,  100, 101, 102, 103, 104, 105, 106, 107, 108,
                                109, 110, 111, 112, 113, 114, 120, 121, 122, 123, 124, 125, 130, 131,
                                132, 133};

void PrintSummary()
{
    uint64_t blocks = 0;
    for (const CodeCount &c : Counts)
        blocks += c.blocks;
    fprintf(stderr, "zeip_fuzz summary: %llu inputs, %llu blocks, %llu waits cut short\n",
            static_cast<unsigned long long>(Inputs), static_cast<unsigned long long>(blocks),
            static_cast<unsigned long long>(WaitsCut.load()));
    fprintf(stderr, "zeip_fuzz summary: blocks by entry point (0-7):");
    for (uint64_t n : EntryCounts)
        fprintf(stderr, " %llu", static_cast<unsigned long long>(n));
    fprintf(stderr, "\nzeip_fuzz summary: command: blocks, of the raw ones answered other than -1\n");
    std::string never;
    for (uint16_t code : kKnownCodes) {
        const CodeCount &c = Counts[code];
        if (c.blocks == 0)
            never += " " + std::to_string(code);
        else
            fprintf(stderr, "  %3u: %llu, %llu\n", code, static_cast<unsigned long long>(c.blocks),
                    static_cast<unsigned long long>(c.answered));
    }
    uint64_t unknown = Counts[256].blocks;
    for (int code = 0; code < 256; code++)
        if (std::find(std::begin(kKnownCodes), std::end(kKnownCodes), code) == std::end(kKnownCodes))
            unknown += Counts[code].blocks;
    fprintf(stderr, "  unknown codes: %llu\nzeip_fuzz summary: never reached:%s\n",
            static_cast<unsigned long long>(unknown), never.empty() ? " none" : never.c_str());
}

// The TLS files of kTlsFiles, made with OpenSSL's API: P-256 keys, a day's
// validity around now (the expired one ended yesterday).
EVP_PKEY *NewKey()
{
    return EVP_EC_gen("P-256");
}

void AddExt(X509 *x, X509 *issuer, int nid, const char *value)
{
    X509V3_CTX ctx;
    X509V3_set_ctx(&ctx, issuer, x, nullptr, nullptr, 0);
    if (X509_EXTENSION *e = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value)) {
        X509_add_ext(x, e, -1);
        X509_EXTENSION_free(e);
    }
}

X509 *NewCert(EVP_PKEY *key, const char *cn, X509 *issuer, EVP_PKEY *issuerKey, long from, long to)
{
    static long serial = 1;
    X509 *x = X509_new();
    X509_set_version(x, 2);
    ASN1_INTEGER_set(X509_get_serialNumber(x), serial++);
    X509_gmtime_adj(X509_getm_notBefore(x), from);
    X509_gmtime_adj(X509_getm_notAfter(x), to);
    X509_set_pubkey(x, key);
    X509_NAME *name = X509_get_subject_name(x);
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char *>(cn), -1, -1, 0);
    X509_set_issuer_name(x, issuer ? X509_get_subject_name(issuer) : name);
    X509 *signer = issuer ? issuer : x;
    AddExt(x, signer, NID_subject_key_identifier, "hash");
    if (issuer) {
        AddExt(x, signer, NID_basic_constraints, "critical,CA:FALSE");
        AddExt(x, signer, NID_authority_key_identifier, "keyid");
        AddExt(x, signer, NID_subject_alt_name, "DNS:localhost,IP:127.0.0.1,IP:::1");
    } else {
        AddExt(x, signer, NID_basic_constraints, "critical,CA:TRUE");
        AddExt(x, signer, NID_key_usage, "critical,keyCertSign,cRLSign");
    }
    X509_sign(x, issuerKey ? issuerKey : key, EVP_sha256());
    return x;
}

void WritePem(const std::string &path, X509 *cert, EVP_PKEY *key)
{
    FILE *f = fopen(path.c_str(), "w");
    if (!f)
        abort();
    if (cert)
        PEM_write_X509(f, cert);
    if (key)
        PEM_write_PrivateKey(f, key, nullptr, nullptr, 0, nullptr, nullptr);
    fclose(f);
}

void MakeTlsFiles(const std::string &tmp)
{
    std::string tmpl = tmp + "/zeip-fuzz-tls-XXXXXX";
    if (!mkdtemp(tmpl.data()))
        abort();
    TlsDir = tmpl;
    const long day = 24 * 3600;
    EVP_PKEY *caKey = NewKey(), *key = NewKey(), *other = NewKey();
    if (!caKey || !key || !other)
        abort();
    X509 *ca = NewCert(caKey, "zeip fuzz CA", nullptr, nullptr, -day, day);
    X509 *cert = NewCert(key, "localhost", ca, caKey, -day, day);
    X509 *expired = NewCert(key, "localhost", ca, caKey, -2 * day, -day);
    WritePem(TlsDir + "/ca.pem", ca, nullptr);
    WritePem(TlsDir + "/cert.pem", cert, nullptr);
    WritePem(TlsDir + "/key.pem", nullptr, key);
    WritePem(TlsDir + "/cert+key.pem", cert, key);
    WritePem(TlsDir + "/other-key.pem", nullptr, other);
    WritePem(TlsDir + "/expired.pem", expired, nullptr);
    if (FILE *f = fopen((TlsDir + "/junk.pem").c_str(), "w")) {
        fputs("-----BEGIN CERTIFICATE-----\nnot a certificate\n-----END CERTIFICATE-----\n", f);
        fclose(f);
    }
    if (mkdir((TlsDir + "/cadir").c_str(), 0700) != 0)
        abort();
    char hashed[16];
    snprintf(hashed, sizeof hashed, "%08lx.0", X509_NAME_hash(X509_get_subject_name(ca)));
    WritePem(TlsDir + "/cadir/" + hashed, ca, nullptr);
    X509_free(ca);
    X509_free(cert);
    X509_free(expired);
    EVP_PKEY_free(caKey);
    EVP_PKEY_free(key);
    EVP_PKEY_free(other);
}

// Removes a directory of plain files and directories.
void RemoveTree(const std::string &dir)
{
    if (DIR *d = opendir(dir.c_str())) {
        while (dirent *e = readdir(d)) {
            if (strcmp(e->d_name, ".") == 0 || strcmp(e->d_name, "..") == 0)
                continue;
            const std::string path = dir + "/" + e->d_name;
            if (unlink(path.c_str()) != 0)
                RemoveTree(path);
        }
        closedir(d);
    }
    rmdir(dir.c_str());
}

// Runs a full block of the harness's own, its record all zero, through
// UVNTEP.
void Command(uint16_t code)
{
    std::vector<uint8_t> b(kFullBlock, 0);
    Put16(b.data(), b.size(), 0, code);
    Watched w;
    UVNTEP(static_cast<int32_t>(b.size()), b.data());
}

// Empties the root (the library's own log and error files included).
void EmptyRoot()
{
    DIR *dir = opendir(Root.c_str());
    if (!dir)
        return;
    while (dirent *e = readdir(dir)) {
        if (strcmp(e->d_name, ".") == 0 || strcmp(e->d_name, "..") == 0)
            continue;
        unlinkat(dirfd(dir), e->d_name, 0);
    }
    closedir(dir);
}

// What an input left behind, so that only that is cleared: command 35 walks
// every port and costs far more than most inputs.
struct Leftovers {
    bool ports = false;  // ports, files or listings
    bool timers = false; // timed events
    bool cipher = false; // an encryption level
};

void Note(Leftovers &left, uint16_t code, bool unsure)
{
    switch (code) {
    case kCmdEventAdd:
    case kCmdTcpSetEvents:
        left.timers = true;
        break;
    case kCmdDesSet:
        left.cipher = true;
        break;
    case kCmdAllocPort:
    case kCmdReinit:
    case kCmdTcpPostMulListen:
    case kCmdTcpGetListen:
    case kCmdUdpListen:
    case kCmdTcpOpen:
    case kCmdGetBufAddr:
    case kCmdDirOpen:
    case kCmdFileOpen:
    case kCmdFileOpenWrite:
    case kCmdTcpListenAddress:
    case kCmdUdpOpenAddress:
    case kCmdTcpOpenName:
    case kCmdTlsContext:
    case kCmdTlsStart:
        left.ports = true;
        break;
    default:
        break;
    }
    // A text whose framing lies may run another command than its code.
    if (unsure)
        left.ports = left.timers = left.cipher = true;
}

void Reset(const Leftovers &left)
{
    if (left.ports)
        Command(kCmdReinit);
    if (left.timers || left.ports)
        Command(kCmdEventInit);
    if (left.cipher)
        Command(kCmdDesSet); // level 0: encryption off
    UdpPorts.clear();
    Udp6Ports.clear();
    EmptyRoot();
}

void HexPair(std::string &t, uint8_t v)
{
    static const char digits[] = "0123456789ABCDEF";
    t += digits[v >> 4];
    t += digits[v & 15];
}

// Runs a hex-word text of exactly `text` and its zero byte.
void CallHex(const std::string &text)
{
    // Sized once, so that the allocation ends exactly at the zero byte.
    std::vector<char> buf(text.size() + 1, '\0');
    std::copy(text.begin(), text.end(), buf.begin());
    Watched w;
    PxEntryTbl[1](buf.data());
}

// The all-hex text of block b.
std::string AllHex(const std::vector<uint8_t> &b)
{
    std::string t = "00";
    for (uint8_t v : b)
        HexPair(t, v);
    return t;
}

// The header-layout text of block b: hdr bytes as pairs, the rest raw.
std::string HeaderText(const std::vector<uint8_t> &b, size_t hdr)
{
    const size_t raw = b.size() - hdr;
    std::string t;
    HexPair(t, static_cast<uint8_t>(hdr));
    HexPair(t, static_cast<uint8_t>(raw >> 8));
    HexPair(t, static_cast<uint8_t>(raw));
    for (size_t i = 0; i < hdr; i++)
        HexPair(t, b[i]);
    t.append(b.begin() + static_cast<std::ptrdiff_t>(hdr), b.end());
    return t;
}

// Texts whose framing lies: cut short, claiming more header pairs than they
// hold, or with a sign or a space where a pair belongs. Only the framing is
// damaged; pairs keep their places, so every reading of the text still
// decodes the (sandboxed) block's own bytes or hex digits.
void CallDamaged(std::vector<uint8_t> &b, uint8_t variant, uint8_t aux)
{
    static const char *const kBadPairs[] = {"-1", " 5", "+3", "5 ", "\t1", "-F", " 0", "-0"};
    // Every byte of the block may be read as a command's data here.
    ScrubDots(b.data(), b.size(), 0);
    if (b.size() >= 4)
        b[2] = b[3] = 0;
    if (b.size() > 255)
        b.resize(255);
    // A damaged pair of the code reads as 0 or 5 (a digit before a
    // non-digit), so the text may run the block's code with either byte so
    // read: what that command would take from the network or the file
    // system is confined as for a block of its own. Only a code above 255,
    // which runs nothing, has such a neighbour below 256.
    if (b.size() >= 2) {
        const uint8_t hi = b[0], lo = b[1];
        const uint8_t alt[4][2] = {{0, lo}, {5, lo}, {hi, 0}, {hi, 5}};
        for (const auto &a : alt) {
            if (a[0] == hi && a[1] == lo)
                continue;
            b[0] = a[0];
            b[1] = a[1];
            const bool runs = Sandbox(b.data(), b.size());
            b[0] = hi;
            b[1] = lo;
            if (!runs)
                return;
        }
    }
    const int kind = variant % 4;
    const bool header = variant / 4 % 2;
    std::string t = header && !b.empty() ? HeaderText(b, b.size()) : AllHex(b);
    switch (kind) {
    case 0: // cut short anywhere, even inside the first pairs
        t.resize(aux % (t.size() + 1));
        break;
    case 1: { // a header claiming more pairs than the text holds
        const size_t claimed = aux ? aux : 255;
        std::string c;
        HexPair(c, static_cast<uint8_t>(claimed));
        c += "0000";
        for (size_t i = 0; i < std::min(claimed, b.size()); i++)
            HexPair(c, b[i]);
        t = c;
        break;
    }
    case 2: // a sign or a space in the first pair
    case 3: // ... or in a length pair
        if (t.size() >= 6) {
            const char *bad = kBadPairs[variant / 8 % 8];
            const size_t at = kind == 2 ? 0 : 2 + 2 * (aux % 2);
            t[at] = bad[0];
            t[at + 1] = bad[1];
        }
        break;
    }
    CallHex(t);
}

} // namespace

uint16_t SandboxPort(uint16_t port)
{
    if (port == 0 || (port >= PortBase && port < PortBase + kPortRange))
        return port;
    return static_cast<uint16_t>(PortBase + port % kPortRange);
}

void Setup()
{
    // Under TMPDIR when set: a fuzz job that crashes leaves its root behind,
    // and scripts/fuzz removes them all with its own scratch directory.
    const char *tmp = getenv("TMPDIR");
    std::string tmpl = std::string(tmp && *tmp ? tmp : "/tmp") + "/zeip-fuzz-XXXXXX";
    if (!mkdtemp(tmpl.data()))
        abort();
    Root = tmpl;
    setenv("ZEIP_ROOT", Root.c_str(), 1);
    setenv("ZEIP_CONFINE", "1", 1);
    // Relative paths resolve against the current directory.
    if (chdir(Root.c_str()) != 0)
        abort();
    Trace = getenv("ZEIP_FUZZ_TRACE") != nullptr;
    Roomy = getenv("ZEIP_FUZZ_ROOMY") != nullptr;
    if (const char *ms = getenv("ZEIP_FUZZ_WAIT_MS"))
        WaitMs = static_cast<uint32_t>(std::max(1, atoi(ms)));
    Summary = getenv("ZEIP_FUZZ_SUMMARY") != nullptr;
    if (Summary)
        atexit(PrintSummary);
    PortBase = static_cast<uint16_t>(20000 + getpid() % 2000 * kPortRange);
    MakeTlsFiles(tmp && *tmp ? tmp : "/tmp");
    // A client context without a CA trusts the system's store, which
    // OpenSSL reads from these: the harness's CA instead, so that such a
    // context verifies the harness's certificates and costs no read of a
    // large bundle each time.
    setenv("SSL_CERT_FILE", (TlsDir + "/ca.pem").c_str(), 1);
    setenv("SSL_CERT_DIR", (TlsDir + "/cadir").c_str(), 1);
    OnLoadUnload(nullptr, 1, nullptr);
    Watcher = new Watch;
    Watcher->thread = std::thread(WatchCalls);
}

void Teardown()
{
    {
        std::lock_guard<std::mutex> lk(Watcher->mu);
        Watcher->stop = true;
    }
    Watcher->cv.notify_all();
    Watcher->thread.join();
    delete Watcher;
    Watcher = nullptr;
    OnLoadUnload(nullptr, 0, nullptr);
    EmptyRoot();
    if (chdir("/") != 0) {
    }
    rmdir(Root.c_str());
    RemoveTree(TlsDir);
}

Stats RunInput(const uint8_t *data, size_t size)
{
    Stats st;
    Leftovers left;
    size_t pos = 0;
    for (int n = 0; n < kMaxBlocksPerInput && pos + 6 <= size; n++) {
        const uint8_t sel = data[pos];
        const uint8_t aux = data[pos + 1];
        const size_t len = static_cast<size_t>(data[pos + 2] << 8 | data[pos + 3]);
        const size_t given = static_cast<size_t>(data[pos + 4] << 8 | data[pos + 5]);
        pos += 6;
        Entry ep = static_cast<Entry>(sel & 7);
        if (Roomy && ep >= kHexAll && ep <= kHexDamaged)
            ep = kUvn;
        const size_t blockLen = Roomy ? kRoomyBlock : ep == kMentor ? kFullBlock : len;
        std::vector<uint8_t> b(blockLen, 0);
        const size_t take = std::min({given, blockLen, size - pos});
        std::copy(data + pos, data + pos + take, b.begin());
        pos += take;

        if (!Sandbox(b.data(), b.size()))
            continue;
        const uint16_t code = Get16(b.data(), b.size(), 0);
        st.blocks++;
        st.codes.insert(code);
        st.entries.insert(ep);
        CodeCount &count = Counts[std::min<uint16_t>(code, 256)];
        count.blocks++;
        EntryCounts[ep]++;
        Note(left, code, ep == kHexDamaged || b.size() < 2);
        const int32_t cmdLen = static_cast<int32_t>(Roomy ? len : b.size());
        // A heap allocation of exactly the block's length, never null.
        std::unique_ptr<uint8_t[]> raw(new uint8_t[b.size()]);
        std::copy(b.begin(), b.end(), raw.get());
        switch (ep) {
        case kMentor: {
            Watched w;
            MentorEP(raw.get());
            break;
        }
        case kUvn:
        case kUvn2: {
            Watched w;
            UVNTEP(cmdLen, raw.get());
            break;
        }
        case kUdn: {
            Watched w;
            UDNTEP(cmdLen, raw.get());
            break;
        }
        case kQm: {
            Watched w;
            QmEP(cmdLen, raw.get());
            break;
        }
        case kHexAll:
            CallHex(AllHex(b));
            continue;
        case kHexHeader: {
            size_t hdr = aux ? aux : 4;
            if (b.empty())
                b.push_back(0);
            hdr = std::min(hdr, b.size());
            CallHex(HeaderText(b, hdr));
            continue;
        }
        case kHexDamaged:
            CallDamaged(b, static_cast<uint8_t>(sel >> 3), aux);
            continue;
        }
        std::copy(raw.get(), raw.get() + b.size(), b.begin());
        if (Get16(b.data(), b.size(), 2) != 0xFFFF)
            count.answered++;
        if (Trace)
            fprintf(stderr, "zeip_fuzz: entry %d command %u length %zu: result %04X\n", ep, code,
                    b.size(), Get16(b.data(), b.size(), 2));
        if (b.size() >= 4 && !(b[0] == kDoneMarker[0] && b[1] == kDoneMarker[1]))
            st.unanswered++;
        if (code == kCmdUdpListen || code == kCmdUdpOpenAddress) {
            const uint16_t port = Get16(b.data(), b.size(), 2);
            if (port < 0x8000)
                (code == kCmdUdpListen ? UdpPorts : Udp6Ports).insert(port);
        }
    }
    Inputs++;
    Reset(left);
    return st;
}

} // namespace zfuzz
