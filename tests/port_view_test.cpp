// The view of the ports: command 125's rows for every kind of port, paged
// at every block size, through every entry point and the bridge; and the
// control socket that answers the same table to zeipctl: its text, whom it
// refuses, a client that does not read, a forked child, and switching it
// off.
#include "support/bridge.h"
#include "support/net.h"

#include "common/port_table.h"
#include "core/library.h"

#include <algorithm>
#include <arpa/inet.h>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <map>
#include <netinet/in.h>
#include <poll.h>
#include <sstream>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

using namespace zt;

// A table of 259 entries, each taking a text. ThroughTheHexWordEntry calls entry 1 with a block
// turned into hex by ToHex and decodes the answer from the same buffer.
extern "C" int32_t (*const PxEntryTbl[259])(char *);

namespace {

// Each row's fields, as RowAt reads them, end at 102 + 46 = 148 bytes.
constexpr size_t kRowSize = 148;
// The page head holds the count at byte 6, the next port number at 8 and the row size at 10, so
// rows begin at byte 12.
constexpr size_t kRows = 4 + 8; // block offset of the first row

struct Row {
    uint16_t pno, owner;
    uint8_t tp, family;
    uint16_t state, error;
    uint8_t armed, tlsState;
    uint16_t lport, pport;
    uint32_t in, out;
    uint8_t timerMsg[2];
    uint16_t timerLeft[2];
    std::string transport, tlsProtocol, local, peer;
};

std::string TextAt(const Block &b, size_t off, size_t size)
{
    // strnlen stops at the first NUL or at the field's width, so a field filling all its bytes
    // still reads at full width without running into the next field.
    const char *p = reinterpret_cast<const char *>(b.bytes.data() + off);
    return std::string(p, strnlen(p, size));
}

Row RowAt(const Block &b, size_t off)
{
    Row r{};
    // Numbers take bytes 0 to 29. The four texts take the rest: transport 30 to 43, TLS protocol
    // 44 to 55, and local and peer 46 bytes each, from 56 and from 102.
    r.pno = b.get16(off);
    r.owner = b.get16(off + 2);
    r.tp = b.bytes[off + 4];
    r.family = b.bytes[off + 5];
    r.state = b.get16(off + 6);
    r.error = b.get16(off + 8);
    r.armed = b.bytes[off + 10];
    r.tlsState = b.bytes[off + 11];
    r.lport = b.get16(off + 12);
    r.pport = b.get16(off + 14);
    r.in = b.get32(off + 16);
    r.out = b.get32(off + 20);
    r.timerMsg[0] = b.bytes[off + 24];
    r.timerMsg[1] = b.bytes[off + 25];
    r.timerLeft[0] = b.get16(off + 26);
    r.timerLeft[1] = b.get16(off + 28);
    r.transport = TextAt(b, off + 30, 14);
    r.tlsProtocol = TextAt(b, off + 44, 12);
    r.local = TextAt(b, off + 56, 46);
    r.peer = TextAt(b, off + 102, 46);
    return r;
}

struct Page {
    uint16_t result, count, next, rowSize;
    std::vector<Row> rows;
};

Block ListRequest(uint16_t from, size_t size)
{
    // size is the whole block length, the 4-byte head included. The starting port number goes in
    // the first word after the head.
    Block b(kCmdPortList, size);
    b.put16(4, from);
    return b;
}

Page PageOf(const Block &b)
{
    Page p{b.result(), b.get16(6), b.get16(8), b.get16(10), {}};
    // Reads exactly count rows from byte 12 on, relying on the count the library wrote.
    for (size_t i = 0; i < p.count; i++)
        p.rows.push_back(RowAt(b, kRows + i * kRowSize));
    return p;
}

// Every row of the table, paged with blocks of `size` bytes.
std::map<uint16_t, Row> AllRows(size_t size = 4 + 1954, bool mentor = false)
{
    std::map<uint16_t, Row> rows;
    uint16_t from = 0;
    // next 0 marks the last page. The 5000-page cap ends the walk even if next never reaches 0.
    // Rows are keyed by port number, so a port shown twice keeps its later row.
    for (int pages = 0; pages < 5000; pages++) {
        Block b = ListRequest(from, size);
        Call(b, mentor);
        const Page p = PageOf(b);
        for (const Row &r : p.rows)
            rows[r.pno] = r;
        if (p.next == 0)
            break;
        from = p.next;
    }
    return rows;
}

uint16_t UdpOnText(const std::string &text)
{
    // The block is sized to fit the text exactly: the word at 10 is 0, the text length is at 12,
    // and the text starts at byte 14. For "::1" that is 4 + 10 + 3 = 17 bytes.
    Block b(kCmdUdpOpenAddress, 4 + 10 + text.size());
    b.put16(10, 0);
    b.put16(12, static_cast<uint16_t>(text.size()));
    std::copy(text.begin(), text.end(), b.bytes.begin() + 14);
    return Call(b);
}

// A connection to the abstract name, or -1 with errno set.
int ControlConnect(const std::string &name)
{
    const int s = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    // a is zero-filled, so sun_path[0] stays 0 and the name is abstract. The length counts the
    // leading NUL and the name with no trailing NUL, so the bytes after the name are not part of
    // it.
    memcpy(a.sun_path + 1, name.data(), name.size());
    const socklen_t len = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + name.size());
    if (connect(s, reinterpret_cast<sockaddr *>(&a), len) != 0) {
        // errno is saved across close so the caller sees connect's error; PortViewOff checks for
        // ECONNREFUSED.
        const int err = errno;
        close(s);
        errno = err;
        return -1;
    }
    return s;
}

