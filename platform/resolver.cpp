// Host names and the lookup workers.
//
// The system resolver (getaddrinfo) blocks for as long as the name servers
// take. Lookups are handed out by worker threads of our own, never run on a
// host thread that holds the library's lock nor on the readiness loop. A
// finished lookup waits in a list under its tag until the library, told
// through the notify function, takes it under its own lock. Everything here
// is guarded by one mutex that no library lock is ever held around, and
// nothing here calls into the library with the mutex held except the notify
// function, which only posts a message.
//
// A name server that never answers keeps getaddrinfo for many seconds, and
// neither unload nor exit may wait that long. So the call itself runs on a
// lookup thread of its own, and the worker waits for that thread in short
// steps, looking at the stop flag between them. The lookup thread starts in
// a few instructions of ours that jump straight into getaddrinfo, which
// then returns into the C library's thread start, never into this code; its
// answer is the thread's result. Those instructions live in a page of their
// own that unload leaves mapped once a lookup thread has been left running,
// and the call's memory is malloc'd and then left to the thread. A lookup
// thread that outlives unload thus touches nothing of the library's, which
// may be unmapped under it, and unload and exit never wait for a name
// server.
#include "platform/resolver.h"

#include "platform/inet_address.h"

#include <arpa/inet.h>
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <net/if.h>
#include <netdb.h>
#include <netinet/in.h>
#include <pthread.h>
#include <csignal>
#include <sys/mman.h>
#include <sys/socket.h>
#include <unistd.h>

#include "platform/threads.h"

