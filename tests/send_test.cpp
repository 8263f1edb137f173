// Sending with command 14: blocks go out from the host's own block as far as
// the socket takes them, the rest queues behind in order, a block is taken
// whole or not at all even when memory runs out, and the output ring's
// buffers are reused instead of being taken from the heap on every write.
#include "support/net.h"

#include "common/port_table.h"
#include "common/rings.h"
#include "core/library.h"
#include "core/engine/engine.h"
#include "core/port_cmds.h"
#include "platform/process_heap.h"

#include "include/zeip/zeip.h"

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

using namespace zt;

namespace {

// The public header tells hosts the same mark.
static_assert(ZEIP_OUTPUT_MARK == kOutputHighWater);

constexpr int kSmallBuffer = 4096;

// A peer of the test's own: a plain socket accepted from a listener whose
// receive buffer is small, so that the library's socket fills soon when the
// peer does not read.
class Send : public LibTest {
protected:
    int listener = -1;
    int peer = -1;
    uint16_t pno = 0;

    void SetUp() override
    {
        LibTest::SetUp();
        listener = socket(AF_INET, SOCK_STREAM, 0);
        setsockopt(listener, SOL_SOCKET, SO_RCVBUF, &kSmallBuffer, sizeof kSmallBuffer);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(kLoopback);
        ASSERT_EQ(bind(listener, reinterpret_cast<sockaddr *>(&a), sizeof a), 0);
        ASSERT_EQ(listen(listener, 1), 0);
        socklen_t len = sizeof a;
        getsockname(listener, reinterpret_cast<sockaddr *>(&a), &len);
        pno = Open(ntohs(a.sin_port));
        ASSERT_LT(pno, 4096);
        peer = accept(listener, nullptr, nullptr);
        ASSERT_GE(peer, 0);
        timeval limit{10, 0};
        setsockopt(peer, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
        ASSERT_TRUE(WaitFor([&] { return StateOf(pno) == kStateEstablished; }));
        LockLibrary();
        const int fd = static_cast<int>(PortTable[pno].sock.socket);
        setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &kSmallBuffer, sizeof kSmallBuffer);
        UnlockLibrary();
    }

    void TearDown() override
    {
        pf::HeapFailAfter(-1);
        close(peer);
        close(listener);
        LibTest::TearDown();
    }

    // Writes blocks of the stream until one could not go out whole and part
    // of the stream waits in the output ring; each block must be taken.
    void WriteUntilQueued(Bytes &stream, size_t block, unsigned seed)
    {
        for (int i = 0; i < 1000 && OutputCount(pno) == 0; i++) {
            const Bytes b = Pattern(block, seed + static_cast<unsigned>(i));
            ASSERT_EQ(Write(pno, b), block);
            stream.insert(stream.end(), b.begin(), b.end());
        }
        ASSERT_GT(OutputCount(pno), 0);
    }

    // What the peer receives: n bytes, or fewer when the stream ends first.
    Bytes PeerReads(size_t n)
    {
        Bytes got(n);
        size_t have = 0;
        while (have < n) {
            const ssize_t k = recv(peer, got.data() + have, n - have, 0);
            if (k <= 0)
                break;
            have += static_cast<size_t>(k);
        }
        got.resize(have);
        return got;
    }

    // Command 13: the room the port reports for writing.
    uint16_t Room()
    {
        Block b(kCmdWriteAvail);
        b.put16(4, pno);
        return Call(b);
    }

    // Whether the peer's next read finds the end of the stream.
    bool PeerSeesEnd()
    {
        uint8_t c;
        return recv(peer, &c, 1, 0) == 0;
    }
};

} // namespace

