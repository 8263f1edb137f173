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

} // namespace pf
