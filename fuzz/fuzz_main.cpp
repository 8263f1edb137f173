// The libFuzzer entry: the harness attached once, then one input per call.
#include "harness.h"

// Ring buffer pointers sit at unaligned offsets inside the packed port
// records; without this the leak checker cannot see them and reports live
// rings as leaked.
extern "C" const char *__lsan_default_options()
{
    return "use_unaligned=1";
}

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    zfuzz::Setup();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    zfuzz::RunInput(data, size);
    return 0;
}
