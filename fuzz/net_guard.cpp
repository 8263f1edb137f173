// A second wall around the network, under the block rewriting of the
// harness: the harness rewrites the addresses in the records it knows, but
// datagram records are cut from a stream that several writes build, so it
// cannot see every address a send will use. Every bind, connect and sendto
// of the library's code goes through these wrappers instead (the link maps
// them with --wrap), and an IPv4 address is forced to 127.0.0.1 and its port
// into the harness's range. Other address families than IPv4 and the local
// one are refused.
#include "harness.h"

#include <arpa/inet.h>
#include <cerrno>
#include <cstring>
#include <netinet/in.h>
#include <sys/socket.h>

extern "C" {
int __real_bind(int fd, const sockaddr *a, socklen_t n);
int __real_connect(int fd, const sockaddr *a, socklen_t n);
ssize_t __real_sendto(int fd, const void *buf, size_t len, int flags, const sockaddr *a,
                      socklen_t n);
}

namespace {

// Answers false when the address must not be used at all; otherwise the
// address to use, in `out` when it had to change.
bool Confine(const sockaddr *&a, socklen_t &n, sockaddr_in &out)
{
    if (!a || a->sa_family == AF_UNIX)
        return true;
    if (a->sa_family != AF_INET || n < sizeof(sockaddr_in))
        return false;
    memcpy(&out, a, sizeof out);
    out.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    out.sin_port = htons(zfuzz::SandboxPort(ntohs(out.sin_port)));
    a = reinterpret_cast<const sockaddr *>(&out);
    n = sizeof out;
    return true;
}

} // namespace

extern "C" int __wrap_bind(int fd, const sockaddr *a, socklen_t n)
{
    sockaddr_in in;
    if (!Confine(a, n, in)) {
        errno = EACCES;
        return -1;
    }
    return __real_bind(fd, a, n);
}

extern "C" int __wrap_connect(int fd, const sockaddr *a, socklen_t n)
{
    sockaddr_in in;
    if (!Confine(a, n, in)) {
        errno = EACCES;
        return -1;
    }
    return __real_connect(fd, a, n);
}

extern "C" ssize_t __wrap_sendto(int fd, const void *buf, size_t len, int flags,
                                 const sockaddr *a, socklen_t n)
{
    sockaddr_in in;
    if (!Confine(a, n, in)) {
        errno = EACCES;
        return -1;
    }
    return __real_sendto(fd, buf, len, flags, a, n);
}
