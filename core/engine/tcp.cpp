// The TCP transport: a socket drained into the input ring up to the
// high-water mark, the output ring sent in chunks, a requested close
// completed once the output has drained; and the transmit thread, which
// sends for every transport.
#include "core/engine/engine.h"
#include "core/engine/engine_internal.h"
#include "core/engine/transport.h"
#include "core/engine/trace.h"

#include "core/library.h"

#include "common/timer_queue.h"
#include "platform/clock.h"
#include "platform/sockets.h"

#include <algorithm>

namespace {

// A receive takes at least a chunk, or at once all the room left below the
// high-water mark when that is more.
constexpr int kRecvChunk = 4096;
constexpr int kRecvMost = std::max(kRecvChunk, static_cast<int>(kHighWater));
constexpr int kSendChunk = 32768;
// Pieces of ring a receive or a send can span: whole buffers and a part at
// each end.
constexpr int kRecvSegs = kRecvMost / kRingBlockSize + 2;
constexpr int kSendSegs = kSendChunk / kRingBlockSize + 2;

bool Connected(uint16_t state)
{
    return state == kStateEstablished || state == kStateClosing || state == kStatePeerClosed;
}

// With no room (or no memory) for input: only learns whether the connection
// has ended; data still waiting stays in the socket until the host reads.
// Answers the receive's count as a receive would, or 1 when data waits.
int ProbeWithoutRoom(Port *z)
{
    RingBuffer *in = &z->in;
    uint8_t one;
    const int n = pf::Recv(z->sock.socket, &one, 1, true);
    if (n > 0) {
        RingRelease(in, kDirectionIn);
        if (in->buf_cnt < kHighWater) {
            // Short of memory, not of room: reads wait for a retry
            // rather than for a notice that would come at once.
            TcpInputMemoryWaits++;
            QueueAppend(kMemoryWaitQueue, z->pno);
        }
    }
    return n;
}

// Received straight into the ring's room.
int ReceiveIntoRing(Port *z, int want)
{
    RingBuffer *in = &z->in;
    pf::IoSeg segs[kRecvSegs];
    const int n = pf::RecvV(z->sock.socket, segs, RingRoomPieces(in, want, segs, kRecvSegs));
    if (n > 0) {
        RingProduce(in, n);
        TRACE(z, "read %d bytes", n);
    }
    return n;
}

void TcpService(Port *z, int error)
{
    if (EndedByNoticeError(z, error))
        return;
    PortSocket &ip = z->sock;
    if (ip.state == kStateConnecting) {
        if (pf::SelectWritable(ip.socket)) {
            ip.state = kStateEstablished;
            TRACE(z, "connected: %s", TraceEnds(ip.socket).text);
        } else if (pf::SelectException(ip.socket)) {
            const int err = pf::PendingError(ip.socket);
            EndOnSocketError(z, err ? err : pf::kErrConnRefused, "DoEvent"); // the connect failed
            return;
        }
    }
    if (ip.state != kStateConnecting) {
        TcpReceive(z);
        PortTransmitLater(z);
    }
}

int TcpSendStraight(Port *z, const void *buf, int len)
{
    // Like every send it carries at most a chunk.
    const int sent = pf::Send(z->sock.socket, buf, std::min(len, kSendChunk));
    if (sent < 0) {
        // A failed send is left to the send from the ring, which meets the
        // failure again and ends the port at once.
        return pf::WouldBlock(sent) ? 0 : -1;
    }
    if (sent > 0) {
        TRACE(z, "wrote %d bytes", sent);
        RestartConnEvents(kConnEventData, z);
    }
    return sent;
}

} // namespace

void TcpReceive(Port *z)
{
    PortSocket &ip = z->sock;
    RingBuffer *in = &z->in;
    if (ip.state == kStateConnecting)
        return;
    if (!Connected(ip.state)) {
        PortEndConnection(z);
        return;
    }
    // Tried again now; it waits once more below when memory is still short.
    if (z->queues[kMemoryWaitQueue].linkf != 0)
        QueueRemove(kMemoryWaitQueue, z->pno);
    for (;;) {
        // A ring the host has just emptied fills again with one receive
        // rather than four; the ring still never holds more than a chunk
        // past the high-water mark. Short of memory for that, a chunk will do.
        int want = std::max(kRecvChunk, static_cast<int>(kHighWater - in->buf_cnt));
        const bool room = in->buf_cnt < kHighWater &&
                          (RingReserve(in, want, kDirectionIn) ||
                           (want > kRecvChunk && RingReserve(in, want = kRecvChunk, kDirectionIn)));
        const int n = room ? ReceiveIntoRing(z, want) : ProbeWithoutRoom(z);
        if (n > 0 && !room)
            return;
        if (n < 0) {
            if (pf::WouldBlock(n))
                RingRelease(in, kDirectionIn);
            else
                EndOnSocketError(z, n, "RecvTcp");
            return;
        }
        if (n == 0) {
            if (ip.state == kStateClosing) {
                PortEndConnection(z);
            } else {
                ip.state = kStatePeerClosed;
                RingRelease(in, kDirectionIn);
            }
            return;
        }
    }
}

