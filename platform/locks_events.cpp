#include "platform/locks_events.h"

#include "platform/shared_memory.h"

#include <atomic>
#include <cerrno>
#include <climits>
#include <ctime>
#include <linux/futex.h>
#include <new>
#include <sys/syscall.h>
#include <unistd.h>

namespace pf {

// A recursive lock that spins briefly before it sleeps: the library's
// critical sections are short, and on a machine with few cores a waiter
// that goes to sleep at once costs two system calls and a thread switch per
// hand-over. `word` is 0 when free, 1 when held, 2 when held with sleepers.
struct Lock {
    std::atomic<uint32_t> word{0};
    std::atomic<pid_t> owner{0};
    uint32_t depth = 0;
};

namespace {

thread_local pid_t SelfTid = 0;

pid_t Self()
{
    if (SelfTid == 0)
        SelfTid = static_cast<pid_t>(syscall(SYS_gettid));
    return SelfTid;
}

long Futex(std::atomic<uint32_t> *word, int op, uint32_t val, const timespec *ts = nullptr)
{
    return syscall(SYS_futex, reinterpret_cast<uint32_t *>(word), op, val, ts, nullptr, 0);
}

constexpr int kLockSpins = 200;

} // namespace

Lock *LockCreate()
{
    return new Lock;
}

void LockDelete(Lock *cs)
{
    delete cs;
}

void LockEnter(Lock *cs)
{
    const pid_t me = Self();
    if (cs->owner.load(std::memory_order_relaxed) == me) {
        cs->depth++;
        return;
    }
    uint32_t c = 0;
    if (!cs->word.compare_exchange_strong(c, 1, std::memory_order_acquire)) {
        for (int i = 0; i < kLockSpins; i++) {
#if defined(__x86_64__) || defined(__i386__)
            __builtin_ia32_pause();
#endif
            c = 0;
            if (cs->word.load(std::memory_order_relaxed) == 0 &&
                cs->word.compare_exchange_strong(c, 1, std::memory_order_acquire))
                goto owned;
        }
        // Mark that someone sleeps, then sleep until the holder lets go.
        if (c != 2)
            c = cs->word.exchange(2, std::memory_order_acquire);
        while (c != 0) {
            Futex(&cs->word, FUTEX_WAIT_PRIVATE, 2);
            c = cs->word.exchange(2, std::memory_order_acquire);
        }
    }
owned:
    cs->owner.store(me, std::memory_order_relaxed);
    cs->depth = 1;
}

void LockLeave(Lock *cs)
{
    if (--cs->depth != 0)
        return;
    cs->owner.store(0, std::memory_order_relaxed);
    if (cs->word.exchange(0, std::memory_order_release) == 2)
        Futex(&cs->word, FUTEX_WAKE_PRIVATE, 1);
}

// The state of an event, in private memory or in a shared-memory object.
// `signaled` is the futex word; `waiters` lets a set skip the wake-up call
// when nobody sleeps.
namespace {

constexpr uint32_t kEventMagic = 0x5A455654; // "ZEVT"

struct EventState {
    std::atomic<uint32_t> signaled;
    std::atomic<uint32_t> waiters;
    uint32_t manual;
    std::atomic<uint32_t> magic;
};

uint64_t MonoNs()
{
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<uint64_t>(ts.tv_sec) * 1000000000ull + static_cast<uint64_t>(ts.tv_nsec);
}

} // namespace

struct Event {
    EventState *st;
    bool shared;
    ShmView view;
    EventState local;
    // See EventKickDescriptor.
    std::atomic<int> kickFd{-1};
    std::atomic<pid_t> kickOwner{0};
};

static Event *NewEvent()
{
    Event *e = new Event;
    e->st = nullptr;
    e->shared = false;
    return e;
}

static void InitState(EventState *st, bool manualReset, bool initialState)
{
    st->signaled.store(initialState ? 1 : 0);
    st->waiters.store(0);
    st->manual = manualReset ? 1 : 0;
    st->magic.store(kEventMagic, std::memory_order_release);
}

Event *EventCreate(bool manualReset, bool initialState)
{
    Event *e = NewEvent();
    e->st = &e->local;
    InitState(e->st, manualReset, initialState);
    return e;
}

Event *EventOpenNamed(const char *name)
{
    ShmView v = ShmOpen(name, sizeof(EventState));
    if (!v.base)
        return nullptr;
    EventState *st = static_cast<EventState *>(v.base);
    if (st->magic.load(std::memory_order_acquire) != kEventMagic) {
        ShmClose(v);
        errno = EINVAL;
        return nullptr;
    }
    Event *e = NewEvent();
    e->st = st;
    e->shared = true;
    e->view = v;
    return e;
}

Event *EventOpenTrusted(const char *name, bool *refused)
{
    *refused = false;
    Event *e = EventOpenNamed(name);
    if (!e) {
        *refused = errno != ENOENT;
        return nullptr;
    }
    uint32_t owner;
    if (!EventSound(e, &owner) || !ShmOwnerTrusted(owner)) {
        EventClose(e);
        *refused = true;
        return nullptr;
    }
    return e;
}

bool EventSound(Event *e, uint32_t *owner)
{
    if (!e->shared) {
        *owner = static_cast<uint32_t>(geteuid());
        return true;
    }
    return ShmSound(e->view.base, owner);
}

bool EventIntact(Event *e)
{
    return !e->shared || ShmIntact(e->view.base);
}

Event *EventCreateNamed(const char *name, bool manualReset, bool initialState)
{
    bool existed = false;
    ShmView v = ShmCreate(name, sizeof(EventState), &existed);
    if (!v.base) {
        bool refused;
        return existed ? EventOpenTrusted(name, &refused) : nullptr;
    }
    Event *e = NewEvent();
    e->st = static_cast<EventState *>(v.base);
    e->shared = true;
    e->view = v;
    InitState(e->st, manualReset, initialState);
    return e;
}

void EventSet(Event *e)
{
    EventState *st = e->st;
    st->signaled.store(1);
    if (st->waiters.load() != 0)
        Futex(&st->signaled, e->shared ? FUTEX_WAKE : FUTEX_WAKE_PRIVATE,
              st->manual ? INT_MAX : 1, nullptr);
    const int fd = e->kickFd.load();
    if (fd >= 0 && e->kickOwner.load() != Self()) {
        const uint64_t one = 1;
        if (write(fd, &one, sizeof one) != sizeof one) {
            // The counter is full or the descriptor gone: the waiter still
            // looks again within its own time limit.
        }
    }
}

void EventKickDescriptor(Event *e, int fd)
{
    if (e->shared)
        return;
    if (fd >= 0)
        e->kickOwner.store(Self());
    e->kickFd.store(fd);
}

void EventReset(Event *e)
{
    e->st->signaled.store(0);
}

static bool TryTake(EventState *st)
{
    if (st->manual)
        return st->signaled.load() == 1;
    uint32_t one = 1;
    return st->signaled.compare_exchange_strong(one, 0);
}

uint32_t EventWait(Event *e, uint32_t ms)
{
    EventState *st = e->st;
    if (TryTake(st))
        return kWaitSignaled;
    if (ms == 0)
        return kWaitTimeout;
    const bool forever = ms == kWaitForever;
    const uint64_t deadline = forever ? 0 : MonoNs() + static_cast<uint64_t>(ms) * 1000000ull;
    const int op = e->shared ? FUTEX_WAIT : FUTEX_WAIT_PRIVATE;
    for (;;) {
        timespec rel{};
        if (!forever) {
            uint64_t now = MonoNs();
            if (now >= deadline)
                return kWaitTimeout;
            uint64_t left = deadline - now;
            rel.tv_sec = static_cast<time_t>(left / 1000000000ull);
            rel.tv_nsec = static_cast<long>(left % 1000000000ull);
        }
        // Announce the waiter before the last look, so that a set made in
        // between either is seen here or wakes the futex.
        st->waiters.fetch_add(1);
        if (TryTake(st)) {
            st->waiters.fetch_sub(1);
            return kWaitSignaled;
        }
        Futex(&st->signaled, op, 0, forever ? nullptr : &rel);
        st->waiters.fetch_sub(1);
        if (TryTake(st))
            return kWaitSignaled;
    }
}

uint32_t EventWaitSpin(Event *e, uint32_t ms, uint32_t spinUs)
{
    EventState *st = e->st;
    const uint64_t until = MonoNs() + static_cast<uint64_t>(spinUs) * 1000ull;
    do {
        for (int i = 0; i < 64; i++) {
            if (st->signaled.load(std::memory_order_relaxed) && TryTake(st))
                return kWaitSignaled;
#if defined(__x86_64__) || defined(__i386__)
            __builtin_ia32_pause();
#endif
        }
    } while (MonoNs() < until);
    return EventWait(e, ms);
}

uint32_t EventWaiters(Event *e)
{
    return e->st->waiters.load();
}

void EventClose(Event *e)
{
    if (!e)
        return;
    if (e->shared)
        ShmClose(e->view);
    delete e;
}

namespace {
constexpr uint32_t kGateClosed = 0x80000000u;
}

bool GateEnter(CallGate *g)
{
    if (g->word.fetch_add(1) & kGateClosed) {
        GateLeave(g);
        return false;
    }
    return true;
}

// A thread that leaves does nothing after the count: the region may be
// code that is unmapped as soon as the closer sees it empty, so the leaver
// makes no call (not even a wake-up) that would keep it there. The closer
// looks again every millisecond instead.
void GateLeave(CallGate *g)
{
    g->word.fetch_sub(1, std::memory_order_release);
}

void GateOpen(CallGate *g)
{
    g->word.fetch_and(~kGateClosed);
}

void GateClose(CallGate *g)
{
    g->word.fetch_or(kGateClosed);
}

bool GateDrain(CallGate *g, uint32_t ms)
{
    const uint64_t deadline = MonoNs() + static_cast<uint64_t>(ms) * 1000000ull;
    for (;;) {
        const uint32_t v = g->word.load();
        if ((v & ~kGateClosed) == 0)
            return true;
        const uint64_t now = MonoNs();
        if (now >= deadline)
            return false;
        const uint64_t left = deadline - now;
        timespec rel{};
        rel.tv_nsec = static_cast<long>(left < 1000000ull ? left : 1000000ull);
        Futex(&g->word, FUTEX_WAIT_PRIVATE, v, &rel);
    }
}

void GateResetAfterFork(CallGate *g, bool open)
{
    g->word.store(open ? 0 : kGateClosed);
}

void SyncAfterFork()
{
    SelfTid = 0;
}

bool NamedObjectRemove(const char *name)
{
    return ShmRemove(name);
}

} // namespace pf
