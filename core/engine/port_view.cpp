// The view of the ports: a copy of each port in use, taken under the
// library's lock.
#include "core/engine/port_view.h"

#include "core/engine/engine.h"
#include "core/engine/transport.h"

#include "common/port_table.h"
#include "common/timer_queue.h"
#include "platform/sockets.h"

#include <cstdio>
#include <cstring>

namespace {

// The socket's own addresses where it still has them; the peer a
// connection was made to where the socket has forgotten it.
void ViewAddresses(const Port *z, PortView *v)
{
    if (z->sock.socket != 0 && pf::LocalAddress(z->sock.socket, &v->local) == 0)
        v->family = pf::AddressShownFamily(v->local);
    else
        v->local = pf::Address{};
    if (z->tp != kTypeTcp)
        return;
    if (z->sock.socket == 0 || pf::PeerAddress(z->sock.socket, &v->peer) != 0)
        v->peer = PortPeer(z);
    if (v->family == 0 && v->peer.family != pf::kFamilyNone)
        v->family = pf::AddressShownFamily(v->peer);
}

void ViewOf(const Port *z, PortView *v)
{
    memset(static_cast<void *>(v), 0, sizeof *v);
    v->pno = z->pno;
    v->owner = z->port_no;
    v->tp = z->tp;
    v->error = z->error;
    v->transport = z->transport ? z->transport->name : "none";
    if (z->tp == kTypeTcp || z->tp == kTypeUdp) {
        v->state = z->sock.state;
        v->armed = z->sock.a_flags;
    }
    v->in = static_cast<uint32_t>(z->in.buf_cnt);
    v->out = static_cast<uint32_t>(z->out.buf_cnt);
    v->tlsState = TlsProtocolOf(z, v->tlsProtocol, sizeof v->tlsProtocol);
    for (int i = 0; i < 2; i++) {
        v->timers[i].msg = z->TcpEvents[i].msg;
        v->timers[i].delay = z->TcpEvents[i].delay;
        v->timers[i].left = -1;
    }
    ViewAddresses(z, v);
}

// The timers' seconds left, for the ports of one page: one walk of the
// timer queue, matched to a port's slot by the slot's message.
struct Page {
    PortView *views;
    int count;
};

void TimerSeen(void *ctx, int32_t pno, int16_t msg, int32_t left)
{
    const Page *page = static_cast<const Page *>(ctx);
    if (page->count == 0 || pno < page->views[0].pno || pno > page->views[page->count - 1].pno)
        return;
    for (int i = 0; i < page->count; i++) {
        PortView &v = page->views[i];
        if (v.pno != pno)
            continue;
        for (PortView::Timer &t : v.timers)
            if (t.msg != 0 && t.msg == msg && t.left < 0) {
                t.left = left;
                return;
            }
        return;
    }
}

} // namespace

int PortViews(uint16_t from, PortView *views, int most, uint16_t *next)
{
    int n = 0;
    int p = from == 0 ? 1 : from;
    for (; p < kMaxPorts && n < most; p++) {
        const Port *z = &PortTable[p];
        if (!PortIsFree(z))
            ViewOf(z, &views[n++]);
    }
    // The end is told as soon as no port in use lies beyond the page.
    while (p < kMaxPorts && PortIsFree(&PortTable[p]))
        p++;
    *next = p < kMaxPorts ? static_cast<uint16_t>(p) : 0;
    Page page{views, n};
    TimerPortEntries(kEventTimerQueue, TimerSeen, &page);
    return n;
}

const char *PortStateName(uint16_t state)
{
    switch (state) {
    case kStateClosed:
        return "closed";
    case kStateConnecting:
        return "connecting";
    case kStateEstablished:
        return "established";
    case kStateClosing:
        return "closing";
    case kStatePeerClosed:
        return "peer-closed";
    case kStateListening:
        return "listening";
    case kStateUdpOpen:
        return "udp-open";
    default:
        return nullptr;
    }
}

void ArmedText(uint8_t armed, char *out, size_t size)
{
    static const char *const kNames[4] = {"input", "output", "connected", "closed"};
    size_t at = 0;
    out[0] = 0;
    for (int i = 0; i < 4; i++) {
        if (!(armed & (1u << i)))
            continue;
        const int w = snprintf(out + at, size - at, "%s%s", at ? "+" : "", kNames[i]);
        if (w < 0 || static_cast<size_t>(w) >= size - at)
            break;
        at += static_cast<size_t>(w);
    }
    if (at == 0)
        snprintf(out, size, "-");
}
