// The exported entry table through which one host finds its entry point.
#include "core/library.h"

using PxEntry = int32_t (*)(char *);

extern "C" {
__attribute__((visibility("default"))) extern const PxEntry PxEntryTbl[259];
const PxEntry PxEntryTbl[259] = {nullptr, D3NTEP};
}
