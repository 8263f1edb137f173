// Listening and UDP ports on an address given as text, of either family,
// and a port's addresses as text, with a Python peer of either family: TCP
// connections taken with 59 and echoed, datagram records with the 24-byte
// header in both directions, a dual-stack port's IPv4 peers, the answers of
// 123 for every kind of port, and what bad input gets. Then the same
// commands through the hex-word entry and through the bridge.
#include "support/bridge.h"
#include "support/net.h"

#include "common/port_table.h"
#include "core/library.h"
#include "core/engine/engine.h"
#include "core/port_cmds.h"
#include "platform/sockets.h"

#include <arpa/inet.h>
#include <cstring>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

using namespace zt;

// The library's entry table of 259 functions taking text. Slot 1 is the hex-word entry: it takes a
// block as hex text and writes the answered block back into that same text.
extern "C" int32_t (*const PxEntryTbl[259])(char *);

namespace {

// 16-bit forms of -18 and -10, the words that an unparsable address text and a bad or unbindable
// port answer.
constexpr uint16_t kBadAddress = 0xFFEE;
constexpr uint16_t kBadPort = 0xFFF6;

// Command 121 with `text` as the address; the block ends with the text.
uint16_t ListenAt(const std::string &text, uint16_t port = 0, uint16_t owner = 0)
{
    // The block is sized to end exactly at the text: header 4, then local port at 4, owner at 6,
    // length word at 8 and text from 10. These are the record's offsets 0, 2, 4 and 6 plus the
    // header.
    Block b(kCmdTcpListenAddress, 4 + 6 + text.size());
    b.put16(4, port);
    b.put16(6, owner);
    b.put16(8, static_cast<uint16_t>(text.size()));
    std::copy(text.begin(), text.end(), b.bytes.begin() + 10);
    return Call(b);
}

// Command 122 with `text` as the address; the block ends with the text.
uint16_t UdpAt(const std::string &text, uint16_t port = 0, uint16_t owner = 0)
{
    // UdpAt builds the same kind of block with the record's owner at 6 and length at 8, which are
    // block offsets 10 and 12, and the text from 14. Block bytes 6 to 9 stay zero.
    Block b(kCmdUdpOpenAddress, 4 + 10 + text.size());
    b.put16(4, port);
    b.put16(10, owner);
    b.put16(12, static_cast<uint16_t>(text.size()));
    std::copy(text.begin(), text.end(), b.bytes.begin() + 14);
    return Call(b);
}

// Command 123's answer decoded from the block.
struct Addresses {
    uint16_t result;
    uint8_t tp, family;
    uint16_t state, error, lport, pport;
    std::string local, peer;
    // Every byte after a text up to its field's end is NUL.
    bool padded;
};

// Block offsets are the record's offsets plus 4: type at 6, family at 7, state 8, error 10, local
// port 12, peer port 14, local text from 16 and peer text from 62. The two text fields start 46
// bytes apart.
Addresses FromRecord(const Block &b)
{
    Addresses a{};
    a.result = b.result();
    a.tp = b.bytes[6];
    a.family = b.bytes[7];
    a.state = b.get16(8);
    a.error = b.get16(10);
    a.lport = b.get16(12);
    a.pport = b.get16(14);
    // strnlen bounds the read to the field, so an unterminated field cannot run into the next one.
    // The check is true only if a NUL ends the text inside the field and every byte after it to
    // the field's end is zero; for "::1", bytes 3 to the end must all be 0.
    auto text = [&](size_t off, std::string *out) {
        const char *p = reinterpret_cast<const char *>(b.bytes.data() + off);
        const size_t n = strnlen(p, kAddressTextSize);
        *out = std::string(p, n);
        return n < kAddressTextSize &&
               std::all_of(b.bytes.begin() + off + n, b.bytes.begin() + off + kAddressTextSize,
                           [](uint8_t c) { return c == 0; });
    };
    // A plain & rather than && is used so that the peer text is still read when the local one
    // fails the padding check.
    a.padded = text(16, &a.local) & text(62, &a.peer);
    return a;
}

// Every byte after the header is filled with 0x5A. A byte the command leaves untouched then breaks
// the NUL-padding check, and the extra bytes past the record must still read 0x5A afterwards.
Block AddressesRequest(uint16_t pno, size_t extra = 0)
{
    Block b(kCmdPortAddresses, 4 + sizeof(PortAddressesRecord) + extra);
    std::fill(b.bytes.begin() + 4, b.bytes.end(), 0x5A);
    b.put16(4, pno);
    return b;
}

// Command 123.
Addresses AddressesOf(uint16_t pno)
{
    Block b = AddressesRequest(pno);
    Call(b);
    return FromRecord(b);
}

// Lowercase hex pairs, with "-" for no bytes. This matches how the peer prints an empty datagram.
std::string Hex(const Bytes &b)
{
    static const char d[] = "0123456789abcdef";
    std::string s;
    for (uint8_t c : b) {
        s.push_back(d[c >> 4]);
        s.push_back(d[c & 15]);
    }
    return s.empty() ? "-" : s;
}

// A record with the 24-byte header: `family`, `addr` (4 or 16 bytes), the
// peer's port, then the payload; `len` overrides the length word.
Bytes Record6(uint8_t family, const Bytes &addr, uint16_t port, const Bytes &payload, int len = -1)
{
    // The length word is big-endian and counts header plus payload; a 100-byte payload gives 124 =
    // 0x007C. Byte 3 and any address bytes not copied stay zero. An override of len changes only
    // the word, not the bytes actually sent.
    Bytes r(24 + payload.size(), 0);
    const int l = len < 0 ? static_cast<int>(payload.size()) + 24 : len;
    r[0] = static_cast<uint8_t>(l >> 8);
    r[1] = static_cast<uint8_t>(l);
    r[2] = family;
    r[4] = static_cast<uint8_t>(port >> 8);
    r[5] = static_cast<uint8_t>(port);
    std::copy(addr.begin(), addr.end(), r.begin() + 6);
    std::copy(payload.begin(), payload.end(), r.begin() + 24);
    return r;
}

// The 16-byte form of ::1.
const Bytes kLoop6 = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
// The 4-byte form of 127.0.0.1.
const Bytes kLoop4 = {127, 0, 0, 1};

// Read command: port at 4, the most to take at 6, data from 8. The result is the byte count, which
// the returned slice uses. The block is sized to max, so the count cannot pass its end.
Bytes ReadRing(uint16_t p, uint16_t max)
{
    Block b(kCmdRead, 4 + 4 + max);
    b.put16(4, p);
    b.put16(6, max);
    const uint16_t n = Call(b);
    return Bytes(b.bytes.begin() + 8, b.bytes.begin() + 8 + n);
}

// The number after `word ` in a peer's answer line.
uint16_t NumberAfter(const std::string &line, const std::string &word)
{
    // rfind with position 0 is a prefix test: the line must start with the word and a space. For
    // "OK 41234" with word "OK", stoi gives 41234.
    EXPECT_EQ(line.rfind(word + " ", 0), 0u) << line;
    return static_cast<uint16_t>(std::stoi(line.substr(word.size() + 1)));
}

class Ipv6 : public LibTest {
protected:
    // Each test gets its own peer script, started with no arguments.
    Peer peer{"v6_peer.py", {}};

