// The readiness loop: the watches (by socket number, with their handlers,
// generations and lives), posted work, and the policy of who waits in the
// kernel's set: the loop's own thread, or a host thread that leads in its
// place. The kernel calls themselves are readiness_epoll.cpp's.
#include "platform/readiness_loop.h"

#include "platform/readiness_epoll.h"
#include "platform/sockets.h"

#include <atomic>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <linux/futex.h>
#include <mutex>
#include <pthread.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace pf {

namespace {

// Kernel tag of a socket: its number and the generation of its watch,
// so that a notification taken out of the kernel just before the socket was
// closed (and its number reused) is recognised as stale.
constexpr uint64_t kPostedTag = ~0ull;

uint64_t Tag(uint32_t s, uint32_t gen)
{
    return (static_cast<uint64_t>(gen) << 32) | s;
}

struct Selection {
    SocketHandler handler;
    void *context;
    int32_t events;
    uint32_t gen;
    uint32_t life;     // closes of this socket number so far
    bool inLoop;       // registered with the kernel
    bool armed;        // and able to report; a one-shot report disarms it
    bool closeReported;
};

// Selections by socket number. Sockets are process-wide, so is this table.
// Plain storage with no destructor: the library's unload at process exit
// runs after the C++ exit handlers and still closes sockets through it.
pthread_mutex_t SelMu = PTHREAD_MUTEX_INITIALIZER;
Selection *Sel;
uint32_t SelCount;
// Loops alive; the table goes with the last one, as nothing can be
// watched without a loop.
uint32_t Loops;

struct SelLock {
    SelLock() { pthread_mutex_lock(&SelMu); }
    ~SelLock() { pthread_mutex_unlock(&SelMu); }
    SelLock(const SelLock &) = delete;
    SelLock &operator=(const SelLock &) = delete;
};

// The selection of socket s, the table grown to hold it; null when it
// cannot grow (the socket is then never selected).
Selection *SelectionOf(uint32_t s)
{
    if (s >= SelCount) {
        const uint32_t n = s + 64;
        void *grown = realloc(Sel, n * sizeof(Selection));
        if (!grown)
            return nullptr;
        Sel = static_cast<Selection *>(grown);
        memset(Sel + SelCount, 0, (n - SelCount) * sizeof(Selection));
        SelCount = n;
    }
    return &Sel[s];
}

} // namespace

// Where the loop's own thread is, as far as a host that wants to lead
// needs to know: only one thread at a time may wait in the epoll set, or a
// notice could go to the thread that is not meant to handle it. Idle: it
// holds no notices and looks at hostLeads before it next waits in the set
// (parked, or just unparked); Busy: it holds notices taken from the set.
enum class MainAt { Idle, Busy, Waiting, Gone };

struct ReadinessLoop {
    int ep = -1;
    int wake = -1; // posted work, and kicks of whoever waits in the set
    std::mutex mu;
    // Bumped whenever `main` or hostLeads changes; the parked loop thread and
    // a host waiting for it to park sleep on it (a futex, not a condition
    // variable: the child of a fork frees the loop without waiting for the
    // parent's sleepers, which destroying a condition variable would).
    std::atomic<uint32_t> turn{0};
    std::deque<LoopWork> posted;
    std::atomic<bool> hostLeads{false};
    MainAt main = MainAt::Idle;
    uint32_t leads = 0;                   // leads begun so far
    std::chrono::steady_clock::time_point leftAt; // when the last leader left
    int64_t sleepUs = 0;                  // the parked thread's present sleep

    ReadyEvent ready[64];
    int nready = 0;
    int iready = 0;
};

