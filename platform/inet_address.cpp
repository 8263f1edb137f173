#include "platform/inet_address.h"

#include <arpa/inet.h>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

namespace pf {

static_assert(sizeof(InetAddress::storage) >= sizeof(sockaddr_storage));

namespace {

thread_local int LastErrno = 0;

int Fail()
{
    LastErrno = errno;
    return kSocketError;
}

bool NoSocket(Socket s)
{
    if (s != 0)
        return false;
    LastErrno = ENOTSOCK;
    return true;
}

int Fd(Socket s)
{
    return static_cast<int>(s);
}

sockaddr *Sa(InetAddress &a)
{
    return reinterpret_cast<sockaddr *>(a.storage);
}

const sockaddr *Sa(const InetAddress &a)
{
    return reinterpret_cast<const sockaddr *>(a.storage);
}

sockaddr_in *Sin(InetAddress &a)
{
    return reinterpret_cast<sockaddr_in *>(a.storage);
}

const sockaddr_in *Sin(const InetAddress &a)
{
    return reinterpret_cast<const sockaddr_in *>(a.storage);
}

sockaddr_in6 *Sin6(InetAddress &a)
{
    return reinterpret_cast<sockaddr_in6 *>(a.storage);
}

const sockaddr_in6 *Sin6(const InetAddress &a)
{
    return reinterpret_cast<const sockaddr_in6 *>(a.storage);
}

void Clear(InetAddress *a)
{
    memset(a->storage, 0, sizeof a->storage);
    a->len = 0;
}

void Set4(InetAddress *a, const void *ip4, uint16_t portNet)
{
    Clear(a);
    sockaddr_in *s = Sin(*a);
    s->sin_family = AF_INET;
    memcpy(&s->sin_addr, ip4, 4);
    s->sin_port = portNet;
    a->len = sizeof(sockaddr_in);
}

void Set6(InetAddress *a, const void *ip6, uint16_t portNet, uint32_t scope)
{
    Clear(a);
    sockaddr_in6 *s = Sin6(*a);
    s->sin6_family = AF_INET6;
    memcpy(&s->sin6_addr, ip6, 16);
    s->sin6_port = portNet;
    s->sin6_scope_id = scope;
    a->len = sizeof(sockaddr_in6);
}

bool Mapped(const InetAddress &a)
{
    return Sa(a)->sa_family == AF_INET6 && IN6_IS_ADDR_V4MAPPED(&Sin6(a)->sin6_addr);
}

// An interface index given as digits, or an interface's name.
bool ParseScope(const char *text, uint32_t *scope)
{
    if (*text == 0)
        return false;
    if (text[0] >= '0' && text[0] <= '9') {
        char *end = nullptr;
        errno = 0;
        const unsigned long v = strtoul(text, &end, 10);
        if (*end != 0 || errno != 0 || v > 0xFFFFFFFFul)
            return false;
        *scope = static_cast<uint32_t>(v);
        return true;
    }
    *scope = if_nametoindex(text);
    return *scope != 0;
}

// The system's socket call on an address of either family, with the
// address's own length.
socklen_t LenOf(const InetAddress &a)
{
    return static_cast<socklen_t>(a.len);
}

int Name(Socket s, InetAddress *out, bool peer)
{
    if (NoSocket(s))
        return kSocketError;
    Clear(out);
    socklen_t len = sizeof(sockaddr_storage);
    const int r = peer ? getpeername(Fd(s), Sa(*out), &len) : getsockname(Fd(s), Sa(*out), &len);
    if (r != 0)
        return Fail();
    out->len = len;
    return 0;
}

} // namespace

bool ParseAddress(const char *text, size_t len, uint16_t portNet, InetAddress *out)
{
    // The longest text worth reading: an IPv6 address in brackets and an
    // interface name as its scope.
    constexpr size_t kMaxText = kMaxAddressText + 2 + 1 + IF_NAMESIZE;
    if (len == 0 || len > kMaxText)
        return false;
    char buf[kMaxText + 1];
    for (size_t i = 0; i < len; i++) {
        const unsigned char c = static_cast<unsigned char>(text[i]);
        if (c <= 0x20 || c >= 0x7F)
            return false;
        buf[i] = static_cast<char>(c);
    }
    buf[len] = 0;
    char *p = buf;
    const bool bracketed = p[0] == '[';
    if (bracketed) {
        if (buf[len - 1] != ']')
            return false;
        buf[len - 1] = 0;
        p++;
    }
    uint32_t scope = 0;
    bool scoped = false;
    if (char *pct = strchr(p, '%')) {
        *pct = 0;
        if (!ParseScope(pct + 1, &scope))
            return false;
        scoped = true;
    }
    in_addr v4;
    if (!bracketed && !scoped && inet_pton(AF_INET, p, &v4) == 1) {
        Set4(out, &v4, portNet);
        return true;
    }
    in6_addr v6;
    if (inet_pton(AF_INET6, p, &v6) != 1)
        return false;
    Set6(out, &v6, portNet, scope);
    return true;
}

void AnyAddress6(uint16_t portNet, InetAddress *out)
{
    Set6(out, &in6addr_any, portNet, 0);
}

uint8_t AddressFamily(const InetAddress &a)
{
    switch (Sa(a)->sa_family) {
    case AF_INET:
        return kFamily4;
    case AF_INET6:
        return kFamily6;
    default:
        return kFamilyNone;
    }
}

uint8_t AddressShownFamily(const InetAddress &a)
{
    return Mapped(a) ? kFamily4 : AddressFamily(a);
}

bool AddressIsAny6(const InetAddress &a)
{
    return Sa(a)->sa_family == AF_INET6 && IN6_IS_ADDR_UNSPECIFIED(&Sin6(a)->sin6_addr);
}

uint16_t AddressPort(const InetAddress &a)
{
    switch (Sa(a)->sa_family) {
    case AF_INET:
        return Sin(a)->sin_port;
    case AF_INET6:
        return Sin6(a)->sin6_port;
    default:
        return 0;
    }
}

uint32_t AddressIpv4(const InetAddress &a)
{
    uint32_t ip = 0;
    if (Sa(a)->sa_family == AF_INET)
        ip = Sin(a)->sin_addr.s_addr;
    else if (Mapped(a))
        memcpy(&ip, Sin6(a)->sin6_addr.s6_addr + 12, 4);
    return ip;
}

void AddressText(const InetAddress &a, char *out, size_t size)
{
    char text[INET6_ADDRSTRLEN] = "";
    uint32_t scope = 0;
    if (Sa(a)->sa_family == AF_INET || Mapped(a)) {
        const uint32_t ip = AddressIpv4(a);
        inet_ntop(AF_INET, &ip, text, sizeof text);
    } else if (Sa(a)->sa_family == AF_INET6) {
        inet_ntop(AF_INET6, &Sin6(a)->sin6_addr, text, sizeof text);
        scope = Sin6(a)->sin6_scope_id;
    }
    char whole[INET6_ADDRSTRLEN + 12];
    if (scope != 0)
        snprintf(whole, sizeof whole, "%s%%%u", text, scope);
    else
        snprintf(whole, sizeof whole, "%s", text);
    // A scope that would not fit is left off rather than cutting the address.
    if (strlen(whole) >= size)
        snprintf(whole, sizeof whole, "%s", text);
    snprintf(out, size, "%s", whole);
}

void AddressToRecord(const InetAddress &a, uint8_t *family, uint8_t addr[16], uint16_t *scope)
{
    memset(addr, 0, 16);
    *scope = 0;
    *family = AddressShownFamily(a);
    if (*family == kFamily4) {
        const uint32_t ip = AddressIpv4(a);
        memcpy(addr, &ip, 4);
    } else if (*family == kFamily6) {
        memcpy(addr, &Sin6(a)->sin6_addr, 16);
        *scope = static_cast<uint16_t>(Sin6(a)->sin6_scope_id);
    }
}

bool AddressFromRecord(uint8_t family, const uint8_t addr[16], uint16_t portNet, uint16_t scope,
                       uint8_t socketFamily, InetAddress *out)
{
    if (family == kFamily4 && socketFamily == kFamily4) {
        Set4(out, addr, portNet);
        return true;
    }
    if (family == kFamily4 && socketFamily == kFamily6) {
        uint8_t mapped[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF};
        memcpy(mapped + 12, addr, 4);
        Set6(out, mapped, portNet, 0);
        return true;
    }
    if (family == kFamily6 && socketFamily == kFamily6) {
        Set6(out, addr, portNet, scope);
        return true;
    }
    return false;
}

Socket SocketOfFamily(uint8_t family, bool stream)
{
    const int domain = family == kFamily6 ? AF_INET6 : AF_INET;
    int fd = socket(domain, (stream ? SOCK_STREAM : SOCK_DGRAM) | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        Fail();
        return 0;
    }
    if (domain == AF_INET6) {
        // Dual stack whatever the system's default: "::" takes IPv4 too.
        const int off = 0;
        if (setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &off, sizeof off) != 0) {
            Fail();
            close(fd);
            return 0;
        }
    }
    fd = PlaceAboveSelectRange(fd);
    if (fd < 0) {
        Fail();
        return 0;
    }
    return static_cast<Socket>(fd);
}