    // The library's log, read from the test's root directory.
    std::string Log() { return FileRead(root.file("zeip.log")); }

    uint16_t PeerUdp(Peer &p, const std::string &host)
    {
        // Port 0 lets the peer's system pick the port; the peer answers "PORT n".
        p.Say("udp " + host + " 0");
        return NumberAfter(p.Line(), "PORT");
    }

    // Reads n bytes of a connection through 55.
    Bytes ReadAll(uint16_t pno, size_t n)
    {
        // Reads up to 1000 bytes at a time until at least n have arrived. More than n is kept if
        // more arrived.
        Bytes got;
        WaitFor([&] {
            Bytes part = Read(pno, 1000);
            got.insert(got.end(), part.begin(), part.end());
            return got.size() >= n;
        });
        return got;
    }
};

} // namespace

TEST_F(Ipv6, ListenersTakeConnectionsOfTheirFamiliesWith59)
{
    // Brackets around an IPv6 text are accepted and not shown. An empty text is shown as "::". A
    // "::" or empty listener takes IPv4 clients too, and those connections report family 4.
    const struct {
        std::string text, shown;
        uint8_t family;
        std::vector<std::string> clients;
    } cases[] = {
        {"::1", "::1", 6, {"::1"}},
        {"[::1]", "::1", 6, {"::1"}},
        {"::", "::", 6, {"::1", "127.0.0.1"}},
        {"", "::", 6, {"127.0.0.1", "::1"}},
        {"127.0.0.1", "127.0.0.1", 4, {"127.0.0.1"}},
    };
    // Bumped for each client, so every echo uses a different pattern.
    unsigned seed = 1;
    for (const auto &c : cases) {
        SCOPED_TRACE("listening on \"" + c.text + "\"");
        // Owner 77 must come back as command 7's port_no below.
        const uint16_t l = ListenAt(c.text, 0, 77);
        // Port numbers are below 4096; failure words such as 0xFFEE are far above it.
        ASSERT_LT(l, 4096);
        const Addresses la = AddressesOf(l);
        EXPECT_EQ(la.tp, kTypeTcp);
        EXPECT_EQ(la.family, c.family);
        EXPECT_EQ(la.state, kStateListening);
        EXPECT_EQ(la.local, c.shown);
        EXPECT_EQ(la.peer, "");
        EXPECT_EQ(la.pport, 0);
        ASSERT_NE(la.lport, 0);
        for (const std::string &host : c.clients) {
            SCOPED_TRACE("client " + host);
            const bool v4 = host == "127.0.0.1";
            peer.Say("connect " + host + " " + std::to_string(la.lport));
            const uint16_t cport = NumberAfter(peer.Line(), "OK");
            uint16_t a = 0xFFFF;
            ASSERT_TRUE(WaitFor([&] { return (a = GetListen(l)) < 4096; }));
            // After the one connection is taken, the listener answers 0xFFE3, the nothing-waiting
            // word.
            EXPECT_EQ(GetListen(l), 0xFFE3); // one connection, taken once

            const Addresses ca = AddressesOf(a);
            EXPECT_EQ(ca.tp, kTypeTcp);
            // A connection accepted by a dual-stack listener from an IPv4 client reports family 4,
            // not the listener's 6.
            EXPECT_EQ(ca.family, v4 ? 4 : 6);
            EXPECT_EQ(ca.state, kStateEstablished);
            EXPECT_EQ(ca.local, host);
            EXPECT_EQ(ca.lport, la.lport);
            EXPECT_EQ(ca.peer, host);
            EXPECT_EQ(ca.pport, cport);
            EXPECT_TRUE(ca.padded);

            // Command 7 has room for IPv4 only: an IPv6 address is 0.
            const Status s = PortStatus(a);
            EXPECT_EQ(s.port_no, 77);
            EXPECT_EQ(s.state, kStateEstablished);
            EXPECT_EQ(s.rip, v4 ? kLoopback : 0u);
            EXPECT_EQ(s.lip, v4 ? kLoopback : 0u);
            EXPECT_EQ(s.rport, cport);
            EXPECT_EQ(s.lport, la.lport);

            // Echo through 55 and 14.
            const Bytes data = Pattern(3000, ++seed);
            peer.Say("send 3000 " + std::to_string(seed));
            ASSERT_EQ(peer.Line(), "SENT 3000");
            const Bytes got = ReadAll(a, data.size());
            ASSERT_EQ(got, data);
            // The data is echoed back, and the peer's hash of what it received must equal the hash
            // of the original.
            ASSERT_EQ(Write(a, got), got.size());
            peer.Say("recv 3000");
            EXPECT_EQ(peer.Line(), "GOT 3000 " + Sha256(data));
            peer.Say("close");
            ASSERT_EQ(peer.Line(), "OK");
            EXPECT_EQ(Release(a), 0);
        }
        EXPECT_EQ(Release(l), 0);
    }
}

