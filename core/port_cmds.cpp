// Port commands: allocate and release ports, report a port's status, move
// bytes between the command block and a port's rings, and hand out buffers
// for an in-process host.
#include "core/port_cmds.h"

#include "core/engine/engine.h"
#include "core/library.h"

#include "common/host_call.h"
#include "common/logs.h"
#include "common/timer_queue.h"
#include "platform/inet_address.h"
#include "platform/low_memory.h"
#include "platform/sockets.h"

#include <algorithm>
#include <cstddef>
#include <cstring>

namespace {

constexpr int kAddrSlots = 2049;
constexpr size_t kAddrBufSize = 65536;

// Buffers of command 109 and the jump to the in-process hex-word entry; all
// below 4 GiB, since the host receives their addresses as 32-bit numbers.
void *Addrs[kAddrSlots];
void *DiroriStub;

uint32_t Low32(const void *p)
{
    return static_cast<uint32_t>(reinterpret_cast<uintptr_t>(p));
}

// The record has room for IPv4 addresses only: an IPv6 socket's address
// is told as 0 unless it is an IPv4 address mapped into IPv6 (a peer on a
// dual-stack socket).
void LocalAddress(Port *z, PortStatusRecord *c)
{
    pf::Address a;
    if (pf::LocalAddress(z->sock.socket, &a) != 0) {
        c->tcp.lip.x = 0;
        c->tcp.lport.x = 0;
        return;
    }
    c->tcp.lip.x = pf::AddressIpv4(a);
    c->tcp.lport.x = a.portNet;
}

} // namespace

uint16_t CmdAllocPort(AllocPortRecord *c)
{
    Port *z = PortTake(c->p_tp);
    if (!z)
        return kResultNoFreePort;
    z->port_no = c->port_no.get();
    return z->pno;
}

uint16_t CmdFreePort(FreePortRecord *c)
{
    const uint16_t pno = c->p_no.get();
    Port *z = CommandPort(pno, "CmdDeallocZkcb: (null)zkcb  c->p_no.x = %d");
    if (!z)
        return kResultBadPort;
    if (z->tp == kTypeUdp || z->tp == kTypeTcp)
        TimerCancel(kEventTimerQueue, pno, 0);
    PortGiveBack(z);
    return 0;
}

uint16_t CmdPortStatus(PortStatusRecord *c)
{
    Port *z = PortByNumber(c->p_no.get());
    if (!z)
        return kResultBadPort;
    if (z->queues[kFreeQueue].linkf != 0) {
        c->tp = 0xFF;
        return 0;
    }
    c->tp = z->tp;
    c->status = z->status;
    c->error.set(z->error);
    c->port_no.set(z->port_no);
    if (z->tp == kTypeUdp) {
        LocalAddress(z, c);
        return 0;
    }
    if (z->tp != kTypeTcp)
        return kResultBadPort;
    const uint16_t state = z->sock.state;
    LocalAddress(z, c);
    if (state == kStateConnecting || state == kStateListening) {
        c->tcp.state.set(state);
        return 0;
    }
    pf::Address peer;
    if (pf::PeerAddress(z->sock.socket, &peer) != 0) {
        // No peer any more: the port is reset where it stands.
        PortClear(z);
        c->tcp.state.set(kStateClosed);
        return 0;
    }
    c->tcp.state.set(state);
    c->tcp.rip.x = pf::AddressIpv4(peer);
    c->tcp.rport.x = peer.portNet;
    return 0;
}

uint16_t CmdReadAvail(ReadAvailRecord *c)
{
    const uint16_t pno = c->p_no.get();
    Port *z = CommandPort(pno, "CmdReadAvail: (null)zkcb  c->p_no.x = %d");
    if (!z)
        return kResultBadPort;
    return static_cast<uint16_t>(z->in.buf_cnt);
}

uint16_t CmdRead(ReadRecord *c)
{
    const uint16_t pno = c->p_no.get();
    Port *z = CommandPort(pno, "CmdRead: (null)zkcb  c->p_no.x = %d");
    if (!z)
        return kResultBadPort;
    // No more than the host asked for, nor than its block holds.
    const std::span<uint8_t> buf = VariablePart(c, offsetof(ReadRecord, buf), c->max_len.get());
    const int n = RingTake(&z->in, buf.data(), static_cast<int>(buf.size()));
    ServicePort(z); // services the port and re-arms its notification set
    ReportPort(z);
    return static_cast<uint16_t>(n);
}

