// The process heap, for ring buffers and the host's in-process buffers, with
// a seam through which tests make allocations fail.
#pragma once

#include <cstddef>

namespace pf {

void *HeapAlloc(size_t size);
void HeapFree(void *p);
// Seam: the allocation after the next n succeeds no more (n < 0: never fail).
void HeapFailAfter(int n);
// Switches the seam off for the life of the process; the shipped library
// does this when it loads.
void HeapSeamDisable();
// The system's error code of this thread's last failed HeapAlloc.
int HeapAllocError();

} // namespace pf
