// The private heap that timer entries come from, so that scheduling a timer
// never calls the process heap. Headers are 8 bytes: the offset of the next
// header (0 on the last block, since the first header is no block's next)
// and the block's length, complemented while the block is in use.
#include "common/private_heap.h"

#include "common/timer_queue.h"

#include <cstddef>

namespace {

struct HeapArena {
    uint32_t next;
    int32_t size;
};
static_assert(sizeof(HeapArena) == 8);

constexpr int32_t kHdr = sizeof(HeapArena);
// A timer entry's block: the entry and its header, in 16-byte steps.
constexpr int32_t kNodeBlock = (sizeof(TimerEntry) + kHdr + 15) & ~15;
// Room for kTimerEntries entries, plus the last header, which is never handed
// out.
constexpr int kCells = kTimerEntries * kNodeBlock / kHdr + 1;
constexpr int32_t kArenaFree = kCells * kHdr - kHdr;
static_assert(kNodeBlock == 32);

// Zero until the first allocation lays out one free block covering the
// arena: a block's size is never 0 once it is laid out, and a zeroed arena
// costs the library file nothing.
alignas(16) HeapArena PrivateHeapBase[kCells];

// A header at or before the first free block: the search starts there
// instead of walking every block in use at the front of the arena. It is
// still first fit, only without the walk.
uint32_t FirstFree;

HeapArena *At(uint32_t off)
{
    return reinterpret_cast<HeapArena *>(reinterpret_cast<char *>(PrivateHeapBase) + off);
}

uint32_t OffsetOf(const HeapArena *h)
{
    return static_cast<uint32_t>(reinterpret_cast<const char *>(h) -
                                 reinterpret_cast<const char *>(PrivateHeapBase));
}

// Takes the free block after h into h, when there is one.
void MergeNext(HeapArena *h)
{
    if (h->next && At(h->next)->size > 0) {
        HeapArena *n = At(h->next);
        h->size += n->size;
        h->next = n->next;
    }
}

} // namespace

void *PrivateHeapAlloc(int32_t size)
{
    if (PrivateHeapBase[0].size == 0)
        PrivateHeapBase[0] = {0, kArenaFree};
    const int32_t needed = (size + kHdr + 15) & ~15;
    uint32_t off = FirstFree;
    for (;;) {
        HeapArena *h = At(off);
        if (h->size == needed) {
            h->size = ~needed;
            if (off == FirstFree && h->next)
                FirstFree = h->next;
            return h + 1;
        }
        if (needed < h->size) {
            uint32_t split = off + static_cast<uint32_t>(needed);
            HeapArena *rest = At(split);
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

void PrivateHeapFree(void *address)
{
    if (!address)
        return;
    HeapArena *h = static_cast<HeapArena *>(address) - 1;
    h->size = ~h->size;
    const uint32_t off = OffsetOf(h);
    if (off == 0) {
        MergeNext(h);
        FirstFree = 0;
        return;
    }
    HeapArena *pred = At(0);
    while (pred->next != off) {
        if (!pred->next)
            return;
        pred = At(pred->next);
    }
    HeapArena *freed = h;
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
