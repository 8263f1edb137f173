// The host's block is the limit: no command reads or writes past the length
// the host gives (or past the nominal block of a host that gives none), and
// two host threads calling through different entry points keep their own
// limits. Blocks here end at an inaccessible page, so a single byte read or
// written past the end stops the test process.
#include "support/net.h"

#include "common/port_table.h"

#include <atomic>
#include <functional>
#include <cstring>
#include <fstream>
#include <sys/mman.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

using namespace zt;

extern "C" void MentorEP(unsigned char *);
extern "C" void UVNTEP(int32_t, unsigned char *);

namespace {

// A block of `len` bytes whose last byte is followed by a page that may not
// be touched.
class GuardedBlock {
public:
    explicit GuardedBlock(size_t len) : len_(len)
    {
        const size_t page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
        span_ = ((len + page - 1) / page + 1) * page;
        void *m = mmap(nullptr, span_, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        EXPECT_NE(m, MAP_FAILED);
        base_ = static_cast<uint8_t *>(m);
        EXPECT_EQ(mprotect(base_ + span_ - page, page, PROT_NONE), 0);
        block_ = base_ + span_ - page - len;
    }
    ~GuardedBlock() { munmap(base_, span_); }
    GuardedBlock(const GuardedBlock &) = delete;
    GuardedBlock &operator=(const GuardedBlock &) = delete;

    uint8_t *raw() { return block_; }
    size_t size() const { return len_; }
    // Copies the first bytes of `b` in (as many as fit).
    void Fill(const Block &b) { memcpy(block_, b.bytes.data(), std::min(len_, b.bytes.size())); }
    uint16_t get16(size_t off) const { return static_cast<uint16_t>(block_[off] << 8 | block_[off + 1]); }
    uint16_t Uvntep()
    {
        UVNTEP(static_cast<int32_t>(len_), block_);
        return len_ >= 4 ? get16(2) : 0;
    }

private:
    size_t len_, span_;
    uint8_t *base_, *block_;
};

constexpr uint16_t kRefused = 0xFFFF;

class BlockBounds : public LibTest {};

// A request for every command family, with plausible fields; `fixed` is the
// record the command needs whatever its data.
struct Request {
    const char *what;
    Block block;
    size_t fixed;
};

std::vector<Request> EveryFamily(uint16_t tcpPort, uint16_t udpPort)
{
    std::vector<Request> r;
    auto add = [&](const char *what, uint16_t cmd, size_t fixed, auto &&fill) {
        Block b(cmd, 4 + 1954);
        fill(b);
        r.push_back({what, std::move(b), fixed});
    };
    auto none = [](Block &) {};
    add("config", kCmdConfig, 86, none);
    add("version", kCmdVersion, 20, none);
    add("get version", kCmdGetVer, 9, none);
    add("status", kCmdPortStatus, 28, [&](Block &b) { b.put16(4, tcpPort); });
    add("read", kCmdRead, 4, [&](Block &b) { b.put16(4, tcpPort); b.put16(6, 1000); });
    add("write", kCmdWrite, 4, [&](Block &b) { b.put16(4, tcpPort); b.put16(6, 100); });
    add("udp write", kCmdWrite, 4, [&](Block &b) { b.put16(4, udpPort); b.put16(6, 0xFFFF); });
    add("tcp read", kCmdTcpReadx, 6, [&](Block &b) { b.put16(4, tcpPort); b.put16(6, 1000); });
    add("tcp open", kCmdTcpOpen, 16, [&](Block &b) { b.put32(10, kLoopback); b.put16(14, 9); });
    add("poll", kCmdEventGetPoll, 12, none);
    add("timed event", kCmdEventAdd, 10, [&](Block &b) { b.put16(6, 100); });
    add("message write", kCmdMsgWrite, 2, [&](Block &b) { b.put16(4, 1950); });
    add("message read", kCmdMsgRead, 0, none);
    add("server state", kCmdGetState, 94, none);
    add("replace", kCmdReplaceString, 16, [&](Block &b) {
        b.put16(4, 1);
        b.put16(6, 1);
        b.put32(8, 100);
        b.put32(12, 200);
    });
    add("encrypt", kCmdDesEncrypt, 2, [&](Block &b) { b.put16(4, 1000); });
    add("decrypt", kCmdDesDecrypt, 2, [&](Block &b) { b.put16(4, 1000); });
    add("buffer address", kCmdGetBufAddr, 10, none);
    add("file read", kCmdFileReadX, 2, none);
    add("file write", kCmdFileWriteX, 4, [&](Block &b) { b.put16(6, 1000); });
    return r;
}

} // namespace

TEST_F(BlockBounds, NoCommandReachesPastTheLengthItIsGiven)
{
    const uint16_t listener = Listen(0);
    ASSERT_LT(listener, 4096);
    const uint16_t udp = UdpOpen(0);
    ASSERT_LT(udp, 4096);
    for (Request &req : EveryFamily(listener, udp)) {
        // Every length from nothing to a little past the fixed record.
        for (size_t len = 0; len <= req.fixed + 8; len++) {
            GuardedBlock g(len);
            g.Fill(req.block);
            const uint16_t r = g.Uvntep();
            if (len >= 2) {
                EXPECT_EQ(g.raw()[0], 0x80) << req.what << " len " << len;
            }
            if (len >= 4 && len < 4 + req.fixed) {
                EXPECT_EQ(r, kRefused) << req.what << " len " << len;
            }
        }
    }
}

TEST_F(BlockBounds, ARecordTooLongForTheBlockIsRefusedWithNothingDone)
{
    // A UDP write claiming 0xFFFF bytes in a block that holds 8 would send
    // the host's memory: refused, nothing queued, and the port stays open.
    const uint16_t udp = UdpOpen(0);
    GuardedBlock g(4 + 4 + 8);
    Block b(kCmdWrite);
    b.put16(4, udp);
    b.put16(6, 0xFFFF);
    g.Fill(b);
    EXPECT_EQ(g.Uvntep(), kRefused);
    EXPECT_EQ(OutputCount(udp), 0);
    EXPECT_EQ(StateOf(udp), kStateUdpOpen);

    // A message longer than its block holds is not appended.
    GuardedBlock m(4 + 2 + 10);
    Block mw(kCmdMsgWrite);
    mw.put16(4, 1000);
    m.Fill(mw);
    EXPECT_EQ(m.Uvntep(), kRefused);
    Block mr(kCmdMsgRead);
    EXPECT_EQ(Call(mr), 0);

    // Dequoting reads no more than the block holds.
    GuardedBlock d(4 + 2 + 64);
    Block dq(kCmdDesDecrypt);
    dq.put16(4, 32768);
    d.Fill(dq);
    EXPECT_EQ(d.Uvntep(), kRefused);
}

TEST_F(BlockBounds, ReadsAnswerNoMoreThanTheBlockHolds)
{
    // A connection with 3000 bytes waiting, read with a maximum of 60000
    // from blocks that hold 100 bytes of data.
    const uint16_t listener = Listen(0);
    const uint16_t client = Open(LocalPort(listener));
    ASSERT_TRUE(WaitFor([&] { return StateOf(client) == kStateEstablished && InputCount(listener) >= 2; }));
    const uint16_t server = GetListen(listener);
    ASSERT_LT(server, 4096);
    ASSERT_EQ(Write(client, Pattern(3000)), 3000);
    ASSERT_TRUE(WaitFor([&] { return InputCount(server) == 3000; }));

    for (uint16_t cmd : {kCmdTcpReadx, kCmdTcpRead, kCmdRead}) {
        const size_t bufAt = cmd == kCmdRead ? 4 : 6;
        GuardedBlock g(4 + bufAt + 100);
        Block b(cmd);
        b.put16(4, server);
        b.put16(6, 60000);
        g.Fill(b);
        EXPECT_EQ(g.Uvntep(), 100) << cmd;
    }
    EXPECT_EQ(InputCount(server), 2700);

    // The message buffer hands out what the block holds and keeps the rest.
    Block mw(kCmdMsgWrite);
    mw.put16(4, 500);
    ASSERT_EQ(Call(mw), 0);
    GuardedBlock m(4 + 200);
    Block mr(kCmdMsgRead);
    m.Fill(mr);
    EXPECT_EQ(m.Uvntep(), 200);
    Block rest(kCmdMsgRead);
    EXPECT_EQ(Call(rest), 300);
}

TEST_F(BlockBounds, EncryptionAnswersMustFitTheNominalBlockOfMentorEP)
{
    // 1944 zero bytes at level 0 quote to 3888 bytes: far past the block a
    // MentorEP host hands over. Refused, and the text is left as it was.
    Block set(kCmdDesSet);
    ASSERT_EQ(Call(set), 0);
    GuardedBlock g(4 + 1954);
    Block b(kCmdDesEncrypt);
    b.put16(4, 1944);
    g.Fill(b);
    MentorEP(g.raw());
    EXPECT_EQ(g.get16(2), kRefused);
    for (size_t i = 6; i < 6 + 1944; i++)
        ASSERT_EQ(g.raw()[i], 0) << i;

    // A text whose answer fits is encrypted and quoted as ever.
    GuardedBlock ok(4 + 1954);
    Block t(kCmdDesEncrypt);
    t.put16(4, 8);
    memcpy(t.data() + 2, "ABCDEFGH", 8);
    ok.Fill(t);
    MentorEP(ok.raw());
    EXPECT_EQ(ok.get16(2), 8);
}

TEST_F(BlockBounds, TwoHostThreadsKeepTheirOwnReadLimits)
{
    // One thread reads a large file through MentorEP with blocks of the
    // nominal size while another calls UVNTEP: every MentorEP read stays at
    // 1950 bytes, and nothing is written past its block.
    {
        std::ofstream f(root.file("big.bin"), std::ios::binary);
        f << std::string(400000, 'z');
    }
    Block open(kCmdFileOpen);
    memcpy(open.data() + 2, "\\big.bin", 9);
    const uint16_t h = Call(open);
    ASSERT_LT(h, 100);

    std::atomic<bool> stop{false};
    std::atomic<int> calls{0};
    std::thread other([&] {
        Block v(kCmdGetVer, 4 + 16000 + 2);
        while (!stop.load()) {
            v.put16(0, kCmdGetVer);
            UVNTEP(static_cast<int32_t>(v.bytes.size()), v.raw());
            calls++;
        }
    });
    ASSERT_TRUE(WaitFor([&] { return calls.load() > 0; }));
    GuardedBlock g(4 + 2 + 1950);
    int reads = 0;
    for (;;) {
        Block r(kCmdFileReadX);
        r.put16(4, h);
        g.Fill(r);
        MentorEP(g.raw());
        const uint16_t n = g.get16(2);
        ASSERT_LE(n, 1950);
        if (n == 0)
            break;
        reads++;
    }
    stop.store(true);
    other.join();
    EXPECT_EQ(reads, (400000 + 1949) / 1950);
    EXPECT_GT(calls.load(), 1);
}

namespace {

extern "C" int32_t (*const PxEntryTbl[259])(char *);

// Runs a raw block through the hex-word entry (slot 1 of PxEntryTbl) in its
// header layout: the command and result words as hex pairs, the record as
// raw bytes after them, as a host sends a large block; the answer is copied
// back into the block.
void HexWordCall(Block &b)
{
    const size_t dataLen = b.bytes.size() - 4;
    std::string text;
    char pair[3];
    for (const unsigned v : {4u, static_cast<unsigned>(dataLen >> 8), static_cast<unsigned>(dataLen & 0xFF)}) {
        snprintf(pair, sizeof pair, "%02X", v);
        text += pair;
    }
    for (size_t i = 0; i < 4; i++) {
        snprintf(pair, sizeof pair, "%02X", b.bytes[i]);
        text += pair;
    }
    text.append(reinterpret_cast<const char *>(b.data()), dataLen);
    PxEntryTbl[1](text.data());
    for (size_t i = 0; i < 4; i++)
        b.bytes[i] = static_cast<uint8_t>(std::stoul(text.substr(6 + 2 * i, 2), nullptr, 16));
    memcpy(b.data(), text.data() + 6 + 8, dataLen);
}

// A record far longer than its nominal array, for every command whose record
// ends in one. Each case fills its block and checks the answer.
struct LongCase {
    const char *what;
    uint16_t cmd;
    size_t dataLen; // bytes of record the block holds
    std::function<void(Block &)> fill;
    std::function<void(Block &)> check;
};

class LongRecords : public BlockBounds, public ::testing::WithParamInterface<bool> {};

} // namespace

TEST_P(LongRecords, VariablePartsLongerThanTheirNominalArrays)
{
    const bool hexWord = GetParam();
    // A connection of the library with itself, a file to read and one to
    // write, a key for the encryption commands.
    const uint16_t listener = Listen(0);
    const uint16_t client = Open(LocalPort(listener));
    ASSERT_TRUE(WaitFor([&] { return StateOf(client) == kStateEstablished && InputCount(listener) >= 2; }));
    const uint16_t server = GetListen(listener);
    ASSERT_LT(server, 4096);
    {
        std::ofstream f(root.file("in.bin"), std::ios::binary);
        f << std::string(40000, '\xFF');
    }
    Block set(kCmdDesSet);
    ASSERT_EQ(Call(set), 0);
    const Bytes stream = Pattern(24930, 3);
    const std::string longPath = "\\" + [] {
        std::string s;
        for (int i = 0; i < 1500; i++)
            s += ".\\";
        return s;
    }() + "in.bin";
    uint16_t fileIn = 0xFFFF, fileOut = 0xFFFF;
    auto expect = [](uint16_t want) { return [want](Block &b) { EXPECT_EQ(b.result(), want); }; };

    const LongCase cases[] = {
        {"write", kCmdWrite, 4 + 24930,
         [&](Block &b) {
             b.put16(4, client);
             b.put16(6, 24930);
             memcpy(b.data() + 4, stream.data(), stream.size());
         },
         expect(24930)},
        {"read", kCmdRead, 4 + 24930,
         [&](Block &b) {
             ASSERT_TRUE(WaitFor([&] { return InputCount(server) >= 16000; }));
             b.put16(4, server);
             b.put16(6, 5000);
         },
         [&](Block &b) {
             ASSERT_EQ(b.result(), 5000);
             EXPECT_EQ(0, memcmp(b.data() + 4, stream.data(), 5000));
         }},
        {"tcp read", kCmdTcpReadx, 6 + 24930,
         [&](Block &b) {
             b.put16(4, server);
             b.put16(6, 24930);
         },
         [&](Block &b) {
             ASSERT_GT(b.result(), 1950);
             ASSERT_LE(b.result(), 24930 - 5000);
             EXPECT_EQ(0, memcmp(b.data() + 6, stream.data() + 5000, b.result()));
         }},
        {"tcp read hiding 0xFF", kCmdTcpRead, 6 + 24930,
         [&](Block &b) {
             ASSERT_TRUE(WaitFor([&] { return InputCount(server) > 0; }));
             b.put16(4, server);
             b.put16(6, 24930);
         },
         [&](Block &b) { EXPECT_GT(b.result(), 0); }},
        {"message write", kCmdMsgWrite, 2 + 3000,
         [&](Block &b) { b.put16(4, 1950); }, expect(0)},
        {"message read", kCmdMsgRead, 3000, [](Block &) {}, expect(1950)},
        {"encrypt", kCmdDesEncrypt, 2 + 9000,
         [&](Block &b) {
             b.put16(4, 4000);
             memset(b.data() + 2, 'e', 4000);
         },
         [&](Block &b) { EXPECT_GE(b.result(), 4000); }},
        {"decrypt", kCmdDesDecrypt, 2 + 9000,
         [&](Block &b) {
             b.put16(4, 4000);
             memset(b.data() + 2, 'A', 4000);
         },
         [&](Block &b) { EXPECT_LT(b.result(), 60000); }},
        {"replace", kCmdReplaceString, 16 + 5000,
         [&](Block &b) {
             b.put16(4, 1);
             b.put16(6, 1);
             b.put32(8, 3000);
             b.put32(12, 4900);
             b.data()[16] = 'a';
             b.data()[17] = 'b';
             memset(b.data() + 18, 'a', 3000);
         },
         [&](Block &b) {
             EXPECT_EQ(b.result(), 0);
             EXPECT_EQ(b.data()[18 + 2999], 'b');
         }},
        {"open by a long path", kCmdFileOpen, 2 + 4000,
         [&](Block &b) { memcpy(b.data() + 2, longPath.c_str(), longPath.size() + 1); },
         [&](Block &b) {
             fileIn = b.result();
             EXPECT_LT(fileIn, 100);
         }},
        {"file read", kCmdFileRead, 2 + 16000,
         [&](Block &b) { b.put16(4, fileIn); },
         [&](Block &b) {
             ASSERT_EQ(b.result(), 16000);
             EXPECT_EQ(b.data()[2 + 15999], 0x7F);
         }},
        {"file read as text", kCmdFileReadA, 2 + 16000, [&](Block &b) { b.put16(4, fileIn); }, expect(16000)},
        {"exact file read", kCmdFileReadX, 2 + 16000, [&](Block &b) { b.put16(4, fileIn); }, expect(8000)},
        {"create", kCmdFileOpenWrite, 2 + 4000,
         [&](Block &b) { memcpy(b.data() + 2, "\\out.bin", 9); },
         [&](Block &b) {
             fileOut = b.result();
             EXPECT_LT(fileOut, 100);
         }},
        {"file write", kCmdFileWrite, 4 + 20000,
         [&](Block &b) {
             b.put16(4, fileOut);
             b.put16(6, 20000);
             memset(b.data() + 4, 'w', 20000);
         },
         expect(20000)},
        {"file write as text", kCmdFileWriteA, 4 + 20000,
         [&](Block &b) {
             b.put16(4, fileOut);
             b.put16(6, 20000);
             memset(b.data() + 4, 0xFE, 20000);
         },
         expect(40000)},
        {"exact file write", kCmdFileWriteX, 4 + 20000,
         [&](Block &b) {
             b.put16(4, fileOut);
             b.put16(6, 20000);
             memset(b.data() + 4, 'x', 20000);
         },
         expect(20000)},
        {"listing", kCmdDirOpen, 2 + 4000,
         [&](Block &b) { memcpy(b.data() + 2, longPath.c_str(), longPath.size() + 1); },
         [&](Block &b) { EXPECT_LT(b.result(), 100); }},
        {"resolve", kCmdResolve, 6 + 3000,
         [&](Block &b) {
             b.put16(8, 2500);
             memset(b.data() + 6, 'n', 2500);
         },
         expect(kResultBadName)},
        {"open by name", kCmdTcpOpenName, 14 + 3000,
         [&](Block &b) {
             b.put16(4, 80);
             b.put16(16, 2500);
             memset(b.data() + 14, 'n', 2500);
         },
         expect(kResultBadName)},
        {"listen on an address", kCmdTcpListenAddress, 6 + 3000,
         [&](Block &b) {
             b.put16(8, 2500);
             memset(b.data() + 6, '1', 2500);
         },
         expect(kResultBadAddress)},
        {"UDP on an address", kCmdUdpOpenAddress, 10 + 3000,
         [&](Block &b) {
             b.put16(12, 2500);
             memset(b.data() + 10, '1', 2500);
         },
         expect(kResultBadAddress)},
    };
    for (const LongCase &c : cases) {
        SCOPED_TRACE(c.what);
        Block b(c.cmd, 4 + c.dataLen);
        c.fill(b);
        if (hexWord)
            HexWordCall(b);
        else
            Call(b);
        ASSERT_TRUE(b.done());
        c.check(b);
    }
    // What was written arrived whole and in order.
    EXPECT_EQ(FileRead(root.file("out.bin")),
              std::string(20000, 'w') + [] {
                  std::string s;
                  for (int i = 0; i < 20000; i++)
                      s += "\n\r";
                  return s;
              }() + std::string(20000, 'x'));
}

INSTANTIATE_TEST_SUITE_P(Entries, LongRecords, ::testing::Values(false, true),
                         [](const auto &info) { return info.param ? "HexWord" : "Uvntep"; });
