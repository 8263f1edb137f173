// The dispatcher, seen from a host: command code in, result word and done
// marker out, and the commands it answers itself.
#include "support/host.h"

#include "common/port_table.h"
#include "platform/clock.h"

#include "core/engine/engine.h"
#include "core/library.h"

#include <atomic>
#include <cstring>
#include <thread>

using namespace zt;

namespace {

// Pins the local clock in SetUp so the timestamp in error entries is predictable, and releases it
// with nullptr before the base fixture's TearDown.
class Dispatch : public LibTest {
protected:
    void SetUp() override
    {
        LibTest::SetUp();
        pf::LocalTime t{2026, 3, 5, 9, 4, 7};
        pf::FixLocalTime(&t);
    }
    void TearDown() override
    {
        pf::FixLocalTime(nullptr);
        LibTest::TearDown();
    }
    std::string ErrFile() { return FileRead(root.file("ZenkelIP.err")); }
};

// Builds the exact error-file entry for a code that has no handler; its time stamp only matches
// because SetUp pins the clock.
std::string ErrEntry(int code)
{
    return "09:04:07 03/05/2026 ZEIP.DLL zeip\r\n         Main: invalid master function: cmd = " +
           std::to_string(code) + "\r\n";
}

} // namespace

TEST_F(Dispatch, ConfigAnswersPortCountsAndLeavesOtherFields)
{
    Block b(kCmdConfig);
    // The 0xAB fill shows which of the 86 bytes the configuration command writes: only the first 4
    // and the last 8 change.
    memset(b.data(), 0xAB, 86);
    EXPECT_EQ(Call(b), 0);
    EXPECT_TRUE(b.done());
    std::vector<uint8_t> want(86, 0xAB);
    // p_no_start 0, no_ports 4096, avail_ports 4096, avail_buf 8388607.
    const uint8_t head[4] = {0x00, 0x00, 0x10, 0x00};
    memcpy(want.data(), head, 4);
    // Both counts are stored most significant byte first: 00 00 10 00 is 4096 and 00 7F FF FF is
    // 8388607.
    const uint8_t tail[8] = {0x00, 0x00, 0x10, 0x00, 0x00, 0x7F, 0xFF, 0xFF};
    memcpy(want.data() + 78, tail, 8);
    EXPECT_EQ(std::vector<uint8_t>(b.data(), b.data() + 86), want);
}

TEST_F(Dispatch, GetVersionAndVersion)
{
    Block v(kCmdGetVer);
    memset(v.data(), 0x55, 16);
    EXPECT_EQ(Call(v), 1);
    // GetVer answers 1 and writes 9 bytes, the last being a zero; bytes 9 to 15 keep their 0x55
    // fill.
    EXPECT_EQ(std::string(reinterpret_cast<char *>(v.data()), 9), std::string("2.0.0.36\0", 9));
    for (int i = 9; i < 16; i++)
        EXPECT_EQ(v.data()[i], 0x55) << i;

    Block s(kCmdVersion);
    memset(s.data(), 0x55, 24);
    EXPECT_EQ(Call(s), 0);
    // Version writes exactly 20 bytes, so byte 20 still holds the fill.
    const uint8_t want[20] = {'0', '0', '2', '0', '0', '0', '0', '0', '0', '1',
                              '6', '6', 0xFE, 0xFB, 0xFA, 0xFB, 0xFA, 0xFB, 0xFA, 0xFE};
    EXPECT_EQ(0, memcmp(s.data(), want, 20));
    EXPECT_EQ(s.data()[20], 0x55);
}

TEST_F(Dispatch, CodesWithoutHandlerAnswerMinusOneAndWriteTheErrorFile)
{
    std::string expect;
    // Each code leaves the data untouched and appends one entry, so the file holds the entries in
    // call order.
    for (int code : {0, 255, 256, 300, 2}) {
        Block b(static_cast<uint16_t>(code));
        memset(b.data(), 0x11, 16);
        EXPECT_EQ(Call(b), 0xFFFF) << code;
        EXPECT_TRUE(b.done());
        EXPECT_EQ(b.data()[0], 0x11);
        expect += ErrEntry(code);
    }
    EXPECT_EQ(ErrFile(), expect);
}

TEST_F(Dispatch, ByteOrderOfTheCommandCode)
{
    Block b(0);
    b.raw()[0] = 0x00;
    b.raw()[1] = 0x01; // 00 01 is the configuration command
    EXPECT_EQ(Call(b), 0);
    // get16 and get32 take offsets into the raw block, so 6 is data offset 2, where no_ports lies.
    EXPECT_EQ(b.get16(6), 4096);

    Block c(0);
    c.raw()[0] = 0x01;
    c.raw()[1] = 0x00; // 01 00 is code 256
    EXPECT_EQ(Call(c), 0xFFFF);
    EXPECT_EQ(ErrFile(), ErrEntry(256));
}

TEST_F(Dispatch, SendingTheSameBlockTwiceSeesTheDoneMarker)
{
    Block b(kCmdGetVer);
    // The first call puts the done marker in the code field, so the resend dispatches that marker
    // as a code, which has no handler.
    EXPECT_EQ(Call(b), 1);
    EXPECT_EQ(Call(b), 0xFFFF);
    EXPECT_EQ(b.raw()[2], 0xFF);
    EXPECT_EQ(b.raw()[3], 0xFF);
    EXPECT_EQ(ErrFile(), ErrEntry(32993));
}

TEST_F(Dispatch, ReinitFreesEveryPortAndItsBuffers)
{
    // PortTake and RingReserve are called directly, not through a command, so the test takes the
    // library lock itself.
    LockLibrary();
    for (int i = 0; i < 5; i++)
        ASSERT_NE(PortTake(kTypeTcp), nullptr);
    ASSERT_EQ(RingReserve(&PortTable[3].in, 5000, kDirectionIn), 1);
    UnlockLibrary();
    Block c(kCmdConfig);
    Call(c);
    // avail_ports is at data offset 78: five taken ports leave 4096 - 5 = 4091.
    EXPECT_EQ(c.get32(4 + 78), 4091u);

    Block r(kCmdReinit);
    EXPECT_EQ(Call(r), 1);
    Block c2(kCmdConfig);
    Call(c2);
    EXPECT_EQ(c2.get32(4 + 78), 4096u);
    EXPECT_EQ(+PortTable[3].in.buf_alloc_size, 0);
    LockLibrary();
    EXPECT_EQ(+PortTake(kTypeTcp)->pno, 1); // the free list starts over
    UnlockLibrary();
}

TEST_F(Dispatch, ACommandWaitsForTheRunningOne)
{
    // A second host thread's command starts only once the lock is free.
    LockLibrary();
    std::atomic<bool> finished{false};
    std::thread other([&] {
        Block b(kCmdGetVer);
        Call(b);
        finished = true;
    });
    // While the test holds the lock, the other thread's command cannot finish within 100 ms.
    EXPECT_FALSE(WaitFor([&] { return finished.load(); }, std::chrono::milliseconds(100)));
    UnlockLibrary();
    EXPECT_TRUE(WaitFor([&] { return finished.load(); }));
    other.join();
}
