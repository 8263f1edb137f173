// Socket notifications: the notification set each port's state and ring
// levels call for, the servicing of a notified port, and the rule by which
// a port is reported to the host.
#include "core/socket_engine.h"

#include "core/library.h"

#include "common/timer_queue.h"
#include "platform/sockets.h"

void RearmPort(Port *z)
{
    PortSocket &ip = z->sock;
    int32_t set = 0;
    if (z->tp == TP_UDP) {
        if (ip.state == ST_UDP_OPEN) {
            if (z->b.udp.ibuf.buf_cnt < HIGH_WATER)
                set |= pf::FD_READ;
            if (z->b.udp.obuf.buf_cnt != 0)
                set |= pf::FD_WRITE;
        }
    } else if (z->tp == TP_TCP) {
        const bool room = z->b.tcp.ibuf.buf_cnt < HIGH_WATER;
        switch (ip.state) {
        case ST_CONNECTING:
            set = pf::FD_WRITE | pf::FD_CONNECT | pf::FD_CLOSE;
            break;
        case ST_ESTABLISHED:
            set = pf::FD_CLOSE | (room ? pf::FD_READ : 0) | RearmForOutput(z, 0);
            break;
        case ST_CLOSING:
            set = pf::FD_CLOSE | (room ? pf::FD_READ : 0);
            break;
        case ST_PEER_CLOSED:
            set = RearmForOutput(z, 0);
            break;
        case ST_LISTENING:
            set = pf::FD_ACCEPT;
            break;
        default:
            break;
        }
    }
    if (set == ip.fd_flags)
        return;
    ip.fd_flags = set;
    if (ip.socket != 0)
        pf::WatchSocket(EventLoop, ip.socket, pf::LOOP_SOCKET_BASE + z->pno, set);
}

int32_t RearmForOutput(Port *z, int force)
{
    if (z->b.tcp.obuf.buf_cnt == 0 && !(z->sock.status & CLOSE_REQ))
        return 0;
    if (!force)
        return pf::FD_WRITE;
    QueueAppend(XMIT_Q, z->pno);
    return 0;
}

intptr_t OnLoopMessage(pf::ReadinessLoop *, uint32_t message, uintptr_t wParam, intptr_t lParam)
{
    if (message < pf::LOOP_SOCKET_BASE || message >= pf::LOOP_SOCKET_BASE + MAX_PORTS)
        return 0; // nothing else is posted to this loop but the wake-up
    Port *z = PortByNumber(static_cast<uint16_t>(message - pf::LOOP_SOCKET_BASE));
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
    if (pf::NoticeError(lParam) != 0)
        PortShut(z);
    else
        ServicePort(z);
    UnlockLibrary();
    return 0;
}

void ServicePort(Port *z)
{
    PortSocket &ip = z->sock;
    if (z->tp == TP_UDP) {
        UdpReceive(z);
        UdpTransmit(z);
    } else if (z->tp == TP_TCP) {
        if (ip.state == ST_CONNECTING) {
            if (pf::SelectWritable(ip.socket)) {
                ip.state = ST_ESTABLISHED;
            } else if (pf::SelectException(ip.socket)) {
                PortShut(z); // the connect failed
                return;
            }
        }
        if (ip.state == ST_LISTENING) {
            TcpAcceptPending(z);
        } else if (ip.state != ST_CONNECTING) {
            TcpReceive(z);
            TcpTransmitLater(z);
        }
    }
    RearmPort(z);
    ReportPort(z);
}

// Puts the port on EVENT_Q and wakes the waiting hosts; `kind` restarts the
// port's connection-event timers first (-1: none).
static void Report(Port *z, int kind)
{
    if (kind >= 0)
        RestartConnEvents(kind, z);
    QueueAppend(EVENT_Q, z->pno);
    PulsePort(z);
}

void ReportPort(Port *z)
{
    const uint8_t flags = z->sock.a_flags;
    const uint16_t state = z->sock.state;
    const RingBuffer &in = z->b.tcp.ibuf;
    const RingBuffer &out = z->b.tcp.obuf;
    if (z->tp == TP_UDP) {
        // An output ring that holds no buffers at all has all its room.
        const bool room = out.buf_alloc_size == 0 || out.buf_alloc_size - out.buf_cnt > OUTPUT_MARK;
        if ((flags & QF_INPUT) && in.buf_cnt != 0)
            Report(z, EV_DATA);
        else if ((flags & QF_OUTPUT) && room)
            Report(z, EV_DATA);
        return;
    }
    if (z->tp != TP_TCP)
        return;
    if (state == ST_LISTENING) {
        if ((flags & QF_INPUT) && in.buf_cnt >= 2)
            Report(z, -1);
        return;
    }
    if ((flags & QF_CLOSED) && state == ST_CLOSED) {
        Report(z, -1);
        return;
    }
    if ((flags & QF_CONNECTED) && state >= ST_ESTABLISHED) {
        Report(z, EV_CONNECTED);
        return;
    }
    if (flags & QF_INPUT) {
        if (in.buf_cnt != 0) {
            Report(z, EV_DATA);
            return;
        }
        if (state >= ST_PEER_CLOSED && state <= 11) { // the peer has closed: end of input
            Report(z, -1);
            return;
        }
    }
    if ((flags & QF_OUTPUT) && out.buf_cnt < OUTPUT_MARK)
        Report(z, EV_DATA);
}

void PulsePort(Port *)
{
    pf::EventSet(PulseEvent);
}