namespace pf {

namespace {

// What a lookup thread starts from. The first five words are read by the
// entry instructions below, in this order; the rest is the storage they
// point at, so that the thread needs nothing else.
struct LookupCall {
    const char *name;
    const char *service;
    const addrinfo *hints;
    addrinfo **result;
    void *resolve; // getaddrinfo
    addrinfo hintsStore;
    addrinfo *resultStore;
    char nameStore[256];
};
static_assert(offsetof(LookupCall, name) == 0 && offsetof(LookupCall, service) == 8 &&
                  offsetof(LookupCall, hints) == 16 && offsetof(LookupCall, result) == 24 &&
                  offsetof(LookupCall, resolve) == 32,
              "the entry instructions read these offsets");

struct Job {
    char name[256];
    int family;
    uint64_t tag;
    bool waited;    // a LookupAwait caller waits for it (else it has a tag)
    bool abandoned; // its waiter left: the worker frees it
    bool done;
    LookupAnswer answer;
    LookupCall *call; // its lookup thread's, while it runs
    Job *next;
};

// Workers are started as lookups come, up to this many; each then waits for
// the next lookup until unload. Lookups beyond wait their turn.
constexpr int kMaxWorkers = 8;
// How often the ticker calls the notify function while ticking is on.
constexpr uint32_t kTickMs = 20;
// How long a worker waits for its lookup thread before it looks at the
// stop flag again: what a stop may wait for a worker.
constexpr uint32_t kJoinStepMs = 20;

// The entry of a lookup thread: loads getaddrinfo's four arguments from the
// LookupCall the thread starts with and jumps to getaddrinfo, so that the
// call's return goes to the thread start in the C library.
#if defined(__x86_64__)
const unsigned char kEntry[] = {
    0xF3, 0x0F, 0x1E, 0xFA, // endbr64
    0x48, 0x8B, 0x4F, 0x18, // mov 24(%rdi),%rcx
    0x48, 0x8B, 0x57, 0x10, // mov 16(%rdi),%rdx
    0x48, 0x8B, 0x77, 0x08, // mov 8(%rdi),%rsi
    0x48, 0x8B, 0x47, 0x20, // mov 32(%rdi),%rax
    0x48, 0x8B, 0x3F,       // mov (%rdi),%rdi
    0xFF, 0xE0,             // jmp *%rax
};
#elif defined(__aarch64__)
const uint32_t kEntry[] = {
    0xF9400C03, // ldr x3, [x0, #24]
    0xF9400802, // ldr x2, [x0, #16]
    0xF9400401, // ldr x1, [x0, #8]
    0xF9401010, // ldr x16, [x0, #32]
    0xF9400000, // ldr x0, [x0]
    0xD61F0200, // br x16
};
#endif

pthread_mutex_t Mu = PTHREAD_MUTEX_INITIALIZER;
pthread_cond_t WorkCond = PTHREAD_COND_INITIALIZER;  // a lookup to start, or stop
pthread_cond_t DoneCond = PTHREAD_COND_INITIALIZER;  // a waited lookup is done, a worker left, or stop
pthread_cond_t TickCond = PTHREAD_COND_INITIALIZER;  // ticking switched, or stop
pthread_cond_t SeamCond = PTHREAD_COND_INITIALIZER;  // stop (wakes lookups the seam holds)

Job *Pending;  // not yet started, oldest first
Job *Finished; // done, tagged, not yet taken
Job *Running;  // on a worker now (only so that the child of a fork can free them)
Thread *Workers[kMaxWorkers];
int WorkerCount;
int IdleWorkers;
int LiveWorkers; // workers that have not returned
Thread *Ticker;
bool TickerLive;
bool Ticking;
bool Stopping;
void (*Notify)();

char SeamName[256];
uint32_t SeamMs;

// The page holding kEntry, made at the first lookup; null where the system
// refuses executable memory (or on other processors), and lookup threads
// then start in ResolveInText. Abandoned counts the lookup threads a stop
// left running: while there is one, the page is never unmapped.
void *EntryPage;
size_t EntryPageSize;
bool EntryTried;
int Abandoned;

void Append(Job **list, Job *j)
{
    j->next = nullptr;
    while (*list)
        list = &(*list)->next;
    *list = j;
}

void Unlink(Job **list, Job *j)
{
    for (; *list; list = &(*list)->next)
        if (*list == j) {
            *list = j->next;
            return;
        }
}

bool OnList(Job *list, Job *j)
{
    for (; list; list = list->next)
        if (list == j)
            return true;
    return false;
}

// Frees the jobs of a list that no caller waits for; a waiter takes its
// own job out itself.
void DropUnwaited(Job **list)
{
    while (Job *j = *list) {
        if (j->waited) {
            list = &j->next;
            continue;
        }
        *list = j->next;
        free(j);
    }
}

void FreeList(Job **list)
{
    while (Job *j = *list) {
        *list = j->next;
        free(j);
    }
}

timespec Deadline(uint32_t ms)
{
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    ts.tv_sec += ms / 1000;
    ts.tv_nsec += static_cast<long>(ms % 1000) * 1000000L;
    if (ts.tv_nsec >= 1000000000L) {
        ts.tv_sec++;
        ts.tv_nsec -= 1000000000L;
    }
    return ts;
}

bool Passed(const timespec &t)
{
    timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    return now.tv_sec > t.tv_sec || (now.tv_sec == t.tv_sec && now.tv_nsec >= t.tv_nsec);
}

// The seam's delay, until it passes, the seam is switched off or a stop
// comes; called with Mu held, answers with it held.
void SeamDelay(const char *name)
{
    if (SeamMs == 0 || strcmp(name, SeamName) != 0)
        return;
    const timespec until = Deadline(SeamMs);
    while (!Stopping && !Passed(until) && SeamMs != 0 && strcmp(name, SeamName) == 0)
        pthread_cond_clockwait(&SeamCond, &Mu, CLOCK_MONOTONIC, &until);
}

// A lookup thread's entry where there is no entry page: the thread then
// returns into this code, and a stop must wait for it.
void *ResolveInText(void *p)
{
    LookupCall *c = static_cast<LookupCall *>(p);
    return reinterpret_cast<void *>(static_cast<intptr_t>(getaddrinfo(c->name, c->service, c->hints, c->result)));
}

// The page of entry instructions, made once; with Mu held.
void MakeEntryPage()
{
    if (EntryTried)
        return;
    EntryTried = true;
#if defined(__x86_64__) || defined(__aarch64__)
    const long page = sysconf(_SC_PAGESIZE);
    const size_t size = page > 0 ? static_cast<size_t>(page) : 4096;
    void *p = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (p == MAP_FAILED)
        return;
    memcpy(p, kEntry, sizeof kEntry);
    __builtin___clear_cache(static_cast<char *>(p), static_cast<char *>(p) + sizeof kEntry);
    if (mprotect(p, size, PROT_READ | PROT_EXEC) != 0) {
        munmap(p, size);
        return;
    }
    EntryPage = p;
    EntryPageSize = size;
#endif
}

bool StopRequested()
{
    pthread_mutex_lock(&Mu);
    const bool stop = Stopping;
    pthread_mutex_unlock(&Mu);
    return stop;
}

// A lookup call for job j, its memory its own (so that it can be left to
// its thread); null short of memory.
LookupCall *NewLookupCall(const Job *j)
{
    LookupCall *c = static_cast<LookupCall *>(calloc(1, sizeof(LookupCall)));
    if (!c)
        return nullptr;
    memcpy(c->nameStore, j->name, sizeof c->nameStore);
    c->hintsStore.ai_family = j->family == 4 ? AF_INET : j->family == 6 ? AF_INET6 : AF_UNSPEC;
    c->hintsStore.ai_socktype = SOCK_STREAM; // one entry per address
    c->name = c->nameStore;
    c->hints = &c->hintsStore;
    c->result = &c->resultStore;
    c->resolve = reinterpret_cast<void *>(&getaddrinfo);
    return c;
}

// Starts c's lookup thread at `start`; like every thread of ours it runs
// with the signals blocked.
bool StartLookupThread(pthread_t *t, void *(*start)(void *), LookupCall *c)
{
    sigset_t all, old;
    sigfillset(&all);
    sigdelset(&all, SIGBUS);
    pthread_sigmask(SIG_SETMASK, &all, &old);
    const int created = pthread_create(t, nullptr, start, c);
    pthread_sigmask(SIG_SETMASK, &old, nullptr);
    return created == 0;
}

void ForgetCall(Job *j)
{
    pthread_mutex_lock(&Mu);
    j->call = nullptr;
    pthread_mutex_unlock(&Mu);
}

// Waits for the lookup thread in short steps. False when a stop came first
// (or the thread cannot be waited for): the thread is then let go with the
// call's memory, and nothing of ours is on its way any more but the entry
// page, which stays.
bool JoinLookupThread(Job *j, pthread_t t, bool leavable, void **rv)
{
    for (;;) {
        timespec at;
        clock_gettime(CLOCK_REALTIME, &at);
        at.tv_nsec += static_cast<long>(kJoinStepMs) * 1000000L;
        if (at.tv_nsec >= 1000000000L) {
            at.tv_sec++;
            at.tv_nsec -= 1000000000L;
        }
        const int joined = pthread_timedjoin_np(t, rv, &at);
        if (joined == 0)
            return true;
        if (joined != ETIMEDOUT || (leavable && StopRequested())) {
            pthread_detach(t);
            pthread_mutex_lock(&Mu);
            Abandoned++;
            j->call = nullptr;
            pthread_mutex_unlock(&Mu);
            return false;
        }
    }
}

// getaddrinfo's answer `rc` and list `res` as the lookup's answer.
void TakeAnswer(int rc, addrinfo *res, LookupAnswer *out)
{
    if (rc != 0) {
        out->status = rc == EAI_NONAME || rc == EAI_NODATA || rc == EAI_ADDRFAMILY ? kLookupUnknown : kLookupFailed;
        return;
    }
    for (addrinfo *ai = res; ai && out->count < kMaxLookupAddresses; ai = ai->ai_next)
        if (ai->ai_family == AF_INET || ai->ai_family == AF_INET6)
            AddressFromSystem(ai->ai_addr, ai->ai_addrlen, &out->addrs[out->count++]);
    freeaddrinfo(res);
    out->status = out->count ? kLookupOk : kLookupUnknown;
}

// The lookup itself, without Mu. False when a stop came first: the call
// is then left to its lookup thread and its memory with it.
bool Resolve(Job *j, LookupAnswer *out)
{
    out->count = 0;
    out->status = kLookupFailed;
    Address lit;
    if (ParseAddress(j->name, strlen(j->name), 0, &lit)) {
        const bool fits = j->family == 0 || j->family == lit.family;
        out->status = fits ? kLookupOk : kLookupUnknown;
        if (fits)
            out->addrs[out->count++] = lit;
        return true;
    }
    LookupCall *c = NewLookupCall(j);
    if (!c)
        return true;
    pthread_mutex_lock(&Mu);
    MakeEntryPage();
    void *entry = EntryPage;
    j->call = c;
    pthread_mutex_unlock(&Mu);
    pthread_t t;
    if (!StartLookupThread(&t, entry ? reinterpret_cast<void *(*)(void *)>(entry) : ResolveInText, c)) {
        ForgetCall(j);
        free(c);
        return true;
    }
    void *rv = nullptr;
    if (!JoinLookupThread(j, t, entry != nullptr, &rv))
        return false;
    ForgetCall(j);
    // The thread's result is getaddrinfo's int.
    TakeAnswer(static_cast<int>(reinterpret_cast<intptr_t>(rv)), c->resultStore, out);
    free(c);
    return true;
}

uint32_t WorkerMain(void *)
{
    pthread_mutex_lock(&Mu);
    for (;;) {
        while (!Stopping && !Pending) {
            IdleWorkers++;
            pthread_cond_wait(&WorkCond, &Mu);
            IdleWorkers--;
        }
        if (Stopping)
            break;
        Job *j = Pending;
        Pending = j->next;
        Append(&Running, j);
        SeamDelay(j->name);
        const bool stopped = Stopping;
        pthread_mutex_unlock(&Mu);
        LookupAnswer answer;
        answer.status = kLookupFailed;
        answer.count = 0;
        if (!stopped)
            Resolve(j, &answer);
        pthread_mutex_lock(&Mu);
        Unlink(&Running, j);
        j->answer = answer;
        j->done = true;
        if (j->waited) {
            if (j->abandoned)
                free(j);
            else
                pthread_cond_broadcast(&DoneCond);
        } else if (Stopping) {
            free(j);
        } else {
            Append(&Finished, j);
            if (Notify)
                Notify();
        }
    }
    LiveWorkers--;
    pthread_cond_broadcast(&DoneCond);
    pthread_mutex_unlock(&Mu);
    return 0;
}

uint32_t TickerMain(void *)
{
    pthread_mutex_lock(&Mu);
    while (!Stopping) {
        if (!Ticking) {
            pthread_cond_wait(&TickCond, &Mu);
            continue;
        }
        const timespec until = Deadline(kTickMs);
        pthread_cond_clockwait(&TickCond, &Mu, CLOCK_MONOTONIC, &until);
        if (!Stopping && Ticking && Notify)
            Notify();
    }
    TickerLive = false;
    pthread_cond_broadcast(&DoneCond);
    pthread_mutex_unlock(&Mu);
    return 0;
}

// Queues the job and makes sure a worker will take it; with Mu held.
bool Queue(Job *j)
{
    if (Stopping)
        return false;
    if (IdleWorkers == 0 && WorkerCount < kMaxWorkers) {
        Thread *t = ThreadStart(WorkerMain, nullptr, "zeip-dns");
        if (t) {
            Workers[WorkerCount++] = t;
            LiveWorkers++;
        } else if (WorkerCount == 0) {
            return false;
        }
    }
    Append(&Pending, j);
    pthread_cond_signal(&WorkCond);
    return true;
}

Job *NewJob(const char *name, int family)
{
    Job *j = static_cast<Job *>(calloc(1, sizeof(Job)));
    if (!j)
        return nullptr;
    strncpy(j->name, name, sizeof j->name - 1);
    j->family = family;
    return j;
}

} // namespace

void LookupsSetNotify(void (*notify)())
{
    pthread_mutex_lock(&Mu);
    Notify = notify;
    pthread_mutex_unlock(&Mu);
}

bool LookupStart(const char *name, int family, uint64_t tag)
{
    Job *j = NewJob(name, family);
    if (!j)
        return false;
    j->tag = tag;
    pthread_mutex_lock(&Mu);
    const bool queued = Queue(j);
    pthread_mutex_unlock(&Mu);
    if (!queued)
        free(j);
    return queued;
}

bool LookupTakeFinished(uint64_t *tag, LookupAnswer *a)
{
    pthread_mutex_lock(&Mu);
    Job *j = Finished;
    if (j)
        Finished = j->next;
    pthread_mutex_unlock(&Mu);
    if (!j)
        return false;
    *tag = j->tag;
    *a = j->answer;
    free(j);
    return true;
}

void LookupAwait(const char *name, int family, uint32_t ms, LookupAnswer *a)
{
    a->status = kLookupFailed;
    a->count = 0;
    Job *j = NewJob(name, family);
    if (!j)
        return;
    j->waited = true;
    pthread_mutex_lock(&Mu);
    if (!Queue(j)) {
        pthread_mutex_unlock(&Mu);
        free(j);
        return;
    }
    const timespec until = Deadline(ms);
    while (!j->done && !Stopping && !Passed(until))
        pthread_cond_clockwait(&DoneCond, &Mu, CLOCK_MONOTONIC, &until);
    if (j->done) {
        *a = j->answer;
        free(j);
    } else if (OnList(Running, j)) {
        j->abandoned = true; // its worker frees it
    } else {
        Unlink(&Pending, j);
        free(j);
    }
    pthread_mutex_unlock(&Mu);
}

void LookupsSetTicking(bool on)
{
    pthread_mutex_lock(&Mu);
    if (on && !TickerLive && !Stopping) {
        Ticker = ThreadStart(TickerMain, nullptr, "zeip-tick");
        TickerLive = Ticker != nullptr;
    }
    if (Ticking != on) {
        Ticking = on;
        pthread_cond_broadcast(&TickCond);
    }
    pthread_mutex_unlock(&Mu);
}

void LookupsStop()
{
    pthread_mutex_lock(&Mu);
    Stopping = true;
    Notify = nullptr;
    Ticking = false;
    DropUnwaited(&Pending);
    FreeList(&Finished);
    pthread_cond_broadcast(&WorkCond);
    pthread_cond_broadcast(&DoneCond);
    pthread_cond_broadcast(&TickCond);
    pthread_cond_broadcast(&SeamCond);
    pthread_mutex_unlock(&Mu);
}

bool LookupsJoin(uint32_t ms)
{
    pthread_mutex_lock(&Mu);
    const timespec until = Deadline(ms);
    while ((LiveWorkers > 0 || TickerLive) && !Passed(until))
        pthread_cond_clockwait(&DoneCond, &Mu, CLOCK_MONOTONIC, &until);
    const bool ended = LiveWorkers == 0 && !TickerLive;
    const bool left = Abandoned > 0;
    pthread_mutex_unlock(&Mu);
    if (!ended)
        return false;
    // Every thread has returned: joining cannot wait.
    for (int i = 0; i < WorkerCount; i++)
        ThreadJoin(Workers[i]);
    WorkerCount = 0;
    ThreadJoin(Ticker);
    Ticker = nullptr;
    // A lookup thread left running may not yet have left the entry page:
    // the page stays mapped for good, and the next life makes its own.
    if (EntryPage && !left)
        munmap(EntryPage, EntryPageSize);
    EntryPage = nullptr;
    EntryTried = false;
    Abandoned = 0;
    return !left;
}

void LookupsStart()
{
    pthread_mutex_lock(&Mu);
    // A worker that an earlier unload could not wait for is still counted
    // and becomes an ordinary worker again; the answer it brings back has a
    // tag of the earlier life, which the library does not know any more.
    Stopping = false;
    pthread_mutex_unlock(&Mu);
}

void LookupsAfterFork()
{
    // Mu and the conditions may be in any state a parent thread left them.
    pthread_mutex_init(&Mu, nullptr);
    pthread_cond_init(&WorkCond, nullptr);
    pthread_cond_init(&DoneCond, nullptr);
    pthread_cond_init(&TickCond, nullptr);
    pthread_cond_init(&SeamCond, nullptr);
    FreeList(&Pending);
    FreeList(&Finished);
    // The lookup threads of the running jobs are the parent's: here their
    // calls are copies nobody uses.
    for (Job *j = Running; j; j = j->next)
        free(j->call);
    FreeList(&Running);
    Abandoned = 0;
    for (int i = 0; i < WorkerCount; i++)
        ThreadForget(Workers[i]);
    WorkerCount = IdleWorkers = LiveWorkers = 0;
    ThreadForget(Ticker);
    Ticker = nullptr;
    TickerLive = Ticking = Stopping = false;
    Notify = nullptr;
}

bool LookupsIdle()
{
    pthread_mutex_lock(&Mu);
    const bool idle = !Pending && !Running && !Finished;
    pthread_mutex_unlock(&Mu);
    return idle;
}

void LookupDelaySeam(const char *name, uint32_t ms)
{
    pthread_mutex_lock(&Mu);
    SeamName[0] = 0;
    if (name)
        strncpy(SeamName, name, sizeof SeamName - 1);
    SeamMs = name ? ms : 0;
    pthread_cond_broadcast(&SeamCond);
    pthread_mutex_unlock(&Mu);
}

} // namespace pf
