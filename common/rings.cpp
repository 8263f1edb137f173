// Rings of equal-sized buffers: growth and shrink splice whole buffers in
// and out of the circle, so held data is never copied, and an empty ring
// holds no memory at all.
#include "common/logs.h"
#include "common/rings.h"

#include "platform/process_heap.h"

#include <algorithm>
#include <cstring>

// Buffers a ring may hold, by direction: input rings, output rings.
const int MaxBufs[2] = {67, 4097};
uint16_t RingPutErrors;

static RingBlock *BufOfLink(uint8_t *link)
{
    return reinterpret_cast<RingBlock *>(link - kRingBlockSize);
}

static uint8_t *LinkOf(RingBlock *b)
{
    return b->buf + kRingBlockSize;
}

// Walks n bytes along the circle from the position (cur, link), showing
// each piece that lies inside one buffer to `visit`, and leaves the
// position after them. A position at the very end of a buffer moves on to
// the next buffer only when a byte is to be taken there.
template <typename Visit>
static void Walk(uint8_t *&cur, uint8_t *&link, int n, Visit visit)
{
    while (n > 0) {
        if (cur == link) {
            RingBlock *next = BufOfLink(link)->link;
            cur = next->buf;
            link = LinkOf(next);
        }
        const int k = std::min(static_cast<int>(link - cur), n);
        visit(cur, k);
        cur += k;
        n -= k;
    }
}

// Spare buffers, linked through their link fields. A busy port takes and
// gives back a few buffers on every send; keeping some here spares the heap
// that traffic. The list is bounded, so an idle process holds little.
constexpr int kMaxSpareBlocks = 64;
static RingBlock *Spares;
static int SpareCount;

static RingBlock *NewBlock()
{
    RingBlock *b = Spares;
    if (b) {
        Spares = b->link;
        SpareCount--;
        return b;
    }
    return static_cast<RingBlock *>(pf::HeapAlloc(sizeof(RingBlock)));
}

static void OldBlock(RingBlock *b)
{
    if (SpareCount < kMaxSpareBlocks) {
        b->link = Spares;
        Spares = b;
        SpareCount++;
    } else {
        pf::HeapFree(b);
    }
}

void RingSparesRelease()
{
    while (RingBlock *b = Spares) {
        Spares = b->link;
        pf::HeapFree(b);
    }
    SpareCount = 0;
}

RingBlock *BlocksTake(int n)
{
    RingBlock *first = nullptr;
    RingBlock *last = nullptr;
    for (int i = 0; i < n; i++) {
        RingBlock *b = NewBlock();
        if (!b) {
            ErrorFileWrite(kPortTableTag, "get_avail_bufs:  Error allocating memory (%d)", pf::HeapAllocError());
            if (last)
                last->link = nullptr;
            BlocksGiveBack(first, i);
            return nullptr;
        }
        b->link = nullptr;
        if (last)
            last->link = b;
        else
            first = b;
        last = b;
    }
    if (last)
        last->link = first;
    return first;
}

RingBlock *BlockTake()
{
    RingBlock *b = BlocksTake(1);
    if (b)
        b->link = nullptr;
    return b;
}

void BlocksGiveBack(RingBlock *first, int n)
{
    while (first && n-- > 0) {
        RingBlock *next = first->link;
        OldBlock(first);
        first = next;
    }
}

void BlockGiveBack(RingBlock *b)
{
    if (b)
        OldBlock(b);
}

uint16_t RingAllocate(RingBuffer *r, int n)
{
    RingFree(r);
    if (n == 0)
        return 0;
    n = std::min(n, kMaxRingBlocks);
    RingBlock *first = BlocksTake(n);
    if (!first)
        return 1;
    r->buf_producer_cur = r->buf_consumer_cur = first->buf;
    r->buf_producer_link = r->buf_consumer_link = LinkOf(first);
    r->buf_alloc_size = n * kRingBlockSize;
    r->buf_cnt = 0;
    return 0;
}

void RingFree(RingBuffer *r)
{
    if (!r->buf_producer_link)
        return;
    BlocksGiveBack(BufOfLink(r->buf_producer_link), r->buf_alloc_size / kRingBlockSize);
    memset(static_cast<void *>(r), 0, sizeof *r);
}

uint16_t RingPut(RingBuffer *r, const void *source, int n)
{
    if (n < 0)
        return 1;
    if (n == 0)
        return 0;
    if (r->buf_cnt + n > r->buf_alloc_size) {
        RingPutErrors++;
        return 1;
    }
    const uint8_t *src = static_cast<const uint8_t *>(source);
    uint8_t *cur = r->buf_producer_cur;
    uint8_t *link = r->buf_producer_link;
    Walk(cur, link, n, [&](uint8_t *p, int k) {
        memcpy(p, src, static_cast<size_t>(k));
        src += k;
    });
    r->buf_producer_cur = cur;
    r->buf_producer_link = link;
    r->buf_cnt += n;
    return 0;
}

// Copies out (when `destination` is given) the first n held bytes, and with
// `consume` counts them as gone.
static int32_t Look(RingBuffer *r, void *destination, int n, bool consume)
{
    int k = std::min(n, static_cast<int>(r->buf_cnt));
    uint8_t *dst = static_cast<uint8_t *>(destination);
    uint8_t *cur = r->buf_consumer_cur;
    uint8_t *link = r->buf_consumer_link;
    Walk(cur, link, k, [&](uint8_t *p, int m) {
        if (dst) {
            memcpy(dst, p, static_cast<size_t>(m));
            dst += m;
        }
    });
    if (consume) {
        r->buf_consumer_cur = cur;
        r->buf_consumer_link = link;
        r->buf_cnt -= k;
    }
    return k;
}

