// The port, TCP and UDP commands: each reads its record, calls the socket
// engine (core/engine/engine.h) and answers.
#pragma once

#include "common/commands.h"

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