TEST_F(Ipv6, DatagramsOnLoopback6CarryTheWideHeaderBothWays)
{
    // Owner 5 is set but not checked in this test.
    const uint16_t u = UdpAt("::1", 0, 5);
    ASSERT_LT(u, 4096);
    const uint16_t lport = AddressesOf(u).lport;
    const uint16_t pport = PeerUdp(peer, "::1");

    // In: a 100-byte datagram from [::1]:pport.
    peer.Say("udpsend ::1 " + std::to_string(lport) + " 100 21");
    ASSERT_EQ(peer.Line(), "OK");
    // 124 = 24-byte header + 100-byte payload.
    ASSERT_TRUE(WaitFor([&] { return ReadAvail(u) == 124; }));
    // Expected header: length 0x007C, family 6, byte 3 zero, peer port big-endian, the 16 bytes of
    // ::1, then two zero bytes at record offset 22 where scope_id sits.
    Bytes want = {0x00, 0x7C, 0x06, 0x00, static_cast<uint8_t>(pport >> 8), static_cast<uint8_t>(pport),
                  0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 0x00, 0x00};
    const Bytes payload = Pattern(100, 21);
    want.insert(want.end(), payload.begin(), payload.end());
    EXPECT_EQ(ReadRing(u, 500), want);

    // Out: two records in one write, one of them empty, leave in order.
    const Bytes a = Pattern(1024, 3);
    // Two records in one write: 1048 bytes for the first and 24 for the empty one.
    Bytes both = Record6(6, kLoop6, pport, a);
    const Bytes empty = Record6(6, kLoop6, pport, {});
    both.insert(both.end(), empty.begin(), empty.end());
    ASSERT_EQ(Write(u, both), both.size());
    peer.Say("udprecv");
    EXPECT_EQ(peer.Line(), "DGRAM ::1 " + std::to_string(lport) + " " + Hex(a));
    peer.Say("udprecv");
    // The empty record goes out as a zero-length datagram, which the peer prints as "-".
    EXPECT_EQ(peer.Line(), "DGRAM ::1 " + std::to_string(lport) + " -");
    // No output is left queued, and the port stays open after the empty record.
    EXPECT_EQ(OutputCount(u), 0);
    EXPECT_EQ(StateOf(u), kStateUdpOpen);
}

