// The socket engine as the command files see it: ports taken, ended and
// given back; sockets opened on a transport; a port serviced, re-armed and
// reported; the listeners' accepted connections; TLS and connections by
// name. Each TCP or UDP port owns one non-blocking socket whose notices
// arrive through the readiness loop; its transport (transport.h) decides
// how it reads, writes and what it watches.
#pragma once

#include "common/commands.h"
#include "common/port_table.h"
#include "platform/readiness_loop.h"

#include <cstdint>

struct ssl_ctx_st;

// kCloseRequested in a port's socket status: the host asked for a graceful close.
constexpr uint16_t kCloseRequested = 4;

// The host's report request, a_flags.
constexpr uint8_t kReportInput = 1;
constexpr uint8_t kReportOutput = 2;
constexpr uint8_t kReportConnected = 4;
constexpr uint8_t kReportClosed = 8;

// Input rings stop selecting reads at this many bytes; output at or above
// kOutputMark is not reported as room to write.
constexpr int32_t kHighWater = 16000;
constexpr int32_t kOutputMark = 8192;
// The output ring's high-water mark: a write is taken only while the ring
// holds less, so a port whose peer does not read holds at most the mark
// plus one block of the host's (under 64 KiB) unsent, as its input ring
// holds at most kHighWater plus one receive. The same figure for both
// directions keeps a stalled port's memory the same whichever way it
// stalls; the socket's own send buffer lies beyond it. Below 60000, so
// that the room command can tell it exactly in its 16-bit answer.
constexpr int32_t kOutputHighWater = kHighWater;

// TCP and UDP ports whose input waits in the socket because no memory was
// left for it below the high-water mark. They select no reads meanwhile
// (the data would notify again at once) and are tried again once per
// kMemoryRetryMs, or when the host reads them.
constexpr int kMemoryWaitQueue = 6;
constexpr uint32_t kMemoryRetryMs = 100;

// --- Port life (port_life.cpp) ---
// A free port made new for type `tp`, on the transport of that type; null
// when none is free.
Port *PortTake(uint8_t tp);
// The port's connection ends: its transport lets go of what it kept for
// it, its rings are freed, its socket closed, its state closed. The port
// stays the host's, with its error word, until it is given back.
void PortEndConnection(Port *z);
// The port goes back to the free list, its connection ended first.
void PortGiveBack(Port *z);
// The port's connection ends and the port forgets everything (type 0), but
// stays the host's rather than going back to the free list.
void PortClear(Port *z);
// Every port given back, at unload (`reset`: each connection ends with a
// reset, as nobody is left to drain it) or in the child of a fork (its
// sockets are the parent's too: they are only closed, never shut down or
// given an option, and no TLS session sends anything).
void PortsGiveBackAll(bool reset);
// Closes a port whose socket failed with `err` (a negative errno): the
// port's error word says why (refused for a connect, reset, or another
// error) and the log names the port, `where` and the system's reason with
// its Windows Sockets number, as hosts are told it.
void EndOnSocketError(Port *z, int err, const char *where);

// --- Readiness (readiness.cpp) ---
// Computes the port's notification set from its transport and, when it
// changed, watches the socket for it.
void RearmPort(Port *z);
// The write notification that pending output needs; with `force` the port
// goes on kTransmitQueue for the transmit thread instead and 0 is answered.
int32_t RearmForOutput(Port *z, int force);
// A notice of a port's socket (the watch's handler; the context is the port).
void OnPortNotice(void *context, const pf::SocketNotice &n);
// Services the port as a notice would (after a host's read, say), re-arms
// and reports it.
void ServicePort(Port *z);
// Puts the port on kEventQueue and wakes the hosts when something happened that
// the host asked to be told of (a_flags).
void ReportPort(Port *z);
// Wakes the hosts that wait for an event.
void PulsePort(Port *z);

