// The private heap that timer entries come from, so that scheduling a timer
// never calls the process heap. Headers are 8 bytes: the offset of the next
// header (0 on the last block, since the first header is no block's next)
// and the block's length, complemented while the block is in use.
#include "tcp_util.h"

#include <cstddef>

namespace {

struct _HEAP_ARENA {
    uint32_t next;
    int32_t size;
};
static_assert(sizeof(_HEAP_ARENA) == 8);

constexpr int kCells = 17385;
constexpr int32_t kHdr = sizeof(_HEAP_ARENA);

// One free block covering the arena less its last header.
alignas(16) _HEAP_ARENA ZkHeapBase[kCells] = {{0, kCells * kHdr - kHdr}};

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
    const int32_t needed = (size + kHdr + 15) & ~15;
    uint32_t off = 0;
    for (;;) {
        _HEAP_ARENA *h = At(off);
        if (h->size == needed) {
            h->size = ~needed;
            return h + 1;
        }
        if (needed < h->size) {
            uint32_t split = off + static_cast<uint32_t>(needed);
            _HEAP_ARENA *rest = At(split);
            rest->next = h->next;
            rest->size = h->size - needed;
            h->next = split;
            h->size = ~needed;
            return h + 1;
        }
        if (!h->next)
            return nullptr;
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
        return;
    }
    _HEAP_ARENA *pred = At(0);
    while (pred->next != off) {
        if (!pred->next)
            return;
        pred = At(pred->next);
    }
    if (pred->size > 0) {
        pred->size += h->size;
        pred->next = h->next;
        MergeNext(pred);
    } else {
        MergeNext(h);
    }
}
