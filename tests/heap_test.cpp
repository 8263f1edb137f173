// The private heap: first fit, split and merge, and its exact capacity.
#include "support/host.h"

#include "common/tcp_util.h"

#include <vector>

namespace {

// Allocates until the heap is full; releases everything at the end.
struct Filled {
    std::vector<void *> blocks;
    explicit Filled(int size)
    {
        while (void *p = ZkHeapAlloc(size))
            blocks.push_back(p);
    }
    ~Filled()
    {
        for (void *p : blocks)
            ZkHeapFree(p);
    }
};

} // namespace

TEST(PrivateHeap, HoldsExactly4346TimerNodes)
{
    Filled f(12);
    EXPECT_EQ(f.blocks.size(), 4346u);
    // Released and allocated again, the same count fits: nothing was lost.
    for (void *p : f.blocks)
        ZkHeapFree(p);
    f.blocks.clear();
    Filled g(12);
    EXPECT_EQ(g.blocks.size(), 4346u);
}

TEST(PrivateHeap, SplitsAndMerges)
{
    char *a = static_cast<char *>(ZkHeapAlloc(12));
    char *b = static_cast<char *>(ZkHeapAlloc(12));
    char *c = static_cast<char *>(ZkHeapAlloc(40)); // 48 + 8 rounds to 48? no: (40+8+15)&~15 = 48
    char *d = static_cast<char *>(ZkHeapAlloc(12));
    ASSERT_TRUE(a && b && c && d);
    EXPECT_EQ(b - a, 32);
    EXPECT_EQ(c - b, 32);
    EXPECT_EQ(d - c, 48);
    // The rest of the arena after d is one free block of 139072 - 144.
    EXPECT_EQ(*reinterpret_cast<int32_t *>(d + 32 - 8 + 4), 139072 - 144);

    // Middle block with both neighbours free: one block covering all three.
    ZkHeapFree(a);
    ZkHeapFree(c);
    ZkHeapFree(b);
    EXPECT_EQ(*reinterpret_cast<int32_t *>(a - 8 + 4), 32 + 32 + 48);
    // An exact fit takes the free block whole.
    char *e = static_cast<char *>(ZkHeapAlloc(112 - 8));
    EXPECT_EQ(e, a);
    EXPECT_EQ(*reinterpret_cast<int32_t *>(a - 8 + 4), ~112);
    ZkHeapFree(e);
    ZkHeapFree(d);
    ZkHeapFree(nullptr);
    // Everything merged back into one block.
    EXPECT_EQ(*reinterpret_cast<int32_t *>(a - 8 + 4), 139072);
    EXPECT_EQ(*reinterpret_cast<uint32_t *>(a - 8), 0u);
}

TEST(PrivateHeap, FirstAllocationAndFirstBlockMerge)
{
    char *a = static_cast<char *>(ZkHeapAlloc(12));
    // One header past the start; a free block of 139040 follows.
    EXPECT_EQ(*reinterpret_cast<int32_t *>(a - 8 + 4), ~32);
    EXPECT_EQ(*reinterpret_cast<int32_t *>(a + 24 + 4), 139040);
    char *b = static_cast<char *>(ZkHeapAlloc(12));
    ZkHeapFree(b); // b merges with the free rest
    ZkHeapFree(a); // the first block merges with its free successor
    EXPECT_EQ(*reinterpret_cast<int32_t *>(a - 8 + 4), 139072);
}
