// Ring buffers: copying across buffer ends, growth and shrink by whole
// buffers, the room check and its limits.
#include "support/host.h"

#include "common/port_table.h"
#include "platform/clock.h"
#include "platform/process_heap.h"

#include <cstring>
#include <numeric>
#include <vector>

using namespace zt;

namespace {

// Owns one zero-initialised RingBuffer and frees it when the case ends, so each case starts empty;
// bufs() counts buffers from allocated bytes, e.g. 40840 bytes of 4084-byte buffers gives 10.
struct Ring {
    RingBuffer r{};
    ~Ring() { RingFree(&r); }
    int bufs() const { return r.buf_alloc_size / kRingBlockSize; }
};

// Byte i is (i * 7 + seed) mod 251, so the pattern repeats only every 251 bytes and a copy that is
// shifted, reordered or short does not compare equal; with seed 0, byte 36 is 252 mod 251 = 1.
std::vector<uint8_t> Pattern(int n, int seed = 0)
{
    std::vector<uint8_t> v(static_cast<size_t>(n));
    for (int i = 0; i < n; i++)
        v[static_cast<size_t>(i)] = static_cast<uint8_t>((i * 7 + seed) % 251);
    return v;
}

// The vector is cut to the count RingTake returns, so asking for more than is held gives back only
// what is held.
std::vector<uint8_t> Take(RingBuffer *r, int n)
{
    std::vector<uint8_t> v(static_cast<size_t>(n));
    int k = RingTake(r, v.data(), n);
    v.resize(static_cast<size_t>(k));
    return v;
}

} // namespace

TEST(RingBuf, RoomCheckArithmetic)
{
    // Each case uses a fresh ring; the buffers needed are (held + asked + 8167) / 4084, e.g.
    // 269544 gives 277711 / 4084 = 67 but 269545 gives 277712 / 4084 = 68, past the input limit,
    // so the answer is 0 and no buffer is taken.
    struct {
        int held, asked, direction, bufsAfter, answer;
    } cases[] = {
        {0, 4096, kDirectionIn, 3, 1},        // (0 + 4096 + 8167) / 4084 = 3
        {0, 1, kDirectionIn, 2, 1},
        {0, 261377, kDirectionIn, 66, 1},
        {0, 269544, kDirectionIn, 67, 1},     // the most an input ring admits
        {0, 269545, kDirectionIn, 0, 0},      // would need 68: refused, ring untouched
        {0, 16728064, kDirectionOut, 4097, 1}, // the most an output ring admits
        {0, 16728065, kDirectionOut, 0, 0},
    };
    for (auto &c : cases) {
        Ring ring;
        EXPECT_EQ(RingReserve(&ring.r, c.asked, c.direction), c.answer) << c.asked;
        EXPECT_EQ(ring.bufs(), c.bufsAfter) << c.asked;
    }
}

TEST(RingBuf, CopiesAcrossBufferEnds)
{
    Ring ring;
    ASSERT_EQ(RingAllocate(&ring.r, 3), 0);
    auto a = Pattern(kRingBlockSize);
    ASSERT_EQ(RingPut(&ring.r, a.data(), kRingBlockSize), 0);
    // A full first buffer leaves the producer at its very end.
    EXPECT_EQ(+ring.r.buf_producer_cur, +ring.r.buf_producer_link);
    // Kept so the next check can show that the one-byte put moved the producer link on to another
    // buffer.
    uint8_t *firstEnd = ring.r.buf_producer_link;
    ASSERT_EQ(RingPut(&ring.r, "Z", 1), 0);
    EXPECT_NE(+ring.r.buf_producer_link, firstEnd); // the next byte starts the second buffer
    EXPECT_EQ(ring.r.buf_producer_cur[-1], 'Z');

    // Look twice, then take.
    std::vector<uint8_t> look(10);
    // Peeking twice returns the same bytes, and buf_cnt stays unchanged afterwards, so a peek does
    // not consume.
    EXPECT_EQ(RingPeek(&ring.r, look.data(), 10), 10);
    std::vector<uint8_t> again(10);
    EXPECT_EQ(RingPeek(&ring.r, again.data(), 10), 10);
    EXPECT_EQ(look, again);
    EXPECT_EQ(+ring.r.buf_cnt, kRingBlockSize + 1);
    auto got = Take(&ring.r, 100000); // more than held: answers what is held
    a.push_back('Z');
    EXPECT_EQ(got, a);
    EXPECT_EQ(+ring.r.buf_cnt, 0);
}

TEST(RingBuf, FullRingRefusesOneMoreByte)
{
    Ring ring;
    ASSERT_EQ(RingAllocate(&ring.r, 2), 0);
    auto a = Pattern(1000);
    ASSERT_EQ(RingPut(&ring.r, a.data(), 1000), 0);
    // Moves the consumer 1000 bytes in, so the following fill of both buffers wraps round past the
    // end.
    RingConsume(&ring.r, 1000); // dropped
    EXPECT_EQ(+ring.r.buf_cnt, 0);
    auto b = Pattern(2 * kRingBlockSize, 3);
    ASSERT_EQ(RingPut(&ring.r, b.data(), 2 * kRingBlockSize), 0);
    EXPECT_EQ(+ring.r.buf_cnt, +ring.r.buf_alloc_size);
    // Full and empty both leave producer and consumer at the same place; only buf_cnt tells them
    // apart.
    EXPECT_EQ(+ring.r.buf_producer_cur, +ring.r.buf_consumer_cur);
    const uint16_t errors = RingPutErrors;
    // A put with no room, or with a negative length, answers 1, and a full ring counts one more
    // RingPutErrors; a zero length answers 0.
    EXPECT_EQ(RingPut(&ring.r, "x", 1), 1);
    EXPECT_EQ(RingPutErrors, errors + 1);
    EXPECT_EQ(RingPut(&ring.r, "x", -1), 1);
    EXPECT_EQ(RingPut(&ring.r, "x", 0), 0);
    EXPECT_EQ(Take(&ring.r, 2 * kRingBlockSize), b);
}