TEST_F(Ipv6, ADualStackUdpPortSeesIpv4PeersAsFamily4)
{
    // "::" makes a dual-stack port.
    const uint16_t u = UdpAt("::");
    ASSERT_LT(u, 4096);
    const Addresses ua = AddressesOf(u);
    EXPECT_EQ(ua.family, 6);
    EXPECT_EQ(ua.local, "::");
    const std::string lport = std::to_string(ua.lport);
    Peer peer6{"v6_peer.py", {}};
    const uint16_t p4 = PeerUdp(peer, "127.0.0.1");
    const uint16_t p6 = PeerUdp(peer6, "::1");

    peer.Say("udpsend 127.0.0.1 " + lport + " 10 4");
    ASSERT_EQ(peer.Line(), "OK");
    // 34 = 24 + 10. The IPv4 sender comes back as family 4 with its 4 address bytes at record
    // offset 6 and the rest of the address field zero.
    ASSERT_TRUE(WaitFor([&] { return ReadAvail(u) == 34; }));
    EXPECT_EQ(ReadRing(u, 500), Record6(4, kLoop4, p4, Pattern(10, 4)));
    peer6.Say("udpsend ::1 " + lport + " 7 6");
    ASSERT_EQ(peer6.Line(), "OK");
    // 31 = 24 + 7.
    ASSERT_TRUE(WaitFor([&] { return ReadAvail(u) == 31; }));
    EXPECT_EQ(ReadRing(u, 500), Record6(6, kLoop6, p6, Pattern(7, 6)));

    // A family 4 record leaves for the IPv4 peer, a family 6 one for the other.
    Bytes out = Record6(4, kLoop4, p4, Pattern(33, 8));
    const Bytes to6 = Record6(6, kLoop6, p6, Pattern(5, 9));
    out.insert(out.end(), to6.begin(), to6.end());
    // Each record leaves to its own peer; the family byte picks which one.
    ASSERT_EQ(Write(u, out), out.size());
    peer.Say("udprecv");
    EXPECT_EQ(peer.Line(), "DGRAM 127.0.0.1 " + lport + " " + Hex(Pattern(33, 8)));
    peer6.Say("udprecv");
    EXPECT_EQ(peer6.Line(), "DGRAM ::1 " + lport + " " + Hex(Pattern(5, 9)));
}

