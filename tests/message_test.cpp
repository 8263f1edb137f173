// The message buffer and the server state table, as hosts use them: bytes
// passed between callers, and server slots judged by the seconds clock.
#include "support/clock.h"
#include "support/host.h"

#include "core/library.h"
#include "core/service_cmds.h"

#include <cstring>
#include <string>
#include <thread>

using namespace zt;

namespace {

// Byte i of a stream that never repeats within a buffer's length.
uint8_t StreamByte(size_t i)
{
    return static_cast<uint8_t>(i * 7 + i / 251);
}

uint16_t Write(const uint8_t *p, size_t n, bool mentor = false)
{
    Block b(kCmdMsgWrite);
    b.put16(4, static_cast<uint16_t>(n));
    memcpy(b.data() + 2, p, std::min<size_t>(n, 1950));
    return Call(b, mentor);
}

uint16_t Write(const std::string &s)
{
    return Write(reinterpret_cast<const uint8_t *>(s.data()), s.size());
}

std::vector<uint8_t> Read(uint16_t *result = nullptr)
{
    Block b(kCmdMsgRead);
    const uint16_t n = Call(b);
    if (result)
        *result = n;
    return std::vector<uint8_t>(b.data(), b.data() + (n <= 1950 ? n : 0));
}

class MessageBuffer : public LibTest {
protected:
    void SetUp() override
    {
        LibTest::SetUp();
        while (!Read().empty()) {
        }
    }
};

} // namespace

TEST_F(MessageBuffer, OversizedWriteIsDroppedWithResultZero)
{
    std::vector<uint8_t> big(1951, 'x');
    EXPECT_EQ(Write(big.data(), big.size()), 0);
    uint16_t n = 1;
    EXPECT_TRUE(Read(&n).empty());
    EXPECT_EQ(n, 0);
    EXPECT_NE(FileRead(root.file("zeip.log")).find("CmdMsgWrite: message of 1951 bytes dropped"),
              std::string::npos);
}

TEST_F(MessageBuffer, WritesRunTogetherAndAReadTakesThemAll)
{
    EXPECT_EQ(Write("abc"), 0);
    EXPECT_EQ(Write("de"), 0);
    uint16_t n = 0;
    std::vector<uint8_t> got = Read(&n);
    EXPECT_EQ(n, 5);
    EXPECT_EQ(std::string(got.begin(), got.end()), "abcde");
    EXPECT_TRUE(Read().empty());
}

TEST_F(MessageBuffer, ReadsHandOutAtMost1950BytesOldestFirst)
{
    std::vector<uint8_t> s(3000);
    for (size_t i = 0; i < s.size(); i++)
        s[i] = StreamByte(i);
    Write(s.data(), 1500);
    Write(s.data() + 1500, 1500, true); // through MentorEP as well
    std::vector<uint8_t> first = Read(), second = Read();
    ASSERT_EQ(first.size(), 1950u);
    ASSERT_EQ(second.size(), 1050u);
    EXPECT_TRUE(std::equal(first.begin(), first.end(), s.begin()));
    EXPECT_TRUE(std::equal(second.begin(), second.end(), s.begin() + 1950));
    EXPECT_TRUE(Read().empty());
}

TEST_F(MessageBuffer, OverflowKeepsTheLast8192Bytes)
{
    std::vector<uint8_t> s(5 * 1950);
    for (size_t i = 0; i < s.size(); i++)
        s[i] = StreamByte(i);
    for (int k = 0; k < 5; k++)
        EXPECT_EQ(Write(s.data() + 1950 * k, 1950), 0);
    std::vector<uint8_t> got;
    for (std::vector<uint8_t> r = Read(); !r.empty(); r = Read())
        got.insert(got.end(), r.begin(), r.end());
    ASSERT_EQ(got.size(), 8192u);
    // The first 1558 bytes written are lost.
    EXPECT_TRUE(std::equal(got.begin(), got.end(), s.begin() + 1558));
}

