// Local stream sockets in the abstract namespace.
#include "platform/local_socket.h"

#include <cerrno>
#include <cstring>
#include <ctime>

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

namespace pf {

namespace {

// A negative errno for the failure just seen, or -EIO when errno is not positive, so a failure
// never reads as 0 or as a descriptor.
int Failed()
{
    return errno > 0 ? -errno : -EIO;
}

// The address of an abstract name: a NUL, then the name without one.
socklen_t AbstractAddress(const char *name, sockaddr_un *a)
{
    memset(a, 0, sizeof *a);
    a->sun_family = AF_UNIX;
    // The name is cut to one byte less than sun_path, because the leading NUL takes a byte.
    const size_t n = strnlen(name, sizeof a->sun_path - 1);
    memcpy(a->sun_path + 1, name, n);
    // The length covers the NUL and the name's bytes only, with no terminator, so "ab" gives
    // offsetof(sun_path) + 3.
    return static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + n);
}

int64_t NowMs()
{
    timespec t{};
    clock_gettime(CLOCK_MONOTONIC, &t);
    // A monotonic clock, so changes to the wall clock do not stretch or shorten WriteAllWithin's
    // deadline.
    return static_cast<int64_t>(t.tv_sec) * 1000 + t.tv_nsec / 1000000;
}

} // namespace

int LocalListen(const char *name)
{
    const int s = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (s < 0)
        return Failed();
    sockaddr_un a;
    const socklen_t len = AbstractAddress(name, &a);
    // A failed bind or listen closes the socket, so nothing is left behind when the name is
    // already taken.
    if (bind(s, reinterpret_cast<sockaddr *>(&a), len) != 0 || listen(s, 8) != 0) {
        const int err = Failed();
        close(s);
        return err;
    }
    return s;
}

int LocalAccept(int listening, PeerCredentials *peer)
{
    const int s = accept4(listening, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
    if (s < 0)
        return Failed();
    ucred cred{};
    socklen_t len = sizeof cred;
    // Without the peer's credentials the connection is closed and the error returned; the caller
    // never gets a peer it cannot identify.
    if (getsockopt(s, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0) {
        const int err = Failed();
        close(s);
        return err;
    }
    peer->pid = cred.pid;
    peer->uid = cred.uid;
    return s;
}

int WaitReadable(const int *fds, int count, int ms)
{
    pollfd p[4];
    // Only four descriptors fit the fixed array.
    if (count > 4)
        return -EINVAL;
    for (int i = 0; i < count; i++)
        p[i] = pollfd{fds[i], POLLIN, 0};
    const int r = poll(p, static_cast<nfds_t>(count), ms);
    if (r < 0)
        return errno == EINTR ? -1 : Failed();
    for (int i = 0; i < count && r > 0; i++)
        if (p[i].revents)
            return i;
    return -1;
}

int WriteAllWithin(int fd, const void *buf, size_t len, int ms, int stop)
{
    // One deadline for the whole buffer: every wait for room after a partial send draws on the
    // same `ms`.
    const int64_t end = NowMs() + ms;
    const char *at = static_cast<const char *>(buf);
    while (len > 0) {
        const ssize_t w = send(fd, at, len, MSG_NOSIGNAL);
        if (w > 0) {
            at += w;
            len -= static_cast<size_t>(w);
            continue;
        }
        if (w < 0 && errno != EAGAIN && errno != EINTR)
            return Failed();
        const int64_t left = end - NowMs();
        if (left <= 0)
            return -ETIMEDOUT;
        pollfd p[2] = {{fd, POLLOUT, 0}, {stop, POLLIN, 0}};
        // A poll that times out or reports room loops back to send, and the deadline is checked
        // again there; a readable `stop` wins even when `fd` has room.
        if (poll(p, 2, static_cast<int>(left)) > 0 && p[1].revents)
            return -ECANCELED;
    }
    return 0;
}

int WakeCreate()
{
    const int fd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    return fd < 0 ? Failed() : fd;
}

void LocalWake(int fd)
{
    const uint64_t one = 1;
    // A failed write is ignored: it happens when the counter is already very large, and then the
    // descriptor is readable anyway.
    [[maybe_unused]] const ssize_t w = write(fd, &one, sizeof one);
}

void LocalClose(int fd)
{
    // Negative values, such as an error result or -1, are skipped.
    if (fd >= 0)
        close(fd);
}

} // namespace pf
