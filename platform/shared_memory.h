// Named shared-memory objects: the stand-in for Windows' named kernel
// objects and file mappings. An object "/" + name is created with mode 0666
// so that processes of any account may open it.
//
// Any account may therefore also shrink an object under the processes that
// map it, and touching a page past the new end raises SIGBUS. Every mapping
// made here is guarded: a fault inside it replaces the whole mapping with
// private zero-filled memory, so that the access completes instead of
// killing the process, and marks it damaged. The users check ShmSound
// before and after they rely on the contents.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace pf {

struct ShmView {
    void *base = nullptr;
    size_t size = 0;
};

std::string ShmName(const char *name);

// Creates the object with the given size, zero-filled, and answers a
// descriptor open on it, or -1 with errno set. Fails when it exists
// already; *existed then tells why.
int ShmCreateFd(const char *name, size_t size, bool *existed);
// Opens an existing object, which must be exactly `size` bytes long: a
// descriptor, or -1 with errno ENOENT when there is none, EINVAL when it
// has another size.
int ShmOpenFd(const char *name, size_t size);

// Creates the object with the given size, zero-filled, and maps it.
// Fails (base null) when it exists already; *existed then tells why.
ShmView ShmCreate(const char *name, size_t size, bool *existed);
// Maps an existing object, which must be exactly `size` bytes long; errno
// ENOENT when there is none, EINVAL when it has another size.
ShmView ShmOpen(const char *name, size_t size);
void ShmClose(ShmView &v);
bool ShmRemove(const char *name);

// Maps `size` bytes of the object open on fd, shared and guarded; the
// mapping keeps its own descriptor. Null when it cannot be made.
void *ShmMap(int fd, size_t size);
void ShmUnmap(void *base);

// True while the object behind a mapping made here still has its size and
// no fault has replaced the mapping; *owner is the object's owner.
bool ShmSound(const void *base, uint32_t *owner);
// True while no fault has replaced the mapping: ShmSound without the
// system call, for a look right after a use.
bool ShmIntact(const void *base);
// True when `owner` is this process's account or root.
bool ShmOwnerTrusted(uint32_t owner);

} // namespace pf
