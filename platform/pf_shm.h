// Named shared-memory objects: the stand-in for Windows' named kernel
// objects and file mappings. An object "/" + name is created with mode 0666
// so that processes of any account may open it.
#pragma once

#include <cstddef>
#include <string>

namespace pf {

struct ShmView {
    void *base = nullptr;
    size_t size = 0;
};

std::string ShmName(const char *name);

// Creates the object with the given size, zero-filled, and maps it.
// Fails (base null) when it exists already; *existed then tells why.
ShmView ShmCreate(const char *name, size_t size, bool *existed);
// Maps an existing object, which must be exactly `size` bytes long.
ShmView ShmOpen(const char *name, size_t size);
void ShmClose(ShmView &v);
bool ShmRemove(const char *name);

} // namespace pf
