// Listening and UDP ports on an address given as text, of either family,
// and a port's addresses as text. UDP ports opened this way carry the
// 24-byte record header (UdpHeader6) in both rings.
#pragma once

#include "common/commands.h"

// 121, 122 and 123.
uint16_t CmdTcpListenAddress(TcpListenAddressRecord *c);
uint16_t CmdUdpOpenAddress(UdpOpenAddressRecord *c);
uint16_t CmdPortAddresses(PortAddressesRecord *c);
uint16_t CmdPortList(PortListRecord *c);
