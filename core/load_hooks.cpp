// Process attach and detach of the shared library. Only the shared library
// carries this file; tests that link the code statically run the cycle
// through OnLoadUnload themselves.
#include "core/library.h"

#include "platform/clock.h"
#include "platform/process_heap.h"

__attribute__((constructor)) static void ZeipLoad()
{
    // The seams through which tests move time and make allocations fail
    // are never live in the shipped library, whatever the environment says.
    pf::ClockSeamsDisable();
    pf::HeapSeamDisable();
    OnLoadUnload(nullptr, 1, nullptr);
}

__attribute__((destructor)) static void ZeipUnload()
{
    OnLoadUnload(nullptr, 0, nullptr);
}
