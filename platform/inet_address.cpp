/*
 * Converts Address values between text, a record of family, 16 address bytes and a 16-bit scope,
 * and the system's socket addresses. ParseAddress reads IPv4 or IPv6 text, with optional brackets
 * and a '%' scope. AddressText and AddressWithPort write text back. The record functions show an
 * IPv4-mapped IPv6 address as IPv4, and AddressFromRecord maps an IPv4 record into that form for
 * an IPv6 socket. Ports stay in network byte order throughout and are copied into system addresses
 * unswapped.
 */
#include "platform/inet_address.h"

#include <arpa/inet.h>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/socket.h>

namespace pf {

namespace {

Address Make4(const void *ip4, uint16_t portNet)
{
    // Value-initialised, so the twelve bytes after the IPv4 address and the scope are zero.
    Address a{};
    a.family = kFamily4;
    memcpy(a.bytes, ip4, 4);
    a.portNet = portNet;
    return a;
}

Address Make6(const void *ip6, uint16_t portNet, uint32_t scope)
{
    Address a{};
    a.family = kFamily6;
    memcpy(a.bytes, ip6, 16);
    a.portNet = portNet;
    a.scope = scope;
    return a;
}

// The address bytes sit unaligned in Address, so they are looked at as
// bytes, not through the system's in6_addr macros.
constexpr uint8_t kMappedPrefix[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF};

// The ::ffff:a.b.c.d form, whose IPv4 address is bytes 12 to 15.
bool Mapped(const Address &a)
{
    return a.family == kFamily6 && memcmp(a.bytes, kMappedPrefix, sizeof kMappedPrefix) == 0;
}

// An interface index given as digits, or an interface's name.
bool ParseScope(const char *text, uint32_t *scope)
{
    if (*text == 0)
        return false;
    // A leading digit means an index, so "2x" fails rather than being looked up as a name. The
    // range check matters where unsigned long is 64 bits.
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
    // if_nametoindex answers 0 for an unknown name, and that is taken as failure. The digits "0"
    // still succeed with scope 0.
    return *scope != 0;
}

} // namespace

bool ParseAddress(const char *text, size_t len, uint16_t portNet, Address *out)
{
    // The longest text worth reading: an IPv6 address in brackets and an
    // interface name as its scope.
    constexpr size_t kMaxText = kMaxAddressText + 2 + 1 + IF_NAMESIZE;
    // The limit keeps the copy inside buf. The text needs no terminator of its own.
    if (len == 0 || len > kMaxText)
        return false;
    char buf[kMaxText + 1];
    for (size_t i = 0; i < len; i++) {
        const unsigned char c = static_cast<unsigned char>(text[i]);
        // Spaces, control characters and non-ASCII bytes refuse the whole text.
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
    // Brackets or a scope force the IPv6 reading.
    if (!bracketed && !scoped && inet_pton(AF_INET, p, &v4) == 1) {
        *out = Make4(&v4, portNet);
        return true;
    }
    in6_addr v6;
    if (inet_pton(AF_INET6, p, &v6) != 1)
        return false;
    *out = Make6(&v6, portNet, scope);
    return true;
}

Address AnyAddress(uint8_t family, uint16_t portNet)
{
    // Any family other than kFamily6 gets the IPv4 wildcard.
    if (family == kFamily6)
        return Make6(&in6addr_any, portNet, 0);
    const uint32_t any = htonl(INADDR_ANY);
    return Make4(&any, portNet);
}

Address Ipv4Address(uint32_t ipNet, uint16_t portNet)
{
    return Make4(&ipNet, portNet);
}

uint8_t AddressShownFamily(const Address &a)
{
    return Mapped(a) ? kFamily4 : a.family;
}

bool AddressIsAny6(const Address &a)
{
    static constexpr uint8_t kZero[16] = {};
    return a.family == kFamily6 && memcmp(a.bytes, kZero, sizeof kZero) == 0;
}

uint32_t AddressIpv4(const Address &a)
{
    // Network byte order as stored. It is 0 for an IPv6 address that is not mapped.
    uint32_t ip = 0;
    if (a.family == kFamily4)
        memcpy(&ip, a.bytes, 4);
    else if (Mapped(a))
        memcpy(&ip, a.bytes + 12, 4);
    return ip;
}

size_t AddressText(const Address &a, char *out, size_t size)
{
    char text[INET6_ADDRSTRLEN] = "";
    uint32_t scope = 0;
    // A mapped address prints dotted, with no scope. Only a plain IPv6 address shows "%scope".
    if (a.family == kFamily4 || Mapped(a)) {
        const uint32_t ip = AddressIpv4(a);
        inet_ntop(AF_INET, &ip, text, sizeof text);
    } else if (a.family == kFamily6) {
        inet_ntop(AF_INET6, a.bytes, text, sizeof text);
        scope = a.scope;
    }
    // Room for '%', ten digits and the terminator.
    char whole[INET6_ADDRSTRLEN + 12];
    if (scope != 0)
        snprintf(whole, sizeof whole, "%s%%%u", text, scope);
    else
        snprintf(whole, sizeof whole, "%s", text);
    // A scope that would not fit is left off rather than cutting the address.
    if (strlen(whole) >= size)
        snprintf(whole, sizeof whole, "%s", text);
    // Answers the length written, which is 0 when size is 0. If even the bare address does not
    // fit, snprintf cuts it.
    if (size == 0)
        return 0;
    snprintf(out, size, "%s", whole);
    return strlen(out);
}

void AddressWithPort(const Address &a, char *out, size_t size)
{
    char text[kMaxAddressText + 1];
    AddressText(a, text, sizeof text);
    const unsigned port = ntohs(a.portNet);
    snprintf(out, size, a.family == kFamily6 ? "[%s]:%u" : "%s:%u", text, port);
}

void AddressToRecord(const Address &a, uint8_t *family, uint8_t addr[16], uint16_t *scope)
{
    memset(addr, 0, 16);
    *scope = 0;
    *family = AddressShownFamily(a);
    // A mapped address becomes an IPv4 record with its four bytes first. The scope is cut to 16
    // bits. An unknown family leaves everything zero.
    if (*family == kFamily4) {
        const uint32_t ip = AddressIpv4(a);
        memcpy(addr, &ip, 4);
    } else if (*family == kFamily6) {
        memcpy(addr, a.bytes, 16);
        *scope = static_cast<uint16_t>(a.scope);
    }
}

bool AddressFromRecord(uint8_t family, const uint8_t addr[16], uint16_t portNet, uint16_t scope,
                       uint8_t socketFamily, Address *out)
{
    if (family == kFamily4 && socketFamily == kFamily4) {
        *out = Make4(addr, portNet);
        return true;
    }
    // An IPv4 record for an IPv6 socket becomes ::ffff:a.b.c.d with scope 0. An IPv6 record for an
    // IPv4 socket is refused.
    if (family == kFamily4 && socketFamily == kFamily6) {
        uint8_t mapped[16];
        memcpy(mapped, kMappedPrefix, sizeof kMappedPrefix);
        memcpy(mapped + 12, addr, 4);
        *out = Make6(mapped, portNet, 0);
        return true;
    }
    if (family == kFamily6 && socketFamily == kFamily6) {
        *out = Make6(addr, portNet, scope);
        return true;
    }
    return false;
}

uint32_t AddressToSystem(const Address &a, sockaddr_storage *out)
{
    if (a.family == kFamily4) {
        sockaddr_in *s = reinterpret_cast<sockaddr_in *>(out);
        *s = sockaddr_in{};
        s->sin_family = AF_INET;
        s->sin_port = a.portNet;
        memcpy(&s->sin_addr, a.bytes, 4);
        // The answer is the length to pass with the address, and 0 for an unknown family.
        return sizeof *s;
    }
    if (a.family == kFamily6) {
        sockaddr_in6 *s = reinterpret_cast<sockaddr_in6 *>(out);
        *s = sockaddr_in6{};
        s->sin6_family = AF_INET6;
        s->sin6_port = a.portNet;
        memcpy(&s->sin6_addr, a.bytes, 16);
        s->sin6_scope_id = a.scope;
        return sizeof *s;
    }
    return 0;
}

void AddressFromSystem(const sockaddr *sa, uint32_t len, Address *out)
{
    // A length too short for the family, or another family, yields an all-zero Address.
    if (sa->sa_family == AF_INET && len >= sizeof(sockaddr_in)) {
        const sockaddr_in *s = reinterpret_cast<const sockaddr_in *>(sa);
        *out = Make4(&s->sin_addr, s->sin_port);
    } else if (sa->sa_family == AF_INET6 && len >= sizeof(sockaddr_in6)) {
        const sockaddr_in6 *s = reinterpret_cast<const sockaddr_in6 *>(sa);
        *out = Make6(&s->sin6_addr, s->sin6_port, s->sin6_scope_id);
    } else {
        *out = Address{};
    }
}

} // namespace pf