TEST_F(Ipv6, AddressesOfEveryKindOfPort)
{
    // A listener of 58, a connection of 64 to it and the accepted end.
    const uint16_t l = Listen(0);
    ASSERT_LT(l, 4096);
    const uint16_t lport = LocalPort(l);
    const uint16_t o = Open(lport);
    ASSERT_LT(o, 4096);
    uint16_t a = 0xFFFF;
    ASSERT_TRUE(WaitFor([&] { return (a = GetListen(l)) < 4096; }));
    // The connecting end is polled through 123 until it reports established.
    ASSERT_TRUE(WaitFor([&] { return AddressesOf(o).state == kStateEstablished; }));
    const uint16_t oport = LocalPort(o);
    // Two UDP ports, of 61 and of 122, and a port without a socket.
    const uint16_t u4 = UdpOpen(0);
    const uint16_t u6 = UdpAt("::1");
    // Allocating a port with type byte TCP at offset 4 gives a port with no socket. It reports
    // family 0 and no addresses.
    Block alloc(kCmdAllocPort);
    alloc.bytes[4] = kTypeTcp;
    const uint16_t bare = Call(alloc);
    ASSERT_LT(bare, 4096);

    // The free port 4000 answers result 0 with every field zero. This differs from 4096, which is
    // outside the table and answers kBadPort.
    const struct {
        const char *what;
        uint16_t pno;
        uint8_t tp, family;
        uint16_t state;
        std::string local;
        uint16_t lport;
        std::string peer;
        uint16_t pport;
    } cases[] = {
        {"58 listener", l, kTypeTcp, 4, kStateListening, "127.0.0.1", lport, "", 0},
        {"64 connection", o, kTypeTcp, 4, kStateEstablished, "127.0.0.1", oport, "127.0.0.1", lport},
        {"accepted", a, kTypeTcp, 4, kStateEstablished, "127.0.0.1", lport, "127.0.0.1", oport},
        {"61 port", u4, kTypeUdp, 4, kStateUdpOpen, "127.0.0.1", LocalPort(u4), "", 0},
        {"122 port", u6, kTypeUdp, 6, kStateUdpOpen, "::1", LocalPort(u6), "", 0},
        {"no socket", bare, kTypeTcp, 0, 0, "", 0, "", 0},
        {"free", 4000, 0, 0, 0, "", 0, "", 0},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        // The answer stays inside its 104 bytes.
        Block b = AddressesRequest(c.pno, 8);
        EXPECT_EQ(Call(b), 0);
        const Addresses got = FromRecord(b);
        EXPECT_EQ(got.tp, c.tp);
        EXPECT_EQ(got.family, c.family);
        EXPECT_EQ(got.state, c.state);
        EXPECT_EQ(got.error, 0);
        EXPECT_EQ(got.local, c.local);
        EXPECT_EQ(got.lport, c.lport);
        EXPECT_EQ(got.peer, c.peer);
        EXPECT_EQ(got.pport, c.pport);
        EXPECT_TRUE(got.padded);
        EXPECT_EQ(Bytes(b.bytes.end() - 8, b.bytes.end()), Bytes(8, 0x5A));
    }
    EXPECT_NE(LocalPort(u6), 0);
}