// Everything the socket gives until its end.
std::string ReadToEnd(int s)
{
    std::string got;
    char buf[65536];
    for (;;) {
        pollfd p{s, POLLIN, 0};
        // Stops after 20 seconds with no data, so a server that never closes yields what arrived
        // so far rather than hanging the test.
        if (poll(&p, 1, 20000) != 1)
            break;
        const ssize_t n = read(s, buf, sizeof buf);
        // Ends at end of stream or on a read error.
        if (n <= 0)
            break;
        got.append(buf, static_cast<size_t>(n));
    }
    return got;
}

// The answer of the process behind the name to `request`; "" when nobody
// listens there.
std::string Ask(const std::string &name, const std::string &request = "ports\n")
{
    const int s = ControlConnect(name);
    // Each call opens its own connection and sends one request.
    if (s < 0)
        return "";
    EXPECT_EQ(write(s, request.data(), request.size()), static_cast<ssize_t>(request.size()));
    std::string got = ReadToEnd(s);
    close(s);
    return got;
}

std::string OwnName(pid_t pid = getpid())
{
    // A library answers under "zeip/ctl/" and its process id. The bridge test also reaches a
    // server under "zeip/ctl/qms/" and its instance name.
    return "zeip/ctl/" + std::to_string(pid);
}

std::vector<std::vector<std::string>> Lines(const std::string &text)
{
    std::vector<std::vector<std::string>> lines;
    std::istringstream in(text);
    std::string line;
    // Splits on newlines, then on tabs. A trailing newline adds no empty last line.
    while (std::getline(in, line)) {
        std::vector<std::string> fields;
        std::istringstream f(line);
        std::string field;
        while (std::getline(f, field, '\t'))
            fields.push_back(field);
        lines.push_back(fields);
    }
    return lines;
}

// The control socket's port lines by port number, as column -> value.
std::map<std::string, std::map<std::string, std::string>> TableOf(const std::string &answer)
{
    std::map<std::string, std::map<std::string, std::string>> table;
    const auto lines = Lines(answer);
    // The first line is the header and the second names the columns. The last line is the "end"
    // line, so port lines sit between them, and an answer of fewer than 3 lines has none.
    if (lines.size() < 3)
        return table;
    const auto &columns = lines[1];
    for (size_t i = 2; i + 1 < lines.size(); i++)
        for (size_t c = 0; c < columns.size() && c < lines[i].size(); c++)
            table[lines[i][0]][columns[c]] = lines[i][c];
    return table;
}