// --- Sending (tcp.cpp) ---
// The output ring's bytes out through the port's transport: 1 when bytes moved.
int PortSend(Port *z);
// Whether the port's transport can send the host's block before it is queued.
bool PortSendsStraight(const Port *z);
// For a port with nothing queued whose transport sends straight: the host's
// block sent at once. Answers the bytes the socket took, for the caller to
// queue the rest, or -1 when the caller is to queue the whole block (the
// transport has no straight send, or the send failed and the send from the
// ring meets the failure again and ends the port).
int PortSendStraight(Port *z, const void *buf, int len);
// Sends what it can now and puts the port on kTransmitQueue, where the
// transmit thread sends the rest.
void PortTransmitLater(Port *z);
// After a send that the socket did not take whole: leaves the rest to write
// notifications and the transmit thread without trying again at once.
void PortTransmitQueued(Port *z);
// One pass over the transmit queue; 1 when bytes moved.
int TransmitPending();
// The transmit thread.
uint32_t TransmitThread(void *);
// Receive passes that found input waiting and no memory to take it.
extern uint32_t TcpInputMemoryWaits;
// Tries the ports of kMemoryWaitQueue (TCP and UDP ports whose input found
// no memory) again, at most once per kMemoryRetryMs.
void RetryInputShortOfMemory();

// --- Listening (listener.cpp) ---
// The options of every listening socket, which the connections it accepts
// inherit: non-blocking, urgent data inline, keep-alive, address reuse; no
// linger, so that their closes are graceful.
void SetListenerOptions(uint32_t socket);
// The port, whose socket is bound and listening, becomes a listener.
void ListenerStart(Port *z);
// The next connection accepted on listener `lz` that the host has not
// taken: its port number, the port now the host's; -1 when none waits.
int ListenerTakeAccepted(Port *lz);

// --- Datagrams (udp.cpp, udp_addressed.cpp) ---
// The port, whose socket is bound, carries datagrams in 8-byte records, or
// in 24-byte records for an address of family `family` (4 or 6).
void UdpStart(Port *z);
void UdpAddressedStart(Port *z, uint8_t family);
// Datagrams dropped because they were longer than a record may carry.
extern uint32_t UdpOversizeDrops;
// Receive passes that found a datagram waiting and no memory to take it.
extern uint32_t UdpInputMemoryWaits;

// --- TLS (tls.cpp) ---
// A connection by name with a TLS context has just connected: start the
// client handshake with `ctx` (the session takes its own reference) and
// `name` sent and checked. The port stays ST_CONNECTING until the handshake
// ends; it then reports connected, or ends closed with its port error word
// (a timeout when the handshake has not ended by the tick `due`). False
// when TLS could not start; the caller then ends the port closed.
bool TlsStartAfterConnect(Port *z, ssl_ctx_st *ctx, const char *name, uint32_t due);
// Starts TLS on a connected or listening port with `ctx` (the port takes a
// reference). `name`: the name sent and checked (client), null for none.
// Answers a command result: 0, or kResultWrongState.
uint16_t TlsBegin(Port *z, ssl_ctx_st *ctx, bool server, const char *name, bool noVerify);
// Fills the answer of command 133.
void TlsStatusOf(Port *z, TlsStatusRecord *c);
// The port's TLS state (as 133 answers it) and, for an established
// session, its protocol ("TLSv1.3"); an empty text otherwise.
uint8_t TlsProtocolOf(const Port *z, char *protocol, size_t size);
// Lets go of a context reference.
void TlsContextDrop(ssl_ctx_st *ctx);
// A connection accepted on a TLS listening port that has not finished its
// handshake within this time is closed, never reported; TlsSweepHandshakes
// (the transmit thread, on each pass) ends it, and a connection by name
// whose handshake outlasts its attempt's time.
constexpr int kAcceptHandshakeMs = 30000;
void TlsSweepHandshakes();
// TLS sessions alive now.
int TlsLiveSessions();

// --- Connections by name (by_name.cpp) ---
// Starts a connection by name on a fresh TCP port: `name` looked up (or
// parsed when it is an address text), then its addresses tried. `tls`, a
// held client context or null, passes to the connection either way. Answers
// the port at once (a later failure shows in its state and error word), or
// the command's result when no port could be had.
struct ByNameRequest {
    const char *name; // NUL-terminated, 1 to kMaxHostName bytes
    uint16_t nameLen;
    uint16_t remotePort; // network byte order
    uint16_t localPort;  // network byte order, 0: any
    uint8_t family;      // 0, 4 or 6
    uint16_t seconds;    // 0: the default
    uint16_t portNo;     // the host's number for the port
    ssl_ctx_st *tls;
};
uint16_t ConnectByName(const ByNameRequest &r);
// Life cycle of the lookups: NamesStart when the loop exists; NamesStop at
// the start of unload (wakes hosts waiting in a lookup); NamesJoin waits at
// most ms for the lookup threads, false when one had to be left running;
// NamesAfterFork first thing in the child.
void NamesStart();
void NamesStop();
bool NamesJoin(uint32_t ms);
void NamesAfterFork();
