// Host names: lookups that run on threads of their own so that a slow name
// server never holds up the library.
#pragma once

#include "platform/inet_address.h"

#include <cstddef>
#include <cstdint>

namespace pf {

// The most addresses one lookup answers; the rest are let go.
constexpr int kMaxLookupAddresses = 16;

enum LookupStatus : int {
    kLookupOk = 0,
    kLookupUnknown = 1, // the name does not exist (or has no address of the family)
    kLookupFailed = 2,  // the resolver failed, gave up, or the caller stopped waiting
};

// The addresses a lookup found, their ports 0. An address text is answered
// as itself, without asking the resolver.
struct LookupAnswer {
    int status;
    int count;
    Address addrs[kMaxLookupAddresses];
};

// Lookups in the background. Each is handed out by one of a few worker
// threads; its answer waits under `tag` for LookupTakeFinished, and the
// notify function given to LookupsSetNotify is called on the worker thread
// (never while the worker holds anything the library's lock protects).
// Family 0 asks for both, 4 or 6 for one.
void LookupsSetNotify(void (*notify)());
bool LookupStart(const char *name, int family, uint64_t tag);
bool LookupTakeFinished(uint64_t *tag, LookupAnswer *a);
// Looks a name up and waits at most ms for the answer. A lookup that
// outlives its waiter finishes on its worker and is thrown away.
void LookupAwait(const char *name, int family, uint32_t ms, LookupAnswer *a);
// While on, the notify function is also called every few milliseconds, so
// that the caller can look at its deadlines against TickCount (which tests
// move through the clock seam).
void LookupsSetTicking(bool on);

// Unload: LookupsStop ends the notifications, wakes every waiter (they
// answer kLookupFailed) and drops lookups not yet started; LookupsJoin then
// waits at most ms for the workers and joins them. A worker leaves a lookup
// still inside the system resolver to a thread that touches nothing of the
// library's from then on, so the workers end within milliseconds. False
// when a lookup was left running that way (or, where no such thread can be
// made, a worker is still inside the system resolver: it and what it
// touches are left alone). LookupsStart makes lookups possible again after
// a stop.
void LookupsStop();
bool LookupsJoin(uint32_t ms);
void LookupsStart();
// In the child of a fork: no worker exists there; every lookup is dropped
// without taking a lock a parent thread may have held.
void LookupsAfterFork();

// Whether no lookup is queued, running or waiting to be taken.
bool LookupsIdle();

// Seam for tests: lookups of `name` take ms milliseconds longer (until a
// stop wakes them). Null name: no lookup is slowed.
void LookupDelaySeam(const char *name, uint32_t ms);

} // namespace pf
