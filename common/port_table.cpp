// The port table and its queues. Queue links are port numbers plus 2, so
// that 0 can mean "not on this queue" and 1 "the anchor".
#include "common/logs.h"
#include "common/port_table.h"

#include "common/timer_queue.h"

#include "platform/sockets.h"

#include <cstring>

Port PortTable[kMaxPorts];
void (*PortEndHook)(Port *z, bool final);
QueueLink PortQueues[kPortQueues];
void (*PortResetHook)(uint16_t pno);

Port *PortByNumber(uint16_t pno)
{
    return pno < kMaxPorts ? &PortTable[pno] : nullptr;
}

Port *CommandPort(uint16_t pno, const char *missing)
{
    Port *z = PortByNumber(pno);
    if (!z)
        ZeipLog(missing, pno);
    return z;
}

static QueueLink &LinksOf(int16_t link, int q)
{
    return PortTable[link - 2].queues[q];
}

void QueueAppend(int q, uint16_t pno)
{
    QueueLink &b = PortTable[pno].queues[q];
    QueueLink &a = PortQueues[q];
    if (b.linkf != 0)
        return;
    if (a.linkf >= 2) {
        LinksOf(a.linkb, q).linkf = static_cast<int16_t>(pno + 2);
        b.linkb = a.linkb;
    } else {
        a.linkf = static_cast<int16_t>(pno + 2);
        b.linkb = 1;
    }
    b.linkf = 1;
    a.linkb = static_cast<int16_t>(pno + 2);
    a.cnt++;
}

void QueuePrepend(int q, uint16_t pno)
{
    QueueLink &b = PortTable[pno].queues[q];
    QueueLink &a = PortQueues[q];
    if (b.linkf != 0)
        return;
    if (a.linkf >= 2) {
        LinksOf(a.linkf, q).linkb = static_cast<int16_t>(pno + 2);
        b.linkf = a.linkf;
    } else {
        a.linkb = static_cast<int16_t>(pno + 2);
        b.linkf = 1;
    }
    b.linkb = 1;
    a.linkf = static_cast<int16_t>(pno + 2);
    a.cnt++;
}

void QueueRemove(int q, uint16_t pno)
{
    if (pno >= kMaxPorts)
        return;
    QueueLink &b = PortTable[pno].queues[q];
    QueueLink &a = PortQueues[q];
    if (b.linkf == 0)
        return;
    if (b.linkb == 1)
        a.linkf = b.linkf;
    else
        LinksOf(b.linkb, q).linkf = b.linkf;
    if (b.linkf == 1)
        a.linkb = b.linkb;
    else
        LinksOf(b.linkf, q).linkb = b.linkb;
    b.linkf = 0;
    a.cnt--;
}

int QueuePeek(int q)
{
    const QueueLink &a = PortQueues[q];
    return a.linkf >= 2 ? a.linkf - 2 : -1;
}

int QueueTake(int q)
{
    int pno = QueuePeek(q);
    if (pno >= 0)
        QueueRemove(q, static_cast<uint16_t>(pno));
    return pno;
}

// Connections that a listening port accepted and the host never took exist
// only as numbers in its input ring, so they go when the ring goes: each is
// closed (its peer sees the connection end) and its port is given back. A
// number whose port no longer waits for this listener (the host released it
// without taking it) is passed over.
static void DropUntaken(Port *lz)
{
    if (lz->tp != kTypeTcp || lz->sock.state != kStateListening)
        return;
    RingBuffer *in = &lz->b.tcp.ibuf;
    while (in->buf_cnt >= 2) {
        uint8_t w[2];
        RingLook(in, w, sizeof w, 1);
        Port *z = PortByNumber(static_cast<uint16_t>(w[0] << 8 | w[1]));
        if (!z || z == lz || z->tp != kTypeTcp || z->retry_cnt != lz->pno ||
            z->queues[kFreeQueue].linkf != 0)
            continue;
        PortDiscard(z);
    }
}

void PortReset(Port *z, uint8_t tp)
{
    for (int q = 0; q < kPortQueues; q++)
        QueueRemove(q, z->pno);
    // The port's number may go to a new owner: no timer of the old one may
    // fire for it.
    TimerDropPort(z->pno);
    z->status = 0;
    z->error = 0;
    if (PortResetHook)
        PortResetHook(z->pno);
    if (z->tp == kTypeTcp) {
        DropUntaken(z);
        if (PortEndHook)
            PortEndHook(z, true);
        if (z->sock.socket != 0) {
            pf::CloseSocket(z->sock.socket);
            memset(&z->sock, 0, sizeof z->sock);
        }
        RingFree(&z->b.bufs[0]);
        RingFree(&z->b.bufs[1]);
    }
    z->tp = tp;
}

Port *PortTake(uint8_t tp)
{
    // Port 0 stays on the free list but is never handed out.
    int pno = QueueTake(kFreeQueue);
    if (pno < 0)
        return nullptr;
    if (pno == 0) {
        QueueAppend(kFreeQueue, 0);
        pno = QueueTake(kFreeQueue);
        if (pno < 0)
            return nullptr;
        if (pno == 0) {
            QueueAppend(kFreeQueue, 0);
            return nullptr;
        }
    }
    Port *z = &PortTable[pno];
    PortReset(z, tp);
    return z;
}

void PortGiveBack(Port *z)
{
    PortReset(z, 0);
    RingFree(&z->b.bufs[0]);
    RingFree(&z->b.bufs[1]);
    QueueAppend(kFreeQueue, z->pno);
}

void PortWipe(Port *z)
{
    PortShut(z);
    for (int q = 0; q < kPortQueues; q++)
        QueueRemove(q, z->pno);
    // The slots are cleared below; their pending timers go with them.
    TimerDropPort(z->pno);
    if (PortEndHook)
        PortEndHook(z, true);
    uint16_t no = z->pno;
    memset(static_cast<void *>(z), 0, sizeof *z);
    z->pno = no;
}

void PortDiscard(Port *z)
{
    PortWipe(z);
    PortGiveBack(z);
}

void PortShut(Port *z)
{
    DropUntaken(z);
    if (PortEndHook && z->tp == kTypeTcp)
        PortEndHook(z, false);
    RingFree(&z->b.bufs[0]);
    RingFree(&z->b.bufs[1]);
    if (z->tp == kTypeUdp || z->tp == kTypeTcp) {
        if (z->sock.socket != 0) {
            // No socket of a port carries a linger option (listeners set
            // none, so their connections inherit none): the close is
            // graceful and needs no option call first.
            pf::CloseSocket(z->sock.socket);
            z->sock.socket = 0;
        }
        z->sock.state = kStateClosed;
    }
}

void SetNoLinger(uint32_t socket)
{
    pf::SetSoLinger(socket, 1, 0);
}
