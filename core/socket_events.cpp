// Socket notifications: the notification set each port's state and ring
// levels call for, the servicing of a notified port, and the rule by which
// a port is reported to the host.
#include "core/socket_engine.h"

#include "core/library.h"
#include "core/name_cmds.h"
#include "core/tls_hooks.h"

#include "common/logs.h"
#include "common/timer_queue.h"
#include "platform/sockets.h"

void RearmPort(Port *z)
{
    PortSocket &ip = z->sock;
    int32_t set = 0;
    if (z->tp == kTypeUdp) {
        if (ip.state == kStateUdpOpen) {
            if (z->b.udp.ibuf.buf_cnt < kHighWater)
                set |= pf::kWatchRead;
            if (z->b.udp.obuf.buf_cnt != 0)
                set |= pf::kWatchWrite;
        }
    } else if (z->tp == kTypeTcp) {
        const bool room = z->b.tcp.ibuf.buf_cnt < kHighWater && z->queues[kMemoryWaitQueue].linkf == 0;
        switch (TlsOnPort(z) ? 0 : ip.state) {
        case 0:
            set = TlsWatchSet(z);
            break;
        case kStateConnecting:
            set = pf::kWatchWrite | pf::kWatchConnect | pf::kWatchClose;
            break;
        case kStateEstablished:
            set = pf::kWatchClose | (room ? pf::kWatchRead : 0) | RearmForOutput(z, 0);
            break;
        case kStateClosing:
            set = pf::kWatchClose | (room ? pf::kWatchRead : 0);
            break;
        case kStatePeerClosed:
            set = RearmForOutput(z, 0);
            break;
        case kStateListening:
            set = pf::kWatchAccept;
            break;
        default:
            break;
        }
    }
    if (set == ip.fd_flags)
        return;
    ip.fd_flags = set;
    if (ip.socket != 0)
        pf::WatchSocket(EventLoop, ip.socket, pf::kLoopSocketBase + z->pno, set);
}

int32_t RearmForOutput(Port *z, int force)
{
    if (z->b.tcp.obuf.buf_cnt == 0 && !(z->sock.status & kCloseRequested))
        return 0;
    if (!force)
        return pf::kWatchWrite;
    QueueAppend(kTransmitQueue, z->pno);
    return 0;
}

intptr_t OnLoopMessage(pf::ReadinessLoop *, uint32_t message, uintptr_t wParam, intptr_t lParam)
{
    if (IsNameMessage(message)) {
        OnNameMessage(message, wParam, lParam);
        return 0;
    }
    if (message < pf::kLoopSocketBase || message >= pf::kLoopSocketBase + kMaxPorts)
        return 0; // nothing else is posted to this loop but the wake-up
    Port *z = PortByNumber(static_cast<uint16_t>(message - pf::kLoopSocketBase));
    LockLibrary();
    PortSocket &ip = z->sock;
    // A notification belongs to one socket's life. One taken before the
    // port's socket was closed (and the port given a new one, perhaps with
    // the same number) says nothing about the new socket: an error word in it
    // would close the new connection.
    if (ip.socket == 0 || !pf::NoticeCurrent(ip.socket, wParam, lParam)) {
        UnlockLibrary();
        return 0;
    }
    ip.fd_flags = 0;
    if (ip.socket != 0)
        pf::WatchSocket(EventLoop, ip.socket, message, 0);
    // A TLS session first reads what the peer sent before the error (its
    // alert, when it ended the session with one). A plain port ends without
    // reading what is left; the host that armed it is told as on any other
    // path that closes it.
    if (pf::NoticeError(lParam) != 0 && !TlsOnPort(z)) {
        EndOnSocketError(z, pf::NoticeError(lParam), "WndProc");
        RearmPort(z);
        ReportPort(z);
    } else {
        ServicePort(z);
    }
    UnlockLibrary();
    return 0;
}

void EndOnSocketError(Port *z, int wsa, const char *where)
{
    uint16_t word = kPortErrorSocket;
    if (z->tp == kTypeTcp && z->sock.state == kStateConnecting)
        word = kPortErrorRefused;
    else if (wsa == pf::kWsaConnReset || wsa == pf::kWsaConnAborted)
        word = kPortErrorReset;
    ZeipLog("%s: port %d closed: %s (%d)", where, z->pno, pf::WsaErrorText(wsa), wsa);
    PortShut(z);
    z->error = word;
}

void ServicePort(Port *z)
{
    PortSocket &ip = z->sock;
    if (z->tp == kTypeUdp) {
        UdpReceive(z);
        UdpTransmit(z);
    } else if (z->tp == kTypeTcp && TlsOnPort(z)) {
        TlsServicePort(z);
    } else if (z->tp == kTypeTcp) {
        bool connectFailed = false;
        if (ip.state == kStateConnecting) {
            if (pf::SelectWritable(ip.socket)) {
                ip.state = kStateEstablished;
            } else if (pf::SelectException(ip.socket)) {
                const int wsa = pf::SocketPendingError(ip.socket);
                EndOnSocketError(z, wsa ? wsa : pf::kWsaConnRefused, "DoEvent"); // the connect failed
                connectFailed = true;
            }
        }
        if (ip.state == kStateListening) {
            TcpAcceptPending(z);
        } else if (ip.state != kStateConnecting && !connectFailed) {
            TcpReceive(z);
            TcpTransmitLater(z);
        }
    }
    RearmPort(z);
    ReportPort(z);
}

// Puts the port on kEventQueue and wakes the waiting hosts; `kind` restarts the
// port's connection-event timers first (-1: none).
static void Report(Port *z, int kind)
{
    if (kind >= 0)
        RestartConnEvents(kind, z);
    QueueAppend(kEventQueue, z->pno);
    PulsePort(z);
}

void ReportPort(Port *z)
{
    const uint8_t flags = z->sock.a_flags;
    const uint16_t state = z->sock.state;
    const RingBuffer &in = z->b.tcp.ibuf;
    const RingBuffer &out = z->b.tcp.obuf;
    if (z->tp == kTypeUdp) {
        // An output ring that holds no buffers at all has all its room.
        const bool room = out.buf_alloc_size == 0 || out.buf_alloc_size - out.buf_cnt > kOutputMark;
        if ((flags & kReportInput) && in.buf_cnt != 0)
            Report(z, kConnEventData);
        else if ((flags & kReportOutput) && room)
            Report(z, kConnEventData);
        return;
    }
    if (z->tp != kTypeTcp)
        return;
    if (state == kStateListening) {
        if ((flags & kReportInput) && in.buf_cnt >= 2)
            Report(z, -1);
        return;
    }
    if ((flags & kReportClosed) && state == kStateClosed) {
        Report(z, -1);
        return;
    }
    if ((flags & kReportConnected) && state >= kStateEstablished) {
        Report(z, kConnEventConnected);
        return;
    }
    if (flags & kReportInput) {
        if (in.buf_cnt != 0) {
            Report(z, kConnEventData);
            return;
        }
        // The peer has closed, or the connection has ended: end of input.
        if ((state >= kStatePeerClosed && state <= 11) || state == kStateClosed) {
            Report(z, -1);
            return;
        }
    }
    if ((flags & kReportOutput) && out.buf_cnt < kOutputMark)
        Report(z, kConnEventData);
}

void PulsePort(Port *)
{
    pf::EventSet(PulseEvent);
}