class PortView : public LibTest {
protected:
    // The library's log file under the test's temporary root.
    std::string Log() { return FileRead(root.file("zeip.log")); }
};

} // namespace

TEST_F(PortView, EveryKindOfPortIsARow)
{
    const uint16_t l = Listen(0, 11);
    ASSERT_LT(l, 4096);
    const uint16_t c = Open(LocalPort(l), 12);
    ASSERT_LT(c, 4096);
    // The listener's input count turns positive once the connection waits there, so GetListen has
    // something to take.
    ASSERT_TRUE(WaitFor([&] { return StateOf(c) == kStateEstablished && InputCount(l) > 0; }));
    const uint16_t a = GetListen(l);
    ASSERT_LT(a, 4096);
    ASSERT_EQ(Write(a, Bytes(5, 'x')), 5);
    ASSERT_TRUE(WaitFor([&] { return ReadAvail(c) == 5; }));
    ASSERT_EQ(QSet(c, 9), 0);
    Block timers(kCmdTcpSetEvents);
    timers.put16(4, c);
    timers.data()[2] = 2;
    timers.data()[4] = 9;
    timers.put16(10, 30);
    ASSERT_EQ(Call(timers), 0);
    const uint16_t u = UdpOpen(0, 13);
    const uint16_t u6 = UdpOnText("::1");
    // A bare allocation of a TCP type with owner 14 has no socket. Its row shows state 0, family 0
    // and empty addresses.
    Block alloc(kCmdAllocPort, 4 + 4);
    alloc.data()[0] = kTypeTcp;
    alloc.put16(6, 14);
    const uint16_t own = Call(alloc);
    // A refused connection keeps the address it was made to.
    const uint16_t to = FreeTcpPort();
    const uint16_t refused = Open(to, 15);
    ASSERT_TRUE(WaitFor([&] { return StateOf(refused) == kStateClosed; }));

    const auto rows = AllRows();
    // The seven ports built above, and nothing else.
    ASSERT_EQ(rows.size(), 7u);
    const std::string port = std::to_string(LocalPort(l));
    struct Case {
        uint16_t pno, owner;
        const char *transport;
        uint16_t state;
        uint8_t family;
        const char *local, *peer;
    };
    for (const Case &k : {Case{l, 11, "listener", kStateListening, 4, "127.0.0.1", ""},
                          Case{c, 12, "tcp", kStateEstablished, 4, "127.0.0.1", "127.0.0.1"},
                          Case{a, 11, "tcp", kStateEstablished, 4, "127.0.0.1", "127.0.0.1"},
                          Case{u, 13, "udp", kStateUdpOpen, 4, "127.0.0.1", ""},
                          Case{u6, 0, "udp-addressed", kStateUdpOpen, 6, "::1", ""},
                          Case{own, 14, "tcp", 0, 0, "", ""},
                          Case{refused, 15, "tcp", kStateClosed, 4, "", "127.0.0.1"}}) {
        ASSERT_EQ(rows.count(k.pno), 1u) << k.transport;
        const Row &r = rows.at(k.pno);
        EXPECT_EQ(r.owner, k.owner) << k.transport;
        EXPECT_EQ(r.transport, k.transport);
        EXPECT_EQ(r.state, k.state) << k.transport;
        EXPECT_EQ(r.family, k.family) << k.transport;
        EXPECT_EQ(r.local, k.local) << k.transport;
        EXPECT_EQ(r.peer, k.peer) << k.transport;
        EXPECT_EQ(r.tlsState, 0) << k.transport;
    }
    EXPECT_EQ(rows.at(c).pport, LocalPort(l));
    EXPECT_EQ(rows.at(a).lport, LocalPort(l));
    EXPECT_EQ(rows.at(c).in, 5u);
    EXPECT_EQ(rows.at(c).armed, 9);
    EXPECT_EQ(rows.at(c).timerMsg[0], 9);
    EXPECT_GE(rows.at(c).timerLeft[0], 29);
    // A window of 29 to 31 allows for time passing, and for rounding, between setting the timer
    // and reading the row.
    EXPECT_LE(rows.at(c).timerLeft[0], 31);
    EXPECT_EQ(rows.at(c).timerMsg[1], 0);
    // The unused second timer slot reads message 0 and 0xFFFF left.
    EXPECT_EQ(rows.at(c).timerLeft[1], 0xFFFF);
    EXPECT_EQ(rows.at(refused).error, kPortErrorRefused);
    EXPECT_EQ(rows.at(refused).pport, to);
    EXPECT_EQ(rows.at(a).tp, kTypeTcp);
    EXPECT_EQ(rows.at(u).tp, kTypeUdp);
    // 125 changes nothing: 7 still finds the refused port with its word.
    EXPECT_EQ(PortStatus(refused).error, kPortErrorRefused);
    EXPECT_EQ(Release(a), 0);
    // A released port drops out of the view at once.
    EXPECT_EQ(AllRows().count(a), 0u);
}

