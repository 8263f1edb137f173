// UDP ports: every datagram received goes into the input ring behind an
// 8-byte header giving its length and sender; every record the host writes
// into the output ring leaves as one datagram to the address in its header.
#include "core/socket_engine.h"

#include "core/library.h"

#include "common/logs.h"
#include "platform/sockets.h"

#include <cstring>

namespace {

constexpr int kHdr = sizeof(UdpHeader);
constexpr int kMaxPayload = 1024;
constexpr int kMaxRecord = kHdr + kMaxPayload;

// Staging records, used only with the library's lock held.
uint8_t RecvRecord[kMaxRecord];
uint8_t SendRecord[kMaxRecord];

} // namespace

uint32_t UdpOversizeDrops;

int UdpReceive(Port *z)
{
    PortSocket &ip = z->sock;
    RingBuffer *in = &z->b.udp.ibuf;
    if (ip.state != kStateUdpOpen)
        return 0;
    for (;;) {
        if (!RingReserve(in, kMaxRecord, kDirectionIn))
            return 0; // the datagrams wait in the socket
        uint32_t addr;
        uint16_t port;
        const int n = pf::RecvFrom(ip.socket, RecvRecord + kHdr, kMaxPayload, &addr, &port);
        if (n < 0) {
            const int err = pf::SocketLastError();
            if (err == pf::kWsaWouldBlock)
                return 1;
            if (err == pf::kWsaMsgSize) {
                // One oversized datagram from anyone on the network must not
                // close a service's port: it is dropped and the port reads on.
                UdpOversizeDrops++;
                ZeipLog("RecvUdp: datagram over 1024 bytes dropped");
                continue;
            }
            PortShut(z);
            return 0;
        }
        UdpHeader *h = reinterpret_cast<UdpHeader *>(RecvRecord);
        h->len.set(static_cast<uint16_t>(n + kHdr));
        h->Addr.x = addr; // already in network order
        h->port.x = port;
        RingPut(in, RecvRecord, n + kHdr);
        RingRelease(in, kDirectionIn);
    }
}

int UdpTransmit(Port *z)
{
    PortSocket &ip = z->sock;
    RingBuffer *out = &z->b.udp.obuf;
    if (ip.state != kStateUdpOpen)
        return 0;
    for (;;) {
        if (out->buf_cnt < kHdr)
            return 0;
        UdpHeader h;
        RingLook(out, &h, kHdr, 0);
        const int len = h.len.get();
        if (len < kHdr || len > kMaxRecord) {
            // The host's framing is broken: nothing after this can be told
            // apart, so the port closes as it would for a send error.
            PortShut(z);
            return 0;
        }
        if (len > out->buf_cnt)
            return 0; // the rest of the record is still to come
        RingLook(out, SendRecord, len, 0);
        if (pf::SendTo(ip.socket, SendRecord + kHdr, len - kHdr, h.Addr.x, h.port.x) < 0) {
            if (pf::SocketLastError() == pf::kWsaWouldBlock)
                return 2;
            PortShut(z);
            return 0;
        }
        RingLook(out, nullptr, len, 1);
        RingRelease(out, kDirectionOut);
    }
}

uint16_t CmdUdpListen(UdpListenRecord *c)
{
    Port *z = PortTake(kTypeUdp);
    if (!z)
        return kResultNoFreePort;
    PortSocket &ip = z->sock;
    ip.socket = pf::SocketUdp();
    if (ip.socket == 0) {
        ZeipLog("CmdUdpListen: error allocating socket");
        PortWipe(z);
        PortGiveBack(z);
        return kResultBadPort;
    }
    pf::SetNonBlocking(ip.socket);
    if (pf::Bind(ip.socket, c->IP.x, c->port.x) != 0) {
        ZeipLog("CmdUdpListen: error binding socket");
        PortWipe(z);
        PortGiveBack(z);
        return kResultBadPort;
    }
    z->port_no = c->port_no.get();
    ip.state = kStateUdpOpen;
    RearmPort(z);
    return z->pno;
}
