// The socket engine: each TCP or UDP port owns one non-blocking socket whose
// notifications arrive at the hidden window; the port is serviced by its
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

void SetSelect(_ZKCB *z);
int32_t SetSelectXmit(_ZKCB *z, int force);
void DoEvent(_ZKCB *z);
void TcpQ(_ZKCB *z);
void PulseTcpEvent(_ZKCB *z);

void RecvTcp(_ZKCB *z);
int XmitTcp(_ZKCB *z);
void XmitTcpSched(_ZKCB *z);

int RecvUdp(_ZKCB *z);
int XmitUdp(_ZKCB *z);
// Datagrams dropped because they were longer than a record may carry.
extern uint32_t udp_oversize_drops;

void ListenTcp(_ZKCB *z);

// Port commands.
uint16_t CmdAllocZkcb(_UCS_ALLOC_ZKCB *c);
uint16_t CmdDeallocZkcb(_UCS_DEALLOC_ZKCB *c);
uint16_t CmdZkcbStatus(_UCS_ZKCB_STATUS *c);
uint16_t CmdReadAvail(_UCS_READ_AVAIL *c);
uint16_t CmdRead(_UCS_READ *c);
uint16_t CmdWriteAvail(_UCS_WRITE_AVAIL *c);
uint16_t CmdWrite(_UCS_WRITE *c);
uint16_t CmdGetBufAddr(_UCS_GET_BUF_ADDR *c);
// Gives back the buffers of command 109 (at unload).
void FreeBufAddrs();

// Connection commands.
uint16_t CmdTcpPostMulListen(_UCS_TCP_POST_LISTEN *c);
uint16_t CmdTcpGetListen(_UCS_TCP_GET_LISTEN *c);
uint16_t CmdTcpRead(_UCS_TCP_READ *c);
// Command 54: CmdTcpRead with every byte 0xFF answered as 0x5F.
uint16_t CmdTcpReadText(_UCS_TCP_READ *c);
uint16_t CmdTcpClose(_UCS_TCP_CLOSE *c);
uint16_t CmdTcpOpen(_UCS_TCP_OPEN *c);
uint16_t CmdTcpQSet(_UCS_TCP_Q_SET *c);
uint16_t CmdUdpListen(_UCS_UDP_LISTEN *c);
