// Commands on addresses given as text: a TCP listener (121) and a UDP port
// (122) on any IPv4 or IPv6 address, and a port's own and its peer's
// address as text (123), and the table of the ports in use (125).
//
// A UDP port opened by 122 frames its datagrams with the 24-byte header
// (family, 16 address bytes, port, scope) instead of the 8-byte IPv4 one of
// 61 ports: its transport says so (core/engine/udp_addressed.cpp).
#include "core/address_cmds.h"

#include "core/engine/engine.h"
#include "core/engine/port_view.h"

#include "common/host_call.h"
#include "common/logs.h"
#include "platform/inet_address.h"
#include "platform/sockets.h"

#include <algorithm>
#include <cstddef>
#include <span>
#include <cstdio>
#include <cstring>

namespace {

// The address a record gives as text, or "" (length 0) for "::".
bool AddressOfText(const uint8_t *text, uint16_t len, uint16_t portNet, pf::Address *out)
{
    if (len == 0) {
        *out = pf::AnyAddress(pf::kFamily6, portNet);
        return true;
    }
    return pf::ParseAddress(reinterpret_cast<const char *>(text), len, portNet, out);
}

// The record's address text must lie inside the host's block.
bool TextFits(uint32_t offset, uint16_t len, const char *who)
{
    if (RecordFits(offset + uint32_t{len}))
        return true;
    ReportError("%s: %d bytes reach past the block", who, len);
    return false;
}

// What 121 and 122 have in common: the address text read, a port of type
// `tp` taken, and a socket of the text's family made for it and bound. Null,
// with the command's answer in *result, when any step fails.
struct OnText {
    pf::Address at;
    char where[64]; // the address for log lines
};

Port *PortOnText(const char *who, uint32_t offset, const uint8_t *text, uint16_t len, uint16_t portNet,
                 uint8_t tp, OnText *on, uint16_t *result)
{
    if (!TextFits(offset, len, who)) {
        *result = kResultRefused;
        return nullptr;
    }
    if (!AddressOfText(text, len, portNet, &on->at)) {
        ZeipLog("%s: address text of %d bytes does not parse", who, len);
        *result = kResultBadAddress;
        return nullptr;
    }
    pf::AddressWithPort(on->at, on->where, sizeof on->where);
    Port *z = PortTake(tp);
    if (!z) {
        *result = kResultNoFreePort;
        return nullptr;
    }
    const int s = pf::OpenSocket(on->at.family, tp == kTypeTcp ? pf::kSocketTcp : pf::kSocketUdp);
    if (s < 0) {
        ZeipLog("%s: socket for %s: %s", who, on->where, pf::ErrorText(s));
        PortGiveBack(z);
        *result = kResultBadPort;
        return nullptr;
    }
    z->sock.socket = static_cast<pf::Socket>(s);
    // A TCP port here is a listener, with the options of command 58's.
    if (tp == kTypeTcp)
        SetListenerOptions(z->sock.socket);
    else
        pf::SetNonBlocking(z->sock.socket);
    if (const int r = pf::Bind(z->sock.socket, on->at); r != 0) {
        ZeipLog("%s: bind %s: %s", who, on->where, pf::ErrorText(r));
        PortGiveBack(z);
        *result = kResultBadPort;
        return nullptr;
    }
    return z;
}

} // namespace

uint16_t CmdTcpListenAddress(TcpListenAddressRecord *c)
{
    OnText on;
    uint16_t result = 0;
    Port *z = PortOnText("CmdTcpListenAddress", offsetof(TcpListenAddressRecord, addr),
                         VariablePart(c, offsetof(TcpListenAddressRecord, addr)).data(), c->addr_len.get(),
                         c->local_port.x, kTypeTcp, &on, &result);
    if (!z)
        return result;
    PortSocket &ip = z->sock;
    if (const int r = pf::Listen(ip.socket, 20); r != 0) {
        ZeipLog("CmdTcpListenAddress: listen %s: %s", on.where, pf::ErrorText(r));
        PortGiveBack(z);
        return kResultBadPort;
    }
    ListenerStart(z);
    z->port_no = c->port_no.get();
    RearmPort(z);
    return z->pno;
}

