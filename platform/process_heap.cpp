/*
 * Allocates from the C heap with a seam: a non-negative FailAfter counts down on each allocation,
 * and once it reaches zero every later allocation fails with ENOMEM; HeapSeamDisable holds the
 * count at -1.
 */
#include "platform/process_heap.h"

#include <atomic>
#include <cerrno>
#include <cstdlib>

namespace pf {

namespace {
std::atomic<int> FailAfter{-1};
std::atomic<bool> SeamOff{false};
}

void *HeapAlloc(size_t size)
{
    int n = FailAfter.load(std::memory_order_relaxed);
    if (n >= 0) {
        if (n == 0) {
            errno = ENOMEM;
            return nullptr;
        }
        FailAfter.store(n - 1, std::memory_order_relaxed);
    }
    return malloc(size);
}

void HeapFree(void *p)
{
    free(p);
}

void HeapFailAfter(int n)
{
    if (!SeamOff.load())
        FailAfter.store(n);
}

void HeapSeamDisable()
{
    SeamOff.store(true);
    FailAfter.store(-1);
}

int HeapAllocError()
{
    return errno;
}

} // namespace pf