TEST_F(Ipv6, BadInputIsRefused)
{
    // Each text fails to parse: dotted forms with too few or too many parts or a part over 255, a
    // bad hex digit, unmatched or IPv4 brackets, an empty or unknown scope, a port suffix,
    // surrounding spaces, a name, a hex part, an embedded NUL and a 60-character text.
    const std::string texts[] = {
        "1.2.3",       "1.2.3.4.5",   "256.1.1.1", "::g",        "[::1",         "::1]",
        "[127.0.0.1]", "127.0.0.1%1", "::1%",      "::1%nosuch0", "[::1]:80",     " ::1",
        "::1 ",        "localhost",   "0x7f.1",    std::string("::\0", 3), std::string(60, '1'),
    };
    for (const std::string &t : texts) {
        SCOPED_TRACE("\"" + t + "\"");
        EXPECT_EQ(ListenAt(t), kBadAddress);
        EXPECT_EQ(UdpAt(t), kBadAddress);
    }
    // Nothing was taken for them.
    auto freePorts = [] {
        Block cfg(kCmdConfig);
        Call(cfg);
        // The config answer's free-port count is at record offset 78, block offset 82.
        return cfg.get32(4 + 78);
    };
    // 4096 means every port is still free, so the refused texts took no port.
    EXPECT_EQ(freePorts(), 4096u);

    // A text that reaches past the block.
    Block shortBlock(kCmdTcpListenAddress, 4 + 6 + 3);
    // The length word claims 4 bytes but the block holds only 3, so the command answers 0xFFFF
    // (-1) rather than parsing the text.
    shortBlock.put16(8, 4);
    EXPECT_EQ(Call(shortBlock), 0xFFFF);
    Block shortUdp(kCmdUdpOpenAddress, 4 + 10 + 3);
    shortUdp.put16(12, 4);
    EXPECT_EQ(Call(shortUdp), 0xFFFF);

    // Ports that do not exist.
    for (uint16_t p : {4096, 0xFFFF})
        EXPECT_EQ(AddressesOf(p).result, kBadPort) << p;

    // Addresses that parse but cannot be bound: one log line each, naming
    // the address and the reason.
    const uint16_t l = ListenAt("::1");
    ASSERT_LT(l, 4096);
    const uint16_t taken = AddressesOf(l).lport;
    // Binding the port already in use answers kBadPort. The log names the address in brackets for
    // IPv6 and without them for IPv4.
    EXPECT_EQ(ListenAt("::1", taken), kBadPort);
    EXPECT_NE(Log().find("  CmdTcpListenAddress: bind [::1]:" + std::to_string(taken) +
                         ": Address already in use\r\n"),
              std::string::npos)
        << Log();
    const uint16_t u = UdpAt("127.0.0.1");
    const uint16_t utaken = AddressesOf(u).lport;
    EXPECT_EQ(UdpAt("127.0.0.1", utaken), kBadPort);
    EXPECT_NE(Log().find("  CmdUdpOpenAddress: bind 127.0.0.1:" + std::to_string(utaken) +
                         ": Address already in use\r\n"),
              std::string::npos)
        << Log();
    // 4094: l and u are still held, and the two failed binds gave their ports back.
    EXPECT_EQ(freePorts(), 4094u);
}

TEST_F(Ipv6, ABadRecordClosesTheUdpPortAndIsLogged)
{
    // Every record here is refused: family 5 or 0, an IPv6 record on an IPv4 socket, a length word
    // of 23, below the header's 24, and 24 + 1025, one byte more than the 1024-byte payload that
    // was accepted earlier.
    const struct {
        const char *what, *address;
        Bytes record;
    } cases[] = {
        {"family 5", "::1", Record6(5, kLoop6, 9, Pattern(20, 1))},
        {"family 0", "::", Record6(0, kLoop6, 9, Pattern(20, 1))},
        {"IPv6 on an IPv4 socket", "127.0.0.1", Record6(6, kLoop6, 9, Pattern(20, 1))},
        {"shorter than its header", "::1", Record6(6, kLoop6, 9, Pattern(20, 1), 23)},
        {"longer than a record", "::1", Record6(6, kLoop6, 9, Pattern(20, 1), 24 + 1025)},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        const uint16_t u = UdpAt(c.address);
        ASSERT_LT(u, 4096);
        const size_t before = Log().size();
        // The write still reports the full length taken. The failure shows only as the port
        // closing with nothing queued.
        ASSERT_EQ(Write(u, c.record), c.record.size());
        EXPECT_EQ(StateOf(u), kStateClosed);
        EXPECT_EQ(OutputCount(u), 0);
        // Only the log lines added since the write are searched.
        const std::string added = Log().substr(before);
        EXPECT_NE(added.find("  UdpTransmit: port " + std::to_string(u) + " record "), std::string::npos)
            << added;
    }
}

