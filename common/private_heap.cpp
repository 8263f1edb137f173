// The private heap that timer entries come from, so that scheduling a timer
// never calls the process heap. Headers are 8 bytes: the offset of the next
// header (0 on the last block, since the first header is no block's next)
// and the block's length, complemented while the block is in use.
#include "common/timer_queue.h"

#include <cstddef>

namespace {

struct _HEAP_ARENA {
    uint32_t next;
    int32_t size;
};
static_assert(sizeof(_HEAP_ARENA) == 8);

constexpr int32_t kHdr = sizeof(_HEAP_ARENA);
// A timer entry's block: the entry and its header, in 16-byte steps.
constexpr int32_t kNodeBlock = (sizeof(_TIMQ) + kHdr + 15) & ~15;
// Room for TIMQ_NODES entries, plus the last header, which is never handed
// out.
constexpr int kCells = TIMQ_NODES * kNodeBlock / kHdr + 1;
constexpr int32_t kArenaFree = kCells * kHdr - kHdr;
static_assert(kNodeBlock == 32);

// Zero until the first allocation lays out one free block covering the
// arena: a block's size is never 0 once it is laid out, and a zeroed arena
// costs the library file nothing.
alignas(16) _HEAP_ARENA ZkHeapBase[kCells];

// A header at or before the first free block: the search starts there
// instead of walking every block in use at the front of the arena. It is
// still first fit, only without the walk.
uint32_t FirstFree;

_HEAP_ARENA *At(uint32_t off)
{
    return reinterpret_cast<_HEAP_ARENA *>(reinterpret_cast<char *>(ZkHeapBase) + off);
}

uint32_t OffsetOf(const _HEAP_ARENA *h)
{
    return static_cast<uint32_t>(reinterpret_cast<const char *>(h) -
                                 reinterpret_cast<const char *>(ZkHeapBase));
}

// Takes the free block after h into h, when there is one.
void MergeNext(_HEAP_ARENA *h)
{
    if (h->next && At(h->next)->size > 0) {
        _HEAP_ARENA *n = At(h->next);
        h->size += n->size;
        h->next = n->next;
    }
}

} // namespace

void *ZkHeapAlloc(int32_t size)
{
    if (ZkHeapBase[0].size == 0)
        ZkHeapBase[0] = {0, kArenaFree};
    const int32_t needed = (size + kHdr + 15) & ~15;
    uint32_t off = FirstFree;
    for (;;) {
        _HEAP_ARENA *h = At(off);
        if (h->size == needed) {
            h->size = ~needed;
            if (off == FirstFree && h->next)
                FirstFree = h->next;
            return h + 1;
        }
        if (needed < h->size) {
            uint32_t split = off + static_cast<uint32_t>(needed);
            _HEAP_ARENA *rest = At(split);
            rest->next = h->next;
            rest->size = h->size - needed;
            h->next = split;
            h->size = ~needed;
            if (off == FirstFree)
                FirstFree = split;
            return h + 1;
        }
        if (!h->next)
            return nullptr;
        if (off == FirstFree && h->size < 0)
            FirstFree = h->next;
        off = h->next;
    }
}

void ZkHeapFree(void *address)
{
    if (!address)
        return;
    _HEAP_ARENA *h = static_cast<_HEAP_ARENA *>(address) - 1;
    h->size = ~h->size;
    const uint32_t off = OffsetOf(h);
    if (off == 0) {
        MergeNext(h);
        FirstFree = 0;
        return;
    }
    _HEAP_ARENA *pred = At(0);
    while (pred->next != off) {
        if (!pred->next)
            return;
        pred = At(pred->next);
    }
    _HEAP_ARENA *freed = h;
    if (pred->size > 0) {
        pred->size += h->size;
        pred->next = h->next;
        MergeNext(pred);
        freed = pred;
    } else {
        MergeNext(h);
    }
    if (OffsetOf(freed) < FirstFree)
        FirstFree = OffsetOf(freed);
}