TEST_F(MessageBuffer, TwoCallersPassMessagesInOrder)
{
    std::string sent;
    for (int i = 0; i < 200; i++)
        sent += "message " + std::to_string(i) + ";";
    std::thread writer([&] {
        for (int i = 0; i < 200; i++)
            Write("message " + std::to_string(i) + ";");
    });
    std::string got;
    EXPECT_TRUE(WaitFor([&] {
        std::vector<uint8_t> r = Read();
        got.append(r.begin(), r.end());
        return got.size() >= sent.size();
    }));
    writer.join();
    EXPECT_EQ(got, sent);
}

namespace {

struct State {
    uint16_t result;
    uint32_t cur, time;
    uint16_t timeout;
    uint8_t port[2];
    std::vector<uint8_t> desc;
    uint8_t after; // the byte after the record
};

State Answer(Block &b, uint16_t result)
{
    State s{};
    s.result = result;
    s.cur = b.get32(6);
    s.time = b.get32(10);
    s.timeout = b.get16(14);
    s.port[0] = b.data()[12];
    s.port[1] = b.data()[13];
    s.desc.assign(b.data() + 14, b.data() + 94);
    s.after = b.data()[94];
    return s;
}

class States : public LibTest {
protected:
    ClockMover clock;

    void SetUp() override
    {
        LibTest::SetUp();
        for (uint16_t i = 0; i < 40; i++)
            Remove(i);
        Check(0); // nothing in use: the next check starts at slot 0
        AlignClock();
    }

    // Brings the clock to just past a whole second, so that the test's own
    // running time cannot carry it into the next one.
    void AlignClock()
    {
        LockLibrary();
        UpdateSecTimer();
        const uint16_t s = SecTimer;
        while (SecTimer == s) {
            clock.Advance(1);
            UpdateSecTimer();
        }
        UnlockLibrary();
    }

    void Seconds(int n) { clock.Advance(1000 * n); }

    static uint16_t Update(uint16_t pn, uint16_t timeout, const std::string &desc = "server",
                           uint8_t z0 = 0x12, uint8_t z1 = 0x34)
    {
        Block b(kCmdUpdateState);
        memset(b.data(), 0xEE, 200);
        b.put16(4, pn);
        b.put16(6, timeout);
        b.data()[4] = z0;
        b.data()[5] = z1;
        memcpy(b.data() + 6, desc.data(), std::min<size_t>(desc.size(), 80));
        if (desc.size() < 80)
            b.data()[6 + desc.size()] = 0;
        return Call(b);
    }
    static uint16_t Remove(uint16_t pn)
    {
        Block b(kCmdRemoveState);
        b.put16(4, pn);
        return Call(b);
    }
    static State Get(uint16_t pn)
    {
        Block b(kCmdGetState);
        memset(b.data(), 0xEE, 200);
        b.put16(4, pn);
        return Answer(b, Call(b));
    }
    static State Check(uint16_t def)
    {
        Block b(kCmdCheckState);
        memset(b.data(), 0xEE, 200);
        b.put16(4, def);
        return Answer(b, Call(b));
    }
};

std::vector<uint8_t> Desc(const std::string &s)
{
    std::vector<uint8_t> d(80, 0);
    memcpy(d.data(), s.data(), std::min<size_t>(s.size(), 80));
    return d;
}

} // namespace

TEST_F(States, ProcessNumbersOfFortyOrMoreAreRefused)
{
    EXPECT_EQ(Update(39, 5), 0);
    EXPECT_EQ(Update(40, 5), 0xFFFF);
    EXPECT_EQ(Update(0xFFFF, 5), 0xFFFF);
    EXPECT_EQ(Remove(40), 0xFFFF);
    EXPECT_EQ(Get(40).result, 0xFFFF);
    EXPECT_EQ(Get(39).result, 0);
}

