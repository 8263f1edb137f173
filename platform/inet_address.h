// Addresses of either family (IPv4 or IPv6) with their port: parsed from
// text, formatted as text, and the socket calls that take them. Ports travel
// in network byte order as in platform/sockets.h; failures answer -1
// (kSocketError) and AddressLastError tells the Windows Sockets number.
#pragma once

#include "platform/sockets.h"

#include <cstddef>
#include <cstdint>

namespace pf {

// An address and port as the system keeps them (a sockaddr_storage).
struct InetAddress {
    alignas(8) uint8_t storage[128];
    uint32_t len;
};

// Families as the command records number them.
constexpr uint8_t kFamilyNone = 0;
constexpr uint8_t kFamily4 = 4;
constexpr uint8_t kFamily6 = 6;

// The longest address text this file formats, without its NUL.
constexpr size_t kMaxAddressText = 45;

// Parses `len` bytes of text: IPv4 dotted decimal, or IPv6 with or without
// [brackets] and with an optional %scope (an interface index or name). The
// port goes in as given. False when the text does not parse.
bool ParseAddress(const char *text, size_t len, uint16_t portNet, InetAddress *out);
// The unspecified IPv6 address "::" with the port.
void AnyAddress6(uint16_t portNet, InetAddress *out);

// The family of the address as stored: kFamily4 or kFamily6 (kFamilyNone
// for anything else).
uint8_t AddressFamily(const InetAddress &a);
// The family as a host is told it: an IPv4-mapped IPv6 address (an IPv4
// peer of a dual-stack socket) is kFamily4.
uint8_t AddressShownFamily(const InetAddress &a);
// Whether the address is IPv6's unspecified address "::".
bool AddressIsAny6(const InetAddress &a);
uint16_t AddressPort(const InetAddress &a);
// The IPv4 address in network order: an IPv4 address, or the IPv4 address
// inside an IPv4-mapped one; 0 for any other IPv6 address.
uint32_t AddressIpv4(const InetAddress &a);
// The address as NUL-terminated text in `size` bytes (at least 46): an
// IPv4-mapped address as the IPv4 text, a scope as "%index". "" for an
// address of no known family.
void AddressText(const InetAddress &a, char *out, size_t size);

// The address in the form of a datagram record's header: family 4 or 6 (as
// AddressShownFamily), 16 address bytes (an IPv4 address in the first 4, the
// rest 0) and the scope (interface index) cut to 16 bits.
void AddressToRecord(const InetAddress &a, uint8_t *family, uint8_t addr[16], uint16_t *scope);
// The address a record names, for a socket of `socketFamily`: an IPv4
// address for an IPv6 socket becomes the IPv4-mapped address. False for a
// family other than 4 or 6, or an IPv6 address for an IPv4 socket.
bool AddressFromRecord(uint8_t family, const uint8_t addr[16], uint16_t portNet, uint16_t scope,
                       uint8_t socketFamily, InetAddress *out);

// A new TCP (`stream`) or UDP socket of the family, close-on-exec and above
// the select range as SocketTcp's; an IPv6 socket also takes IPv4 (IPV6_V6ONLY
// off). 0 on failure.
Socket SocketOfFamily(uint8_t family, bool stream);
int BindAddress(Socket s, const InetAddress &a);
int ListenOn(Socket s, int backlog);
int ConnectAddress(Socket s, const InetAddress &a);
int SendToAddress(Socket s, const void *buf, int len, const InetAddress &a);
// One datagram and its sender. A datagram longer than len fails with
// kWsaMsgSize (its data is lost).
int RecvFromAddress(Socket s, void *buf, int len, InetAddress *from);
int LocalAddressOf(Socket s, InetAddress *out);
int PeerAddressOf(Socket s, InetAddress *out);

// The Windows Sockets number of the last failure of these calls in this
// thread, and the system's text for it.
int AddressLastError();
const char *AddressLastErrorText();

} // namespace pf