TEST_F(PortView, PagesThroughTheTableAtEveryBlockSize)
{
    std::vector<uint16_t> ports;
    for (int i = 0; i < 30; i++)
        ports.push_back(UdpOpen(0));
    // Ports given back in between leave gaps that no page shows.
    for (int i : {3, 4, 17})
        ASSERT_EQ(Release(ports[static_cast<size_t>(i)]), 0);
    // Erased from the highest index down, so each erase leaves the lower indices still pointing at
    // the right ports.
    for (int i : {17, 4, 3})
        ports.erase(ports.begin() + i);
    struct Case {
        size_t size;
        bool mentor;
        size_t perPage;
    };
    // A page holds (size - 12) / 148 whole rows. 1958 bytes give 1946 / 148 = 13. 12 + 148 gives
    // 1. 12 + 2 * 148 + 147 gives 2, since the third row lacks one byte. 12 + 40 * 148 gives 40.
    for (const Case &k : {Case{4 + 1954, true, 13}, Case{4 + 1954, false, 13}, Case{kRows + kRowSize, false, 1},
                          Case{kRows + 2 * kRowSize + 147, false, 2}, Case{kRows + 40 * kRowSize, false, 40}}) {
        std::vector<uint16_t> seen;
        uint16_t from = 0;
        for (int pages = 0; pages < 100; pages++) {
            Block b = ListRequest(from, k.size);
            Call(b, k.mentor);
            const Page p = PageOf(b);
            // The command's result is the number of rows on the page.
            EXPECT_EQ(p.result, p.count) << k.size;
            EXPECT_EQ(p.rowSize, kRowSize);
            EXPECT_LE(p.count, k.perPage) << k.size;
            for (const Row &r : p.rows)
                seen.push_back(r.pno);
            if (p.next == 0)
                break;
            EXPECT_EQ(p.count, k.perPage) << "only the last page is short";
            from = p.next;
        }
        EXPECT_EQ(seen, ports) << k.size;
    }
    // A block that holds no row learns where the next port in use is; a
    // number past the table has nothing.
    Block none = ListRequest(0, kRows);
    EXPECT_EQ(Call(none), 0);
    EXPECT_EQ(none.get16(8), ports.front());
    for (uint16_t from : {4095, 4096, 65535}) {
        Block past = ListRequest(from, 4 + 1954);
        // 4095 is in the table but not in use here; 4096 and 65535 are past it. Each gives count 0
        // and next 0.
        EXPECT_EQ(Call(past), 0) << from;
        EXPECT_EQ(past.get16(6), 0) << from;
        EXPECT_EQ(past.get16(8), 0) << from;
    }
    // Too short for the record's head: refused before it runs.
    Block shorter(kCmdPortList, 4 + 7);
    // 11 bytes is one byte short of the 12-byte page head, so the result is 0xFFFF.
    EXPECT_EQ(Call(shorter), 0xFFFF);
}