TEST_F(States, GetAnswersWhatTheProcessPublished)
{
    EXPECT_EQ(Get(7).result, 0xFFFF); // never updated
    ASSERT_EQ(Update(7, 30, "order entry", 0x0F, 0xA0), 0);
    Seconds(2);
    State s = Get(7);
    EXPECT_EQ(s.result, 0);
    EXPECT_EQ(s.cur - s.time, 2u);
    EXPECT_LE(s.cur, 0xFFFFu); // 16-bit clock values, zero high bits
    EXPECT_EQ(s.timeout, 30);
    EXPECT_EQ(s.port[0], 0x0F); // handed back in the order it came
    EXPECT_EQ(s.port[1], 0xA0);
    EXPECT_EQ(s.desc, Desc("order entry")); // the 0xEE after the text is not kept
    EXPECT_EQ(s.after, 0xEE);

    EXPECT_EQ(Remove(7), 0);
    EXPECT_EQ(Get(7).result, 0xFFFF);
    EXPECT_EQ(Remove(7), 0); // removing a free slot is harmless
}

TEST_F(States, AnEightyByteDescriptionHasNoTerminatingZero)
{
    std::string d(80, 'D');
    d[79] = 'Z';
    ASSERT_EQ(Update(1, 10, d + "overflow"), 0);
    State s = Get(1);
    EXPECT_EQ(std::string(s.desc.begin(), s.desc.end()), d);
    EXPECT_EQ(s.after, 0xEE); // nothing written after the 80 bytes
}

TEST_F(States, ExpiresOneSecondAfterItsLimit)
{
    ASSERT_EQ(Update(5, 4), 0);
    Seconds(4);
    EXPECT_EQ(Check(100).result, 0xFFFF); // age equal to the limit
    Seconds(1);
    State s = Check(100); // the slot's own limit, not the default
    EXPECT_EQ(s.result, 5);
    EXPECT_EQ(s.cur - s.time, 5u);
    EXPECT_EQ(s.timeout, 4);
    EXPECT_EQ(s.port[0], 0x12);
    EXPECT_EQ(s.desc, Desc("server"));

    // Still in use, now aged from 0: reported again with Time 0 until the
    // process updates or removes it.
    State g = Get(5);
    EXPECT_EQ(g.result, 0);
    EXPECT_EQ(g.time, 0u);
    State again = Check(100);
    EXPECT_EQ(again.result, 5);
    EXPECT_EQ(again.time, 0u);
    ASSERT_EQ(Update(5, 4), 0);
    EXPECT_EQ(Check(100).result, 0xFFFF);
    Seconds(5);
    ASSERT_EQ(Remove(5), 0);
    EXPECT_EQ(Check(100).result, 0xFFFF);
}

TEST_F(States, TimeoutZeroUsesTheCheckersDefault)
{
    ASSERT_EQ(Update(2, 0), 0);
    Seconds(10);
    EXPECT_EQ(Check(10).result, 0xFFFF);
    State s = Check(9);
    EXPECT_EQ(s.result, 2);
    EXPECT_EQ(s.timeout, 0); // its own value, not the default
}

TEST_F(States, ChecksWalkOnFromTheSlotLastReported)
{
    Update(3, 5);
    Update(7, 5);
    Update(20, 12);
    Seconds(6);
    EXPECT_EQ(Check(0).result, 3);
    EXPECT_EQ(Check(0).result, 7);
    Seconds(7); // slot 20 is now past its limit too
    EXPECT_EQ(Check(0).result, 20); // from slot 8, not from 0
    EXPECT_EQ(Check(0).result, 3);  // on past 39 back to 0
    EXPECT_EQ(Check(0).result, 7);
}

TEST_F(States, ACheckThatFindsNothingStartsTheNextAtSlotZero)
{
    Update(3, 5);
    Update(7, 5);
    Seconds(6);
    EXPECT_EQ(Check(0).result, 3);
    Update(3, 5);
    Update(7, 5);
    EXPECT_EQ(Check(0).result, 0xFFFF);
    Seconds(6);
    EXPECT_EQ(Check(0).result, 3);
}
