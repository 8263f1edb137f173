// The socket engine: each TCP or UDP port owns one non-blocking socket whose
// notifications arrive through the readiness loop; the port is serviced by its
// state, then its notification set is computed afresh and re-armed.
#pragma once

#include "common/commands.h"
#include "common/port_table.h"

// CLOSE_REQ in a port's socket status: the host asked for a graceful close.
constexpr uint16_t CLOSE_REQ = 4;

// The host's report request, a_flags.
constexpr uint8_t QF_INPUT = 1;
constexpr uint8_t QF_OUTPUT = 2;
constexpr uint8_t QF_CONNECTED = 4;
constexpr uint8_t QF_CLOSED = 8;

// Input rings stop selecting reads at this many bytes; output at or above
// OUTPUT_MARK is not reported as room to write.
constexpr int32_t HIGH_WATER = 16000;
constexpr int32_t OUTPUT_MARK = 8192;

void RearmPort(Port *z);
int32_t RearmForOutput(Port *z, int force);
void ServicePort(Port *z);
void ReportPort(Port *z);
void PulsePort(Port *z);

void TcpReceive(Port *z);
int TcpTransmit(Port *z);
void TcpTransmitLater(Port *z);

int UdpReceive(Port *z);
int UdpTransmit(Port *z);
// Datagrams dropped because they were longer than a record may carry.
extern uint32_t UdpOversizeDrops;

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
