// Threads of the library's own. They run with every signal blocked, so the
// host's signal handlers always run on the host's threads.
#pragma once

#include <cstdint>

namespace pf {

struct Thread;
using ThreadFn = uint32_t (*)(void *arg);

Thread *ThreadStart(ThreadFn fn, void *arg);
// Waits for the thread to end and releases it; answers its result.
uint32_t ThreadJoin(Thread *t);
// Raises the thread to the highest priority this process may set.
bool ThreadSetHighestPriority(Thread *t);
void Sleep(uint32_t ms);

} // namespace pf