TEST_F(Send, APartlySentBlockIsFollowedByItsRestInOrder)
{
    // The first blocks go out at once; the one the socket cannot take whole
    // leaves its rest queued, and the blocks after it queue behind that.
    Bytes stream;
    WriteUntilQueued(stream, 16000, 1);
    ASSERT_LT(OutputCount(pno), 16000); // part of the last block went out
    // Blocks queue behind it until the ring reaches its high-water mark.
    unsigned behind = 0;
    for (unsigned i = 0; i < 5; i++, behind++) {
        const Bytes b = Pattern(7000 + 1000 * i, 100 + i);
        const uint16_t r = Write(pno, b);
        if (r == 0)
            break;
        ASSERT_EQ(r, b.size());
        stream.insert(stream.end(), b.begin(), b.end());
    }
    ASSERT_GT(behind, 0u);
    EXPECT_EQ(PeerReads(stream.size()), stream);
    EXPECT_TRUE(WaitFor([&] { return OutputCount(pno) == 0; }));
    // Once the queue has drained, a block goes out whole again.
    const Bytes last = Pattern(3000, 200);
    ASSERT_EQ(Write(pno, last), 3000);
    EXPECT_EQ(OutputCount(pno), 0);
    EXPECT_EQ(PeerReads(last.size()), last);
}

TEST_F(Send, CloseAfterStraightAndQueuedBlocksEndsAfterTheLastByte)
{
    Bytes stream = Pattern(1000, 7);
    ASSERT_EQ(Write(pno, stream), 1000);
    EXPECT_EQ(OutputCount(pno), 0); // the socket took it whole
    WriteUntilQueued(stream, 16000, 8);
    const Bytes tail = Pattern(20000, 9);
    ASSERT_EQ(Write(pno, tail), 20000);
    stream.insert(stream.end(), tail.begin(), tail.end());
    ASSERT_EQ(Close(pno), 0);
    EXPECT_NE(StateOf(pno), kStateClosed);
    EXPECT_EQ(PeerReads(stream.size()), stream);
    EXPECT_TRUE(PeerSeesEnd());
    EXPECT_TRUE(WaitFor([&] { return StateOf(pno) == kStateClosing; }));
    close(peer);
    peer = -1;
    EXPECT_TRUE(WaitFor([&] { return StateOf(pno) == kStateClosed; }));
}

TEST_F(Send, WithoutMemoryForTheRestNothingOfTheBlockIsSent)
{
    // Memory for every byte that may have to wait is made before the first
    // byte is sent: when there is none, the block is refused whole, also
    // where the socket could have taken part of it, and the stream goes on
    // unbroken with the blocks written after.
    struct {
        const char *what;
        int allocations; // buffers the heap still gives
        bool queued;     // part of the stream already waits in the ring
    } cases[] = {
        {"no buffer, nothing queued", 0, false},
        {"two of five buffers, nothing queued", 2, false},
        {"no buffer, behind queued bytes", 0, true},
    };
    Bytes stream;
    unsigned seed = 300;
    for (auto &c : cases) {
        SCOPED_TRACE(c.what);
        if (c.queued)
            WriteUntilQueued(stream, 16000, seed += 50);
        const int32_t before = OutputCount(pno);
        // Held across the write, so that no buffer given back by the
        // library's threads meanwhile can serve it.
        LockLibrary();
        RingSparesRelease();
        pf::HeapFailAfter(c.allocations);
        EXPECT_EQ(Write(pno, Pattern(16000, 999)), 0);
        pf::HeapFailAfter(-1);
        UnlockLibrary();
        EXPECT_EQ(OutputCount(pno), before);
        const Bytes next = Pattern(5000, ++seed);
        ASSERT_EQ(Write(pno, next), 5000);
        stream.insert(stream.end(), next.begin(), next.end());
        EXPECT_EQ(PeerReads(stream.size()), stream);
        stream.clear();
        ASSERT_TRUE(WaitFor([&] { return OutputCount(pno) == 0; }));
    }
}

TEST_F(Send, QueuedBlocksReuseTheBuffersOfEarlierOnes)
{
    // A block that has to wait takes buffers that earlier blocks gave back,
    // not new ones from the heap.
    Bytes stream;
    WriteUntilQueued(stream, 16000, 20);
    EXPECT_EQ(PeerReads(stream.size()), stream);
    ASSERT_TRUE(WaitFor([&] { return OutputCount(pno) == 0; }));
    stream.clear();
    pf::HeapFailAfter(0);
    WriteUntilQueued(stream, 16000, 40);
    pf::HeapFailAfter(-1);
    EXPECT_EQ(PeerReads(stream.size()), stream);
}

