// A second wall around the network, under the block rewriting of the
// harness: the harness rewrites the addresses in the records it knows, but
// datagram records are cut from a stream that several writes build, so it
// cannot see every address a send will use. Every bind, connect and sendto
// of the library's code goes through these wrappers instead (the link maps
// them with --wrap): an IPv4 address is forced to 127.0.0.1, an IPv6 one to
// ::1 (::ffff:127.0.0.1 when it is a mapped IPv4 address), and the port into
// the harness's range. Other address families than these and the local one
// are refused.
//
// Name lookups go through getaddrinfo, wrapped the same way, and never reach
// the system's resolver: "localhost" answers ::1 and 127.0.0.1 (as the family
// asks) without looking at the hosts file, whose entries differ from machine
// to machine, and every other name does not exist.
#include "harness.h"

#include <arpa/inet.h>
#include <cerrno>
#include <cstring>
#include <netdb.h>
#include <netinet/in.h>
#include <strings.h>
#include <sys/socket.h>

extern "C" {
int __real_bind(int fd, const sockaddr *a, socklen_t n);
int __real_connect(int fd, const sockaddr *a, socklen_t n);
ssize_t __real_sendto(int fd, const void *buf, size_t len, int flags, const sockaddr *a,
                      socklen_t n);
int __real_getaddrinfo(const char *node, const char *service, const addrinfo *hints,
                       addrinfo **res);
}

namespace {

// Answers false when the address must not be used at all; otherwise the
// address to use, in `out` when it had to change.
bool Confine(const sockaddr *&a, socklen_t &n, sockaddr_storage &out)
{
    if (!a || a->sa_family == AF_UNIX)
        return true;
    if (a->sa_family == AF_INET && n >= sizeof(sockaddr_in)) {
        sockaddr_in in;
        memcpy(&in, a, sizeof in);
        in.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        in.sin_port = htons(zfuzz::SandboxPort(ntohs(in.sin_port)));
        memcpy(&out, &in, sizeof in);
        n = sizeof in;
    } else if (a->sa_family == AF_INET6 && n >= sizeof(sockaddr_in6)) {
        sockaddr_in6 in6;
        memcpy(&in6, a, sizeof in6);
        if (IN6_IS_ADDR_V4MAPPED(&in6.sin6_addr)) {
            static const uint8_t kMapped[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF, 127, 0, 0, 1};
            memcpy(&in6.sin6_addr, kMapped, sizeof kMapped);
        } else {
            in6.sin6_addr = in6addr_loopback;
        }
        in6.sin6_flowinfo = 0;
        in6.sin6_scope_id = 0;
        in6.sin6_port = htons(zfuzz::SandboxPort(ntohs(in6.sin6_port)));
        memcpy(&out, &in6, sizeof in6);
        n = sizeof in6;
    } else {
        return false;
    }
    a = reinterpret_cast<const sockaddr *>(&out);
    return true;
}

// The numeric answer for one loopback address, as the caller's hints ask
// for sockets.
addrinfo *Loopback(const char *text, const char *service, const addrinfo *hints)
{
    addrinfo h;
    memset(&h, 0, sizeof h);
    h.ai_family = AF_UNSPEC;
    h.ai_flags = AI_NUMERICHOST | AI_NUMERICSERV;
    if (hints) {
        h.ai_socktype = hints->ai_socktype;
        h.ai_protocol = hints->ai_protocol;
    }
    addrinfo *res = nullptr;
    return __real_getaddrinfo(text, service, &h, &res) == 0 ? res : nullptr;
}

} // namespace

extern "C" int __wrap_bind(int fd, const sockaddr *a, socklen_t n)
{
    sockaddr_storage s;
    if (!Confine(a, n, s)) {
        errno = EACCES;
        return -1;
    }
    return __real_bind(fd, a, n);
}

extern "C" int __wrap_connect(int fd, const sockaddr *a, socklen_t n)
{
    sockaddr_storage s;
    if (!Confine(a, n, s)) {
        errno = EACCES;
        return -1;
    }
    return __real_connect(fd, a, n);
}

extern "C" ssize_t __wrap_sendto(int fd, const void *buf, size_t len, int flags,
                                 const sockaddr *a, socklen_t n)
{
    sockaddr_storage s;
    if (!Confine(a, n, s)) {
        errno = EACCES;
        return -1;
    }
    return __real_sendto(fd, buf, len, flags, a, n);
}

extern "C" int __wrap_getaddrinfo(const char *node, const char *service, const addrinfo *hints,
                                  addrinfo **res)
{
    *res = nullptr;
    if (!node || strcasecmp(node, "localhost") != 0)
        return EAI_NONAME;
    const int family = hints ? hints->ai_family : AF_UNSPEC;
    if (family != AF_INET && family != AF_INET6 && family != AF_UNSPEC)
        return EAI_FAMILY;
    // One list, IPv6 first: every entry is an allocation of its own, so
    // freeaddrinfo lets the joined list go as one.
    addrinfo *head = family == AF_INET ? nullptr : Loopback("::1", service, hints);
    addrinfo **tail = &head;
    while (*tail)
        tail = &(*tail)->ai_next;
    *tail = family == AF_INET6 ? nullptr : Loopback("127.0.0.1", service, hints);
    *res = head;
    return head ? 0 : EAI_NONAME;
}
