// Named objects that several processes share: a robust mutex whose life is
// tied to the process that created it, and fixed-size shared memory
// mappings. Each is a shared-memory object "/" + name, created with mode
// 0666 so that processes of any account may open it.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>

namespace pf {

// A process-shared mutex. A holder that ended without releasing it leaves it
// abandoned: the next wait takes it and says so.
//
// The creating process ties the name to its own life with a lock that the
// kernel drops when the process ends, so a mutex left behind by a process
// that died cannot be opened: to everyone else it does not exist.
struct NamedMutex;

// Takes the name for this process: creates the object, not yet openable by
// others, and holds it for as long as this process keeps the handle. A
// leftover of a process that has ended is removed first. Null when a running
// process holds the name (*err EEXIST) or the object cannot be made (*err
// the system error code).
NamedMutex *NamedMutexClaim(const char *name, int *err);
// Makes a claimed mutex openable; when `owned`, the calling thread holds it.
void NamedMutexPublish(NamedMutex *m, bool owned);
// Opens a published mutex whose creator still runs. Null otherwise, with
// errno set (ENOENT when there is none to open).
NamedMutex *NamedMutexOpen(const char *name);
// Waits at most ms milliseconds (INFINITE: no limit). kWaitSignaled: taken.
// kWaitAbandoned: taken, after a holder that ended; it is usable again.
// kWaitTimeout, or kWaitFailed with errno set.
uint32_t NamedMutexWait(NamedMutex *m, uint32_t ms);
void NamedMutexRelease(NamedMutex *m);
// True while the creating process runs and holds the name.
bool NamedMutexCreatorAlive(NamedMutex *m);
int NamedMutexCreatorPid(NamedMutex *m);
// A few words of shared state kept beside the lock, zero when created.
constexpr int kNamedMutexWords = 8;
std::atomic<uint32_t> *NamedMutexWords(NamedMutex *m);
// Closes the handle; the creator's handle also gives the name up.
void NamedMutexClose(NamedMutex *m);
// True while the object still has its size and its mapping is intact (see
// shared_memory.h); *owner is the account that owns it.
bool NamedMutexSound(NamedMutex *m, uint32_t *owner);
// True while no fault has replaced its mapping (no system call).
bool NamedMutexIntact(NamedMutex *m);
// A small number that identifies the handle in traces.
int NamedMutexHandle(NamedMutex *m);

// A named shared-memory object of a fixed size, zero-filled when created.
struct Mapping;

// Creates the object; null with errno set when it exists or cannot be made.
Mapping *MappingCreate(const char *name, size_t size);
// Opens an existing object of exactly `size` bytes; null with errno set.
Mapping *MappingOpen(const char *name, size_t size);
// Maps the whole object for reading and writing; null with errno set.
void *MappingView(Mapping *m);
void MappingUnview(Mapping *m, void *view);
// Like NamedMutexSound, for a view made by MappingView.
bool MappingSound(void *view, uint32_t *owner);
bool MappingIntact(void *view);
void MappingClose(Mapping *m);
int MappingHandle(Mapping *m);

} // namespace pf
