#include "platform/sockets.h"

#include "platform/readiness_loop.h"

#include <cerrno>
#include <cstddef>
#include <cstring>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

namespace pf {

static_assert(sizeof(IoSeg) == sizeof(iovec) && offsetof(IoSeg, len) == offsetof(iovec, iov_len));

namespace {

// A failure found here rather than by the system, answered as the system's
// would be.
int Fail(int err)
{
    errno = -err;
    return err;
}

// 0 means "no socket" in a port: every call refuses it with kErrNotSocket
// rather than hand the system the process's standard input.
int Fd(Socket s)
{
    return static_cast<int>(s);
}

int Done(int r)
{
    return r == 0 ? 0 : -errno;
}

int Count(ssize_t n)
{
    return n < 0 ? -errno : static_cast<int>(n);
}

// A descriptor a call made, kept as a socket above the select range.
int Keep(int fd)
{
    if (fd >= 0)
        fd = PlaceAboveSelectRange(fd);
    return fd < 0 ? -errno : fd;
}

int NameOf(Socket s, bool peer, Address *out)
{
    if (s == 0)
        return Fail(kErrNotSocket);
    sockaddr_storage a;
    memset(&a, 0, sizeof a);
    socklen_t len = sizeof a;
    sockaddr *sa = reinterpret_cast<sockaddr *>(&a);
    if ((peer ? getpeername(Fd(s), sa, &len) : getsockname(Fd(s), sa, &len)) != 0)
        return -errno;
    AddressFromSystem(sa, len, out);
    return 0;
}

int SetInt(Socket s, int level, int opt, int v)
{
    if (s == 0)
        return Fail(kErrNotSocket);
    return Done(setsockopt(Fd(s), level, opt, &v, sizeof v));
}

short PollOne(Socket s, short events)
{
    if (s == 0)
        return POLLNVAL;
    pollfd p{Fd(s), events, 0};
    if (poll(&p, 1, 0) <= 0)
        return 0;
    return p.revents;
}

} // namespace

// select() watches descriptors 0 to 1023 only. The library's descriptors
// go above that range when the open-file limit allows, so that a host that
// uses select() on its own descriptors keeps finding low numbers free
// however many connections the library holds. Descriptor 0 is never kept:
// 0 stands for "no socket" in a port.
int PlaceAboveSelectRange(int fd)
{
    constexpr int kFirstHigh = 1024;
    if (fd < 0 || fd >= kFirstHigh)
        return fd;
    int moved = fcntl(fd, F_DUPFD_CLOEXEC, kFirstHigh);
    if (moved < 0) {
        if (fd != 0)
            return fd; // the limit does not reach past the range: stay low
        moved = fcntl(fd, F_DUPFD_CLOEXEC, 1);
    }
    const int e = errno;
    close(fd);
    errno = e;
    return moved;
}

void SocketsStartup()
{
    rlimit rl;
    if (getrlimit(RLIMIT_NOFILE, &rl) == 0 && rl.rlim_cur < rl.rlim_max) {
        rl.rlim_cur = rl.rlim_max;
        setrlimit(RLIMIT_NOFILE, &rl);
    }
}

int OpenSocket(uint8_t family, SocketKind kind)
{
    if (family != kFamily4 && family != kFamily6)
        return Fail(kErrFamily);
    const int domain = family == kFamily6 ? AF_INET6 : AF_INET;
    const int fd = socket(domain, (kind == kSocketTcp ? SOCK_STREAM : SOCK_DGRAM) | SOCK_CLOEXEC, 0);
    if (fd >= 0 && domain == AF_INET6) {
        const int off = 0;
        if (setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &off, sizeof off) != 0) {
            const int err = -errno;
            close(fd);
            return Fail(err);
        }
    }
    return Keep(fd);
}

int AcceptSocket(Socket listener)
{
    if (listener == 0)
        return Fail(kErrNotSocket);
    // Non-blocking and close-on-exec from the start: the listener's own
    // non-blocking flag is not passed on to the sockets it accepts.
    return Keep(accept4(Fd(listener), nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC));
}

int CloseSocket(Socket s)
{
    if (s == 0)
        return Fail(kErrNotSocket);
    ForgetSocket(s);
    return Done(close(Fd(s)));
}

int SetNonBlocking(Socket s)
{
    if (s == 0)
        return Fail(kErrNotSocket);
    const int fl = fcntl(Fd(s), F_GETFL);
    if (fl < 0 || fcntl(Fd(s), F_SETFL, fl | O_NONBLOCK) < 0)
        return -errno;
    return 0;
}

int SetKeepAlive(Socket s)
{
    return SetInt(s, SOL_SOCKET, SO_KEEPALIVE, 1);
}

int SetNoDelay(Socket s)
{
    return SetInt(s, IPPROTO_TCP, TCP_NODELAY, 1);
}

int SetOobInline(Socket s)
{
    return SetInt(s, SOL_SOCKET, SO_OOBINLINE, 1);
}

