// Addresses of either family (IPv4 or IPv6) with their port: parsed from
// text, formatted as text, and carried in the datagram records' form. The
// socket calls that take them are in platform/sockets.h.
#pragma once

#include <cstddef>
#include <cstdint>

struct sockaddr;
struct sockaddr_storage;

namespace pf {

// Families as the command records number them.
constexpr uint8_t kFamilyNone = 0;
constexpr uint8_t kFamily4 = 4;
constexpr uint8_t kFamily6 = 6;

// An address and its port, in network byte order. An IPv4 address is the
// first 4 bytes; an IPv4 peer of a dual-stack socket is the IPv6 address the
// system gives for it (::ffff:a.b.c.d), which AddressShownFamily tells as
// IPv4.
struct Address {
    uint8_t family;    // kFamily4, kFamily6, or kFamilyNone
    uint8_t bytes[16];
    uint16_t portNet;
    uint32_t scope;    // IPv6: the interface index, 0 for none
};

// The longest address text AddressText writes, without its NUL.
constexpr size_t kMaxAddressText = 45;

// Parses `len` bytes of text: IPv4 dotted decimal, or IPv6 with or without
// [brackets] and with an optional %scope (an interface index or name). The
// port goes in as given. False when the text does not parse.
bool ParseAddress(const char *text, size_t len, uint16_t portNet, Address *out);
// The unspecified address of the family ("0.0.0.0" or "::") with the port.
Address AnyAddress(uint8_t family, uint16_t portNet);
// An IPv4 address and port, both in network order.
Address Ipv4Address(uint32_t ipNet, uint16_t portNet);

// The family as a host is told it: an IPv4-mapped IPv6 address is kFamily4.
uint8_t AddressShownFamily(const Address &a);
// Whether the address is IPv6's unspecified address "::".
bool AddressIsAny6(const Address &a);
// The IPv4 address in network order: an IPv4 address, or the IPv4 address
// inside an IPv4-mapped one; 0 for any other IPv6 address.
uint32_t AddressIpv4(const Address &a);
// The address as NUL-terminated text in `size` bytes (at least 46): an
// IPv4-mapped address as the IPv4 text, a scope as "%index", left off when
// the whole would not fit. Answers the text's length; "" (0) for an address
// of no known family.
size_t AddressText(const Address &a, char *out, size_t size);
// "a.b.c.d:port" or "[v6]:port", for log lines.
constexpr size_t kMaxAddressWithPort = kMaxAddressText + 8;
void AddressWithPort(const Address &a, char *out, size_t size);

// The address in the form of a datagram record's header: family 4 or 6 (as
// AddressShownFamily), 16 address bytes (an IPv4 address in the first 4, the
// rest 0) and the scope (interface index) cut to 16 bits.
void AddressToRecord(const Address &a, uint8_t *family, uint8_t addr[16], uint16_t *scope);
// The address a record names, for a socket of `socketFamily`: an IPv4
// address for an IPv6 socket becomes the IPv4-mapped address. False for a
// family other than 4 or 6, or an IPv6 address for an IPv4 socket.
bool AddressFromRecord(uint8_t family, const uint8_t addr[16], uint16_t portNet, uint16_t scope,
                       uint8_t socketFamily, Address *out);

// Between an address and the system's form of it, for platform/ only. To the
// system: the length of what was written, 0 for an address of no known
// family. From the system: an address of another family, or one too short
// for its family, is kFamilyNone.
uint32_t AddressToSystem(const Address &a, sockaddr_storage *out);
void AddressFromSystem(const sockaddr *sa, uint32_t len, Address *out);

} // namespace pf
