/*
 * Creates, opens, unmaps and removes shared-memory objects named "/" plus the given name. Create
 * and open both map the whole object read-write and close the descriptor at once, so a ShmView
 * holds only the mapping; any failure gives a view with a null base.
 */
#include "pf_shm.h"

#include <cerrno>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

namespace pf {

std::string ShmName(const char *name)
{
    return std::string("/") + name;
}

ShmView ShmCreate(const char *name, size_t size, bool *existed)
{
    ShmView v;
    if (existed)
        *existed = false;
    std::string nm = ShmName(name);
    // O_EXCL makes creation fail with EEXIST when the name is taken, and only that error sets
    // *existed.
    int fd = shm_open(nm.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (fd < 0) {
        if (existed && errno == EEXIST)
            *existed = true;
        return v;
    }
    // The umask must not narrow who may open the object.
    fchmod(fd, 0666);
    // When sizing or mapping fails, the object is unlinked so the name is free again rather than
    // left half made.
    if (ftruncate(fd, static_cast<off_t>(size)) != 0) {
        close(fd);
        shm_unlink(nm.c_str());
        return v;
    }
    void *p = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    close(fd);
    if (p == MAP_FAILED) {
        shm_unlink(nm.c_str());
        return v;
    }
    v.base = p;
    v.size = size;
    return v;
}

ShmView ShmOpen(const char *name, size_t size)
{
    ShmView v;
    std::string nm = ShmName(name);
    int fd = shm_open(nm.c_str(), O_RDWR | O_CLOEXEC, 0);
    if (fd < 0)
        return v;
    struct stat st;
    // An object of another size is refused, so the caller never maps past its end.
    if (fstat(fd, &st) != 0 || static_cast<size_t>(st.st_size) != size) {
        close(fd);
        return v;
    }
    void *p = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    close(fd);
    if (p == MAP_FAILED)
        return v;
    v.base = p;
    v.size = size;
    return v;
}

void ShmClose(ShmView &v)
{
    if (v.base)
        munmap(v.base, v.size);
    v.base = nullptr;
    v.size = 0;
}

bool ShmRemove(const char *name)
{
    return shm_unlink(ShmName(name).c_str()) == 0;
}

} // namespace pf
