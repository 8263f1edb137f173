// Process attach and detach of the shared library. Only the shared library
// carries this file; tests that link the code statically run the cycle
// through DllEntryPoint themselves.
#include "zeip.h"

__attribute__((constructor)) static void ZeipLoad()
{
    DllEntryPoint(nullptr, 1, nullptr);
}

__attribute__((destructor)) static void ZeipUnload()
{
    DllEntryPoint(nullptr, 0, nullptr);
}
