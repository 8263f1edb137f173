// Event polling: timed events from the timer queues, charged in seconds of
// SecTimer when they are polled, and the ports that ReportPort put on kEventQueue.
#include "core/service_cmds.h"

#include "common/logs.h"
#include "common/port_table.h"
#include "common/timer_queue.h"

#include "core/library.h"
#include "platform/clock.h"
#include "platform/threads.h"

#include <cstring>

namespace {

// Host queue numbers 0 to 49 are timer queues 2 to 51; negative numbers
// mean kEventTimerQueue. Larger numbers have no queue.
constexpr int kHostQueues = 50;

// The timer queue of a host queue number, or -1 when it has none.
int TimerQueue(int16_t q_no)
{
    if (q_no < 0)
        return kEventTimerQueue;
    return q_no < kHostQueues ? q_no + 2 : -1;
}

} // namespace

int TakeDueEvent(int16_t n, int32_t *p_no, int16_t *msg)
{
    UpdateSecTimer();
    if (n >= 0 && n < kHostQueues && TimerCharge(n + 2, p_no, msg))
        return 1;
    return TimerCharge(kEventTimerQueue, p_no, msg) ? 1 : 0;
}

uint16_t CmdEventGetPoll(EventGetRecord *c)
{
    const int16_t q_no = static_cast<int16_t>(c->q_no.get());
    memset(c, 0, sizeof *c);
    int32_t p_no;
    int16_t msg;
    if (TakeDueEvent(q_no, &p_no, &msg)) {
        c->p_no.set(static_cast<uint32_t>(p_no));
        c->msg.set(static_cast<uint16_t>(msg));
        return 1;
    }
    int pno = QueueTake(kEventQueue);
    if (pno < 0)
        return 0;
    Port *z = &PortTable[pno];
    // Not reported again until the host re-arms it.
    z->sock.a_flags = 0;
    c->p_no.set(static_cast<uint32_t>(pno));
    c->tp.set(z->tp);
    c->state.set(z->sock.state);
    return 1;
}

// Leader and follower. A host thread that waits here for a report does not
// wait for the loop's thread to take a notice, service the port and set the
// pulse event, then for the pulse to wake it on another CPU: while it is the
// only host waiting and the pulse event is this process's own, it waits in
// the readiness loop itself, services the notices on its own thread (under
// the lock, as the loop's thread does) and answers as soon as one of them
// gives a report it can take. The loop's thread is parked meanwhile and
// takes the loop back when the host leaves. A second waiting host, and every
// host when the pulse event is a named one that other processes set, waits
// on the pulse event as before. While a host leads, whatever else sets the
// pulse (the transmit thread, another host's command, a notice serviced by
// the loop's thread before it parked, unload) also kicks the leader out of
// its wait through the loop's wake descriptor. Timed events are looked at after
// every wait of at most 50 ms, the same as for a host waiting on the pulse.
namespace {
constexpr uint32_t kWaitSliceMs = 50;

// One wait of the leader: services the notices it brings. False when the
// loop cannot be waited on.
bool LeadSlice(pf::ReadinessLoop *w)
{
    pf::LoopWork m[pf::kLeadBatch];
    const int n = pf::LoopLeadWait(w, m, pf::kLeadBatch, kWaitSliceMs);
    for (int i = 0; i < n && !ShuttingDown.load(); i++)
        pf::LoopRun(m[i]);
    return n >= 0;
}
} // namespace

