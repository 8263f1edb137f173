#include "harness.h"

#include "core/library.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <memory>
#include <string>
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

// Rewrites what would leave the sandbox; answers false for a block that
// must not run at all (the event wait, which blocks for up to 10 seconds,
// and the commands that look names up).
bool Sandbox(uint8_t *b, size_t size)
{
    const uint16_t code = Get16(b, size, 0);
    const size_t d = 4; // the data area
    switch (code) {
    case kCmdEventGet:
    // Names go to the system resolver, which may ask the network.
    case kCmdTcpOpenName:
    case kCmdResolve:
        return false;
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

// Runs a full block of the harness's own, its record all zero, through
// UVNTEP.
void Command(uint16_t code)
{
    std::vector<uint8_t> b(kFullBlock, 0);
    Put16(b.data(), b.size(), 0, code);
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
    PortBase = static_cast<uint16_t>(20000 + getpid() % 2000 * kPortRange);
    OnLoadUnload(nullptr, 1, nullptr);
}

void Teardown()
{
    OnLoadUnload(nullptr, 0, nullptr);
    EmptyRoot();
    if (chdir("/") != 0) {
    }
    rmdir(Root.c_str());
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
        Note(left, code, ep == kHexDamaged || b.size() < 2);
        const int32_t cmdLen = static_cast<int32_t>(Roomy ? len : b.size());
        // A heap allocation of exactly the block's length, never null.
        std::unique_ptr<uint8_t[]> raw(new uint8_t[b.size()]);
        std::copy(b.begin(), b.end(), raw.get());
        switch (ep) {
        case kMentor:
            MentorEP(raw.get());
            break;
        case kUvn:
        case kUvn2:
            UVNTEP(cmdLen, raw.get());
            break;
        case kUdn:
            UDNTEP(cmdLen, raw.get());
            break;
        case kQm:
            QmEP(cmdLen, raw.get());
            break;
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
        if (Trace)
            fprintf(stderr, "zeip_fuzz: entry %d command %u length %zu: result %04X\n", ep, code,
                    b.size(), Get16(b.data(), b.size(), 2));
        if (b.size() >= 4 && !(b[0] == kDoneMarker[0] && b[1] == kDoneMarker[1]))
            st.unanswered++;
        if (code == kCmdUdpListen) {
            const uint16_t port = Get16(b.data(), b.size(), 2);
            if (port < 0x8000)
                UdpPorts.insert(port);
        }
    }
    Reset(left);
    return st;
}

} // namespace zfuzz
