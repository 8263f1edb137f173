// Sockets with Windows Sockets' conventions: a socket is a nonzero 32-bit
// number (0 means "no socket"), addresses and ports travel in network byte
// order, calls answer -1 (kSocketError) on failure and SocketLastError tells
// the Windows Sockets error number.
#pragma once

#include <cstddef>
#include <cstdint>

namespace pf {

using Socket = uint32_t;
constexpr int kSocketError = -1;

// Windows Sockets error numbers that the library distinguishes.
constexpr uint16_t kWsaInterrupted = 10004;
constexpr uint16_t kWsaInvalid = 10022;
constexpr uint16_t kWsaWouldBlock = 10035;
constexpr uint16_t kWsaMsgSize = 10040;
constexpr uint16_t kWsaConnAborted = 10053;
constexpr uint16_t kWsaConnReset = 10054;
constexpr uint16_t kWsaNotConnected = 10057;
constexpr uint16_t kWsaConnRefused = 10061;

// The Windows Sockets number for an errno value.
uint16_t WsaError(int err);
int SocketLastError();
// The system's text for a Windows Sockets number.
const char *WsaErrorText(int wsa);
// The Windows Sockets number of the error pending on the socket (taking it),
// 0 when there is none.
int SocketPendingError(Socket s);

// Moves a new descriptor of the library's above the range select() can
// watch (0 to 1023) when the open-file limit allows, and never leaves it at
// 0. Answers the descriptor to use (close-on-exec), or -1 with errno set.
int PlaceAboveSelectRange(int fd);

// Raises the open-file limit so that every port can hold a socket.
void SocketsStartup();

// A new TCP (stream) or UDP (datagram) socket, close-on-exec; 0 on failure.
Socket SocketTcp();
Socket SocketUdp();
int CloseSocket(Socket s);
int SetNonBlocking(Socket s);
int SetKeepAlive(Socket s);
int SetOobInline(Socket s);
// Sends each write at once, without waiting for the peer to acknowledge
// what is in flight (Nagle's algorithm off).
int SetNoDelay(Socket s);
int SetReuseAddr(Socket s);
int SetSoLinger(Socket s, int onoff, int seconds);
int Bind(Socket s, uint32_t ipNet, uint16_t portNet);
int Listen(Socket s, int backlog);
// Takes a waiting connection, already non-blocking and close-on-exec; 0
// when there is none or on failure.
Socket Accept(Socket s);
int Connect(Socket s, uint32_t ipNet, uint16_t portNet);
int Recv(Socket s, void *buf, int len, bool peek);
// One piece of a scattered buffer.
struct IoSeg {
    void *base;
    size_t len;
};
// Receives into, or sends from, the pieces in order, as one call would with
// one contiguous buffer.
int RecvV(Socket s, const IoSeg *segs, int count);
int SendV(Socket s, const IoSeg *segs, int count);
// Never raises SIGPIPE.
int Send(Socket s, const void *buf, int len);
// A datagram longer than len fails with kWsaMsgSize (its data is lost).
// RecvFrom, GetSockName and GetPeerName answer IPv4 addresses only: an
// IPv4-mapped address of a dual-stack socket as its IPv4 address, and any
// other IPv6 address as a failure (10047), never as part of one. Sockets of
// either family use PeerAddressOf and its kin (platform/inet_address.h).
int RecvFrom(Socket s, void *buf, int len, uint32_t *ipNet, uint16_t *portNet);
int SendTo(Socket s, const void *buf, int len, uint32_t ipNet, uint16_t portNet);
// Ends sending; the peer sees end of stream once the queued data is out.
int ShutdownSend(Socket s);
int GetSockName(Socket s, uint32_t *ipNet, uint16_t *portNet);
int GetPeerName(Socket s, uint32_t *ipNet, uint16_t *portNet);
// Zero-wait polls of a connecting socket: writable means connected; a
// connect that failed is in the exception set, never writable.
bool SelectWritable(Socket s);
bool SelectException(Socket s);

} // namespace pf
