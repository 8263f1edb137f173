#include "platform/sockets.h"

#include "platform/readiness_loop.h"

#include <arpa/inet.h>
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

struct ErrMap {
    int err;
    uint16_t wsa;
};

// errno to Windows Sockets numbers. A connect in progress is "would block"
// to the library, as it is to Windows Sockets.
constexpr ErrMap kErrMap[] = {
    {EINTR, kWsaInterrupted},       {EBADF, 10009},          {EACCES, 10013},
    {EFAULT, 10014},         {EINVAL, kWsaInvalid},     {EMFILE, 10024},
    {EAGAIN, kWsaWouldBlock}, {EINPROGRESS, kWsaWouldBlock},
    {EALREADY, 10037},       {ENOTSOCK, 10038},       {EDESTADDRREQ, 10039},
    {EMSGSIZE, kWsaMsgSize}, {EPROTOTYPE, 10041},     {ENOPROTOOPT, 10042},
    {EPROTONOSUPPORT, 10043}, {ESOCKTNOSUPPORT, 10044}, {EOPNOTSUPP, 10045},
    {EPFNOSUPPORT, 10046},   {EAFNOSUPPORT, 10047},   {EADDRINUSE, 10048},
    {EADDRNOTAVAIL, 10049},  {ENETDOWN, 10050},       {ENETUNREACH, 10051},
    {ENETRESET, 10052},      {ECONNABORTED, kWsaConnAborted},
    {ECONNRESET, kWsaConnReset}, {EPIPE, kWsaConnReset}, {ENOBUFS, 10055},
    {EISCONN, 10056},        {ENOTCONN, kWsaNotConnected}, {ESHUTDOWN, 10058},
    {ETOOMANYREFS, 10059},   {ETIMEDOUT, 10060},      {ECONNREFUSED, kWsaConnRefused},
    {ELOOP, 10062},          {ENAMETOOLONG, 10063},   {EHOSTDOWN, 10064},
    {EHOSTUNREACH, 10065},
};

thread_local int LastWsa = 0;

int Fail()
{
    LastWsa = WsaError(errno);
    return kSocketError;
}

int Fd(Socket s)
{
    return static_cast<int>(s);
}

// 0 means "no socket" in a port; such a number is never handed to the
// system, where it would be the process's standard input.
bool NoSocket(Socket s)
{
    if (s != 0)
        return false;
    LastWsa = 10038; // not a socket
    return true;
}

Socket Keep(int fd)
{
    if (fd < 0) {
        Fail();
        return 0;
    }
    fd = PlaceAboveSelectRange(fd);
    if (fd < 0) {
        Fail();
        return 0;
    }
    return static_cast<Socket>(fd);
}

sockaddr_in Addr(uint32_t ipNet, uint16_t portNet)
{
    sockaddr_in a;
    memset(&a, 0, sizeof a);
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = ipNet;
    a.sin_port = portNet;
    return a;
}

// The IPv4 address and port of an address the system wrote into storage
// that holds either family: an IPv4 one, or an IPv4-mapped IPv6 one (an
// IPv4 peer of a dual-stack socket). Any other IPv6 address has no answer
// in these calls' terms: false, with "address family not supported".
bool Ipv4Of(const sockaddr_storage &a, socklen_t len, uint32_t *ipNet, uint16_t *portNet)
{
    if (a.ss_family == AF_INET && len >= sizeof(sockaddr_in)) {
        const sockaddr_in *in = reinterpret_cast<const sockaddr_in *>(&a);
        *ipNet = in->sin_addr.s_addr;
        *portNet = in->sin_port;
        return true;
    }
    const sockaddr_in6 *in6 = reinterpret_cast<const sockaddr_in6 *>(&a);
    if (a.ss_family == AF_INET6 && len >= sizeof(sockaddr_in6) && IN6_IS_ADDR_V4MAPPED(&in6->sin6_addr)) {
        memcpy(ipNet, in6->sin6_addr.s6_addr + 12, 4);
        *portNet = in6->sin6_port;
        return true;
    }
    LastWsa = WsaError(EAFNOSUPPORT);
    return false;
}

int NameOf(Socket s, bool peer, uint32_t *ipNet, uint16_t *portNet)
{
    if (NoSocket(s))
        return kSocketError;
    sockaddr_storage a;
    memset(&a, 0, sizeof a);
    socklen_t len = sizeof a;
    sockaddr *sa = reinterpret_cast<sockaddr *>(&a);
    if ((peer ? getpeername(Fd(s), sa, &len) : getsockname(Fd(s), sa, &len)) != 0)
        return Fail();
    return Ipv4Of(a, len, ipNet, portNet) ? 0 : kSocketError;
}

int SetInt(Socket s, int level, int opt, int v)
{
    if (NoSocket(s))
        return kSocketError;
    return setsockopt(Fd(s), level, opt, &v, sizeof v) == 0 ? 0 : Fail();
}