TEST(RingBuf, GrowthKeepsTheDataInOrder)
{
    Ring ring;
    std::vector<uint8_t> all;
    int seed = 0;
    // Writes and reads that wrap round, with growth in between.
    for (int round = 0; round < 40; round++) {
        int n = 3000 + round * 500;
        // Every round reserves before it puts and releases after it takes, so the ring grows and
        // gives back buffers while data is held, and each take is checked against the running copy
        // in `all`.
        ASSERT_EQ(RingReserve(&ring.r, n, kDirectionOut), 1) << round;
        auto p = Pattern(n, seed++);
        ASSERT_EQ(RingPut(&ring.r, p.data(), n), 0);
        all.insert(all.end(), p.begin(), p.end());
        int take = n / 2 + 1000;
        auto got = Take(&ring.r, take);
        ASSERT_EQ(got, std::vector<uint8_t>(all.begin(), all.begin() + static_cast<long>(got.size())));
        all.erase(all.begin(), all.begin() + static_cast<long>(got.size()));
        RingRelease(&ring.r, kDirectionOut);
    }
    EXPECT_EQ(Take(&ring.r, 1 << 30), all);
}

TEST(RingBuf, NoGrowthWhileTheDataWrapsInsideOneBuffer)
{
    Ring ring;
    ASSERT_EQ(RingAllocate(&ring.r, 1), 0);
    auto a = Pattern(3000);
    RingPut(&ring.r, a.data(), 3000);
    RingConsume(&ring.r, 2000);
    auto b = Pattern(2500, 1);
    // With 1000 held before the consumer and 2500 after the wrap, one 4084-byte buffer has 584
    // bytes free: 500 fits, but 1000 would need growth, which is refused while the data wraps.
    RingPut(&ring.r, b.data(), 2500); // wraps: producer now behind consumer
    ASSERT_LT(+ring.r.buf_producer_cur, +ring.r.buf_consumer_cur);
    EXPECT_EQ(RingGrow(&ring.r, 5), 0);
    EXPECT_EQ(RingReserve(&ring.r, 1000, kDirectionOut), 0);
    EXPECT_EQ(ring.bufs(), 1);
    EXPECT_EQ(RingReserve(&ring.r, 500, kDirectionOut), 1); // the room it has is enough
    EXPECT_EQ(ring.bufs(), 1);
    std::vector<uint8_t> want(a.begin() + 2000, a.end());
    want.insert(want.end(), b.begin(), b.end());
    EXPECT_EQ(Take(&ring.r, 10000), want);
}

TEST(RingBuf, GiveBackKeepsTheDataAndOneSpare)
{
    Ring ring;
    ASSERT_EQ(RingAllocate(&ring.r, 10), 0);
    auto a = Pattern(5000);
    RingPut(&ring.r, a.data(), 5000);
    RingRelease(&ring.r, kDirectionIn);
    EXPECT_EQ(ring.bufs(), 3); // (40840 - 5000) / 4084 - 1 = 7 released
    EXPECT_EQ(Take(&ring.r, 5000), a);
    // Releasing an emptied ring gives back every buffer and leaves the struct all zeros; a null
    // ring is accepted.
    RingRelease(&ring.r, kDirectionIn);
    RingBuffer zero{};
    EXPECT_EQ(0, memcmp(&zero, &ring.r, sizeof zero));
    RingRelease(nullptr, kDirectionIn);
}

TEST(RingBuf, AllocationLimitsAndFailures)
{
    Ring ring;
    // An ask far above the cap is clamped to kMaxRingBlocks, and allocating 0 frees every buffer.
    ASSERT_EQ(RingAllocate(&ring.r, 30000), 0);
    EXPECT_EQ(ring.bufs(), kMaxRingBlocks);
    EXPECT_EQ(RingGrow(&ring.r, 10), 0); // at the absolute cap
    EXPECT_EQ(RingAllocate(&ring.r, 0), 0);
    EXPECT_EQ(ring.bufs(), 0);

    // A buffer that cannot be obtained is reported and nothing is kept.
    TempRoot root;
    // A fixed local time makes the error-file line predictable.
    pf::LocalTime t{2026, 3, 5, 9, 4, 7};
    pf::FixLocalTime(&t);
    RingSparesRelease(); // the heap, not the spares, is to be asked
    // The heap gives two more buffers and then fails; the allocation of five answers 1 and keeps
    // none of them.
    pf::HeapFailAfter(2);
    EXPECT_EQ(RingAllocate(&ring.r, 5), 1);
    pf::HeapFailAfter(-1);
    pf::FixLocalTime(nullptr);
    EXPECT_EQ(ring.bufs(), 0);
    EXPECT_EQ(FileRead(root.file("ZenkelIP.err")),
              "09:04:07 03/05/2026 ZEIP.DLL ZK_UTIL\r\n"
              "         get_avail_bufs:  Error allocating memory (12)\r\n");
    // Once failures are switched off, a single block can be taken again and given back.
    RingBlock *one = BlockTake();
    EXPECT_EQ(+one->link, nullptr);
    BlockGiveBack(one);
}
