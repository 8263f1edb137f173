// Sockets. A socket is a nonzero 32-bit number (0 means "no socket", as it
// does in a port); addresses and ports travel in network byte order. Every
// call answers as platform/errors.h says: a count or 0, or a negative errno.
#pragma once

#include "platform/errors.h"
#include "platform/inet_address.h"

#include <cstddef>
#include <cstdint>

namespace pf {

using Socket = uint32_t;

enum SocketKind : uint8_t {
    kSocketTcp,
    kSocketUdp,
};

// Moves a new descriptor of the library's above the range select() can
// watch (0 to 1023) when the open-file limit allows, and never leaves it at
// 0. Answers the descriptor to use (close-on-exec), or -1 with errno set;
// a negative `fd` (a failed call's answer) is answered as it is.
int PlaceAboveSelectRange(int fd);

// Raises the open-file limit so that every port can hold a socket.
void SocketsStartup();

// A new socket of the family (kFamily4 or kFamily6), close-on-exec, above
// the select range: its number (never 0), or a negative errno. An IPv6
// socket also takes IPv4 (IPV6_V6ONLY off), whatever the system's default.
// The number is answered rather than written through a pointer, as the
// ports that keep it are packed records.
int OpenSocket(uint8_t family, SocketKind kind);
// Takes a waiting connection, already non-blocking and close-on-exec: its
// number, or a negative errno (kErrAgain when there is none).
int AcceptSocket(Socket listener);
int CloseSocket(Socket s);

int SetNonBlocking(Socket s);
int SetKeepAlive(Socket s);
int SetOobInline(Socket s);
// Sends each write at once, without waiting for the peer to acknowledge
// what is in flight (Nagle's algorithm off).
int SetNoDelay(Socket s);
int SetReuseAddr(Socket s);
int SetSoLinger(Socket s, int onoff, int seconds);

int Bind(Socket s, const Address &a);
int Listen(Socket s, int backlog);
// On a non-blocking socket: kErrInProgress while the connect goes on.
int Connect(Socket s, const Address &a);
// Ends sending; the peer sees end of stream once the queued data is out.
int ShutdownSend(Socket s);

// One piece of a scattered buffer.
struct IoSeg {
    void *base;
    size_t len;
};
int Recv(Socket s, void *buf, int len, bool peek);
// Receives into, or sends from, the pieces in order, as one call would with
// one contiguous buffer. Sending never raises SIGPIPE.
int RecvV(Socket s, const IoSeg *segs, int count);
int SendV(Socket s, const IoSeg *segs, int count);
int Send(Socket s, const void *buf, int len);

// One datagram and its sender. A datagram longer than len fails with
// kErrMsgSize (its data is lost).
int RecvFrom(Socket s, void *buf, int len, Address *from);
int SendTo(Socket s, const void *buf, int len, const Address &to);

// The socket's own address and its peer's, as the system gives them: on a
// dual-stack socket an IPv4 peer is an IPv4-mapped IPv6 address.
int LocalAddress(Socket s, Address *out);
int PeerAddress(Socket s, Address *out);

// The error pending on the socket, taking it; 0 when there is none or it
// cannot be read.
int PendingError(Socket s);
// Zero-wait polls of a connecting socket: writable means connected; a
// connect that failed is in the exception set, never writable.
bool SelectWritable(Socket s);
bool SelectException(Socket s);

// Old form, kept until the engine moves to the one above.
constexpr int kSocketError = -1;
// Old form, kept until the engine moves to the one above.
constexpr uint16_t kWsaInterrupted = WinsockNumber(-EINTR);
constexpr uint16_t kWsaInvalid = WinsockNumber(-EINVAL);
constexpr uint16_t kWsaWouldBlock = WinsockNumber(kErrAgain);
constexpr uint16_t kWsaMsgSize = WinsockNumber(kErrMsgSize);
constexpr uint16_t kWsaConnAborted = WinsockNumber(kErrConnAborted);
constexpr uint16_t kWsaConnReset = WinsockNumber(kErrConnReset);
constexpr uint16_t kWsaNotConnected = WinsockNumber(-ENOTCONN);
constexpr uint16_t kWsaConnRefused = WinsockNumber(kErrConnRefused);
// Old form, kept until the engine moves to the one above: the number for a
// positive errno value.
inline uint16_t WsaError(int err)
{
    return WinsockNumber(-err);
}
// Old form, kept until the engine moves to the one above: the calls leave
// their failure in errno as well.
inline int SocketLastError()
{
    return WinsockNumber(-errno);
}
// Old form, kept until the engine moves to the one above.
inline const char *WsaErrorText(int wsa)
{
    return WinsockText(wsa);
}
// Old form, kept until the engine moves to the one above.
inline int SocketPendingError(Socket s)
{
    const int err = PendingError(s);
    return err ? WinsockNumber(err) : 0;
}
// Old form, kept until the engine moves to the one above.
inline Socket SocketTcp()
{
    const int s = OpenSocket(kFamily4, kSocketTcp);
    return s < 0 ? 0 : static_cast<Socket>(s);
}
// Old form, kept until the engine moves to the one above.
inline Socket SocketUdp()
{
    const int s = OpenSocket(kFamily4, kSocketUdp);
    return s < 0 ? 0 : static_cast<Socket>(s);
}
// Old form, kept until the engine moves to the one above.
inline Socket SocketOfFamily(uint8_t family, bool stream)
{
    const int s = OpenSocket(family == kFamily6 ? kFamily6 : kFamily4, stream ? kSocketTcp : kSocketUdp);
    return s < 0 ? 0 : static_cast<Socket>(s);
}
// Old form, kept until the engine moves to the one above.
inline Socket Accept(Socket listener)
{
    const int s = AcceptSocket(listener);
    return s < 0 ? 0 : static_cast<Socket>(s);
}
// Old form, kept until the engine moves to the one above.
inline int Bind(Socket s, uint32_t ipNet, uint16_t portNet)
{
    return Bind(s, Ipv4Address(ipNet, portNet));
}
// Old form, kept until the engine moves to the one above.
inline int Connect(Socket s, uint32_t ipNet, uint16_t portNet)
{
    return Connect(s, Ipv4Address(ipNet, portNet));
}
// Old form, kept until the engine moves to the one above.
inline int SendTo(Socket s, const void *buf, int len, uint32_t ipNet, uint16_t portNet)
{
    return SendTo(s, buf, len, Ipv4Address(ipNet, portNet));
}
namespace detail {
// Old form, kept until the engine moves to the one above: IPv4 addresses
// only. An IPv4-mapped address of a dual-stack socket answers as its IPv4
// address; any other IPv6 address fails with kErrFamily, never as part of
// one.
inline int Ipv4Only(int r, const Address &a, uint32_t *ipNet, uint16_t *portNet)
{
    if (r < 0)
        return r;
    if (AddressShownFamily(a) != kFamily4) {
        errno = -kErrFamily;
        return kErrFamily;
    }
    *ipNet = AddressIpv4(a);
    *portNet = a.portNet;
    return r;
}
} // namespace detail
// Old form, kept until the engine moves to the one above.
inline int RecvFrom(Socket s, void *buf, int len, uint32_t *ipNet, uint16_t *portNet)
{
    Address from;
    const int n = RecvFrom(s, buf, len, &from);
    return detail::Ipv4Only(n, from, ipNet, portNet);
}
// Old form, kept until the engine moves to the one above.
inline int GetSockName(Socket s, uint32_t *ipNet, uint16_t *portNet)
{
    Address a;
    return detail::Ipv4Only(LocalAddress(s, &a), a, ipNet, portNet);
}
// Old form, kept until the engine moves to the one above.
inline int GetPeerName(Socket s, uint32_t *ipNet, uint16_t *portNet)
{
    Address a;
    return detail::Ipv4Only(PeerAddress(s, &a), a, ipNet, portNet);
}
// Old form, kept until the engine moves to the one above.
inline int BindAddress(Socket s, const Address &a)
{
    return Bind(s, a);
}
// Old form, kept until the engine moves to the one above.
inline int ListenOn(Socket s, int backlog)
{
    return Listen(s, backlog);
}
// Old form, kept until the engine moves to the one above.
inline int ConnectAddress(Socket s, const Address &a)
{
    return Connect(s, a);
}
// Old form, kept until the engine moves to the one above.
inline int SendToAddress(Socket s, const void *buf, int len, const Address &to)
{
    return SendTo(s, buf, len, to);
}
// Old form, kept until the engine moves to the one above.
inline int RecvFromAddress(Socket s, void *buf, int len, Address *from)
{
    return RecvFrom(s, buf, len, from);
}
// Old form, kept until the engine moves to the one above.
inline int LocalAddressOf(Socket s, Address *out)
{
    return LocalAddress(s, out);
}
// Old form, kept until the engine moves to the one above.
inline int PeerAddressOf(Socket s, Address *out)
{
    return PeerAddress(s, out);
}
// Old form, kept until the engine moves to the one above.
inline int AddressLastError()
{
    return WinsockNumber(-errno);
}
// Old form, kept until the engine moves to the one above.
inline const char *AddressLastErrorText()
{
    return ErrorText(-errno);
}

} // namespace pf
