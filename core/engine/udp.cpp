// UDP transports: the datagram path both share, and the 8-byte IPv4
// records of ports opened by 61.
#include "core/engine/datagram.h"
#include "core/engine/engine.h"
#include "core/engine/engine_internal.h"
#include "core/engine/trace.h"
#include "core/engine/transport.h"

#include "platform/readiness_loop.h"

#include "common/logs.h"
#include "platform/sockets.h"

namespace {

// Ports opened on an address text frame their records with the 24-byte header.
constexpr int kMaxHeader = sizeof(UdpHeader6);

// Staging records, used only with the library's lock held.
uint8_t RecvRecord[kMaxHeader + kMaxDatagramPayload];
uint8_t SendRecord[kMaxHeader + kMaxDatagramPayload];

constexpr int kHdr = sizeof(UdpHeader);

int ReceiveIpv4(Port *z, uint8_t *record)
{
    pf::Address from;
    const int n = pf::RecvFrom(z->sock.socket, record + kHdr, kMaxDatagramPayload, &from);
    if (n < 0)
        return n;
    UdpHeader *h = reinterpret_cast<UdpHeader *>(record);
    h->len.set(static_cast<uint16_t>(n + kHdr));
    h->Addr.x = pf::AddressIpv4(from); // already in network order
    h->port.x = from.portNet;
    return n + kHdr;
}

bool ValidIpv4(Port *, const uint8_t *header)
{
    const int len = header[0] << 8 | header[1];
    return len >= kHdr && len <= kHdr + kMaxDatagramPayload;
}

int SendIpv4(Port *z, const uint8_t *record, int len)
{
    const UdpHeader *h = reinterpret_cast<const UdpHeader *>(record);
    return pf::SendTo(z->sock.socket, record + kHdr, len - kHdr, pf::Ipv4Address(h->Addr.x, h->port.x));
}

constexpr DatagramFraming kIpv4Records = {kHdr, ReceiveIpv4, ValidIpv4, SendIpv4};

void UdpService(Port *z, int error)
{
    DatagramService(z, error, kIpv4Records);
}

void UdpReceive(Port *z)
{
    DatagramReceive(z, kIpv4Records);
}

int UdpTransmit(Port *z)
{
    return DatagramTransmit(z, kIpv4Records);
}

} // namespace

uint32_t UdpOversizeDrops;
uint32_t UdpInputMemoryWaits;

void DatagramService(Port *z, int error, const DatagramFraming &f)
{
    if (EndedByNoticeError(z, error))
        return;
    DatagramReceive(z, f);
    DatagramTransmit(z, f);
}

void DatagramReceive(Port *z, const DatagramFraming &f)
{
    RingBuffer *in = &z->in;
    if (z->sock.state != kStateUdpOpen)
        return;
    // Tried again now; it waits once more below when memory is still short.
    if (z->queues[kMemoryWaitQueue].linkf != 0)
        QueueRemove(kMemoryWaitQueue, z->pno);
    for (;;) {
        if (!RingReserve(in, f.header + kMaxDatagramPayload, kDirectionIn)) {
            // The datagrams wait in the socket. Short of memory rather than
            // of room, reads wait for a retry rather than for a notice that
            // would come at once.
            if (in->buf_cnt < kHighWater) {
                UdpInputMemoryWaits++;
                QueueAppend(kMemoryWaitQueue, z->pno);
            }
            return;
        }
        const int n = f.receive(z, RecvRecord);
        if (n < 0) {
            if (pf::WouldBlock(n))
                return;
            if (n == pf::kErrMsgSize) {
                // One oversized datagram from anyone on the network must not
                // close a service's port: it is dropped and the port reads on.
                UdpOversizeDrops++;
                ZeipLog("RecvUdp: datagram over 1024 bytes dropped");
                continue;
            }
            EndOnSocketError(z, n, "RecvUdp");
            return;
        }
        TRACE(z, "datagram in: %d bytes", n - f.header);
        RingPut(in, RecvRecord, n);
        RingRelease(in, kDirectionIn);
    }
}

int DatagramTransmit(Port *z, const DatagramFraming &f)
{
    RingBuffer *out = &z->out;
    if (z->sock.state != kStateUdpOpen)
        return 0;
    for (;;) {
        if (out->buf_cnt < f.header)
            return 0;
        uint8_t head[kMaxHeader];
        RingPeek(out, head, f.header);
        const int len = head[0] << 8 | head[1];
        if (!f.valid(z, head)) {
            // The host's framing is broken: nothing after this can be told
            // apart, so the port closes as it would for a send error.
            PortEndConnection(z);
            return 0;
        }
        if (len > out->buf_cnt)
            return 0; // the rest of the record is still to come
        RingPeek(out, SendRecord, len);
        const int sent = f.send(z, SendRecord, len);
        if (sent < 0) {
            if (pf::WouldBlock(sent))
                return 2;
            EndOnSocketError(z, sent, "SendUdp");
            return 0;
        }
        TRACE(z, "datagram out: %d bytes", len - f.header);
        RingConsume(out, len);
        RingRelease(out, kDirectionOut);
    }
}

int32_t DatagramWatch(Port *z)
{
    if (z->sock.state != kStateUdpOpen)
        return 0;
    int32_t set = 0;
    if (z->in.buf_cnt < kHighWater && z->queues[kMemoryWaitQueue].linkf == 0)
        set |= pf::kWatchRead;
    if (z->out.buf_cnt != 0)
        set |= pf::kWatchWrite;
    return set;
}

void UdpStart(Port *z)
{
    z->sock.state = kStateUdpOpen;
}

const Transport kUdpTransport = {"udp", UdpService, UdpReceive, UdpTransmit, nullptr, DatagramWatch, NoEnd};