uint16_t CmdWriteAvail(WriteAvailRecord *c)
{
    const uint16_t pno = c->p_no.get();
    Port *z = CommandPort(pno, "CmdWriteAvail: (null)zkcb  c->p_no.x = %d");
    if (!z)
        return kResultBadPort;
    // The room below the output ring's high-water mark: while it is above 0
    // a write of any length is taken (memory permitting); at 0 writes answer
    // 0 until the peer has taken some of what is queued.
    const int32_t room = kOutputHighWater - z->out.buf_cnt;
    return static_cast<uint16_t>(room > 0 ? room : 0);
}

uint16_t CmdWrite(WriteRecord *c)
{
    const uint16_t pno = c->p_no.get();
    Port *z = CommandPort(pno, "CmdWrite: (null)zkcb  c->p_no.x = %d");
    if (!z)
        return kResultBadPort;
    const uint16_t state = z->sock.state;
    if (z->tp == kTypeTcp) {
        if (state != kStateEstablished && state != kStatePeerClosed) {
            ZeipLog("CmdWrite: TP_TCP bad state %d", state);
            return kResultBadPort;
        }
    } else if (z->tp == kTypeUdp) {
        if (state != kStateUdpOpen) {
            ZeipLog("CmdWrite: TP_UDP bad state %d", state);
            return kResultBadPort;
        }
    } else {
        ZeipLog("CmdWrite: bad TP %d", z->tp);
        return kResultBadPort;
    }
    const uint16_t len = c->len.get();
    if (!RecordFits(offsetof(WriteRecord, buf) + uint32_t{len})) {
        ReportError("CmdWrite: %d bytes reach past the block", len);
        return kResultRefused;
    }
    const std::span<const uint8_t> data = VariablePart(c, offsetof(WriteRecord, buf), len);
    RingBuffer *out = &z->out;
    // At the high-water mark nothing more is queued: a peer that does not
    // read must not make the port hold ever more of the host's bytes. The
    // host paces itself by the room command or tries again, as when memory
    // is short.
    if (out->buf_cnt >= kOutputHighWater)
        return 0;
    // The block is taken whole or not at all: room for all of it is made
    // before a byte is sent, so that once part of it is on the wire,
    // queuing the rest cannot fail. With nothing queued before it, a plain
    // TCP port sends from the block itself and queues only what the socket
    // did not take; the room for that waits on the spare buffer list, so
    // that a block the socket takes whole costs the ring nothing. A
    // transport that cannot send straight (TLS, UDP's records) takes the
    // block through the ring.
    const bool straight = state == kStateEstablished && out->buf_cnt == 0 && len > 0 && PortSendsStraight(z);
    if (!(straight ? RingPrepareEmpty(out, len, kDirectionOut) : RingReserve(out, len, kDirectionOut)))
        return 0; // nothing taken: the host tries again later
    const int sent = straight ? PortSendStraight(z, data.data(), len) : -1;
    const int rest = len - std::max(sent, 0);
    if (straight && rest > 0)
        RingReserve(out, rest, kDirectionOut); // from the spares: cannot fail
    RingPut(out, data.subspan(len - rest).data(), rest);
    if (sent >= 0) {
        RingRelease(out, kDirectionOut);
        PortTransmitQueued(z);
    } else if (state == kStateEstablished) {
        PortTransmitLater(z);
    } else if (state == kStateUdpOpen) {
        PortSend(z);
    }
    RearmPort(z);
    ReportPort(z);
    return len;
}

uint16_t CmdGetBufAddr(GetBufAddrRecord *c)
{
    const uint16_t slot = c->p_no.get();
    c->FnAddr.set(0);
    c->BufAddr.set(0);
    if (slot >= kAddrSlots)
        return kResultRefused;
    if (!DiroriStub && !(DiroriStub = pf::LowJumpTo(DiroriZED)))
        return kResultRefused;
    if (!Addrs[slot] && !(Addrs[slot] = pf::LowAlloc(kAddrBufSize)))
        return kResultRefused;
    c->FnAddr.set(Low32(DiroriStub));
    c->BufAddr.set(Low32(Addrs[slot]));
    return 0;
}

void FreeBufAddrs()
{
    for (void *&p : Addrs) {
        pf::LowFree(p, kAddrBufSize);
        p = nullptr;
    }
    pf::LowJumpFree(DiroriStub);
    DiroriStub = nullptr;
}