int32_t RingPeek(RingBuffer *r, void *dst, int n)
{
    return Look(r, dst, n, false);
}

int32_t RingTake(RingBuffer *r, void *dst, int n)
{
    return Look(r, dst, n, true);
}

int32_t RingConsume(RingBuffer *r, int n)
{
    return Look(r, nullptr, n, true);
}

int RingGrow(RingBuffer *r, uint16_t n16)
{
    int n = std::min(static_cast<int>(n16), (kRingCapacity - r->buf_alloc_size) / kRingBlockSize);
    if (n <= 0)
        return 0;
    if (!r->buf_producer_link) {
        RingAllocate(r, n);
        return r->buf_alloc_size / kRingBlockSize;
    }
    // With the held bytes wrapping round inside the producer's buffer (or
    // filling the ring exactly), new buffers after it would split the data.
    if (r->buf_producer_link == r->buf_consumer_link && r->buf_producer_cur <= r->buf_consumer_cur)
        return 0;
    RingBlock *fresh = BlocksTake(n);
    if (!fresh)
        return 0;
    r->buf_alloc_size += n * kRingBlockSize;
    RingBlock *p = BufOfLink(r->buf_producer_link);
    RingBlock *after = p->link;
    p->link = fresh->link;
    fresh->link = after;
    return n;
}

int RingShrink(RingBuffer *r, uint16_t n16)
{
    int n = n16;
    if (n == 0)
        return 0;
    int have = r->buf_alloc_size / kRingBlockSize;
    if (r->buf_cnt == 0 && n >= have) {
        RingFree(r);
        return have;
    }
    // Buffers that surely lie wholly between producer and consumer, less a
    // spare.
    n = std::min(n, (r->buf_alloc_size - r->buf_cnt) / kRingBlockSize - 1);
    if (n <= 0)
        return 0;
    RingBlock *p = BufOfLink(r->buf_producer_link);
    RingBlock *first = p->link;
    RingBlock *last = first;
    for (int i = 1; i < n; i++)
        last = last->link;
    p->link = last->link;
    last->link = first;
    BlocksGiveBack(first, n);
    r->buf_alloc_size -= n * kRingBlockSize;
    return n;
}

// The buffers a ring needs to hold what it holds, n more bytes and about
// one spare buffer.
static int BlocksNeeded(const RingBuffer *r, int n)
{
    return (r->buf_cnt + n + 2 * kRingBlockSize - 1) / kRingBlockSize;
}

int RingReserve(RingBuffer *r, int n, int direction)
{
    int current = r->buf_alloc_size / kRingBlockSize;
    int needed = BlocksNeeded(r, n);
    if (current >= needed)
        return 1;
    if (needed > MaxBufs[direction])
        return 0;
    if (!r->buf_producer_link)
        RingAllocate(r, needed);
    else
        RingGrow(r, static_cast<uint16_t>(needed - current));
    return r->buf_cnt + n <= r->buf_alloc_size ? 1 : 0;
}

int RingPrepareEmpty(RingBuffer *r, int n, int direction)
{
    RingFree(r); // it holds nothing, so a reservation starts afresh
    const int needed = BlocksNeeded(r, n);
    if (needed > MaxBufs[direction])
        return 0;
    if (needed > kMaxSpareBlocks)
        return RingReserve(r, n, direction);
    while (SpareCount < needed) {
        auto *b = static_cast<RingBlock *>(pf::HeapAlloc(sizeof(RingBlock)));
        if (!b) {
            ErrorFileWrite(kPortTableTag, "get_avail_bufs:  Error allocating memory (%d)", pf::HeapAllocError());
            return 0;
        }
        OldBlock(b); // kept: the list is below its bound here
    }
    return 1;
}

void RingRelease(RingBuffer *r, int)
{
    if (!r)
        return;
    if (r->buf_cnt == 0)
        RingFree(r);
    else
        RingShrink(r, 0x7fff);
}

// The pieces of n bytes from a position; pieces beyond maxSegs are left out.
static int Segments(uint8_t *cur, uint8_t *link, int n, pf::IoSeg *segs, int maxSegs)
{
    int count = 0;
    Walk(cur, link, n, [&](uint8_t *p, int k) {
        if (count < maxSegs)
            segs[count++] = pf::IoSeg{p, static_cast<size_t>(k)};
    });
    return count;
}

int RingHeldPieces(RingBuffer *r, int n, pf::IoSeg *segs, int maxSegs)
{
    n = std::min(n, static_cast<int>(r->buf_cnt));
    return Segments(r->buf_consumer_cur, r->buf_consumer_link, n, segs, maxSegs);
}

int RingRoomPieces(RingBuffer *r, int n, pf::IoSeg *segs, int maxSegs)
{
    n = std::min(n, static_cast<int>(r->buf_alloc_size - r->buf_cnt));
    return Segments(r->buf_producer_cur, r->buf_producer_link, n, segs, maxSegs);
}

void RingProduce(RingBuffer *r, int n)
{
    uint8_t *cur = r->buf_producer_cur;
    uint8_t *link = r->buf_producer_link;
    Walk(cur, link, n, [](uint8_t *, int) {});
    r->buf_producer_cur = cur;
    r->buf_producer_link = link;
    r->buf_cnt += n;
}
