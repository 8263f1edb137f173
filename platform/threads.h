// Threads of the library's own. They run with every signal blocked, so the
// host's signal handlers always run on the host's threads.
#pragma once

#include <cstdint>

namespace pf {

struct Thread;
using ThreadFn = uint32_t (*)(void *arg);

// `name` (at most 15 characters, a string that outlives the thread) is what
// ps, top and /proc/<pid>/task/<tid>/comm show for it.
Thread *ThreadStart(ThreadFn fn, void *arg, const char *name);
// Waits for the thread to end and releases it; answers its result.
uint32_t ThreadJoin(Thread *t);
// In the child of a fork, where the thread does not exist: releases its
// record without waiting for it.
void ThreadForget(Thread *t);
// Runs prepare before every fork() of the process, then parent in the
// parent and child in the child, on the thread that forks. Registered by a
// shared library, the handlers go with it when it is unloaded.
bool AtFork(void (*prepare)(), void (*parent)(), void (*child)());
// Raises the thread to the highest priority this process may set.
bool ThreadSetHighestPriority(Thread *t);
void SleepMs(uint32_t ms);
// Lets another thread that is ready to run on this CPU go first.
void YieldCpu();

} // namespace pf
