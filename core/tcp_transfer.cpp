// The TCP data path: a socket drained into the input ring up to the
// high-water mark, the output ring sent in chunks, a requested close
// completed once the output has drained, and the transmit thread.
#include "core/socket_engine.h"

#include "core/library.h"

#include "common/timer_queue.h"
#include "platform/sockets.h"

namespace {

constexpr int kRecvChunk = 4096;
constexpr int kSendChunk = 32768;
// Pieces of ring a chunk can span: whole buffers and a part at each end.
constexpr int kRecvSegs = kRecvChunk / BUF_SIZE + 2;
constexpr int kSendSegs = kSendChunk / BUF_SIZE + 2;

} // namespace

void RecvTcp(_ZKCB *z)
{
    _IP_DLL_STRUCT &ip = z->d.ip_dll;
    _RING_BUF *in = &z->b.tcp.ibuf;
    if (ip.state == ST_CONNECTING)
        return;
    if (ip.state != ST_ESTABLISHED && ip.state != ST_CLOSING && ip.state != ST_PEER_CLOSED) {
        KillZkcb(z);
        return;
    }
    for (;;) {
        int n;
        if (in->buf_cnt >= HIGH_WATER || !AllocRingBufSpace(in, kRecvChunk, DIR_IN)) {
            // No room: only learn whether the connection has ended. Data
            // still waiting stays in the socket until the host reads.
            uint8_t one;
            n = pf::Recv(ip.socket, &one, 1, true);
            if (n > 0) {
                DeallocRingBufSpace(in, DIR_IN);
                return;
            }
        } else {
            // Received straight into the ring's room, a chunk at a time.
            pf::IoSeg segs[kRecvSegs];
            n = pf::RecvV(ip.socket, segs, room_ring_segs(in, kRecvChunk, segs, kRecvSegs));
            if (n > 0)
                produce_ring_buf(in, n);
        }
        if (n < 0) {
            if (pf::WSAGetLastError() == pf::WSAEWOULDBLOCK)
                DeallocRingBufSpace(in, DIR_IN);
            else
                KillZkcb(z);
            return;
        }
        if (n == 0) {
            if (ip.state == ST_CLOSING) {
                KillZkcb(z);
            } else {
                ip.state = ST_PEER_CLOSED;
                DeallocRingBufSpace(in, DIR_IN);
            }
            return;
        }
    }
}

int XmitTcp(_ZKCB *z)
{
    _IP_DLL_STRUCT &ip = z->d.ip_dll;
    _RING_BUF *out = &z->b.tcp.obuf;
    if (ip.state != ST_ESTABLISHED && ip.state != ST_CLOSING && ip.state != ST_PEER_CLOSED)
        return 0;
    if (out->buf_cnt == 0) {
        if (!(ip.status & CLOSE_REQ) || ip.state == ST_CLOSING)
            return 0;
        // Sending ends here; the connection is closed once the peer has
        // closed too (at once when it already has).
        if (ip.state == ST_PEER_CLOSED) {
            pf::ShutdownSend(ip.socket);
            KillZkcb(z);
        } else if (pf::ShutdownSend(ip.socket) != 0) {
            KillZkcb(z);
        } else {
            ip.state = ST_CLOSING;
        }
        return 0;
    }
    // At most one chunk, sent straight from the ring's buffers.
    pf::IoSeg segs[kSendSegs];
    const int count = look_ring_segs(out, kSendChunk, segs, kSendSegs);
    const int sent = pf::SendV(ip.socket, segs, count);
    if (sent < 0) {
        if (pf::WSAGetLastError() != pf::WSAEWOULDBLOCK)
            KillZkcb(z);
        return 0;
    }
    if (sent == 0)
        return 0;
    look_ring_buf(out, nullptr, sent, 1);
    DeallocRingBufSpace(out, DIR_OUT);
    TcpEvent(EV_DATA, z);
    return 1;
}

void XmitTcpSched(_ZKCB *z)
{
    if (z->b.tcp.obuf.buf_cnt == 0 && !(z->d.ip_dll.status & CLOSE_REQ))
        return;
    XmitTcp(z);
    zkcb_insertq_tail(XMIT_Q, z->zkcb_no);
}

int DoXmit()
{
    int work = 0;
    for (;;) {
        const int pno = zkcb_getq(XMIT_Q);
        if (pno < 0)
            return work;
        _ZKCB *z = &ZkcbArray[pno];
        if (XmitTcp(z)) {
            work = 1;
            SetSelectXmit(z, 1); // back to the tail while it has more
        } else {
            SetSelect(z); // waits for a write notification if output is left
        }
    }
}

uint32_t XmitThread(void *)
{
    while (!ShutdownFlg.load()) {
        EnterCS();
        const int work = DoXmit();
        LeaveCS();
        if (!work)
            pf::EventWait(XmitWake, 100); // set only at unload
    }
    return 0;
}
