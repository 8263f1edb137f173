// The UDP transport of ports opened on an address text (122): records carry
// the 24-byte header (family, 16 address bytes, port, scope) instead of the
// 8-byte IPv4 one, for a socket of either family. The family is the port's
// transport state.
#include "core/engine/datagram.h"
#include "core/engine/engine.h"
#include "core/engine/transport.h"

#include "platform/readiness_loop.h"

#include "common/logs.h"
#include "platform/sockets.h"

namespace {

constexpr int kHdr6 = sizeof(UdpHeader6);

int ReceiveAddressed(Port *z, uint8_t *record)
{
    pf::Address from;
    // The payload is read straight into place after the 24-byte header, which is filled in only
    // once the read succeeds; a negative result goes back unchanged for DatagramReceive to judge.
    const int n = pf::RecvFrom(z->sock.socket, record + kHdr6, kMaxDatagramPayload, &from);
    if (n < 0)
        return n;
    UdpHeader6 *h = reinterpret_cast<UdpHeader6 *>(record);
    uint16_t scope;
    // The length counts header and payload: a 100-byte datagram gives a record of 124.
    h->len.set(static_cast<uint16_t>(n + kHdr6));
    // Converts the sender into the record's family, address bytes and scope; the scope comes back
    // through a local and is stored below.
    pf::AddressToRecord(from, &h->family, h->addr, &scope);
    h->reserved = 0;
    h->port.x = from.portNet;
    h->scope_id.set(scope);
    return n + kHdr6;
}

// Checks a peeked header before its record is sent: a length outside the header-plus-payload
// range, or an address that will not convert for the socket's family, is logged and refused, and
// DatagramTransmit then ends the port's connection.
bool ValidAddressed(Port *z, const uint8_t *header)
{
    const UdpHeader6 *h = reinterpret_cast<const UdpHeader6 *>(header);
    const int len = h->len.get();
    if (len < kHdr6 || len > kHdr6 + kMaxDatagramPayload) {
        ZeipLog("UdpTransmit: port %d record length %d", z->pno, len);
        return false;
    }
    pf::Address to;
    if (!pf::AddressFromRecord(h->family, h->addr, h->port.x, h->scope_id.get(), z->transportState.family,
                               &to)) {
        ZeipLog("UdpTransmit: port %d record family %d", z->pno, h->family);
        return false;
    }
    return true;
}

int SendAddressed(Port *z, const uint8_t *record, int len)
{
    const UdpHeader6 *h = reinterpret_cast<const UdpHeader6 *>(record);
    pf::Address to;
    // The conversion is not checked here: DatagramTransmit ran ValidAddressed on the same header
    // bytes before calling this.
    pf::AddressFromRecord(h->family, h->addr, h->port.x, h->scope_id.get(), z->transportState.family, &to);
    return pf::SendTo(z->sock.socket, record + kHdr6, len - kHdr6, to);
}

constexpr DatagramFraming kAddressRecords = {kHdr6, ReceiveAddressed, ValidAddressed, SendAddressed};

void Service(Port *z, int error)
{
    DatagramService(z, error, kAddressRecords);
}

void Receive(Port *z)
{
    DatagramReceive(z, kAddressRecords);
}

int Send(Port *z)
{
    return DatagramTransmit(z, kAddressRecords);
}

} // namespace

void UdpAddressedStart(Port *z, uint8_t family)
{
    // PortUse clears the transport state, so the family must be stored after it.
    PortUse(z, &kUdpAddressedTransport);
    z->transportState.family = family;
    z->sock.state = kStateUdpOpen;
}

const Transport kUdpAddressedTransport = {"udp-addressed", Service, Receive, Send, nullptr, DatagramWatch, NoEnd};
