// Listening and UDP ports on an address given as text, of either family,
// and a port's addresses as text. UDP ports opened this way carry the
// 24-byte record header (UdpHeader6) in both rings; the port table keeps
// no trace of it, this file does, by port number.
#pragma once

#include "common/commands.h"
#include "common/port_table.h"

// 121, 122 and 123.
uint16_t CmdTcpListenAddress(TcpListenAddressRecord *c);
uint16_t CmdUdpOpenAddress(UdpOpenAddressRecord *c);
uint16_t CmdPortAddresses(PortAddressesRecord *c);

// The size of the header of the port's datagram records: UdpHeader6 for a
// port opened by 122, UdpHeader for any other.
int UdpRecordHeaderSize(const Port *z);
// Whether a header the host wrote (the first UdpRecordHeaderSize bytes of
// a record of a port opened by 122) can be sent: its length and family.
// A bad header is logged.
bool UdpAddressedHeaderValid(const Port *z, const uint8_t *header);
// One datagram of a port opened by 122 into `record` behind its 24-byte
// header, with at most `maxPayload` bytes: the record's length, or -1 with
// the Windows Sockets number in *wsa.
int UdpReceiveAddressed(Port *z, uint8_t *record, int maxPayload, int *wsa);
// Sends the payload of a whole record (`len` bytes, valid header) of a port
// opened by 122 to the address in its header: the bytes sent, or -1 with
// the Windows Sockets number in *wsa.
int UdpSendAddressed(Port *z, const uint8_t *record, int len, int *wsa);
