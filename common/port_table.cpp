// The port table and its queues. Queue links are port numbers plus 2, so
// that 0 can mean "not on this queue" and 1 "the anchor".
#include "common/port_table.h"

#include "common/timer_queue.h"

#include "platform/sockets.h"

#include <cstring>

_ZKCB ZkcbArray[MAX_ZKCB];
_Q_STRUCT zkcb_queues[ZKCB_QUEUES];

_ZKCB *pno_to_zkcb(uint16_t pno)
{
    return pno < MAX_ZKCB ? &ZkcbArray[pno] : nullptr;
}

static _Q_STRUCT &LinksOf(int16_t link, int q)
{
    return ZkcbArray[link - 2].queues[q];
}

void zkcb_insertq_tail(int q, uint16_t pno)
{
    _Q_STRUCT &b = ZkcbArray[pno].queues[q];
    _Q_STRUCT &a = zkcb_queues[q];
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

void zkcb_insertq_head(int q, uint16_t pno)
{
    _Q_STRUCT &b = ZkcbArray[pno].queues[q];
    _Q_STRUCT &a = zkcb_queues[q];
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

void zkcb_removeq(int q, uint16_t pno)
{
    if (pno >= MAX_ZKCB)
        return;
    _Q_STRUCT &b = ZkcbArray[pno].queues[q];
    _Q_STRUCT &a = zkcb_queues[q];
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

int zkcb_peekq(int q)
{
    const _Q_STRUCT &a = zkcb_queues[q];
    return a.linkf >= 2 ? a.linkf - 2 : -1;
}

int zkcb_getq(int q)
{
    int pno = zkcb_peekq(q);
    if (pno >= 0)
        zkcb_removeq(q, static_cast<uint16_t>(pno));
    return pno;
}

// Connections that a listening port accepted and the host never took exist
// only as numbers in its input ring, so they go when the ring goes: each is
// closed (its peer sees the connection end) and its port is given back. A
// number whose port no longer waits for this listener (the host released it
// without taking it) is passed over.
static void DropUntaken(_ZKCB *lz)
{
    if (lz->tp != TP_TCP || lz->d.ip_dll.state != ST_LISTENING)
        return;
    _RING_BUF *in = &lz->b.tcp.ibuf;
    while (in->buf_cnt >= 2) {
        uint8_t w[2];
        look_ring_buf(in, w, sizeof w, 1);
        _ZKCB *z = pno_to_zkcb(static_cast<uint16_t>(w[0] << 8 | w[1]));
        if (!z || z == lz || z->tp != TP_TCP || z->retry_cnt != lz->zkcb_no ||
            z->queues[AVAIL_Q].linkf != 0)
            continue;
        InitZkcb(z);
        put_avail_zkcb(z);
    }
}

void init_zkcb(_ZKCB *z, uint8_t tp)
{
    for (int q = 0; q < ZKCB_QUEUES; q++)
        zkcb_removeq(q, z->zkcb_no);
    // The port's number may go to a new owner: no timer of the old one may
    // fire for it.
    TimqDropPort(z->zkcb_no);
    z->status = 0;
    z->error = 0;
    if (z->tp == TP_TCP) {
        DropUntaken(z);
        if (z->d.ip_dll.socket != 0) {
            pf::CloseSocket(z->d.ip_dll.socket);
            memset(&z->d.ip_dll, 0, sizeof z->d.ip_dll);
        }
        deallocate_ring_buf(&z->b.bufs[0]);
        deallocate_ring_buf(&z->b.bufs[1]);
    }
    z->tp = tp;
}

_ZKCB *get_avail_zkcb(uint8_t tp)
{
    // Port 0 stays on the free list but is never handed out.
    int pno = zkcb_getq(AVAIL_Q);
    if (pno < 0)
        return nullptr;
    if (pno == 0) {
        zkcb_insertq_tail(AVAIL_Q, 0);
        pno = zkcb_getq(AVAIL_Q);
        if (pno < 0)
            return nullptr;
        if (pno == 0) {
            zkcb_insertq_tail(AVAIL_Q, 0);
            return nullptr;
        }
    }
    _ZKCB *z = &ZkcbArray[pno];
    init_zkcb(z, tp);
    return z;
}

void put_avail_zkcb(_ZKCB *z)
{
    init_zkcb(z, 0);
    deallocate_ring_buf(&z->b.bufs[0]);
    deallocate_ring_buf(&z->b.bufs[1]);
    zkcb_insertq_tail(AVAIL_Q, z->zkcb_no);
}

void InitZkcb(_ZKCB *z)
{
    KillZkcb(z);
    for (int q = 0; q < ZKCB_QUEUES; q++)
        zkcb_removeq(q, z->zkcb_no);
    // The slots are cleared below; their pending timers go with them.
    TimqDropPort(z->zkcb_no);
    uint16_t no = z->zkcb_no;
    memset(static_cast<void *>(z), 0, sizeof *z);
    z->zkcb_no = no;
}

void KillZkcb(_ZKCB *z)
{
    DropUntaken(z);
    deallocate_ring_buf(&z->b.bufs[0]);
    deallocate_ring_buf(&z->b.bufs[1]);
    if (z->tp == TP_UDP || z->tp == TP_TCP) {
        if (z->d.ip_dll.socket != 0) {
            SetLinger(z->d.ip_dll.socket);
            pf::CloseSocket(z->d.ip_dll.socket);
            z->d.ip_dll.socket = 0;
        }
        z->d.ip_dll.state = ST_CLOSED;
    }
}

void SetLinger(uint32_t socket)
{
    pf::SetSoLinger(socket, 0, 0);
}

void SetNoLinger(uint32_t socket)
{
    pf::SetSoLinger(socket, 1, 0);
}
