#include "platform/shared_memory.h"

#include <atomic>
#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <mutex>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

namespace pf {

// The guard over the mappings of shared objects.
//
// A mapping is registered in a fixed table that the SIGBUS handler reads
// without locks: `base` is published last, and a slot being removed is
// first marked taken (kBusy) and then waited on until no handler is inside
// the table, so the handler never replaces memory that has been unmapped and
// perhaps reused. A fault outside every guarded mapping goes on to the
// handler that was installed before ours, or ends the process as it would
// have without us. The handler is installed with the first mapping and
// taken out with the last, so that a library unloaded afterwards leaves no
// handler behind in the host.
namespace {

constexpr int kGuards = 256;
constexpr uintptr_t kBusy = 1;

struct Guard {
    std::atomic<uintptr_t> base;
    size_t size;
    int fd;
    std::atomic<uint32_t> damaged;
};

Guard Guards[kGuards];
std::atomic<int> InHandler;
std::mutex GuardMu; // installs, removes; the handler never takes it
int GuardCount;
struct sigaction PrevBus;

void OnBus(int sig, siginfo_t *si, void *uc)
{
    const int saved = errno;
    bool ours = false;
    InHandler.fetch_add(1);
    const uintptr_t a = reinterpret_cast<uintptr_t>(si->si_addr);
    if (si->si_code > 0) { // a fault, not a signal someone sent
        for (Guard &g : Guards) {
            const uintptr_t b = g.base.load();
            if (b > kBusy && a >= b && a - b < g.size) {
                mmap(reinterpret_cast<void *>(b), g.size, PROT_READ | PROT_WRITE,
                     MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED, -1, 0);
                g.damaged.store(1);
                ours = true;
                break;
            }
        }
    }
    InHandler.fetch_sub(1);
    errno = saved;
    if (ours)
        return;
    if (PrevBus.sa_flags & SA_SIGINFO) {
        PrevBus.sa_sigaction(sig, si, uc);
        return;
    }
    if (PrevBus.sa_handler != SIG_DFL && PrevBus.sa_handler != SIG_IGN) {
        PrevBus.sa_handler(sig);
        return;
    }
    struct sigaction dfl {};
    dfl.sa_handler = SIG_DFL;
    sigaction(SIGBUS, &dfl, nullptr);
    // A fault repeats by itself when the handler returns; a sent signal not.
    if (si->si_code <= 0)
        raise(sig);
}

bool HandlerIsOurs()
{
    struct sigaction cur {};
    sigaction(SIGBUS, nullptr, &cur);
    return (cur.sa_flags & SA_SIGINFO) && cur.sa_sigaction == OnBus;
}

// With GuardMu held.
void Install()
{
    if (GuardCount++ > 0)
        return;
    struct sigaction act {};
    act.sa_sigaction = OnBus;
    act.sa_flags = SA_SIGINFO | SA_ONSTACK | SA_RESTART;
    sigemptyset(&act.sa_mask);
    sigaction(SIGBUS, &act, &PrevBus);
}

// With GuardMu held. A handler installed after ours chains to ours and must
// keep finding it, so ours stays when it is no longer the current one.
void Uninstall()
{
    if (--GuardCount > 0 || !HandlerIsOurs()) {
        if (GuardCount < 0)
            GuardCount = 0;
        return;
    }
    sigaction(SIGBUS, &PrevBus, nullptr);
}

Guard *FindGuard(const void *base)
{
    const uintptr_t b = reinterpret_cast<uintptr_t>(base);
    for (Guard &g : Guards)
        if (b > kBusy && g.base.load() == b)
            return &g;
    return nullptr;
}

} // namespace

void *ShmMap(int fd, size_t size)
{
    std::lock_guard<std::mutex> lk(GuardMu);
    Guard *slot = nullptr;
    for (Guard &g : Guards) {
        uintptr_t free = 0;
        if (g.base.compare_exchange_strong(free, kBusy)) {
            slot = &g;
            break;
        }
    }
    if (!slot) {
        errno = ENOMEM;
        return nullptr;
    }
    const int own = fcntl(fd, F_DUPFD_CLOEXEC, 3);
    void *p = own < 0 ? MAP_FAILED : mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    if (p == MAP_FAILED) {
        const int e = errno;
        if (own >= 0)
            close(own);
        slot->base.store(0);
        errno = e;
        return nullptr;
    }
    Install();
    slot->size = size;
    slot->fd = own;
    slot->damaged.store(0);
    slot->base.store(reinterpret_cast<uintptr_t>(p));
    return p;
}

void ShmUnmap(void *base)
{
    if (!base)
        return;
    std::lock_guard<std::mutex> lk(GuardMu);
    Guard *g = FindGuard(base);
    if (!g)
        return;
    g->base.store(kBusy);
    while (InHandler.load() != 0)
        sched_yield();
    munmap(base, g->size);
    close(g->fd);
    g->size = 0;
    g->fd = -1;
    g->base.store(0);
    Uninstall();
}

bool ShmSound(const void *base, uint32_t *owner)
{
    std::lock_guard<std::mutex> lk(GuardMu);
    Guard *g = FindGuard(base);
    struct stat st;
    if (!g || fstat(g->fd, &st) != 0)
        return false;
    if (owner)
        *owner = static_cast<uint32_t>(st.st_uid);
    return g->damaged.load() == 0 && static_cast<size_t>(st.st_size) == g->size;
}

bool ShmIntact(const void *base)
{
    std::lock_guard<std::mutex> lk(GuardMu);
    Guard *g = FindGuard(base);
    return g && g->damaged.load() == 0;
}

bool ShmOwnerTrusted(uint32_t owner)
{
    return owner == 0 || owner == static_cast<uint32_t>(geteuid());
}

std::string ShmName(const char *name)
{
    return std::string("/") + name;
}

int ShmCreateFd(const char *name, size_t size, bool *existed)
{
    if (existed)
        *existed = false;
    const std::string nm = ShmName(name);
    int fd = shm_open(nm.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (fd < 0) {
        if (existed && errno == EEXIST)
            *existed = true;
        return -1;
    }
    // The umask must not narrow who may open the object.
    fchmod(fd, 0666);
    if (ftruncate(fd, static_cast<off_t>(size)) != 0) {
        const int e = errno;
        close(fd);
        shm_unlink(nm.c_str());
        errno = e;
        return -1;
    }
    return fd;
}

int ShmOpenFd(const char *name, size_t size)
{
    int fd = shm_open(ShmName(name).c_str(), O_RDWR | O_CLOEXEC, 0);
    if (fd < 0)
        return -1;
    struct stat st;
    if (fstat(fd, &st) != 0 || static_cast<size_t>(st.st_size) != size) {
        close(fd);
        errno = EINVAL;
        return -1;
    }
    return fd;
}

ShmView ShmCreate(const char *name, size_t size, bool *existed)
{
    ShmView v;
    int fd = ShmCreateFd(name, size, existed);
    if (fd < 0)
        return v;
    void *p = ShmMap(fd, size);
    close(fd);
    if (!p) {
        shm_unlink(ShmName(name).c_str());
        return v;
    }
    v.base = p;
    v.size = size;
    return v;
}

ShmView ShmOpen(const char *name, size_t size)
{
    ShmView v;
    int fd = ShmOpenFd(name, size);
    if (fd < 0)
        return v;
    void *p = ShmMap(fd, size);
    close(fd);
    if (!p)
        return v;
    v.base = p;
    v.size = size;
    return v;
}

void ShmClose(ShmView &v)
{
    ShmUnmap(v.base);
    v.base = nullptr;
    v.size = 0;
}

bool ShmRemove(const char *name)
{
    return shm_unlink(ShmName(name).c_str()) == 0;
}

} // namespace pf