TEST_F(PortView, ThroughTheHexWordEntry)
{
    const uint16_t l = Listen(0, 21);
    Block b = ListRequest(0, 4 + 1954);
    std::string text = ToHex(b);
    // The entry answers in the same text buffer and returns 0. FromHex decodes it back into b, and
    // done() must then hold.
    ASSERT_EQ(PxEntryTbl[1](text.data()), 0);
    FromHex(text.c_str(), b);
    ASSERT_TRUE(b.done());
    const Page p = PageOf(b);
    ASSERT_EQ(p.count, 1);
    EXPECT_EQ(p.rows[0].pno, l);
    EXPECT_EQ(p.rows[0].owner, 21);
    EXPECT_EQ(p.rows[0].transport, "listener");
}

TEST(PortViewBridge, TheServersPortsThroughTheBridgeAndItsControlSocket)
{
    TempRoot root;
    BridgeServer bridge("PV");
    ASSERT_EQ(bridge.failure(), "");
    Block listen(kCmdTcpPostMulListen);
    listen.put32(4, kLoopback);
    listen.put16(10, 31);
    // The listen goes through the bridge to the server process, on loopback, with owner 31.
    const uint16_t l = bridge.Send(listen);
    ASSERT_LT(l, 4096);
    Block b = ListRequest(0, 4 + 1954);
    bridge.Send(b);
    const Page p = PageOf(b);
    ASSERT_EQ(p.count, 1);
    EXPECT_EQ(p.rows[0].pno, l);
    EXPECT_EQ(p.rows[0].owner, 31);
    EXPECT_EQ(p.rows[0].state, kStateListening);

    // The server answers under its instance's name, with its own process id.
    const std::string answer = Ask("zeip/ctl/qms/" + bridge.inst);
    const auto lines = Lines(answer);
    ASSERT_GE(lines.size(), 4u) << answer;
    ASSERT_EQ(lines[0].size(), 4u);
    // The server runs in another process, so the header's third field, its process id, differs
    // from the test's.
    EXPECT_NE(lines[0][2], std::to_string(getpid()));
    const auto table = TableOf(answer);
    ASSERT_EQ(table.count(std::to_string(l)), 1u) << answer;
    EXPECT_EQ(table.at(std::to_string(l)).at("state"), "listening");
    EXPECT_EQ(table.at(std::to_string(l)).at("owner"), "31");
    // And under its process id.
    EXPECT_EQ(Ask("zeip/ctl/" + lines[0][2]), answer);

    // zeipctl finds the server by its instance's name.
    FILE *ctl = popen((std::string(ZEIPCTL_PATH) + " ports --server " + bridge.inst + " 2>&1").c_str(), "r");
    ASSERT_NE(ctl, nullptr);
    std::string shown;
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, ctl)) > 0)
        shown.append(buf, n);
    // zeipctl must exit with 0. Its output starts with a "PORT" heading and shows the listener as
    // listening.
    EXPECT_EQ(pclose(ctl), 0) << shown;
    EXPECT_EQ(shown.rfind("PORT", 0), 0u) << shown;
    EXPECT_NE(shown.find("listening"), std::string::npos) << shown;
}

