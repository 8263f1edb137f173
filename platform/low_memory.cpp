/*
 * Maps anonymous memory with MAP_32BIT and keeps it only when the whole range ends at or below 4
 * GiB. Where MAP_32BIT is not defined, every allocation answers null. The jump stub is a 12-byte
 * x86-64 absolute jump, written into a writable page that is then made read-and-execute.
 */
#include "platform/low_memory.h"

#include <cstring>
#include <sys/mman.h>

namespace pf {

namespace {

constexpr size_t kStubSize = 4096;

void *MapLow(size_t size, int prot)
{
#ifdef MAP_32BIT
    void *p = mmap(nullptr, size, prot, MAP_PRIVATE | MAP_ANONYMOUS | MAP_32BIT, -1, 0);
    if (p == MAP_FAILED)
        return nullptr;
    // MAP_32BIT alone is not relied on: a mapping that ends past the bound goes back to the
    // system.
    if (!IsLow(p, size)) {
        munmap(p, size);
        return nullptr;
    }
    return p;
#else
    (void)size;
    (void)prot;
    return nullptr;
#endif
}

} // namespace

void *LowAlloc(size_t size)
{
    return MapLow(size, PROT_READ | PROT_WRITE);
}

void LowFree(void *p, size_t size)
{
    // `size` must be the size given to LowAlloc, since munmap releases exactly that range.
    if (p)
        munmap(p, size);
}

void *LowJumpTo(void (*target)(char *))
{
#if defined(__x86_64__)
    unsigned char *p = static_cast<unsigned char *>(MapLow(kStubSize, PROT_READ | PROT_WRITE));
    if (!p)
        return nullptr;
    // movabs rax, target ; jmp rax
    const uint64_t to = reinterpret_cast<uintptr_t>(target);
    p[0] = 0x48;
    p[1] = 0xB8;
    memcpy(p + 2, &to, sizeof to);
    p[10] = 0xFF;
    p[11] = 0xE0;
    // If the page cannot be made executable, it is unmapped and null is returned, so no writable
    // stub is ever handed out.
    if (mprotect(p, kStubSize, PROT_READ | PROT_EXEC) != 0) {
        munmap(p, kStubSize);
        return nullptr;
    }
    __builtin___clear_cache(reinterpret_cast<char *>(p), reinterpret_cast<char *>(p + 12));
    return p;
#else
    (void)target;
    return nullptr;
#endif
}

void LowJumpFree(void *stub)
{
    if (stub)
        munmap(stub, kStubSize);
}

} // namespace pf