int BindAddress(Socket s, const InetAddress &a)
{
    if (NoSocket(s))
        return kSocketError;
    return bind(Fd(s), Sa(a), LenOf(a)) == 0 ? 0 : Fail();
}

int ListenOn(Socket s, int backlog)
{
    if (NoSocket(s))
        return kSocketError;
    return listen(Fd(s), backlog) == 0 ? 0 : Fail();
}

int ConnectAddress(Socket s, const InetAddress &a)
{
    if (NoSocket(s))
        return kSocketError;
    return connect(Fd(s), Sa(a), LenOf(a)) == 0 ? 0 : Fail();
}

int SendToAddress(Socket s, const void *buf, int len, const InetAddress &a)
{
    if (NoSocket(s))
        return kSocketError;
    const ssize_t n = sendto(Fd(s), buf, static_cast<size_t>(len), MSG_NOSIGNAL, Sa(a), LenOf(a));
    return n < 0 ? Fail() : static_cast<int>(n);
}

int RecvFromAddress(Socket s, void *buf, int len, InetAddress *from)
{
    if (NoSocket(s))
        return kSocketError;
    Clear(from);
    msghdr mh{};
    iovec iov{buf, static_cast<size_t>(len)};
    mh.msg_name = from->storage;
    mh.msg_namelen = sizeof(sockaddr_storage);
    mh.msg_iov = &iov;
    mh.msg_iovlen = 1;
    const ssize_t n = recvmsg(Fd(s), &mh, 0);
    if (n < 0)
        return Fail();
    if (mh.msg_flags & MSG_TRUNC) {
        LastErrno = EMSGSIZE;
        return kSocketError;
    }
    from->len = mh.msg_namelen;
    return static_cast<int>(n);
}

int LocalAddressOf(Socket s, InetAddress *out)
{
    return Name(s, out, false);
}

int PeerAddressOf(Socket s, InetAddress *out)
{
    return Name(s, out, true);
}

int AddressLastError()
{
    return WsaError(LastErrno);
}

const char *AddressLastErrorText()
{
    return strerror(LastErrno);
}

} // namespace pf