TEST_F(PortView, ControlSocketAnswersTheTableAsText)
{
    const uint16_t l = Listen(0, 41);
    const uint16_t c = Open(LocalPort(l), 42);
    ASSERT_TRUE(WaitFor([&] { return StateOf(c) == kStateEstablished; }));
    ASSERT_EQ(QSet(c, 1 | 8), 0);
    const uint16_t u6 = UdpOnText("::1");
    const std::string answer = Ask(OwnName());
    const auto lines = Lines(answer);
    // The listener, the client, the connection it accepted (waiting for 59),
    // the UDP port.
    ASSERT_EQ(lines.size(), 7u) << answer;
    EXPECT_EQ(lines[0], (std::vector<std::string>{"zeip", "1", std::to_string(getpid()), "2.0.0"}));
    EXPECT_EQ(lines[1], (std::vector<std::string>{"port", "owner", "type", "transport", "state", "error", "family",
                                                  "local", "peer", "in", "out", "armed", "timers", "tls"}));
    // The "end" line carries the number of port lines, 4.
    EXPECT_EQ(lines.back(), (std::vector<std::string>{"end", "4"}));
    const auto table = TableOf(answer);
    const std::string lport = std::to_string(LocalPort(l));
    const auto &listener = table.at(std::to_string(l));
    EXPECT_EQ(listener.at("transport"), "listener");
    // Addresses are shown as address:port. An empty peer is shown as "-", and an IPv6 address is
    // bracketed, as the UDP check below shows.
    EXPECT_EQ(listener.at("local"), "127.0.0.1:" + lport);
    EXPECT_EQ(listener.at("peer"), "-");
    EXPECT_EQ(listener.at("in"), "2"); // one connection waiting to be taken
    const auto &client = table.at(std::to_string(c));
    EXPECT_EQ(client.at("owner"), "42");
    EXPECT_EQ(client.at("type"), "TCP");
    EXPECT_EQ(client.at("state"), "established");
    EXPECT_EQ(client.at("peer"), "127.0.0.1:" + lport);
    // QSet with 1 | 8 shows as "input+closed".
    EXPECT_EQ(client.at("armed"), "input+closed");
    EXPECT_EQ(client.at("timers"), "-");
    EXPECT_EQ(client.at("tls"), "-");
    const auto &udp = table.at(std::to_string(u6));
    EXPECT_EQ(udp.at("transport"), "udp-addressed");
    EXPECT_EQ(udp.at("family"), "6");
    EXPECT_EQ(udp.at("local").rfind("[::1]:", 0), 0u);

    const std::string unknown = Ask(OwnName(), "shutdown\n");
    // An unknown request gets a line starting with "error" and a tab rather than the table.
    EXPECT_EQ(unknown.rfind("error\tunknown request", 0), 0u) << unknown;
}

TEST_F(PortView, AClientThatDoesNotReadNeverHoldsTheHost)
{
    // A long answer, asked for and not read yet.
    std::vector<uint16_t> ports;
    // 2000 allocated UDP ports make an answer long enough that the unread client leaves the
    // control thread unable to finish sending.
    for (int i = 0; i < 2000; i++) {
        Block alloc(kCmdAllocPort, 4 + 4);
        alloc.data()[0] = kTypeUdp;
        alloc.put16(6, static_cast<uint16_t>(i));
        ports.push_back(Call(alloc));
        ASSERT_LT(ports.back(), 4096);
    }
    const int stalled = ControlConnect(OwnName());
    ASSERT_GE(stalled, 0);
    ASSERT_EQ(write(stalled, "ports\n", 6), 6);
    // The control thread is busy with the stalled client; it holds no lock
    // meanwhile, so the host's commands go on, and so does a second client
    // once the first is done.
    Block b = ListRequest(0, 4 + 1954);
    // A 1958-byte block still gets a full page of 13 rows while the stalled client waits.
    EXPECT_EQ(Call(b), 13);
    EXPECT_EQ(Release(ports.back()), 0);
    ports.pop_back();
    const std::string late = ReadToEnd(stalled);
    close(stalled);
    const auto lines = Lines(late);
    ASSERT_GE(lines.size(), 3u);
    EXPECT_EQ(lines.back()[0], "end") << "the slow reader got the whole answer";
    // At least the header, the column names, 1999 rows and the end line. The release may come
    // before or after the slow client's table is built, so 2000 rows are also accepted.
    EXPECT_GE(lines.size(), 2u + 1999u + 1u);
    // A fresh client sees the released port gone.
    EXPECT_EQ(TableOf(Ask(OwnName())).size(), 1999u);
}

