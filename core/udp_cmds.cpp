// UDP ports: every datagram received goes into the input ring behind an
// 8-byte header giving its length and sender (24 bytes for ports opened on an
// address text, core/address_cmds.cpp); every record the host writes into
// the output ring leaves as one datagram to the address in its header.
#include "core/socket_engine.h"

#include "core/address_cmds.h"
#include "core/library.h"

#include "common/logs.h"
#include "platform/sockets.h"

#include <cstring>

namespace {

constexpr int kHdr = sizeof(UdpHeader);
constexpr int kMaxPayload = 1024;
constexpr int kMaxRecord = kHdr + kMaxPayload;
// Ports opened by 122 frame their records with the 24-byte header.
constexpr int kMaxHdr = sizeof(UdpHeader6);

// Staging records, used only with the library's lock held.
uint8_t RecvRecord[kMaxHdr + kMaxPayload];
uint8_t SendRecord[kMaxHdr + kMaxPayload];

} // namespace

uint32_t UdpOversizeDrops;

int UdpReceive(Port *z)
{
    PortSocket &ip = z->sock;
    RingBuffer *in = &z->b.udp.ibuf;
    if (ip.state != kStateUdpOpen)
        return 0;
    const int hdr = UdpRecordHeaderSize(z);
    for (;;) {
        if (!RingReserve(in, hdr + kMaxPayload, kDirectionIn))
            return 0; // the datagrams wait in the socket
        int n;
        int err = 0;
        if (hdr == kHdr) {
            uint32_t addr;
            uint16_t port;
            n = pf::RecvFrom(ip.socket, RecvRecord + kHdr, kMaxPayload, &addr, &port);
            if (n < 0) {
                err = pf::SocketLastError();
            } else {
                UdpHeader *h = reinterpret_cast<UdpHeader *>(RecvRecord);
                h->len.set(static_cast<uint16_t>(n + kHdr));
                h->Addr.x = addr; // already in network order
                h->port.x = port;
                n += kHdr;
            }
        } else {
            n = UdpReceiveAddressed(z, RecvRecord, kMaxPayload, &err);
        }
        if (n < 0) {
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
        RingPut(in, RecvRecord, n);
        RingRelease(in, kDirectionIn);
    }
}

int UdpTransmit(Port *z)
{
    PortSocket &ip = z->sock;
    RingBuffer *out = &z->b.udp.obuf;
    if (ip.state != kStateUdpOpen)
        return 0;
    const int hdr = UdpRecordHeaderSize(z);
    for (;;) {
        if (out->buf_cnt < hdr)
            return 0;
        uint8_t head[kMaxHdr];
        RingLook(out, head, hdr, 0);
        const int len = head[0] << 8 | head[1];
        if (hdr == kHdr ? len < kHdr || len > kMaxRecord : !UdpAddressedHeaderValid(z, head)) {
            // The host's framing is broken: nothing after this can be told
            // apart, so the port closes as it would for a send error.
            PortShut(z);
            return 0;
        }
        if (len > out->buf_cnt)
            return 0; // the rest of the record is still to come
        RingLook(out, SendRecord, len, 0);
        int sent;
        int err = 0;
        if (hdr == kHdr) {
            const UdpHeader *h = reinterpret_cast<const UdpHeader *>(SendRecord);
            sent = pf::SendTo(ip.socket, SendRecord + kHdr, len - kHdr, h->Addr.x, h->port.x);
            if (sent < 0)
                err = pf::SocketLastError();
        } else {
            sent = UdpSendAddressed(z, SendRecord, len, &err);
        }
        if (sent < 0) {
            if (err == pf::kWsaWouldBlock)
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
        return AbandonPort(z, kResultBadPort);
    }
    pf::SetNonBlocking(ip.socket);
    if (pf::Bind(ip.socket, c->IP.x, c->port.x) != 0) {
        ZeipLog("CmdUdpListen: error binding socket");
        return AbandonPort(z, kResultBadPort);
    }
    z->port_no = c->port_no.get();
    ip.state = kStateUdpOpen;
    RearmPort(z);
    return z->pno;
}
