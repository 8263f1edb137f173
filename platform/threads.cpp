#include "platform/threads.h"

#include <csignal>
#include <ctime>
#include <pthread.h>
#include <sched.h>

namespace pf {

struct Thread {
    pthread_t id;
    ThreadFn fn;
    void *arg;
    uint32_t result;
};

static void *Trampoline(void *p)
{
    Thread *t = static_cast<Thread *>(p);
    t->result = t->fn(t->arg);
    return nullptr;
}

Thread *ThreadStart(ThreadFn fn, void *arg, const char *name)
{
    Thread *t = new Thread{};
    t->fn = fn;
    t->arg = arg;
    // The new thread inherits the signal mask in force at creation.
    sigset_t all, old;
    sigfillset(&all);
    // Except SIGBUS: raised by a fault, it cannot wait, and blocked it ends
    // the process instead of reaching the guard over shared mappings.
    sigdelset(&all, SIGBUS);
    pthread_sigmask(SIG_SETMASK, &all, &old);
    int rc = pthread_create(&t->id, nullptr, Trampoline, t);
    pthread_sigmask(SIG_SETMASK, &old, nullptr);
    if (rc != 0) {
        delete t;
        return nullptr;
    }
    // Named here, so that the name is in place when this returns.
    if (name)
        pthread_setname_np(t->id, name);
    return t;
}

uint32_t ThreadJoin(Thread *t)
{
    if (!t)
        return 0;
    pthread_join(t->id, nullptr);
    uint32_t r = t->result;
    delete t;
    return r;
}

void ThreadForget(Thread *t)
{
    delete t;
}

bool AtFork(void (*prepare)(), void (*parent)(), void (*child)())
{
    return pthread_atfork(prepare, parent, child) == 0;
}

bool ThreadSetHighestPriority(Thread *t)
{
    // Real-time scheduling needs privileges; without them the best an
    // ordinary process can do is the top of the normal range.
    sched_param sp{};
    sp.sched_priority = sched_get_priority_max(SCHED_FIFO);
    if (pthread_setschedparam(t->id, SCHED_FIFO, &sp) == 0)
        return true;
    sp.sched_priority = 0;
    return pthread_setschedparam(t->id, SCHED_OTHER, &sp) == 0;
}

void YieldCpu()
{
    sched_yield();
}

void SleepMs(uint32_t ms)
{
    timespec ts;
    ts.tv_sec = ms / 1000;
    ts.tv_nsec = static_cast<long>(ms % 1000) * 1000000L;
    while (nanosleep(&ts, &ts) != 0) {
    }
}

} // namespace pf