ReadinessLoop *LoopCreate()
{
    ReadinessLoop *w = new ReadinessLoop;
    w->ep = PollerCreate();
    w->wake = PlaceAboveSelectRange(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
    if (w->ep < 0 || w->wake < 0) {
        LoopDestroy(w);
        return nullptr;
    }
    PollerAddPersistent(w->ep, w->wake, kPostedTag);
    SelLock g;
    Loops++;
    return w;
}

void LoopDestroy(ReadinessLoop *w)
{
    if (!w)
        return;
    const bool counted = w->ep >= 0 && w->wake >= 0;
    {
        // Sockets still selected leave the loop with it.
        SelLock g;
        for (uint32_t i = 0; i < SelCount; i++) {
            Selection &s = Sel[i];
            if (s.inLoop) {
                s.inLoop = false;
                s.armed = false;
                s.events = 0;
                s.gen++;
            }
        }
        if (counted && --Loops == 0) {
            free(Sel);
            Sel = nullptr;
            SelCount = 0;
        }
    }
    if (w->ep >= 0)
        close(w->ep);
    if (w->wake >= 0)
        close(w->wake);
    delete w;
}

void LoopAbandonAfterFork(ReadinessLoop *w)
{
    // A parent thread may have held the table's lock at the fork; this
    // process has one thread now, so a fresh lock is sound.
    SelMu = PTHREAD_MUTEX_INITIALIZER;
    if (Sel)
        memset(Sel, 0, SelCount * sizeof(Selection));
    if (!w)
        return;
    if (Loops > 0)
        Loops--;
    // The epoll instance is shared with the parent: closing this copy
    // leaves the parent's selections alone, which deleting entries would not.
    close(w->ep);
    close(w->wake);
    // The loop's own lock may be held by a parent thread; it is never
    // taken here, only its memory given back.
    delete w;
}

// Sleeps until the turn word moves on or `us` microseconds (-1: no limit)
// pass; the caller holds w->mu, which is released around the sleep.
static void TurnWait(ReadinessLoop *w, std::unique_lock<std::mutex> &g, int64_t us)
{
    const uint32_t seen = w->turn.load();
    g.unlock();
    timespec ts{static_cast<time_t>(us / 1000000), static_cast<long>(us % 1000000) * 1000L};
    syscall(SYS_futex, reinterpret_cast<uint32_t *>(&w->turn), FUTEX_WAIT_PRIVATE, seen, us < 0 ? nullptr : &ts,
            nullptr, 0);
    g.lock();
}

// After a change of `main` or hostLeads made under w->mu, best with w->mu
// released: a sleeper woken while it is held would only sleep again on it.
static void TurnSignal(ReadinessLoop *w)
{
    w->turn.fetch_add(1);
    syscall(SYS_futex, reinterpret_cast<uint32_t *>(&w->turn), FUTEX_WAKE_PRIVATE, INT_MAX, nullptr, nullptr, 0);
}

using Mono = std::chrono::steady_clock;

static int64_t MicrosTo(Mono::time_point t)
{
    return std::chrono::duration_cast<std::chrono::microseconds>(t - Mono::now()).count();
}

// Parks the loop's thread while a host leads, and until kLingerUs after the
// last host left: a host that answers a report and comes back for the next
// one within that time finds this thread still out of the set and leads at
// once, instead of waiting for it to be woken out of epoll_wait. Posted
// work ends the park at once.
//
// Waking a sleeping thread costs the leaving host more than the rest of its
// answer, so a host that leaves soon after it began leading does not wake
// this thread: it sleeps at most kLingerUs at a time early in a lead, and
// notices the leaving at its next look. The longer a lead lasts, the longer
// it sleeps (up to kParkStepMaxUs), and a host leaving a lead that long
// wakes it (LoopLeadEnd). Either way it is back in the set within about
// twice kLingerUs of the leaving.
static void Park(ReadinessLoop *w, std::unique_lock<std::mutex> &g)
{
    w->main = MainAt::Idle;
    g.unlock();
    TurnSignal(w);
    g.lock();
    uint32_t lead = w->leads;
    int64_t step = kLingerUs;
    while (w->posted.empty()) {
        if (w->hostLeads.load()) {
            if (w->leads != lead) {
                lead = w->leads;
                step = kLingerUs;
            }
            w->sleepUs = step;
            TurnWait(w, g, step);
            if (w->hostLeads.load() && w->leads == lead)
                step = step * 2 > kParkStepMaxUs ? kParkStepMaxUs : step * 2;
            continue;
        }
        const int64_t left = MicrosTo(w->leftAt + std::chrono::microseconds(kLingerUs));
        if (left <= 0)
            break;
        w->sleepUs = left;
        TurnWait(w, g, left);
    }
    w->sleepUs = 0;
}

static bool Kick(ReadinessLoop *w)
{
    uint64_t one = 1;
    return write(w->wake, &one, sizeof one) == sizeof one;
}

static void DrainWake(ReadinessLoop *w)
{
    uint64_t n;
    while (read(w->wake, &n, sizeof n) == sizeof n) {
    }
}

bool LoopPost(ReadinessLoop *w, PostedWork work, void *context)
{
    if (!w)
        return false;
    {
        std::lock_guard<std::mutex> g(w->mu);
        w->posted.push_back(LoopWork{nullptr, work, context, SocketNotice{}});
    }
    // A parked loop thread takes posted work too.
    TurnSignal(w);
    return Kick(w);
}

// Turns the readiness of a watched socket into its notice for the watch's
// handler. Answers false for a socket that has been closed or watched
// again meanwhile.
static bool SocketWork(const ReadyEvent &ev, LoopWork *m)
{
    const uint32_t s = static_cast<uint32_t>(ev.tag);
    const uint32_t gen = static_cast<uint32_t>(ev.tag >> 32);
    SocketHandler handler;
    void *context;
    int32_t set;
    uint32_t life;
    {
        SelLock g;
        if (s >= SelCount)
            return false;
        Selection &sel = Sel[s];
        if (sel.gen != gen || !sel.inLoop)
            return false;
        handler = sel.handler;
        context = sel.context;
        set = sel.events;
        life = sel.life;
        sel.armed = false;
        if (ev.hangUp || ev.peerClosed)
            sel.closeReported = true;
    }
    int32_t err = 0;
    if (ev.error) {
        int e = 0;
        socklen_t len = sizeof e;
        if (getsockopt(static_cast<int>(s), SOL_SOCKET, SO_ERROR, &e, &len) == 0 && e != 0)
            err = -e;
    }
    const bool closed = ev.hangUp || ev.peerClosed || ev.error;
    int32_t code;
    if ((set & kWatchConnect) && (ev.out || ev.error || ev.hangUp))
        code = kWatchConnect;
    else if ((set & kWatchAccept) && ev.in)
        code = kWatchAccept;
    else if ((set & kWatchRead) && ev.in)
        code = kWatchRead;
    else if (closed)
        code = kWatchClose;
    else if ((set & kWatchWrite) && ev.out)
        code = kWatchWrite;
    else
        code = 0;
    *m = LoopWork{handler, nullptr, context, SocketNotice{s, life, code, err}};
    return true;
}

int LoopNext(ReadinessLoop *w, LoopWork *m)
{
    for (;;) {
        bool wait = false;
        {
            std::unique_lock<std::mutex> g(w->mu);
            if (!w->posted.empty()) {
                *m = w->posted.front();
                w->posted.pop_front();
                return 1;
            }
            if (w->iready >= w->nready) {
                if (w->hostLeads.load()) {
                    // A host thread waits in the set and handles the
                    // notices: stay out of it until that host leaves.
                    Park(w, g);
                    continue;
                }
                w->main = MainAt::Waiting;
                wait = true;
            }
        }
        if (wait) {
            const int n = PollerWait(w->ep, w->ready, 64, -1);
            {
                std::lock_guard<std::mutex> g(w->mu);
                w->main = MainAt::Busy;
            }
            if (n < 0) {
                if (errno == EINTR)
                    continue;
                return 0;
            }
            w->nready = n;
            w->iready = 0;
            continue;
        }
        while (w->iready < w->nready) {
            const ReadyEvent &ev = w->ready[w->iready++];
            if (ev.tag == kPostedTag) {
                DrainWake(w);
                break; // look at the posted queue first
            }
            if (SocketWork(ev, m))
                return 1;
        }
    }
}

void LoopQuit(ReadinessLoop *w)
{
    if (!w)
        return;
    {
        std::lock_guard<std::mutex> g(w->mu);
        w->main = MainAt::Gone;
    }
    TurnSignal(w);
}

bool LoopLeadBegin(ReadinessLoop *w)
{
    if (!w)
        return false;
    std::unique_lock<std::mutex> g(w->mu);
    if (w->hostLeads.load())
        return false;
    w->hostLeads.store(true);
    w->leads++;
    if (w->main == MainAt::Waiting)
        Kick(w);
    // A loop thread in the set, or holding notices from it, ends its pass
    // (what it holds it handles, and a report from it kicks this host) and
    // parks. One that does not come (it could not start) keeps the loop.
    const Mono::time_point limit = Mono::now() + std::chrono::milliseconds(kParkLimitMs);
    while (w->main != MainAt::Idle && w->main != MainAt::Gone) {
        const int64_t left = MicrosTo(limit);
        if (left <= 0) {
            w->hostLeads.store(false);
            g.unlock();
            TurnSignal(w);
            return false;
        }
        TurnWait(w, g, left);
    }
    return true;
}

void LoopLeadEnd(ReadinessLoop *w)
{
    bool wake;
    {
        std::lock_guard<std::mutex> g(w->mu);
        w->hostLeads.store(false);
        w->leftAt = Mono::now();
        // A thread that looks again within kLingerUs needs no wake-up.
        wake = w->sleepUs > kLingerUs;
    }
    if (wake)
        TurnSignal(w);
}

int LoopLeadWait(ReadinessLoop *w, LoopWork *m, int max, uint32_t ms)
{
    ReadyEvent ready[kLeadBatch];
    if (max > kLeadBatch)
        max = kLeadBatch;
    const int n = PollerWait(w->ep, ready, max, static_cast<int>(ms));
    if (n < 0)
        return errno == EINTR ? 0 : -1;
    int taken = 0;
    for (int i = 0; i < n; i++) {
        if (ready[i].tag == kPostedTag)
            DrainWake(w); // a kick; posted work is the loop thread's
        else if (SocketWork(ready[i], &m[taken]))
            taken++;
    }
    return taken;
}

LoopTurn LoopTurnOf(ReadinessLoop *w)
{
    std::lock_guard<std::mutex> g(w->mu);
    return LoopTurn{w->hostLeads.load(), w->main == MainAt::Idle || w->main == MainAt::Gone};
}

int LoopWakeDescriptor(ReadinessLoop *w)
{
    return w->wake;
}

void WatchSocket(ReadinessLoop *w, uint32_t s, int32_t events, SocketHandler handler, void *context)
{
    SelLock g;
    Selection *found = SelectionOf(s);
    if (!found)
        return;
    Selection &sel = *found;
    sel.handler = handler;
    sel.context = context;
    sel.events = events;
    sel.gen++;
    if (events == 0 || !w) {
        // A selection that has reported is quiet already; one still armed
        // leaves the loop, so that not even a hang-up is reported.
        if (sel.armed && w) {
            PollerRemove(w->ep, static_cast<int>(s));
            sel.inLoop = false;
        }
        sel.armed = false;
        return;
    }
    PollerArmOnce(w->ep, static_cast<int>(s), (events & (kWatchRead | kWatchAccept)) != 0,
                  (events & (kWatchWrite | kWatchConnect)) != 0, (events & kWatchClose) && !sel.closeReported,
                  Tag(s, sel.gen), sel.inLoop);
    sel.inLoop = true;
    sel.armed = true;
}

void ForgetSocket(uint32_t s)
{
    SelLock g;
    if (s >= SelCount)
        return;
    // The kernel drops a closed descriptor from every epoll set by itself.
    Selection &sel = Sel[s];
    sel.inLoop = false;
    sel.armed = false;
    sel.events = 0;
    sel.closeReported = false;
    sel.gen++;
    sel.life++;
}

bool NoticeCurrent(const SocketNotice &n)
{
    SelLock g;
    const uint32_t now = n.socket < SelCount ? Sel[n.socket].life : 0;
    return n.life == now;
}

SocketNotice NoticeFor(uint32_t s, int32_t code, int32_t err)
{
    SelLock g;
    return SocketNotice{s, s < SelCount ? Sel[s].life : 0, code, err};
}

} // namespace pf