TEST(PortViewLimits, OutOfDescriptorsTheControlThreadRestsAndSaysWhyOnce)
{
    // The log goes to standard error, a pipe of the test's: writing it needs
    // no descriptor of its own, which the process will not have. The
    // environment is set before the library's threads run.
    TempRoot root;
    int errPipe[2];
    // Both pipe ends are non-blocking, so Said drains what is there and returns at EAGAIN instead
    // of waiting.
    ASSERT_EQ(pipe2(errPipe, O_CLOEXEC | O_NONBLOCK), 0);
    const int savedErr = dup(STDERR_FILENO);
    dup2(errPipe[1], STDERR_FILENO);
    setenv("ZEIP_LOG", "stderr", 1);
    // The library is loaded only after stderr is redirected and ZEIP_LOG is set, so its threads
    // start with both in place.
    OnLoadUnload(nullptr, 1, nullptr);
    std::string said;
    auto Said = [&] {
        char buf[4096];
        ssize_t n;
        while ((n = read(errPipe[0], buf, sizeof buf)) > 0)
            said.append(buf, static_cast<size_t>(n));
        return said;
    };
    // The client socket is made before the limit drops, since no descriptor could be made
    // afterwards.
    const int client = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // No descriptor is left for the connection the control thread would take.
    rlimit saved{};
    getrlimit(RLIMIT_NOFILE, &saved);
    // dup of 0 returns the lowest free descriptor number. With the soft limit set to that number,
    // every allowed descriptor is already open, so the control thread cannot accept.
    const int lowest = dup(0);
    close(lowest);
    rlimit none = saved;
    none.rlim_cur = static_cast<rlim_t>(lowest);
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &none), 0);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    const std::string name = OwnName();
    memcpy(a.sun_path + 1, name.data(), name.size());
    // connect can still succeed, as the pending connection waits in the listening socket's
    // backlog.
    const bool connected =
        connect(client, reinterpret_cast<sockaddr *>(&a),
                static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + name.size())) == 0;
    const std::string line = "ControlSocket: cannot take a request: Too many open files";
    const bool told = WaitFor([&] { return Said().find(line) != std::string::npos; });
    // Descriptors come back: the request waiting all along is answered.
    setrlimit(RLIMIT_NOFILE, &saved);
    std::string answer;
    if (connected && write(client, "ports\n", 6) == 6)
        answer = ReadToEnd(client);
    close(client);
    // The library is unloaded before stderr is restored. The last Said after the restore collects
    // anything still in the pipe.
    OnLoadUnload(nullptr, 0, nullptr);
    unsetenv("ZEIP_LOG");
    dup2(savedErr, STDERR_FILENO);
    close(savedErr);
    Said();
    close(errPipe[0]);
    close(errPipe[1]);
    ASSERT_TRUE(connected);
    EXPECT_TRUE(told) << said;
    EXPECT_EQ(answer.rfind("zeip\t1\t", 0), 0u) << answer;
    size_t lines = 0;
    // Searching again from one past each match counts every occurrence of the line.
    for (size_t at = said.find(line); at != std::string::npos; at = said.find(line, at + 1))
        lines++;
    EXPECT_EQ(lines, 1u) << "one line for the whole spell, not one per retry:\n" << said;
}

