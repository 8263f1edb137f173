// The readiness loop's kernel seam on Linux: epoll.
#include "platform/readiness_epoll.h"

#include "platform/sockets.h"

#include <cerrno>
#include <sys/epoll.h>

namespace pf {

int PollerCreate()
{
    return PlaceAboveSelectRange(epoll_create1(EPOLL_CLOEXEC));
}

bool PollerAddPersistent(int poller, int fd, uint64_t tag)
{
    epoll_event ev{};
    ev.events = EPOLLIN;
    ev.data.u64 = tag;
    return epoll_ctl(poller, EPOLL_CTL_ADD, fd, &ev) == 0;
}

void PollerArmOnce(int poller, int fd, bool in, bool out, bool peerClose, uint64_t tag, bool known)
{
    epoll_event ev{};
    ev.events = EPOLLONESHOT;
    if (in)
        ev.events |= EPOLLIN;
    if (out)
        ev.events |= EPOLLOUT;
    if (peerClose)
        ev.events |= EPOLLRDHUP;
    ev.data.u64 = tag;
    // A descriptor closed and opened again under the same number has left
    // the set by itself: the MOD finds nothing and it is added afresh.
    if (epoll_ctl(poller, known ? EPOLL_CTL_MOD : EPOLL_CTL_ADD, fd, &ev) != 0 && errno == ENOENT)
        epoll_ctl(poller, EPOLL_CTL_ADD, fd, &ev);
}

void PollerRemove(int poller, int fd)
{
    epoll_ctl(poller, EPOLL_CTL_DEL, fd, nullptr);
}

int PollerWait(int poller, ReadyEvent *ready, int max, int ms)
{
    constexpr int kBatch = 64;
    epoll_event evs[kBatch];
    const int n = epoll_wait(poller, evs, max < kBatch ? max : kBatch, ms);
    for (int i = 0; i < n; i++) {
        const uint32_t e = evs[i].events;
        ready[i] = ReadyEvent{evs[i].data.u64, (e & EPOLLIN) != 0, (e & EPOLLOUT) != 0,
                              (e & EPOLLHUP) != 0, (e & EPOLLRDHUP) != 0, (e & EPOLLERR) != 0};
    }
    return n;
}

} // namespace pf
