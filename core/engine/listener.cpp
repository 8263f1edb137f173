// The listener transport: connections accepted into ports of their own,
// whose numbers wait in the listener's input ring until the host takes them
// (two bytes each, high byte first).
#include "core/engine/engine.h"
#include "core/engine/engine_internal.h"
#include "core/engine/transport.h"
#include "core/engine/trace.h"

#include "platform/readiness_loop.h"

#include "common/timer_queue.h"
#include "platform/sockets.h"

namespace {

// Whether port `z` still waits in listener `lz`'s input to be taken: a
// number whose port went its own way (the host released it without taking
// it) is passed over.
bool WaitsOn(const Port *z, const Port *lz)
{
    return z && z != lz && z->tp == kTypeTcp && z->listener == lz->pno && !PortIsFree(z);
}

void HandOverNow(Port *lz, Port *nz)
{
    RearmPort(nz);
    HandOver(lz, nz);
}

void ListenerService(Port *z, int error)
{
    if (EndedByNoticeError(z, error))
        return;
    AcceptPending(z, HandOverNow, true);
}

int32_t ListenerWatch(Port *z)
{
    return z->sock.state == kStateListening ? pf::kWatchAccept : 0;
}

void ListenerEnd(Port *z, bool)
{
    DropUntaken(z);
}

} // namespace

void SetListenerOptions(uint32_t socket)
{
    pf::SetNonBlocking(socket);
    pf::SetOobInline(socket);
    pf::SetKeepAlive(socket);
    pf::SetReuseAddr(socket);
}

void ListenerStart(Port *z)
{
    PortUse(z, &kListenerTransport);
    z->sock.state = kStateListening;
}

void HandOver(Port *lz, Port *nz)
{
    BeWord pno;
    pno.set(nz->pno);
    RingPut(&lz->in, &pno, sizeof pno);
    ReportPort(lz);
    PulsePort(nz);
}

void AcceptPending(Port *lz, void (*adopt)(Port *lz, Port *nz), bool roomFirst)
{
    if (lz->sock.state != kStateListening)
        return;
    for (;;) {
        const int taken = pf::AcceptSocket(lz->sock.socket);
        if (taken < 0)
            return; // none waiting, or the accept failed
        const pf::Socket s = static_cast<pf::Socket>(taken);
        Port *nz = PortTake(kTypeTcp);
        if (!nz) {
            pf::CloseSocket(s); // no port for it: dropped at once
            return;
        }
        if (roomFirst && !RingReserve(&lz->in, 2, kDirectionIn)) {
            PortGiveBack(nz);
            pf::CloseSocket(s);
            return;
        }
        nz->sock.socket = s;
        nz->port_no = lz->port_no;
        nz->listener = lz->pno;
        nz->TcpEvents[0] = lz->TcpEvents[0];
        nz->TcpEvents[1] = lz->TcpEvents[1];
        RestartConnEvents(kConnEventOpened, nz);
        // The socket comes non-blocking from the accept and with the
        // default linger, so that a close of it is graceful.
        nz->sock.state = kStateEstablished;
        TRACE(nz, "accepted on listener port %d: %s", lz->pno, TraceEnds(s).text);
        adopt(lz, nz);
    }
}

// Connections that a listening port accepted and the host never took exist
// only as numbers in its input ring, so they go when the ring goes: each is
// closed (its peer sees the connection end) and its port is given back.
void DropUntaken(Port *lz)
{
    if (lz->tp != kTypeTcp || lz->sock.state != kStateListening)
        return;
    while (lz->in.buf_cnt >= 2) {
        BeWord w;
        RingTake(&lz->in, &w, sizeof w);
        Port *z = PortByNumber(w.get());
        if (WaitsOn(z, lz))
            PortGiveBack(z);
    }
}

int ListenerTakeAccepted(Port *lz)
{
    while (lz->in.buf_cnt >= 2) {
        BeWord accepted;
        RingTake(&lz->in, &accepted, sizeof accepted);
        Port *nz = PortByNumber(accepted.get());
        if (!WaitsOn(nz, lz))
            continue;
        nz->listener = 0;
        ReportPort(lz); // reported again while more connections wait
        return accepted.get();
    }
    return -1;
}

const Transport kListenerTransport = {"listener", ListenerService, NoReceive, NoSend, nullptr, ListenerWatch, ListenerEnd};