short PollOne(Socket s, short events)
{
    if (NoSocket(s))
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

uint16_t WsaError(int err)
{
    for (const ErrMap &m : kErrMap)
        if (m.err == err)
            return m.wsa;
    return kWsaInvalid;
}

int SocketLastError()
{
    return LastWsa;
}

const char *WsaErrorText(int wsa)
{
    for (const ErrMap &m : kErrMap)
        if (m.wsa == wsa)
            return strerror(m.err);
    return "unknown error";
}

int SocketPendingError(Socket s)
{
    int e = 0;
    socklen_t len = sizeof e;
    if (NoSocket(s) || getsockopt(Fd(s), SOL_SOCKET, SO_ERROR, &e, &len) != 0 || e == 0)
        return 0;
    return WsaError(e);
}

void SocketsStartup()
{
    rlimit rl;
    if (getrlimit(RLIMIT_NOFILE, &rl) == 0 && rl.rlim_cur < rl.rlim_max) {
        rl.rlim_cur = rl.rlim_max;
        setrlimit(RLIMIT_NOFILE, &rl);
    }
}

Socket SocketTcp()
{
    return Keep(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
}

Socket SocketUdp()
{
    return Keep(socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
}

int CloseSocket(Socket s)
{
    if (NoSocket(s))
        return kSocketError;
    ForgetSocket(s);
    return close(Fd(s)) == 0 ? 0 : Fail();
}

int SetNonBlocking(Socket s)
{
    if (NoSocket(s))
        return kSocketError;
    int fl = fcntl(Fd(s), F_GETFL);
    if (fl < 0 || fcntl(Fd(s), F_SETFL, fl | O_NONBLOCK) < 0)
        return Fail();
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
    if (NoSocket(s))
        return kSocketError;
    linger l;
    l.l_onoff = onoff;
    l.l_linger = seconds;
    return setsockopt(Fd(s), SOL_SOCKET, SO_LINGER, &l, sizeof l) == 0 ? 0 : Fail();
}

int Bind(Socket s, uint32_t ipNet, uint16_t portNet)
{
    if (NoSocket(s))
        return kSocketError;
    sockaddr_in a = Addr(ipNet, portNet);
    return bind(Fd(s), reinterpret_cast<sockaddr *>(&a), sizeof a) == 0 ? 0 : Fail();
}

int Listen(Socket s, int backlog)
{
    if (NoSocket(s))
        return kSocketError;
    return listen(Fd(s), backlog) == 0 ? 0 : Fail();
}

Socket Accept(Socket s)
{
    if (NoSocket(s))
        return 0;
    // Non-blocking and close-on-exec from the start: the listener's own
    // non-blocking flag is not passed on to the sockets it accepts.
    return Keep(accept4(Fd(s), nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC));
}

int Connect(Socket s, uint32_t ipNet, uint16_t portNet)
{
    if (NoSocket(s))
        return kSocketError;
    sockaddr_in a = Addr(ipNet, portNet);
    return connect(Fd(s), reinterpret_cast<sockaddr *>(&a), sizeof a) == 0 ? 0 : Fail();
}

int Recv(Socket s, void *buf, int len, bool peek)
{
    if (NoSocket(s))
        return kSocketError;
    ssize_t n = recv(Fd(s), buf, static_cast<size_t>(len), peek ? MSG_PEEK : 0);
    return n < 0 ? Fail() : static_cast<int>(n);
}

int RecvV(Socket s, const IoSeg *segs, int count)
{
    if (NoSocket(s))
        return kSocketError;
    msghdr mh{};
    mh.msg_iov = reinterpret_cast<iovec *>(const_cast<IoSeg *>(segs));
    mh.msg_iovlen = static_cast<size_t>(count);
    ssize_t n = recvmsg(Fd(s), &mh, 0);
    return n < 0 ? Fail() : static_cast<int>(n);
}

int SendV(Socket s, const IoSeg *segs, int count)
{
    if (NoSocket(s))
        return kSocketError;
    msghdr mh{};
    mh.msg_iov = reinterpret_cast<iovec *>(const_cast<IoSeg *>(segs));
    mh.msg_iovlen = static_cast<size_t>(count);
    ssize_t n = sendmsg(Fd(s), &mh, MSG_NOSIGNAL);
    return n < 0 ? Fail() : static_cast<int>(n);
}

int Send(Socket s, const void *buf, int len)
{
    if (NoSocket(s))
        return kSocketError;
    ssize_t n = send(Fd(s), buf, static_cast<size_t>(len), MSG_NOSIGNAL);
    return n < 0 ? Fail() : static_cast<int>(n);
}

int RecvFrom(Socket s, void *buf, int len, uint32_t *ipNet, uint16_t *portNet)
{
    if (NoSocket(s))
        return kSocketError;
    sockaddr_storage a;
    memset(&a, 0, sizeof a);
    msghdr mh{};
    iovec iov{buf, static_cast<size_t>(len)};
    mh.msg_name = &a;
    mh.msg_namelen = sizeof a;
    mh.msg_iov = &iov;
    mh.msg_iovlen = 1;
    ssize_t n = recvmsg(Fd(s), &mh, 0);
    if (n < 0)
        return Fail();
    if (mh.msg_flags & MSG_TRUNC) {
        LastWsa = kWsaMsgSize;
        return kSocketError;
    }
    if (!Ipv4Of(a, mh.msg_namelen, ipNet, portNet))
        return kSocketError;
    return static_cast<int>(n);
}

int SendTo(Socket s, const void *buf, int len, uint32_t ipNet, uint16_t portNet)
{
    if (NoSocket(s))
        return kSocketError;
    sockaddr_in a = Addr(ipNet, portNet);
    ssize_t n = sendto(Fd(s), buf, static_cast<size_t>(len), MSG_NOSIGNAL,
                       reinterpret_cast<sockaddr *>(&a), sizeof a);
    return n < 0 ? Fail() : static_cast<int>(n);
}

int ShutdownSend(Socket s)
{
    if (NoSocket(s))
        return kSocketError;
    return shutdown(Fd(s), SHUT_WR) == 0 ? 0 : Fail();
}

int GetSockName(Socket s, uint32_t *ipNet, uint16_t *portNet)
{
    return NameOf(s, false, ipNet, portNet);
}

int GetPeerName(Socket s, uint32_t *ipNet, uint16_t *portNet)
{
    return NameOf(s, true, ipNet, portNet);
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
