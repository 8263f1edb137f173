#include "platform/named_objects.h"

#include "platform/locks_events.h"
#include "platform/shared_memory.h"

#include <cerrno>
#include <ctime>
#include <fcntl.h>
#include <new>
#include <pthread.h>
#include <string>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

namespace pf {

namespace {

constexpr uint32_t kMutexMagic = 0x5A4D5458; // "ZMTX"

struct MutexState {
    std::atomic<uint32_t> magic; // set once the mutex may be opened
    int32_t pid;                 // the creating process
    pthread_mutex_t mu;
    std::atomic<uint32_t> words[kNamedMutexWords];
};

// The creator's hold on the name: a write lock on the object's first byte,
// owned by the open file description, which the kernel drops when the
// process ends however it ends.
flock LifeRange(short type)
{
    flock fl{};
    fl.l_type = type;
    fl.l_whence = SEEK_SET;
    fl.l_start = 0;
    fl.l_len = 1;
    return fl;
}

bool LockLife(int fd)
{
    flock fl = LifeRange(F_WRLCK);
    return fcntl(fd, F_OFD_SETLK, &fl) == 0;
}

bool LifeHeld(int fd)
{
    flock fl = LifeRange(F_WRLCK);
    if (fcntl(fd, F_OFD_GETLK, &fl) != 0)
        return true; // cannot tell: do not declare a running process dead
    return fl.l_type != F_UNLCK;
}

// True when `name` still names the object open on fd.
bool SameObject(int fd, const std::string &name)
{
    int other = shm_open(name.c_str(), O_RDONLY | O_CLOEXEC, 0);
    if (other < 0)
        return false;
    struct stat a, b;
    bool same = fstat(fd, &a) == 0 && fstat(other, &b) == 0 && a.st_dev == b.st_dev && a.st_ino == b.st_ino;
    close(other);
    return same;
}

MutexState *MapState(int fd)
{
    return static_cast<MutexState *>(ShmMap(fd, sizeof(MutexState)));
}

} // namespace

struct NamedMutex {
    int fd;
    MutexState *st;
    bool creator;
    std::string name;
};

NamedMutex *NamedMutexClaim(const char *name, int *err)
{
    const std::string nm = ShmName(name);
    *err = 0;
    // A few rounds are enough to settle a race with another process removing
    // a leftover under the same name.
    for (int round = 0; round < 20; round++) {
        int fd = shm_open(nm.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
        if (fd >= 0) {
            // Someone who took the new object for a leftover may have removed
            // it before the lock was taken: then it is not ours to keep.
            if (!LockLife(fd) || !SameObject(fd, nm)) {
                close(fd);
                continue;
            }
            fchmod(fd, 0666); // the umask must not narrow who may open it
            MutexState *st = nullptr;
            if (ftruncate(fd, sizeof(MutexState)) != 0 || !(st = MapState(fd))) {
                *err = errno;
                shm_unlink(nm.c_str());
                close(fd);
                return nullptr;
            }
            st->pid = static_cast<int32_t>(getpid());
            return new NamedMutex{fd, st, true, nm};
        }
        if (errno != EEXIST) {
            *err = errno;
            return nullptr;
        }
        fd = shm_open(nm.c_str(), O_RDWR | O_CLOEXEC, 0);
        if (fd < 0) {
            if (errno == ENOENT)
                continue;
            *err = errno;
            return nullptr;
        }
        if (!LockLife(fd)) {
            close(fd);
            *err = EEXIST; // its creator runs
            return nullptr;
        }
        // Nobody holds it: the creator has ended. Remove the leftover while
        // holding its lock, so that nobody else judges it at the same time.
        if (SameObject(fd, nm))
            shm_unlink(nm.c_str());
        close(fd);
    }
    *err = EAGAIN;
    return nullptr;
}

void NamedMutexPublish(NamedMutex *m, bool owned)
{
    pthread_mutexattr_t a;
    pthread_mutexattr_init(&a);
    pthread_mutexattr_setpshared(&a, PTHREAD_PROCESS_SHARED);
    pthread_mutexattr_setrobust(&a, PTHREAD_MUTEX_ROBUST);
    pthread_mutex_init(&m->st->mu, &a);
    pthread_mutexattr_destroy(&a);
    if (owned)
        pthread_mutex_lock(&m->st->mu);
    m->st->magic.store(kMutexMagic, std::memory_order_release);
}

NamedMutex *NamedMutexOpen(const char *name)
{
    const std::string nm = ShmName(name);
    int fd = shm_open(nm.c_str(), O_RDWR | O_CLOEXEC, 0);
    if (fd < 0)
        return nullptr;
    struct stat sb;
    MutexState *st = nullptr;
    if (fstat(fd, &sb) != 0 || static_cast<size_t>(sb.st_size) != sizeof(MutexState) || !(st = MapState(fd)) ||
        st->magic.load(std::memory_order_acquire) != kMutexMagic || !LifeHeld(fd)) {
        // Still being made, or left behind by a process that has ended.
        ShmUnmap(st);
        close(fd);
        errno = ENOENT;
        return nullptr;
    }
    return new NamedMutex{fd, st, false, nm};
}

uint32_t NamedMutexWait(NamedMutex *m, uint32_t ms)
{
    int r;
    if (ms == kWaitForever) {
        r = pthread_mutex_lock(&m->st->mu);
    } else if (ms == 0) {
        r = pthread_mutex_trylock(&m->st->mu);
    } else {
        timespec until;
        clock_gettime(CLOCK_MONOTONIC, &until);
        until.tv_sec += ms / 1000;
        until.tv_nsec += static_cast<long>(ms % 1000) * 1000000L;
        if (until.tv_nsec >= 1000000000L) {
            until.tv_sec++;
            until.tv_nsec -= 1000000000L;
        }
        r = pthread_mutex_clocklock(&m->st->mu, CLOCK_MONOTONIC, &until);
    }
    switch (r) {
    case 0:
        return kWaitSignaled;
    case EOWNERDEAD:
        pthread_mutex_consistent(&m->st->mu);
        return kWaitAbandoned;
    case ETIMEDOUT:
    case EBUSY:
        return kWaitTimeout;
    default:
        errno = r;
        return kWaitFailed;
    }
}

void NamedMutexRelease(NamedMutex *m)
{
    pthread_mutex_unlock(&m->st->mu);
}

bool NamedMutexCreatorAlive(NamedMutex *m)
{
    // The creator's own lock never conflicts with itself.
    return m->creator || LifeHeld(m->fd);
}

int NamedMutexCreatorPid(NamedMutex *m)
{
    return m->st->pid;
}

std::atomic<uint32_t> *NamedMutexWords(NamedMutex *m)
{
    return m->st->words;
}

void NamedMutexClose(NamedMutex *m)
{
    if (!m)
        return;
    // The name goes before the lock, so that nobody finds the name without
    // its creator and takes the object for a leftover of another.
    if (m->creator && SameObject(m->fd, m->name))
        shm_unlink(m->name.c_str());
    ShmUnmap(m->st);
    close(m->fd);
    delete m;
}

bool NamedMutexSound(NamedMutex *m, uint32_t *owner)
{
    return ShmSound(m->st, owner);
}

bool NamedMutexIntact(NamedMutex *m)
{
    return ShmIntact(m->st);
}

int NamedMutexHandle(NamedMutex *m)
{
    return m->fd;
}

struct Mapping {
    int fd;
    size_t size;
};

Mapping *MappingCreate(const char *name, size_t size)
{
    int fd = ShmCreateFd(name, size, nullptr);
    return fd < 0 ? nullptr : new Mapping{fd, size};
}

Mapping *MappingOpen(const char *name, size_t size)
{
    int fd = ShmOpenFd(name, size);
    return fd < 0 ? nullptr : new Mapping{fd, size};
}

void *MappingView(Mapping *m)
{
    return ShmMap(m->fd, m->size);
}

void MappingUnview(Mapping *, void *view)
{
    ShmUnmap(view);
}

bool MappingSound(void *view, uint32_t *owner)
{
    return ShmSound(view, owner);
}

bool MappingIntact(void *view)
{
    return ShmIntact(view);
}

void MappingClose(Mapping *m)
{
    if (!m)
        return;
    close(m->fd);
    delete m;
}

int MappingHandle(Mapping *m)
{
    return m->fd;
}

} // namespace pf