TEST_F(PortView, AnotherAccountIsRefused)
{
    // Only root can switch the child to another account.
    if (geteuid() != 0)
        GTEST_SKIP() << "only root can run a check as another uid";
    const uint16_t l = Listen(0, 51);
    ASSERT_LT(l, 4096);
    int out[2];
    ASSERT_EQ(pipe(out), 0);
    const pid_t child = fork();
    if (child == 0) {
        // The child asks as the unprivileged account "nobody".
        if (setgid(65534) != 0 || setuid(65534) != 0)
            _exit(3);
        // The child asks under the parent's name.
        const int s = ControlConnect(OwnName(getppid()));
        if (s < 0)
            _exit(4);
        if (write(s, "ports\n", 6) != 6)
            _exit(5);
        const std::string got = ReadToEnd(s);
        (void)!write(out[1], got.data(), got.size());
        _exit(0);
    }
    // The parent closes its write end, so ReadToEnd sees end of stream once the child exits.
    close(out[1]);
    const std::string got = ReadToEnd(out[0]);
    close(out[0]);
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    // The refusal is one error line to the client, and a log line naming the child's process id.
    EXPECT_EQ(got, "error\tnot allowed: uid 65534 is not this process's account\n");
    EXPECT_NE(Log().find("ControlSocket: refused process " + std::to_string(child) +
                         ": not allowed: uid 65534 is not this process's account"),
              std::string::npos)
        << Log();
}

TEST_F(PortView, AForkedChildAnswersUnderItsOwnProcessId)
{
#if defined(__SANITIZE_THREAD__)
    GTEST_SKIP() << "ThreadSanitizer cannot start threads in the child of a multi-threaded fork";
#endif
    const uint16_t l = Listen(0, 61);
    ASSERT_LT(l, 4096);
    int ready[2], done[2];
    ASSERT_EQ(pipe(ready), 0);
    ASSERT_EQ(pipe(done), 0);
    const pid_t child = fork();
    if (child == 0) {
        // The child closes its copy of the write end, so its read ends when the parent closes
        // done[1].
        close(done[1]);
        // The child's first call gives it a library of its own, and its socket.
        Block b = ListRequest(0, 4 + 1954);
        // The child's first call gives it its own library. Its list must show no rows, or the
        // child exits with 1.
        Call(b);
        (void)!write(ready[1], "1", 1);
        char c;
        (void)!read(done[0], &c, 1);
        _exit(b.get16(6) == 0 ? 0 : 1);
    }
    close(ready[1]);
    close(done[0]);
    char c;
    ASSERT_EQ(read(ready[0], &c, 1), 1);
    const auto childLines = Lines(Ask(OwnName(child)));
    ASSERT_GE(childLines.size(), 3u);
    EXPECT_EQ(childLines[0][2], std::to_string(child));
    // The child's table is empty, so its header names the child and its end line counts 0.
    EXPECT_EQ(childLines.back(), (std::vector<std::string>{"end", "0"})) << "the child let go of the parent's ports";
    const auto parent = TableOf(Ask(OwnName()));
    EXPECT_EQ(parent.count(std::to_string(l)), 1u) << "the parent still answers";
    close(done[1]);
    close(ready[0]);
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
}

TEST(PortViewOff, NoControlSocketWhenTheEnvironmentSaysSo)
{
    TempRoot root;
    // Set before loading, so the library makes no control socket, and connecting is refused with
    // ECONNREFUSED.
    setenv("ZEIP_CTL", "0", 1);
    OnLoadUnload(nullptr, 1, nullptr);
    EXPECT_LT(ControlConnect(OwnName()), 0);
    EXPECT_EQ(errno, ECONNREFUSED);
    OnLoadUnload(nullptr, 0, nullptr);
    unsetenv("ZEIP_CTL");
    // With the variable unset, a reload creates the socket again.
    OnLoadUnload(nullptr, 1, nullptr);
    const int s = ControlConnect(OwnName());
    EXPECT_GE(s, 0);
    close(s);
    OnLoadUnload(nullptr, 0, nullptr);
    // Unloaded, nothing answers any more.
    EXPECT_LT(ControlConnect(OwnName()), 0);
}