int TcpTransmit(Port *z)
{
    PortSocket &ip = z->sock;
    RingBuffer *out = &z->out;
    if (!Connected(ip.state))
        return 0;
    if (out->buf_cnt == 0) {
        if (!(ip.status & kCloseRequested) || ip.state == kStateClosing)
            return 0;
        EndSending(z);
        return 0;
    }
    // At most one chunk, sent straight from the ring's buffers.
    pf::IoSeg segs[kSendSegs];
    const int count = RingHeldPieces(out, kSendChunk, segs, kSendSegs);
    const int sent = pf::SendV(ip.socket, segs, count);
    if (sent < 0) {
        if (!pf::WouldBlock(sent))
            EndOnSocketError(z, sent, "SendTcp");
        return 0;
    }
    if (sent == 0)
        return 0;
    TRACE(z, "wrote %d bytes", sent);
    RingConsume(out, sent);
    RingRelease(out, kDirectionOut);
    RestartConnEvents(kConnEventData, z);
    return 1;
}

int32_t TcpWatch(Port *z)
{
    const bool room = z->in.buf_cnt < kHighWater && z->queues[kMemoryWaitQueue].linkf == 0;
    switch (z->sock.state) {
    case kStateConnecting:
        return pf::kWatchWrite | pf::kWatchConnect | pf::kWatchClose;
    case kStateEstablished:
        return pf::kWatchClose | (room ? pf::kWatchRead : 0) | RearmForOutput(z, 0);
    case kStateClosing:
        return pf::kWatchClose | (room ? pf::kWatchRead : 0);
    case kStatePeerClosed:
        return RearmForOutput(z, 0);
    default:
        return 0;
    }
}

void EndSending(Port *z)
{
    PortSocket &ip = z->sock;
    if (ip.state == kStatePeerClosed) {
        pf::ShutdownSend(ip.socket);
        PortEndConnection(z);
    } else if (pf::ShutdownSend(ip.socket) != 0) {
        PortEndConnection(z);
    } else {
        ip.state = kStateClosing;
    }
}

const Transport kTcpTransport = {"tcp", TcpService, TcpReceive, TcpTransmit, TcpSendStraight, TcpWatch, NoEnd};

uint32_t TcpInputMemoryWaits;

void RetryInputShortOfMemory()
{
    static uint32_t last;
    if (PortQueues[kMemoryWaitQueue].cnt == 0)
        return;
    const uint32_t now = pf::TickCount();
    if (now - last < kMemoryRetryMs)
        return;
    last = now;
    // Each port once: one still short goes back on the queue for the next try.
    for (int n = PortQueues[kMemoryWaitQueue].cnt; n > 0; n--) {
        const int pno = QueueTake(kMemoryWaitQueue);
        if (pno < 0)
            break;
        Port *z = &PortTable[pno];
        if ((z->tp == kTypeTcp || z->tp == kTypeUdp) && z->sock.socket != 0)
            ServicePort(z);
    }
}

int PortSend(Port *z)
{
    return z->transport->send(z);
}

bool PortSendsStraight(const Port *z)
{
    return z->transport->sendStraight != nullptr;
}

int PortSendStraight(Port *z, const void *buf, int len)
{
    return z->transport->sendStraight ? z->transport->sendStraight(z, buf, len) : -1;
}

void PortTransmitQueued(Port *z)
{
    if (z->out.buf_cnt == 0)
        PortTransmitLater(z); // completes a requested close
    else
        QueueAppend(kTransmitQueue, z->pno);
}

void PortTransmitLater(Port *z)
{
    if (z->out.buf_cnt == 0 && !(z->sock.status & kCloseRequested))
        return;
    PortSend(z);
    QueueAppend(kTransmitQueue, z->pno);
}

int TransmitPending()
{
    int work = 0;
    for (;;) {
        const int pno = QueueTake(kTransmitQueue);
        if (pno < 0)
            return work;
        Port *z = &PortTable[pno];
        const bool open = z->sock.state != kStateClosed;
        if (PortSend(z)) {
            work = 1;
            RearmForOutput(z, 1); // back to the tail while it has more
        } else {
            RearmPort(z); // waits for a write notification if output is left
        }
        // A connection that this pass ended (a failed send, a requested close
        // completed) is told to a host that armed the port for it, as when a
        // notice ends it.
        if (open && z->sock.state == kStateClosed)
            ReportPort(z);
    }
}

uint32_t TransmitThread(void *)
{
    while (!ShuttingDown.load()) {
        LockLibrary();
        const int work = TransmitPending();
        TlsSweepHandshakes();
        RetryInputShortOfMemory();
        UnlockLibrary();
        if (!work)
            pf::EventWait(TransmitWake, 100); // set only at unload
    }
    return 0;
}
