// The socket engine: each TCP or UDP port owns one non-blocking socket whose
// notifications arrive through the readiness loop; the port is serviced by its
// state, then its notification set is computed afresh and re-armed.
#pragma once

#include "common/commands.h"
#include "common/port_table.h"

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

// TCP ports whose input waits in the socket because no memory was left for
// it below the high-water mark. They select no reads meanwhile (the data
// would notify again at once) and are tried again once per
// kMemoryRetryMs, or when the host reads them.
constexpr int kMemoryWaitQueue = 6;
constexpr uint32_t kMemoryRetryMs = 100;

// A port whose socket could not be set up goes back to the free list (a
// socket already made is closed); answers the command's `result`.
inline uint16_t AbandonPort(Port *z, uint16_t result)
{
    PortDiscard(z);
    return result;
}

// The options of every listening socket, which the connections it accepts
// inherit: non-blocking, urgent data inline, keep-alive, address reuse; no
// linger, so that their closes are graceful.
void SetListenerOptions(uint32_t socket);

// Sending ends after the last queued byte: the socket's sending side is
// shut, and the connection closed once the peer has closed too (at once when
// it already has).
void EndSending(Port *z);

// Hands a connection accepted on listener `lz` to the host: its number goes
// into the listener's input (the caller reserved the room), where 59 takes
// it, and the listener is reported.
void HandOver(Port *lz, Port *nz);

// Computes the notification set of the port's state and rings and, when
// it changed, watches the socket for it.
void RearmPort(Port *z);
// The write notification that pending output needs; with `force` the port
// goes on kTransmitQueue for the transmit thread instead and 0 is answered.
int32_t RearmForOutput(Port *z, int force);
// Runs one socket notice of the port: services it by its state.
void ServicePort(Port *z);
// Puts the port on kEventQueue and wakes the hosts when something happened that
// the host asked to be told of (a_flags).
void ReportPort(Port *z);
// Wakes the hosts that wait for an event.
void PulsePort(Port *z);
// Closes a port whose socket failed with Windows Sockets error `wsa`: the
// port's error word says why (refused for a connect, reset, or another
// error) and the log names the port, `where` and the system's reason.
void EndOnSocketError(Port *z, int wsa, const char *where);

// Reads what the socket holds into the input ring.
void TcpReceive(Port *z);
// Sends what the output ring holds.
int TcpTransmit(Port *z);
// Sends what it can now and puts the port on kTransmitQueue, where the transmit
// thread sends the rest.
void TcpTransmitLater(Port *z);
// For a plain port with nothing queued: sends from the host's own block.
// Answers the bytes the socket took, for the caller to queue the rest, or -1
// when the send failed and the caller is to queue the whole block and send
// from the ring as usual, which ends the port.
int TcpSendStraight(Port *z, const void *buf, int len);
// After a send that the socket did not take whole: leaves the rest to write
// notifications and the transmit thread without trying again at once.
void TcpTransmitQueued(Port *z);

// The waiting datagrams in, one record of the input ring each, while the
// ring has room.
int UdpReceive(Port *z);
// The output ring's records out, one datagram each.
int UdpTransmit(Port *z);
// Datagrams dropped because they were longer than a record may carry.
extern uint32_t UdpOversizeDrops;
// Receive passes that found input waiting and no memory to take it.
extern uint32_t TcpInputMemoryWaits;
// Tries the ports of kMemoryWaitQueue again, at most once per kMemoryRetryMs.
void RetryInputShortOfMemory();

// Accepts the connections waiting on a listening port, each into a port of
// its own whose number goes into the listening port's input ring.
void TcpAcceptPending(Port *z);

// Port commands.
uint16_t CmdAllocPort(AllocPortRecord *c);
uint16_t CmdFreePort(FreePortRecord *c);
uint16_t CmdPortStatus(PortStatusRecord *c);
uint16_t CmdReadAvail(ReadAvailRecord *c);
uint16_t CmdRead(ReadRecord *c);
uint16_t CmdWriteAvail(WriteAvailRecord *c);
uint16_t CmdWrite(WriteRecord *c);
uint16_t CmdGetBufAddr(GetBufAddrRecord *c);
// Gives back the buffers of command 109 (at unload).
void FreeBufAddrs();

// Connection commands.
uint16_t CmdTcpListen(TcpListenRecord *c);
uint16_t CmdTcpGetListen(TcpGetListenRecord *c);
uint16_t CmdTcpRead(TcpReadRecord *c);
// Command 54: CmdTcpRead with every byte 0xFF answered as 0x5F.
uint16_t CmdTcpReadText(TcpReadRecord *c);
uint16_t CmdTcpClose(TcpCloseRecord *c);
uint16_t CmdTcpOpen(TcpOpenRecord *c);
uint16_t CmdTcpReport(TcpReportRecord *c);
uint16_t CmdUdpListen(UdpListenRecord *c);