uint16_t CmdUdpOpenAddress(UdpOpenAddressRecord *c)
{
    OnText on;
    uint16_t result = 0;
    Port *z = PortOnText("CmdUdpOpenAddress", offsetof(UdpOpenAddressRecord, addr),
                         VariablePart(c, offsetof(UdpOpenAddressRecord, addr)).data(), c->addr_len.get(),
                         c->local_port.x, kTypeUdp, &on, &result);
    if (!z)
        return result;
    UdpAddressedStart(z, on.at.family);
    z->port_no = c->port_no.get();
    RearmPort(z);
    return z->pno;
}

uint16_t CmdPortAddresses(PortAddressesRecord *c)
{
    const uint16_t pno = c->p_no.get();
    Port *z = CommandPort(pno, "CmdPortAddresses: no port %d");
    if (!z)
        return kResultBadPort;
    memset(reinterpret_cast<uint8_t *>(c) + sizeof c->p_no, 0, sizeof *c - sizeof c->p_no);
    if (PortIsFree(z))
        return 0; // a free port: type 0, nothing else
    c->tp = z->tp;
    c->error.set(z->error);
    if (z->tp != kTypeTcp && z->tp != kTypeUdp)
        return 0;
    c->state.set(z->sock.state);
    pf::Address local;
    if (z->sock.socket == 0 || pf::LocalAddress(z->sock.socket, &local) != 0)
        return 0;
    // An IPv4 connection on a dual-stack socket is told as IPv4 throughout.
    c->family = pf::AddressShownFamily(local);
    c->local_port.x = local.portNet;
    pf::AddressText(local, c->local_addr, sizeof c->local_addr);
    pf::Address peer;
    if (z->tp == kTypeTcp && pf::PeerAddress(z->sock.socket, &peer) == 0) {
        c->peer_port.x = peer.portNet;
        pf::AddressText(peer, c->peer_addr, sizeof c->peer_addr);
    }
    return 0;
}

namespace {

void RowOf(const PortView &v, PortRow *r)
{
    memset(static_cast<void *>(r), 0, sizeof *r);
    r->p_no.set(v.pno);
    r->owner_no.set(v.owner);
    r->tp = v.tp;
    r->family = v.family;
    r->state.set(v.state);
    r->error.set(v.error);
    r->armed = v.armed;
    r->tls_state = v.tlsState;
    if (v.local.family != pf::kFamilyNone) {
        r->local_port.x = v.local.portNet;
        pf::AddressText(v.local, r->local_addr, sizeof r->local_addr);
    }
    if (v.peer.family != pf::kFamilyNone) {
        r->peer_port.x = v.peer.portNet;
        pf::AddressText(v.peer, r->peer_addr, sizeof r->peer_addr);
    }
    r->in_bytes.set(v.in);
    r->out_bytes.set(v.out);
    for (int i = 0; i < 2; i++) {
        r->timer_msg[i] = v.timers[i].msg;
        const int32_t left = v.timers[i].left;
        r->timer_left[i].set(left < 0 ? 0xFFFF : static_cast<uint16_t>(left > 0xFFFE ? 0xFFFE : left));
    }
    PutTextField(r->transport, sizeof r->transport, v.transport);
    PutTextField(r->tls_protocol, sizeof r->tls_protocol, v.tlsProtocol);
}

} // namespace

uint16_t CmdPortList(PortListRecord *c)
{
    // As many rows as the host's block holds from `rows` on.
    const std::span<uint8_t> room = VariablePart(c, offsetof(PortListRecord, rows));
    const int most = static_cast<int>(room.size() / sizeof(PortRow));
    // A few views at a time: this runs on the host's own stack. The rows
    // are written as they come; a block with room for none still learns
    // where the next port in use is.
    PortView views[16];
    int count = 0;
    uint16_t next = c->from.get();
    do {
        const int n = PortViews(next, views, std::min(most - count, 16), &next);
        for (int i = 0; i < n; i++)
            RowOf(views[i], reinterpret_cast<PortRow *>(room.data() + sizeof(PortRow) * (count + i)));
        count += n;
    } while (count < most && next != 0);
    c->count.set(static_cast<uint16_t>(count));
    c->next.set(next);
    c->row_size.set(sizeof(PortRow));
    return static_cast<uint16_t>(count);
}