TEST_F(Ipv6, APortNumberReusedBy61KeepsTheEightByteHeader)
{
    const uint16_t u = UdpAt("127.0.0.1");
    ASSERT_LT(u, 4096);
    Block reinit(kCmdReinit);
    // Reinit answers 1.
    ASSERT_EQ(Call(reinit), 1);
    const uint16_t p = UdpOpen(0);
    // After reinit the free list starts over, so the same number comes back. Opened by 61, it must
    // use the 8-byte header even though the number last belonged to a 122 port.
    ASSERT_EQ(p, u); // the free list starts over
    const uint16_t pport = PeerUdp(peer, "127.0.0.1");
    peer.Say("udpsend 127.0.0.1 " + std::to_string(LocalPort(p)) + " 3 2");
    ASSERT_EQ(peer.Line(), "OK");
    // 11 = 8-byte header + 3-byte payload.
    ASSERT_TRUE(WaitFor([&] { return ReadAvail(p) == 11; }));
    // The 8-byte header: length 0x000B, the 4-byte IPv4 address, then the peer port big-endian.
    Bytes want = {0x00, 0x0B, 127, 0, 0, 1, static_cast<uint8_t>(pport >> 8), static_cast<uint8_t>(pport)};
    const Bytes payload = Pattern(3, 2);
    want.insert(want.end(), payload.begin(), payload.end());
    EXPECT_EQ(ReadRing(p, 100), want);
}

namespace {

// Local port and owner are left 0, so the system picks the port.
Block ListenRequest(const std::string &text)
{
    Block b(kCmdTcpListenAddress, 4 + 6 + text.size());
    b.put16(8, static_cast<uint16_t>(text.size()));
    std::copy(text.begin(), text.end(), b.bytes.begin() + 10);
    return b;
}

} // namespace

TEST_F(Ipv6, ThroughTheHexWordEntry)
{
    Block b = ListenRequest("[::1]");
    std::string text = ToHex(b);
    // The entry returns 0 and writes the answered block back into the text, which FromHex decodes.
    ASSERT_EQ(PxEntryTbl[1](text.data()), 0);
    FromHex(text.c_str(), b);
    ASSERT_TRUE(b.done());
    const uint16_t l = b.result();
    ASSERT_LT(l, 4096);

    Block q = AddressesRequest(l);
    text = ToHex(q);
    ASSERT_EQ(PxEntryTbl[1](text.data()), 0);
    FromHex(text.c_str(), q);
    const Addresses got = FromRecord(q);
    EXPECT_EQ(got.result, 0);
    EXPECT_EQ(got.family, 6);
    EXPECT_EQ(got.local, "::1");
    peer.Say("connect ::1 " + std::to_string(got.lport));
    EXPECT_EQ(peer.Line().rfind("OK ", 0), 0u);
    EXPECT_TRUE(WaitFor([&] { return GetListen(l) < 4096; }));
}

TEST(Ipv6Bridge, ListenAndAddressesThroughTheBridge)
{
    TempRoot root;
    // A bridge server named "V6" runs the library; failure() is empty when it started.
    BridgeServer bridge("V6");
    ASSERT_EQ(bridge.failure(), "");
    auto Send = [&](Block &b) { return bridge.Send(b); };

    Block b = ListenRequest("::1");
    const uint16_t l = Send(b);
    ASSERT_TRUE(b.done());
    ASSERT_LT(l, 4096);
    Block q = AddressesRequest(l);
    Send(q);
    const Addresses got = FromRecord(q);
    EXPECT_EQ(got.result, 0);
    EXPECT_EQ(got.tp, kTypeTcp);
    EXPECT_EQ(got.family, 6);
    EXPECT_EQ(got.state, kStateListening);
    EXPECT_EQ(got.local, "::1");
    ASSERT_NE(got.lport, 0);

    // The server's listener takes a connection that 59 then hands over.
    Peer peer{"v6_peer.py", {}};
    peer.Say("connect ::1 " + std::to_string(got.lport));
    EXPECT_EQ(peer.Line().rfind("OK ", 0), 0u);
    Block take(kCmdTcpGetListen);
    EXPECT_TRUE(WaitFor([&] {
        // The block is rebuilt for each poll, so each send starts from a fresh request and not
        // from the previous answer.
        take = Block(kCmdTcpGetListen);
        take.put16(4, l);
        return Send(take) < 4096;
    }));
}