uint16_t CmdEventGet(EventGetRecord *c)
{
    const EventGetRecord request = *c;
    uint32_t noted = pf::TickCount();
    uint32_t waited = 0;
    pf::ReadinessLoop *const loop = EventLoop;
    const bool mayLead = PulseIsLocal && loop;
    bool leading = false;
    bool yielded = false;
    uint16_t result = 0;
    for (;;) {
        *c = request;
        if (CmdEventGetPoll(c)) {
            result = 1;
            break;
        }
        // The only command that gives the lock up while it waits.
        UnlockLibrary();
        if (!leading && mayLead && !ShuttingDown.load() && pf::LoopLeadBegin(loop)) {
            // Whatever the loop's thread reported before it parked is on
            // the queue by now: look again before waiting.
            leading = true;
            pf::EventKickDescriptor(PulseEvent, pf::LoopWakeDescriptor(loop));
        } else {
            if (!yielded) {
                // Before its first sleep the host lets a thread that is
                // ready to run on this CPU go first (a peer that is
                // connecting or sending, the loop's thread with a notice):
                // the host then wakes once for all it did rather than once
                // for each piece, and often finds its report without
                // sleeping at all. On a CPU with nothing else to run this
                // returns at once; with something, it costs a switch there
                // and back (a few microseconds of CPU) once per wait.
                pf::YieldCpu();
                yielded = true;
            }
            if (!leading || !LeadSlice(loop))
                pf::EventWait(PulseEvent, kWaitSliceMs);
        }
        LockLibrary();
        if (ShuttingDown.load()) {
            // The library is unloading: leave before it frees what this
            // wait touches, with nothing to report.
            memset(c, 0, sizeof *c);
            result = 0;
            break;
        }
        const uint32_t now = pf::TickCount();
        const uint32_t elapsed = now - noted;
        noted = now;
        if (elapsed > 10000)
            break;
        waited += elapsed;
        if (waited >= 10000)
            break;
    }
    if (leading) {
        pf::EventKickDescriptor(PulseEvent, -1);
        pf::LoopLeadEnd(loop);
    }
    return result;
}

uint16_t CmdEventAdd(EventAddRecord *c)
{
    const int t = TimerQueue(static_cast<int16_t>(c->q_no.get()));
    if (t < 0)
        return kResultRefused;
    const int32_t tag = static_cast<int32_t>(c->p_no.get());
    const int16_t msg = static_cast<int16_t>(c->msg.get());
    if (!TimerScheduleIn(t, c->delay.get(), tag, msg)) {
        ReportError("CmdTcpQAdd: no room for timed event, q_no %d tag %u msg %d", static_cast<int16_t>(c->q_no.get()),
               static_cast<uint32_t>(tag), msg);
        return kResultRefused;
    }
    return 0;
}

uint16_t CmdEventDelete(EventDeleteRecord *c)
{
    const int t = TimerQueue(static_cast<int16_t>(c->q_no.get()));
    if (t < 0)
        return kResultRefused;
    TimerCancel(t, static_cast<int32_t>(c->p_no.get()), static_cast<int16_t>(c->msg.get()));
    return 0;
}

uint16_t CmdEventInit()
{
    UpdateSecTimer();
    for (int t = 1; t < kTimerQueues; t++) {
        TimerChargeRestart(t);
        int32_t p_no;
        int16_t msg;
        while (TimerTake(t, 32767, &p_no, &msg) >= 0) {
        }
    }
    return 0;
}

uint16_t CmdTcpSetEvents(TcpSetEventsRecord *c)
{
    const uint16_t pno = c->p_no.get();
    Port *z = CommandPort(pno, "CmdTcpSetEvents: (null)zkcb  c->p_no.x = %d");
    if (!z)
        return kResultBadPort;
    if (z->tp != kTypeUdp && z->tp != kTypeTcp) {
        ZeipLog("CmdTcpSetEvents: bad TP %d %d", pno, z->tp);
        return kResultBadPort;
    }
    // Room for the new timers is made sure of before anything changes: a
    // refused setting leaves the port's slots and pending timers as they
    // were. Blocks just given back are there to be taken again below.
    void *room[2] = {};
    bool refused = false;
    for (int i = 0; i < 2; i++)
        if (c->msg[i] != 0 && !(room[i] = PrivateHeapAlloc(sizeof(TimerEntry))))
            refused = true;
    for (void *r : room)
        PrivateHeapFree(r);
    if (refused) {
        ReportError("CmdTcpSetEvents: no room for the timers of port %d", pno);
        return kResultRefused;
    }
    for (int i = 0; i < 2; i++) {
        ConnEventSlot &ev = z->TcpEvents[i];
        if (ev.msg != 0)
            TimerCancel(kEventTimerQueue, pno, ev.msg);
        ev.flg = c->flg[i];
        ev.msg = c->msg[i];
        ev.delay = c->delay[i].get();
        if (ev.msg != 0)
            TimerScheduleIn(kEventTimerQueue, ev.delay, pno, ev.msg, kTimerPort);
    }
    return 0;
}
