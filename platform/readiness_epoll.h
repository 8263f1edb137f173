// The readiness loop's seam to the kernel: one epoll instance, sockets armed
// one-shot, and the readiness taken out of it. Only readiness_loop.cpp uses
// it; another kernel's mechanism would replace this file alone.
#pragma once

#include <cstdint>

namespace pf {

// One socket's readiness as the kernel told it, with the tag it was armed with.
struct ReadyEvent {
    uint64_t tag;
    bool in;
    bool out;
    bool hangUp;     // the socket is done both ways
    bool peerClosed; // the peer closed its sending side
    bool error;
};

// A new instance (-1 on failure).
int PollerCreate();
// A descriptor that stays watched for input, level-triggered (the loop's wake-up).
bool PollerAddPersistent(int poller, int fd, uint64_t tag);
// Arms `fd` for one report of the readiness asked for; `known` says whether
// the kernel already holds the descriptor (a MOD rather than an ADD).
void PollerArmOnce(int poller, int fd, bool in, bool out, bool peerClose, uint64_t tag, bool known);
void PollerRemove(int poller, int fd);
// Waits at most ms (-1: no limit): the count of events put in `ready`, or
// -1 with errno.
int PollerWait(int poller, ReadyEvent *ready, int max, int ms);

} // namespace pf
