// The private heap: first fit, split and merge, and its exact capacity.
#include "support/host.h"

#include "common/timer_queue.h"

#include <vector>

namespace {

// The arena's one free block when nothing is in use: 32 bytes a node.
constexpr int32_t kArena = kTimerEntries * 32;

// Allocates until the heap is full; releases everything at the end.
struct Filled {
    std::vector<void *> blocks;
    explicit Filled(int size)
    {
        while (void *p = PrivateHeapAlloc(size))
            blocks.push_back(p);
    }
    ~Filled()
    {
        for (void *p : blocks)
            PrivateHeapFree(p);
    }
};

} // namespace

// Both inactivity timers of every port, and as many host events again.
TEST(PrivateHeap, HoldsEveryPortsTimersAndAsManyHostEvents)
{
    static_assert(kTimerEntries >= 2 * 2 * kMaxPorts);
    Filled f(sizeof(TimerEntry));
    EXPECT_EQ(f.blocks.size(), size_t(kTimerEntries));
    // Released and allocated again, the same count fits: nothing was lost.
    for (void *p : f.blocks)
        PrivateHeapFree(p);
    f.blocks.clear();
    Filled g(sizeof(TimerEntry));
    EXPECT_EQ(g.blocks.size(), size_t(kTimerEntries));
    // Holes left in the middle are found again, first one first.
    void *third = g.blocks[2], *tenth = g.blocks[9];
    PrivateHeapFree(tenth);
    PrivateHeapFree(third);
    EXPECT_EQ(PrivateHeapAlloc(12), third);
    EXPECT_EQ(PrivateHeapAlloc(12), tenth);
    EXPECT_EQ(PrivateHeapAlloc(12), nullptr);
}

TEST(PrivateHeap, SplitsAndMerges)
{
    char *a = static_cast<char *>(PrivateHeapAlloc(12));
    char *b = static_cast<char *>(PrivateHeapAlloc(12));
    char *c = static_cast<char *>(PrivateHeapAlloc(40)); // 48 + 8 rounds to 48? no: (40+8+15)&~15 = 48
    char *d = static_cast<char *>(PrivateHeapAlloc(12));
    ASSERT_TRUE(a && b && c && d);
    EXPECT_EQ(b - a, 32);
    EXPECT_EQ(c - b, 32);
    EXPECT_EQ(d - c, 48);
    // The rest of the arena after d is one free block.
    EXPECT_EQ(*reinterpret_cast<int32_t *>(d + 32 - 8 + 4), kArena - 144);

    // Middle block with both neighbours free: one block covering all three.
    PrivateHeapFree(a);
    PrivateHeapFree(c);
    PrivateHeapFree(b);
    EXPECT_EQ(*reinterpret_cast<int32_t *>(a - 8 + 4), 32 + 32 + 48);
    // An exact fit takes the free block whole.
    char *e = static_cast<char *>(PrivateHeapAlloc(112 - 8));
    EXPECT_EQ(e, a);
    EXPECT_EQ(*reinterpret_cast<int32_t *>(a - 8 + 4), ~112);
    PrivateHeapFree(e);
    PrivateHeapFree(d);
    PrivateHeapFree(nullptr);
    // Everything merged back into one block.
    EXPECT_EQ(*reinterpret_cast<int32_t *>(a - 8 + 4), kArena);
    EXPECT_EQ(*reinterpret_cast<uint32_t *>(a - 8), 0u);
}

TEST(PrivateHeap, FirstAllocationAndFirstBlockMerge)
{
    char *a = static_cast<char *>(PrivateHeapAlloc(12));
    // One header past the start; the rest of the arena follows, free.
    EXPECT_EQ(*reinterpret_cast<int32_t *>(a - 8 + 4), ~32);
    EXPECT_EQ(*reinterpret_cast<int32_t *>(a + 24 + 4), kArena - 32);
    char *b = static_cast<char *>(PrivateHeapAlloc(12));
    PrivateHeapFree(b); // b merges with the free rest
    PrivateHeapFree(a); // the first block merges with its free successor
    EXPECT_EQ(*reinterpret_cast<int32_t *>(a - 8 + 4), kArena);
}