int SetReuseAddr(Socket s)
{
    return SetInt(s, SOL_SOCKET, SO_REUSEADDR, 1);
}

int SetSoLinger(Socket s, int onoff, int seconds)
{
    if (s == 0)
        return Fail(kErrNotSocket);
    linger l;
    l.l_onoff = onoff;
    l.l_linger = seconds;
    return Done(setsockopt(Fd(s), SOL_SOCKET, SO_LINGER, &l, sizeof l));
}

int Bind(Socket s, const Address &a)
{
    if (s == 0)
        return Fail(kErrNotSocket);
    sockaddr_storage sa;
    const socklen_t len = AddressToSystem(a, &sa);
    if (len == 0)
        return Fail(kErrFamily);
    return Done(bind(Fd(s), reinterpret_cast<sockaddr *>(&sa), len));
}

int Listen(Socket s, int backlog)
{
    if (s == 0)
        return Fail(kErrNotSocket);
    return Done(listen(Fd(s), backlog));
}

int Connect(Socket s, const Address &a)
{
    if (s == 0)
        return Fail(kErrNotSocket);
    sockaddr_storage sa;
    const socklen_t len = AddressToSystem(a, &sa);
    if (len == 0)
        return Fail(kErrFamily);
    return Done(connect(Fd(s), reinterpret_cast<sockaddr *>(&sa), len));
}

int ShutdownSend(Socket s)
{
    if (s == 0)
        return Fail(kErrNotSocket);
    return Done(shutdown(Fd(s), SHUT_WR));
}

int Recv(Socket s, void *buf, int len, bool peek)
{
    if (s == 0)
        return Fail(kErrNotSocket);
    return Count(recv(Fd(s), buf, static_cast<size_t>(len), peek ? MSG_PEEK : 0));
}

int RecvV(Socket s, const IoSeg *segs, int count)
{
    if (s == 0)
        return Fail(kErrNotSocket);
    msghdr mh{};
    mh.msg_iov = reinterpret_cast<iovec *>(const_cast<IoSeg *>(segs));
    mh.msg_iovlen = static_cast<size_t>(count);
    return Count(recvmsg(Fd(s), &mh, 0));
}

int SendV(Socket s, const IoSeg *segs, int count)
{
    if (s == 0)
        return Fail(kErrNotSocket);
    msghdr mh{};
    mh.msg_iov = reinterpret_cast<iovec *>(const_cast<IoSeg *>(segs));
    mh.msg_iovlen = static_cast<size_t>(count);
    return Count(sendmsg(Fd(s), &mh, MSG_NOSIGNAL));
}

int Send(Socket s, const void *buf, int len)
{
    if (s == 0)
        return Fail(kErrNotSocket);
    return Count(send(Fd(s), buf, static_cast<size_t>(len), MSG_NOSIGNAL));
}

int RecvFrom(Socket s, void *buf, int len, Address *from)
{
    if (s == 0)
        return Fail(kErrNotSocket);
    sockaddr_storage a;
    memset(&a, 0, sizeof a);
    msghdr mh{};
    iovec iov{buf, static_cast<size_t>(len)};
    mh.msg_name = &a;
    mh.msg_namelen = sizeof a;
    mh.msg_iov = &iov;
    mh.msg_iovlen = 1;
    const ssize_t n = recvmsg(Fd(s), &mh, 0);
    if (n < 0)
        return -errno;
    if (mh.msg_flags & MSG_TRUNC)
        return Fail(kErrMsgSize);
    AddressFromSystem(reinterpret_cast<sockaddr *>(&a), mh.msg_namelen, from);
    return static_cast<int>(n);
}

int SendTo(Socket s, const void *buf, int len, const Address &to)
{
    if (s == 0)
        return Fail(kErrNotSocket);
    sockaddr_storage sa;
    const socklen_t salen = AddressToSystem(to, &sa);
    if (salen == 0)
        return Fail(kErrFamily);
    return Count(sendto(Fd(s), buf, static_cast<size_t>(len), MSG_NOSIGNAL, reinterpret_cast<sockaddr *>(&sa), salen));
}

int LocalAddress(Socket s, Address *out)
{
    return NameOf(s, false, out);
}

int PeerAddress(Socket s, Address *out)
{
    return NameOf(s, true, out);
}

int PendingError(Socket s)
{
    int e = 0;
    socklen_t len = sizeof e;
    if (s == 0 || getsockopt(Fd(s), SOL_SOCKET, SO_ERROR, &e, &len) != 0)
        return 0;
    return -e;
}

// A refused or failed connect shows as writable with a hang-up on Linux; the
// hang-up and the error put it in the exception set instead.
bool SelectWritable(Socket s)
{
    short r = PollOne(s, POLLOUT);
    return (r & POLLOUT) && !(r & (POLLERR | POLLHUP));
}

bool SelectException(Socket s)
{
    return PollOne(s, POLLOUT) & (POLLERR | POLLHUP);
}

} // namespace pf
