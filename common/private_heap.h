// The private heap: a fixed arena of 8-byte headers, first fit in address
// order, sized for the timer queues' entries. Callers hold the library's
// critical section.
#pragma once

#include <cstdint>

void *PrivateHeapAlloc(int32_t size);
void PrivateHeapFree(void *address);
