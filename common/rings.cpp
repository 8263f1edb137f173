// Rings of equal-sized buffers: growth and shrink splice whole buffers in
// and out of the circle, so held data is never copied, and an empty ring
// holds no memory at all.
#include "common/port_table.h"

#include "platform/process_heap.h"

#include <algorithm>
#include <cstring>

// Buffers a ring may hold, by direction: input rings, output rings.
const int MaxBufs[2] = {67, 4097};
uint16_t put_ring_buf_errors;

static _BUF *BufOfLink(uint8_t *link)
{
    return reinterpret_cast<_BUF *>(link - BUF_SIZE);
}

static uint8_t *LinkOf(_BUF *b)
{
    return b->buf + BUF_SIZE;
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
            _BUF *next = BufOfLink(link)->link;
            cur = next->buf;
            link = LinkOf(next);
        }
        const int k = std::min(static_cast<int>(link - cur), n);
        visit(cur, k);
        cur += k;
        n -= k;
    }
}

_BUF *get_avail_bufs(int n)
{
    _BUF *first = nullptr;
    _BUF *last = nullptr;
    for (int i = 0; i < n; i++) {
        _BUF *b = static_cast<_BUF *>(pf::HeapAlloc(sizeof(_BUF)));
        if (!b) {
            zk_util::W32Err("get_avail_bufs:  Error allocating memory (%d)", pf::GetLastError());
            if (last)
                last->link = nullptr;
            put_avail_bufs(first, i);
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

_BUF *get_avail_buf()
{
    _BUF *b = get_avail_bufs(1);
    if (b)
        b->link = nullptr;
    return b;
}

void put_avail_bufs(_BUF *first, int n)
{
    while (first && n-- > 0) {
        _BUF *next = first->link;
        pf::HeapFree(first);
        first = next;
    }
}

void put_avail_buf(_BUF *b)
{
    pf::HeapFree(b);
}

uint16_t allocate_ring_buf(_RING_BUF *r, int n)
{
    deallocate_ring_buf(r);
    if (n == 0)
        return 0;
    n = std::min(n, MAX_RING_BUFS);
    _BUF *first = get_avail_bufs(n);
    if (!first)
        return 1;
    r->buf_producer_cur = r->buf_consumer_cur = first->buf;
    r->buf_producer_link = r->buf_consumer_link = LinkOf(first);
    r->buf_alloc_size = n * BUF_SIZE;
    r->buf_cnt = 0;
    return 0;
}

void deallocate_ring_buf(_RING_BUF *r)
{
    if (!r->buf_producer_link)
        return;
    put_avail_bufs(BufOfLink(r->buf_producer_link), r->buf_alloc_size / BUF_SIZE);
    memset(static_cast<void *>(r), 0, sizeof *r);
}

uint16_t put_ring_buf(_RING_BUF *r, const void *source, int n)
{
    if (n < 0)
        return 1;
    if (n == 0)
        return 0;
    if (r->buf_cnt + n > r->buf_alloc_size) {
        put_ring_buf_errors++;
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

int32_t look_ring_buf(_RING_BUF *r, void *destination, int n, uint16_t flg)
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
    if (flg) {
        r->buf_consumer_cur = cur;
        r->buf_consumer_link = link;
        r->buf_cnt -= k;
    }
    return k;
}

int increase_ring_buf_size(_RING_BUF *r, uint16_t n16)
{
    int n = std::min(static_cast<int>(n16), (RING_CAP - r->buf_alloc_size) / BUF_SIZE);
    if (n <= 0)
        return 0;
    if (!r->buf_producer_link) {
        allocate_ring_buf(r, n);
        return r->buf_alloc_size / BUF_SIZE;
    }
    // With the held bytes wrapping round inside the producer's buffer (or
    // filling the ring exactly), new buffers after it would split the data.
    if (r->buf_producer_link == r->buf_consumer_link && r->buf_producer_cur <= r->buf_consumer_cur)
        return 0;
    _BUF *fresh = get_avail_bufs(n);
    if (!fresh)
        return 0;
    r->buf_alloc_size += n * BUF_SIZE;
    _BUF *p = BufOfLink(r->buf_producer_link);
    _BUF *after = p->link;
    p->link = fresh->link;
    fresh->link = after;
    return n;
}

int decrease_ring_buf_size(_RING_BUF *r, uint16_t n16)
{
    int n = n16;
    if (n == 0)
        return 0;
    int have = r->buf_alloc_size / BUF_SIZE;
    if (r->buf_cnt == 0 && n >= have) {
        deallocate_ring_buf(r);
        return have;
    }
    // Buffers that surely lie wholly between producer and consumer, less a
    // spare.
    n = std::min(n, (r->buf_alloc_size - r->buf_cnt) / BUF_SIZE - 1);
    if (n <= 0)
        return 0;
    _BUF *p = BufOfLink(r->buf_producer_link);
    _BUF *first = p->link;
    _BUF *last = first;
    for (int i = 1; i < n; i++)
        last = last->link;
    p->link = last->link;
    last->link = first;
    put_avail_bufs(first, n);
    r->buf_alloc_size -= n * BUF_SIZE;
    return n;
}

int AllocRingBufSpace(_RING_BUF *r, int n, int direction)
{
    int current = r->buf_alloc_size / BUF_SIZE;
    // The held bytes, the new ones and about one spare buffer.
    int needed = (r->buf_cnt + n + 2 * BUF_SIZE - 1) / BUF_SIZE;
    if (current >= needed)
        return 1;
    if (needed > MaxBufs[direction])
        return 0;
    if (!r->buf_producer_link)
        allocate_ring_buf(r, needed);
    else
        increase_ring_buf_size(r, static_cast<uint16_t>(needed - current));
    return r->buf_cnt + n <= r->buf_alloc_size ? 1 : 0;
}

void DeallocRingBufSpace(_RING_BUF *r, int)
{
    if (!r)
        return;
    if (r->buf_cnt == 0)
        deallocate_ring_buf(r);
    else
        decrease_ring_buf_size(r, 0x7fff);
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

int look_ring_segs(_RING_BUF *r, int n, pf::IoSeg *segs, int maxSegs)
{
    n = std::min(n, static_cast<int>(r->buf_cnt));
    return Segments(r->buf_consumer_cur, r->buf_consumer_link, n, segs, maxSegs);
}

int room_ring_segs(_RING_BUF *r, int n, pf::IoSeg *segs, int maxSegs)
{
    n = std::min(n, static_cast<int>(r->buf_alloc_size - r->buf_cnt));
    return Segments(r->buf_producer_cur, r->buf_producer_link, n, segs, maxSegs);
}

void produce_ring_buf(_RING_BUF *r, int n)
{
    uint8_t *cur = r->buf_producer_cur;
    uint8_t *link = r->buf_producer_link;
    Walk(cur, link, n, [](uint8_t *, int) {});
    r->buf_producer_cur = cur;
    r->buf_producer_link = link;
    r->buf_cnt += n;
}
