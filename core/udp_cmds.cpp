// UDP ports of command 61: every datagram received goes into the input
// ring behind an 8-byte header giving its length and sender; every record
// the host writes into the output ring leaves as one datagram to the
// address in its header (core/engine/udp.cpp).
#include "core/port_cmds.h"

#include "core/engine/engine.h"

#include "common/logs.h"
#include "platform/errors.h"
#include "platform/inet_address.h"
#include "platform/sockets.h"

uint16_t CmdUdpListen(UdpListenRecord *c)
{
    Port *z = PortTake(kTypeUdp);
    if (!z)
        return kResultNoFreePort;
    PortSocket &ip = z->sock;
    const pf::Address local = pf::Ipv4Address(c->IP.x, c->port.x);
    char where[pf::kMaxAddressWithPort + 1];
    pf::AddressWithPort(local, where, sizeof where);
    const int s = pf::OpenSocket(pf::kFamily4, pf::kSocketUdp);
    if (s < 0) {
        ZeipLog("CmdUdpListen: error allocating socket: %s: %s", where, pf::ErrorText(s));
        PortGiveBack(z);
        return kResultBadPort;
    }
    ip.socket = static_cast<pf::Socket>(s);
    pf::SetNonBlocking(ip.socket);
    if (const int r = pf::Bind(ip.socket, local); r != 0) {
        ZeipLog("CmdUdpListen: error binding socket: %s: %s", where, pf::ErrorText(r));
        PortGiveBack(z);
        return kResultBadPort;
    }
    z->port_no = c->port_no.get();
    UdpStart(z);
    RearmPort(z);
    return z->pno;
}