TEST_F(Send, APeerThatDoesNotReadStopsTheWritesAtTheMark)
{
    // Blocks of several sizes (one larger than the mark itself) go to a
    // peer that reads nothing: each is taken whole until the output ring
    // reaches its high-water mark, then refused whole, and what is queued
    // never passes the mark by more than one block. The room command tells
    // the room left below the mark, down to 0.
    EXPECT_EQ(Room(), kOutputHighWater);
    const size_t sizes[] = {5000, 20000, 1, 9000, 65535};
    Bytes stream;
    size_t largest = 0;
    uint16_t r = 0;
    for (unsigned i = 0; i < 2000; i++) {
        const Bytes b = Pattern(sizes[i % 5], 500 + i);
        r = Write(pno, b);
        if (r == 0)
            break;
        ASSERT_EQ(r, b.size());
        stream.insert(stream.end(), b.begin(), b.end());
        largest = std::max(largest, b.size());
        const int32_t queued = OutputCount(pno);
        ASSERT_LE(queued, kOutputHighWater + static_cast<int32_t>(b.size()));
    }
    ASSERT_EQ(r, 0) << "writes were taken without end";
    const int32_t queued = OutputCount(pno);
    EXPECT_GE(queued, kOutputHighWater);
    EXPECT_LE(queued, kOutputHighWater + static_cast<int32_t>(largest));
    EXPECT_EQ(Room(), 0);
    // Refused blocks of any size leave the ring as it was.
    for (size_t n : {1, 1000, 65535})
        EXPECT_EQ(Write(pno, Pattern(n, 999)), 0) << n;
    EXPECT_EQ(OutputCount(pno), queued);

    // The peer reads: everything arrives in order, the room comes back,
    // and writes are taken again.
    EXPECT_EQ(PeerReads(stream.size()), stream);
    ASSERT_TRUE(WaitFor([&] { return OutputCount(pno) == 0; }));
    EXPECT_EQ(Room(), kOutputHighWater);
    const Bytes last = Pattern(30000, 77);
    ASSERT_EQ(Write(pno, last), 30000);
    EXPECT_EQ(PeerReads(last.size()), last);
}

TEST(SpareBuffers, AFewAreKeptAndAllGoAtRelease)
{
    struct {
        int given, taken;
        bool released;
        bool ok;
    } cases[] = {
        {10, 10, false, true},  // all ten come back
        {10, 11, false, false}, // and no more
        {500, 64, false, true}, // of many, a few dozen are kept
        {500, 65, false, false},
        {10, 1, true, false}, // released: none left
    };
    for (auto &c : cases) {
        RingSparesRelease();
        RingBlock *given = BlocksTake(c.given);
        ASSERT_NE(given, nullptr);
        BlocksGiveBack(given, c.given);
        if (c.released)
            RingSparesRelease();
        pf::HeapFailAfter(0);
        TempRoot root; // the refusal's error-file line goes here
        RingBlock *taken = BlocksTake(c.taken);
        pf::HeapFailAfter(-1);
        EXPECT_EQ(taken != nullptr, c.ok) << c.given << " " << c.taken;
        BlocksGiveBack(taken, c.taken);
    }
    RingSparesRelease();
}

TEST_F(Send, UnloadFreesTheSpareBuffers)
{
    Bytes stream;
    WriteUntilQueued(stream, 16000, 60);
    EXPECT_EQ(PeerReads(stream.size()), stream);
    ASSERT_TRUE(WaitFor([&] { return OutputCount(pno) == 0; }));
    OnLoadUnload(nullptr, 0, nullptr);
    pf::HeapFailAfter(0);
    EXPECT_EQ(BlockTake(), nullptr);
    pf::HeapFailAfter(-1);
    OnLoadUnload(nullptr, 1, nullptr);
}
