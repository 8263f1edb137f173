// A port's life: taken off the free list for a type, its connection ended,
// given back. Every path that ends a port, unload and the child of a fork
// included, goes through PortEndConnection and PortGiveBack.
#include "core/engine/engine.h"
#include "core/engine/transport.h"
#include "core/engine/trace.h"

#include "common/logs.h"
#include "common/timer_queue.h"
#include "platform/sockets.h"

#include <cstring>

namespace {

// Set while unload gives every port back: the closes reset.
bool ResetOnClose;

const Transport *TransportOfType(uint8_t tp)
{
    if (tp == kTypeTcp)
        return &kTcpTransport;
    if (tp == kTypeUdp)
        return &kUdpTransport;
    return &kNoTransport;
}

void CloseSocketOf(Port *z)
{
    if (z->sock.socket == 0)
        return;
    // No socket of a port carries a linger option (listeners set none, so
    // their connections inherit none): the close is graceful unless unload
    // asks for a reset.
    if (ResetOnClose)
        pf::SetSoLinger(z->sock.socket, 1, 0);
    pf::CloseSocket(z->sock.socket);
    z->sock.socket = 0;
}

} // namespace

Port *PortTake(uint8_t tp)
{
    Port *z = PortTakeFree();
    if (!z)
        return nullptr;
    for (int q = 0; q < kPortQueues; q++)
        QueueRemove(q, z->pno);
    // The port's number may have been given a timer while it was free: no
    // timer of an old owner may fire for the new one.
    TimerDropPort(z->pno);
    z->status = 0;
    z->error = 0;
    PortKeepPeer(z, pf::Address{});
    z->tp = tp;
    PortUse(z, TransportOfType(tp));
    return z;
}

void PortEndConnection(Port *z)
{
    // Told once, for a connection that was still open.
    TRACE_IF((z->tp == kTypeUdp || z->tp == kTypeTcp) && z->sock.state != kStateClosed, z,
             "closed: state %u, port error %u", z->sock.state, z->error);
    z->transport->end(z, false);
    RingFree(&z->in);
    RingFree(&z->out);
    if (z->tp == kTypeUdp || z->tp == kTypeTcp) {
        CloseSocketOf(z);
        z->sock.state = kStateClosed;
    }
}

void PortClear(Port *z)
{
    PortEndConnection(z);
    z->transport->end(z, true);
    for (int q = 0; q < kPortQueues; q++)
        QueueRemove(q, z->pno);
    // The slots are cleared below; their pending timers go with them.
    TimerDropPort(z->pno);
    // A port of no socket type may still hold a socket number (a test's,
    // or one given by a command that sets no state): it goes too.
    CloseSocketOf(z);
    const uint16_t no = z->pno;
    memset(static_cast<void *>(z), 0, sizeof *z);
    z->pno = no;
    PortUse(z, &kNoTransport);
}

void PortGiveBack(Port *z)
{
    const bool taken = Tracing && !PortIsFree(z);
    PortClear(z);
    TRACE_IF(taken, z, "released");
    QueueAppend(kFreeQueue, z->pno);
}

void PortsGiveBackAll(bool reset)
{
    ResetOnClose = reset;
    for (int p = 0; p < kMaxPorts; p++) {
        Port *z = &PortTable[p];
        if (!z->transport)
            PortUse(z, &kNoTransport); // never taken since load
        PortGiveBack(z);
    }
    ResetOnClose = false;
}

void EndOnSocketError(Port *z, int err, const char *where)
{
    // Decided on the number the host is told, so that every error that
    // number stands for (a broken pipe is a reset too) ends the same way.
    const int wsa = pf::WinsockNumber(err);
    uint16_t word = kPortErrorSocket;
    if (z->tp == kTypeTcp && z->sock.state == kStateConnecting)
        word = kPortErrorRefused;
    else if (wsa == pf::WinsockNumber(pf::kErrConnReset) || wsa == pf::WinsockNumber(pf::kErrConnAborted))
        word = kPortErrorReset;
    // The peer's address comes from the port: the socket has forgotten it
    // once the connection failed.
    if (const pf::Address peer = PortPeer(z); peer.family != pf::kFamilyNone) {
        char to[pf::kMaxAddressWithPort + 1];
        pf::AddressWithPort(peer, to, sizeof to);
        ZeipLog("%s: port %d (%s) closed: %s (%d)", where, z->pno, to, pf::WinsockText(wsa), wsa);
    } else {
        ZeipLog("%s: port %d closed: %s (%d)", where, z->pno, pf::WinsockText(wsa), wsa);
    }
    z->error = word; // before the end, which the trace tells with it
    PortEndConnection(z);
}

void NoService(Port *, int) {}
void NoReceive(Port *) {}
int NoSend(Port *)
{
    return 0;
}
int32_t NoWatch(Port *)
{
    return 0;
}
void NoEnd(Port *, bool) {}

const Transport kNoTransport = {"none", NoService, NoReceive, NoSend, nullptr, NoWatch, NoEnd};
