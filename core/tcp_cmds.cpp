// TCP connection commands: listen, take accepted connections, open, read,
// close, and ask to be told about a port.
#include "core/port_cmds.h"

#include "core/engine/engine.h"
#include "core/engine/trace.h"

#include "common/host_call.h"
#include "common/logs.h"
#include "platform/errors.h"
#include "platform/inet_address.h"
#include "platform/sockets.h"

#include <algorithm>
#include <cstddef>

namespace {

// A port whose socket could not be set up goes back to the free list (a
// socket already made is closed); answers the command's `result`.
uint16_t Abandon(Port *z, uint16_t result)
{
    PortGiveBack(z);
    return result;
}

// A socket call of command `what` failed with err on address a: the
// command's own text, then the address and the system's reason.
void LogSocketFailure(const char *what, const pf::Address &a, int err)
{
    char where[pf::kMaxAddressWithPort + 1];
    pf::AddressWithPort(a, where, sizeof where);
    ZeipLog("%s: %s: %s", what, where, pf::ErrorText(err));
}

} // namespace

uint16_t CmdTcpListen(TcpListenRecord *c)
{
    Port *z = PortTake(kTypeTcp);
    if (!z)
        return kResultNoFreePort;
    PortSocket &ip = z->sock;
    z->port_no = c->port_no.get();
    const pf::Address local = pf::Ipv4Address(c->LocalIP.x, c->LocalPort.x);
    const int s = pf::OpenSocket(pf::kFamily4, pf::kSocketTcp);
    if (s < 0) {
        LogSocketFailure("CmdTcpPostMulListen: error allocating socket", local, s);
        return Abandon(z, kResultBadPort);
    }
    ip.socket = static_cast<pf::Socket>(s);
    SetListenerOptions(ip.socket);
    if (const int r = pf::Bind(ip.socket, local); r != 0) {
        LogSocketFailure("CmdTcpPostMulListen: error binding socket", local, r);
        return Abandon(z, kResultBadPort);
    }
    if (const int r = pf::Listen(ip.socket, 20); r != 0) {
        LogSocketFailure("CmdTcpPostMulListen: error posting listen", local, r);
        return Abandon(z, kResultBadPort);
    }
    z->tp = kTypeTcp;
    ListenerStart(z);
    z->port_no = c->port_no.get();
    RearmPort(z);
    return z->pno;
}

uint16_t CmdTcpGetListen(TcpGetListenRecord *c)
{
    const uint16_t pno = c->p_no.get();
    Port *z = CommandPort(pno, "CmdTcpGetListen: (null)zkcb  c->p_no.x = %d");
    if (!z)
        return kResultBadPort;
    // Only a listening port's input is made of port numbers; any other
    // port's input is the host's data.
    if (z->tp != kTypeTcp || z->sock.state != kStateListening) {
        ZeipLog("CmdTcpGetListen: not a listening port %d %d", pno, z->sock.state);
        return kResultBadPort;
    }
    const int accepted = ListenerTakeAccepted(z);
    if (accepted < 0)
        return kResultNothing;
    return static_cast<uint16_t>(accepted);
}

uint16_t CmdTcpRead(TcpReadRecord *c)
{
    const uint16_t pno = c->p_no.get();
    Port *z = CommandPort(pno, "CmdTcpRead: (null)zkcb  c->p_no.x = %d");
    if (!z)
        return kResultBadPort;
    if (z->tp != kTypeTcp) {
        ZeipLog("CmdTcpRead: not a TCP control block %d %d", pno, z->tp);
        return kResultBadPort;
    }
    RingBuffer *in = &z->in;
    // No more than the host asked for, nor than its block holds.
    const std::span<uint8_t> buf = VariablePart(c, offsetof(TcpReadRecord, buf), c->max_len.get());
    const int n = std::min(static_cast<int>(buf.size()), static_cast<int>(in->buf_cnt));
    if (n == 0)
        return 0;
    RingTake(in, buf.data(), n);
    RingRelease(in, kDirectionIn);
    // Reading may have brought the ring under the high-water mark: drain
    // the socket again at once. ServicePort ends by re-arming the notification
    // set for the ring's new level, so no set is armed before it.
    ServicePort(z);
    ReportPort(z);
    return static_cast<uint16_t>(n);
}

uint16_t CmdTcpClose(TcpCloseRecord *c)
{
    const uint16_t pno = c->p_no.get();
    Port *z = CommandPort(pno, "CmdTcpClose: (null)zkcb  c->p_no.x = %d");
    if (!z)
        return kResultBadPort;
    if (z->tp != kTypeTcp) {
        ZeipLog("CmdTcpClose: not TP_TCP %d %d", pno, z->tp);
        return kResultBadPort;
    }
    PortSocket &ip = z->sock;
    if (ip.state != kStateEstablished && ip.state != kStatePeerClosed) {
        ZeipLog("TcpTcpClose: bad TCP state %d", ip.state);
        return kResultBadPort;
    }
    ip.status |= kCloseRequested;
    PortTransmitLater(z);
    RearmPort(z);
    return 0;
}

uint16_t CmdTcpOpen(TcpOpenRecord *c)
{
    Port *z = PortTake(kTypeTcp);
    if (!z)
        return kResultNoFreePort;
    PortSocket &ip = z->sock;
    const pf::Address local = pf::Ipv4Address(c->LocIp.x, c->LocPort.x);
    const pf::Address remote = pf::Ipv4Address(c->RemIp.x, c->RemPort.x);
    const int s = pf::OpenSocket(pf::kFamily4, pf::kSocketTcp);
    if (s < 0) {
        LogSocketFailure("CmdTcpOpen: error allocating socket", remote, s);
        return Abandon(z, kResultBadPort);
    }
    ip.socket = static_cast<pf::Socket>(s);
    if (const int r = pf::Bind(ip.socket, local); r != 0) {
        LogSocketFailure("CmdTcpOpen: error binding socket address", local, r);
        return Abandon(z, kResultBadPort);
    }
    pf::SetNonBlocking(ip.socket);
    PortKeepPeer(z, remote);
    TRACE(z, "connect attempt: %s", TraceAddr(remote).text);
    if (const int r = pf::Connect(ip.socket, remote); r != 0 && !pf::WouldBlock(r)) {
        LogSocketFailure("CmdTcpOpen: error from connect", remote, r);
        return Abandon(z, kResultConnectRefused);
    }
    ip.state = kStateConnecting;
    z->port_no = c->port_no.get();
    RearmPort(z);
    return z->pno;
}

uint16_t CmdTcpReport(TcpReportRecord *c)
{
    const uint16_t pno = c->p_no.get();
    Port *z = CommandPort(pno, "CmdTcpQSet: (null)zkcb  c->p_no.x = %d");
    if (!z)
        return kResultBadPort;
    z->sock.a_flags = static_cast<uint8_t>(c->flags.get());
    // A condition that already holds is reported at once.
    ServicePort(z);
    ReportPort(z);
    return 0;
}

// Command 54 hands input to hosts that cannot take the byte 0xFF.
uint16_t CmdTcpReadText(TcpReadRecord *c)
{
    const uint16_t n = CmdTcpRead(c);
    if (n < 60000) {
        for (uint8_t &b : VariablePart(c, offsetof(TcpReadRecord, buf), n))
            if (b == 0xFF)
                b = 0x5F;
    }
    return n;
}
