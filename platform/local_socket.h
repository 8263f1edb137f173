// Local stream sockets in the abstract namespace: a name no file stands
// for, that goes with the last descriptor bound to it. Whoever connects is
// known by the credentials the kernel gives (SO_PEERCRED), which is how a
// server decides whom it serves. Every call answers a count, a descriptor
// or 0, or a negative errno.
#pragma once

#include <cstddef>
#include <cstdint>

namespace pf {

struct PeerCredentials {
    int32_t pid;
    uint32_t uid;
};

// A listening socket bound to the abstract name `name` (close-on-exec,
// non-blocking).
int LocalListen(const char *name);
// The next connection waiting on `listening` (close-on-exec, non-blocking)
// and its peer's credentials.
int LocalAccept(int listening, PeerCredentials *peer);
// Waits until one of `fds` can be read or `ms` milliseconds have passed:
// the index of the first readable one, -1 on timeout, or a negative errno
// below -1.
int WaitReadable(const int *fds, int count, int ms);
// Writes all of buf to the non-blocking socket `fd`, waiting for room at
// most until `ms` milliseconds have passed in all; gives up at once when
// `stop` becomes readable. 0, or a negative errno (-ETIMEDOUT, -ECANCELED).
int WriteAllWithin(int fd, const void *buf, size_t len, int ms, int stop);
// A wake-up descriptor: readable once LocalWake has been called on it.
int WakeCreate();
void LocalWake(int fd);
void LocalClose(int fd);

} // namespace pf
