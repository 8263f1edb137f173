// Socket notifications: the notification set each port's state and ring
// levels call for, the servicing of a notified port, and the rule by which
// a port is reported to the host.
#include "core/socket_engine.h"

#include "core/library.h"

#include "common/timer_queue.h"
#include "platform/sockets.h"

void SetSelect(_ZKCB *z)
{
    _IP_DLL_STRUCT &ip = z->d.ip_dll;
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
            set = pf::FD_CLOSE | (room ? pf::FD_READ : 0) | SetSelectXmit(z, 0);
            break;
        case ST_CLOSING:
            set = pf::FD_CLOSE | (room ? pf::FD_READ : 0);
            break;
        case ST_PEER_CLOSED:
            set = SetSelectXmit(z, 0);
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
        pf::AsyncSelect(hwnd, ip.socket, pf::WM_USER + z->zkcb_no, set);
}

int32_t SetSelectXmit(_ZKCB *z, int force)
{
    if (z->b.tcp.obuf.buf_cnt == 0 && !(z->d.ip_dll.status & CLOSE_REQ))
        return 0;
    if (!force)
        return pf::FD_WRITE;
    zkcb_insertq_tail(XMIT_Q, z->zkcb_no);
    return 0;
}

intptr_t WndProc(pf::Window *, uint32_t message, uintptr_t wParam, intptr_t lParam)
{
    if (message < pf::WM_USER || message >= pf::WM_USER + MAX_ZKCB)
        return 0; // nothing else is posted to this window but the wake-up
    _ZKCB *z = pno_to_zkcb(static_cast<uint16_t>(message - pf::WM_USER));
    EnterCS();
    _IP_DLL_STRUCT &ip = z->d.ip_dll;
    // A notification belongs to one socket's life. One taken before the
    // port's socket was closed (and the port given a new one, perhaps with
    // the same number) says nothing about the new socket: an error word in it
    // would close the new connection.
    if (ip.socket == 0 || !pf::SelectCurrent(ip.socket, wParam, lParam)) {
        LeaveCS();
        return 0;
    }
    ip.fd_flags = 0;
    if (ip.socket != 0)
        pf::AsyncSelect(hwnd, ip.socket, message, 0);
    if (pf::SelectError(lParam) != 0)
        KillZkcb(z);
    else
        DoEvent(z);
    LeaveCS();
    return 0;
}

void DoEvent(_ZKCB *z)
{
    _IP_DLL_STRUCT &ip = z->d.ip_dll;
    if (z->tp == TP_UDP) {
        RecvUdp(z);
        XmitUdp(z);
    } else if (z->tp == TP_TCP) {
        if (ip.state == ST_CONNECTING) {
            if (pf::SelectWritable(ip.socket)) {
                ip.state = ST_ESTABLISHED;
            } else if (pf::SelectException(ip.socket)) {
                KillZkcb(z); // the connect failed
                return;
            }
        }
        if (ip.state == ST_LISTENING) {
            ListenTcp(z);
        } else if (ip.state != ST_CONNECTING) {
            RecvTcp(z);
            XmitTcpSched(z);
        }
    }
    SetSelect(z);
    TcpQ(z);
}

// Puts the port on EVENT_Q and wakes the waiting hosts; `kind` restarts the
// port's connection-event timers first (-1: none).
static void Report(_ZKCB *z, int kind)
{
    if (kind >= 0)
        TcpEvent(kind, z);
    zkcb_insertq_tail(EVENT_Q, z->zkcb_no);
    PulseTcpEvent(z);
}

void TcpQ(_ZKCB *z)
{
    const uint8_t flags = z->d.ip_dll.a_flags;
    const uint16_t state = z->d.ip_dll.state;
    const _RING_BUF &in = z->b.tcp.ibuf;
    const _RING_BUF &out = z->b.tcp.obuf;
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

void PulseTcpEvent(_ZKCB *)
{
    pf::EventSet(pe);
}
