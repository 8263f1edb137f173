// Readiness: a port's notice serviced by its transport, the notification
// set its transport asks for armed again, and the rule by which a port is
// reported to the host.
#include "core/engine/engine.h"
#include "core/engine/engine_internal.h"
#include "core/engine/transport.h"

#include "core/library.h"

#include "common/timer_queue.h"
#include "platform/sockets.h"

void RearmPort(Port *z)
{
    PortSocket &ip = z->sock;
    const int32_t set = z->transport->watch(z);
    if (set == ip.fd_flags)
        return;
    ip.fd_flags = set;
    if (ip.socket != 0)
        pf::WatchSocket(EventLoop, ip.socket, set, OnPortNotice, z);
}

int32_t RearmForOutput(Port *z, int force)
{
    if (z->out.buf_cnt == 0 && !(z->sock.status & kCloseRequested))
        return 0;
    if (!force)
        return pf::kWatchWrite;
    QueueAppend(kTransmitQueue, z->pno);
    return 0;
}

void OnPortNotice(void *context, const pf::SocketNotice &n)
{
    Port *z = static_cast<Port *>(context);
    LockLibrary();
    PortSocket &ip = z->sock;
    // A notification belongs to one socket's life. One taken before the
    // port's socket was closed (and the port given a new one, perhaps with
    // the same number) says nothing about the new socket: an error word in it
    // would close the new connection.
    if (ip.socket != n.socket || !pf::NoticeCurrent(n)) {
        UnlockLibrary();
        return;
    }
    ip.fd_flags = 0;
    pf::WatchSocket(EventLoop, ip.socket, 0, OnPortNotice, z);
    z->transport->service(z, n.error);
    RearmPort(z);
    ReportPort(z);
    UnlockLibrary();
}

bool EndedByNoticeError(Port *z, int error)
{
    if (error == 0)
        return false;
    // The port ends without reading what is left; the host that armed it is
    // told as on any other path that closes it.
    EndOnSocketError(z, error, "WndProc");
    return true;
}

void ServicePort(Port *z)
{
    z->transport->service(z, 0);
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

static void ReportDatagrams(Port *z)
{
    const uint8_t flags = z->sock.a_flags;
    const RingBuffer &out = z->out;
    // An output ring that holds no buffers at all has all its room.
    const bool room = out.buf_alloc_size == 0 || out.buf_alloc_size - out.buf_cnt > kOutputMark;
    if ((flags & kReportInput) && z->in.buf_cnt != 0)
        Report(z, kConnEventData);
    else if ((flags & kReportOutput) && room)
        Report(z, kConnEventData);
}

void ReportPort(Port *z)
{
    if (z->tp == kTypeUdp)
        return ReportDatagrams(z);
    if (z->tp != kTypeTcp)
        return;
    const uint8_t flags = z->sock.a_flags;
    const uint16_t state = z->sock.state;
    if (state == kStateListening) {
        if ((flags & kReportInput) && z->in.buf_cnt >= 2)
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
        if (z->in.buf_cnt != 0) {
            Report(z, kConnEventData);
            return;
        }
        // The peer has closed, or the connection has ended: end of input.
        if ((state >= kStatePeerClosed && state <= 11) || state == kStateClosed) {
            Report(z, -1);
            return;
        }
    }
    if ((flags & kReportOutput) && z->out.buf_cnt < kOutputMark)
        Report(z, kConnEventData);
}

void PulsePort(Port *)
{
    pf::EventSet(PulseEvent);
}