// The address calls on a dual-stack socket: an IPv4 peer is told as its IPv4
// address, an IPv6 peer in full, never as an address cut to the size of an
// IPv4 one.
TEST(Ipv6Platform, AddressCallsNeverCutAnIpv6Address)
{
    // With IPV6_V6ONLY off the socket is dual-stack. Port 0 lets the system pick a port, which
    // getsockname reads back; it is returned in network byte order.
    auto bound6 = [](int type) {
        const int fd = socket(AF_INET6, type | SOCK_CLOEXEC, 0);
        const int off = 0;
        setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &off, sizeof off);
        sockaddr_in6 a{};
        a.sin6_family = AF_INET6;
        a.sin6_addr = in6addr_any;
        socklen_t len = sizeof a;
        EXPECT_EQ(bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof a), 0);
        EXPECT_EQ(getsockname(fd, reinterpret_cast<sockaddr *>(&a), &len), 0);
        return std::make_pair(fd, a.sin6_port);
    };
    auto [lfd, lport] = bound6(SOCK_STREAM);
    ASSERT_EQ(listen(lfd, 4), 0);
    struct Case {
        int family;
        bool answers;
    };
    // An IPv4 client of the dual-stack listener must be answered as IPv4; an IPv6 client must not
    // be.
    for (const Case &k : {Case{AF_INET, true}, Case{AF_INET6, false}}) {
        const int cfd = socket(k.family, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_storage to{};
        if (k.family == AF_INET) {
            auto *a = reinterpret_cast<sockaddr_in *>(&to);
            a->sin_family = AF_INET;
            a->sin_port = lport;
            a->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        } else {
            auto *a = reinterpret_cast<sockaddr_in6 *>(&to);
            a->sin6_family = AF_INET6;
            a->sin6_port = lport;
            a->sin6_addr = in6addr_loopback;
        }
        ASSERT_EQ(connect(cfd, reinterpret_cast<sockaddr *>(&to), sizeof to), 0);
        const int afd = accept4(lfd, nullptr, nullptr, SOCK_CLOEXEC);
        ASSERT_GE(afd, 0);
        // An IPv4 peer of the dual-stack socket is told as IPv4; an IPv6
        // one keeps all 16 bytes.
        pf::Address peer{}, local{};
        ASSERT_EQ(pf::PeerAddress(static_cast<pf::Socket>(afd), &peer), 0) << k.family;
        ASSERT_EQ(pf::LocalAddress(static_cast<pf::Socket>(afd), &local), 0) << k.family;
        EXPECT_EQ(local.portNet, lport);
        for (const pf::Address &a : {peer, local}) {
            EXPECT_EQ(a.family, pf::kFamily6);
            EXPECT_EQ(pf::AddressShownFamily(a), k.answers ? pf::kFamily4 : pf::kFamily6) << k.family;
            EXPECT_EQ(pf::AddressIpv4(a), k.answers ? htonl(INADDR_LOOPBACK) : 0u) << k.family;
            if (!k.answers) {
                EXPECT_EQ(memcmp(a.bytes, &in6addr_loopback, 16), 0);
            }
        }
        close(afd);
        close(cfd);
    }
    close(lfd);

    // A datagram from an IPv4 sender to a dual-stack socket.
    auto [ufd, uport] = bound6(SOCK_DGRAM);
    const int sfd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = uport;
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(sendto(sfd, "v4", 2, 0, reinterpret_cast<sockaddr *>(&to), sizeof to), 2);
    sockaddr_in from{};
    socklen_t flen = sizeof from;
    // The sender's own port, bound by sendto, so it can be compared with the port RecvFrom
    // reports.
    ASSERT_EQ(getsockname(sfd, reinterpret_cast<sockaddr *>(&from), &flen), 0);
    char buf[8];
    pf::Address sender{};
    ASSERT_EQ(pf::RecvFrom(static_cast<pf::Socket>(ufd), buf, sizeof buf, &sender), 2);
    EXPECT_EQ(pf::AddressShownFamily(sender), pf::kFamily4);
    EXPECT_EQ(pf::AddressIpv4(sender), htonl(INADDR_LOOPBACK));
    EXPECT_EQ(sender.portNet, from.sin_port);
    close(sfd);
    close(ufd);
}
