// Locks and events: the critical section that serialises the library, and
// events that threads (or, for named events, processes) wait on.
#pragma once

#include <atomic>
#include <cstdint>

namespace pf {

// Results of a wait, numbered as Windows numbers them.
constexpr uint32_t kWaitSignaled = 0;
constexpr uint32_t kWaitAbandoned = 0x80;
constexpr uint32_t kWaitTimeout = 258;
constexpr uint32_t kWaitFailed = 0xFFFFFFFF;
constexpr uint32_t kWaitForever = 0xFFFFFFFF;

// Recursive lock: the owning thread may take it again and must release it
// as often as it took it.
struct Lock;
Lock *LockCreate();
void LockDelete(Lock *cs);
void LockEnter(Lock *cs);
void LockLeave(Lock *cs);

// Event, automatic or manual reset. A private event lives in this process;
// a named event is a shared-memory object "/" + name that any process may
// open, and it outlives the processes that use it until it is removed.
struct Event;
Event *EventCreate(bool manualReset, bool initialState);
// Creates the named event, or opens it when it exists already and this
// process's account or root owns it.
Event *EventCreateNamed(const char *name, bool manualReset, bool initialState);
// Opens an existing named event of any owner; null when there is none
// (errno ENOENT) or the object is not an event.
Event *EventOpenNamed(const char *name);
// Opens an existing named event only when this process's account or root
// owns it; *refused tells that one exists but was not taken.
Event *EventOpenTrusted(const char *name, bool *refused);
// True while a named event's object keeps its size and its mapping is
// intact; *owner is the account that owns it (this one for a private event).
bool EventSound(Event *e, uint32_t *owner);
// True while no fault has replaced its mapping (no system call).
bool EventIntact(Event *e);
void EventSet(Event *e);
void EventReset(Event *e);
// For a thread that waits on a descriptor set rather than on the event: while
// fd (an eventfd) is given, setting a private event also adds one to fd,
// unless the thread that gave it sets the event. -1 takes it back. Named
// events are set by other processes too and take no descriptor.
void EventKickDescriptor(Event *e, int fd);
// Waits at most ms milliseconds (INFINITE: no limit). An automatic-reset
// event is reset by the wait that takes it.
uint32_t EventWait(Event *e, uint32_t ms);
// Waits like EventWait, but first looks at the event for about spinUs
// microseconds before sleeping; for hand-offs where the other side answers
// in microseconds.
uint32_t EventWaitSpin(Event *e, uint32_t ms, uint32_t spinUs);
// Threads (of any process, for a named event) sleeping on the event now.
uint32_t EventWaiters(Event *e);
// Releases this process's use of the event; a named event stays in place.
void EventClose(Event *e);

// A gate that counts the threads inside a region and lets one thread close
// it and wait until every thread has left. It needs no set-up and holds
// nothing to destroy, so it may live in static storage for good. A new gate
// is closed.
struct CallGate {
    std::atomic<uint32_t> word{0x80000000u}; // closed bit | threads inside
};
// Counts the calling thread in; false (and not counted) when closed.
bool GateEnter(CallGate *g);
void GateLeave(CallGate *g);
void GateOpen(CallGate *g);
void GateClose(CallGate *g);
// Waits at most ms milliseconds until no thread is inside; true when none is.
// It notices a thread's leaving within a millisecond.
bool GateDrain(CallGate *g, uint32_t ms);
// In the child of a fork: the threads counted in were the parent's.
void GateResetAfterFork(CallGate *g, bool open);

// In the child of a fork: forgets what this thread knew of itself in the
// parent.
void SyncAfterFork();

// Removes a named object ("/" + name) from the system. Processes that have
// it open keep using it.
bool NamedObjectRemove(const char *name);

} // namespace pf
