// Event polling: timed events from the timer queues, charged in seconds of
// SecTimer when they are polled, and the ports that TcpQ put on EVENT_Q.
#include "core/service_cmds.h"

#include "common/timer_queue.h"
#include "common/logs.h"
#include "common/port_table.h"

#include "core/library.h"
#include "platform/clock.h"

#include <cstring>

uint16_t SecTimer;

namespace {

uint32_t LastTick;
uint32_t TickBank;
int InitFlg;

// Per timer queue: the clock value it was last charged at, and seconds
// elapsed but not yet charged to its entries.
int16_t QLastSec[TIMQ_COUNT];
int16_t Qdelay[TIMQ_COUNT];

// Host queue numbers 0 to 49 are timer queues 2 to 51; negative numbers
// mean EVENT_TIMQ. Larger numbers have no queue.
constexpr int kHostQueues = 50;

// Charges the seconds since the queue's last charge and takes out at most
// one entry that has fallen due.
bool Charge(int t, int32_t *p_no, int16_t *msg)
{
    int d = static_cast<int16_t>(static_cast<uint16_t>(SecTimer - static_cast<uint16_t>(QLastSec[t])));
    if (d < 0)
        d = 0;
    // Held at the largest count a queue can be advanced by: a wrapped sum
    // would turn the queue's clock backwards.
    int due = Qdelay[t] + d;
    Qdelay[t] = static_cast<int16_t>(due > 32767 ? 32767 : due);
    QLastSec[t] = static_cast<int16_t>(SecTimer);
    int16_t left = TimqGet(t, Qdelay[t], p_no, msg);
    if (left >= 0) {
        Qdelay[t] = left;
        return true;
    }
    Qdelay[t] = 0;
    return false;
}

// The timer queue of a host queue number, or -1 when it has none.
int TimerQueue(int16_t q_no)
{
    if (q_no < 0)
        return EVENT_TIMQ;
    return q_no < kHostQueues ? q_no + 2 : -1;
}

} // namespace

void UpdateSecTimer()
{
    const uint32_t tick = pf::GetTickCount();
    if (!InitFlg) {
        LastTick = tick;
        SecTimer = 0xF800;
        InitFlg = 1;
        return;
    }
    uint32_t elapsed = tick - LastTick;
    if (elapsed > 30000) // a gap this long is not counted
        elapsed = 0;
    elapsed += TickBank;
    SecTimer = static_cast<uint16_t>(SecTimer + elapsed / 1000);
    TickBank = elapsed % 1000;
    LastTick = tick;
}

int GetEvent(int16_t n, int32_t *p_no, int16_t *msg)
{
    UpdateSecTimer();
    if (n >= 0 && n < kHostQueues && Charge(n + 2, p_no, msg))
        return 1;
    return Charge(EVENT_TIMQ, p_no, msg) ? 1 : 0;
}

uint16_t CmdTcpQGetPoll(_UCS_TCP_Q_GET *c)
{
    const int16_t q_no = static_cast<int16_t>(c->q_no.get());
    memset(c, 0, sizeof *c);
    int32_t p_no;
    int16_t msg;
    if (GetEvent(q_no, &p_no, &msg)) {
        c->p_no.set(static_cast<uint32_t>(p_no));
        c->msg.set(static_cast<uint16_t>(msg));
        return 1;
    }
    int pno = zkcb_getq(EVENT_Q);
    if (pno < 0)
        return 0;
    _ZKCB *z = &ZkcbArray[pno];
    // Not reported again until the host re-arms it.
    z->d.ip_dll.a_flags = 0;
    c->p_no.set(static_cast<uint32_t>(pno));
    c->tp.set(z->tp);
    c->state.set(z->d.ip_dll.state);
    return 1;
}

uint16_t CmdTcpQGet(_UCS_TCP_Q_GET *c)
{
    const _UCS_TCP_Q_GET request = *c;
    uint32_t noted = pf::GetTickCount();
    uint32_t waited = 0;
    for (;;) {
        *c = request;
        if (CmdTcpQGetPoll(c))
            return 1;
        // The only command that gives the lock up while it waits.
        LeaveCS();
        pf::EventWait(pe, 50);
        EnterCS();
        if (ShutdownFlg.load()) {
            // The library is unloading: leave before it frees what this
            // wait touches, with nothing to report.
            memset(c, 0, sizeof *c);
            return 0;
        }
        const uint32_t now = pf::GetTickCount();
        const uint32_t elapsed = now - noted;
        noted = now;
        if (elapsed > 10000)
            return 0;
        waited += elapsed;
        if (waited >= 10000)
            return 0;
    }
}

uint16_t CmdTcpQAdd(_UCS_TCP_Q_ADD *c)
{
    const int t = TimerQueue(static_cast<int16_t>(c->q_no.get()));
    if (t < 0)
        return 0xFFFF;
    const int32_t tag = static_cast<int32_t>(c->p_no.get());
    const int16_t msg = static_cast<int16_t>(c->msg.get());
    if (!TimqSched(t, c->delay.get(), tag, msg)) {
        W32Err("CmdTcpQAdd: no room for timed event, q_no %d tag %u msg %d", static_cast<int16_t>(c->q_no.get()),
               static_cast<uint32_t>(tag), msg);
        return 0xFFFF;
    }
    return 0;
}

uint16_t CmdTcpQDel(_UCS_TCP_Q_DEL *c)
{
    const int t = TimerQueue(static_cast<int16_t>(c->q_no.get()));
    if (t < 0)
        return 0xFFFF;
    TimqDeSched(t, static_cast<int32_t>(c->p_no.get()), static_cast<int16_t>(c->msg.get()));
    return 0;
}

uint16_t CmdTcpQInit()
{
    UpdateSecTimer();
    for (int t = 1; t < TIMQ_COUNT; t++) {
        QLastSec[t] = static_cast<int16_t>(SecTimer);
        Qdelay[t] = 0;
        int32_t p_no;
        int16_t msg;
        while (TimqGet(t, 32767, &p_no, &msg) >= 0) {
        }
    }
    return 0;
}

uint16_t CmdTcpSetEvents(_UCS_TCP_SET_EVENTS *c)
{
    const uint16_t pno = c->p_no.get();
    _ZKCB *z = pno_to_zkcb(pno);
    if (!z) {
        ZeipLog("CmdTcpSetEvents: (null)zkcb  c->p_no.x = %d", pno);
        return 0xFFF6;
    }
    if (z->tp != TP_UDP && z->tp != TP_TCP) {
        ZeipLog("CmdTcpSetEvents: bad TP %d %d", pno, z->tp);
        return 0xFFF6;
    }
    // Room for the new timers is made sure of before anything changes: a
    // refused setting leaves the port's slots and pending timers as they
    // were. Blocks just given back are there to be taken again below.
    void *room[2] = {};
    bool refused = false;
    for (int i = 0; i < 2; i++)
        if (c->msg[i] != 0 && !(room[i] = ZkHeapAlloc(sizeof(_TIMQ))))
            refused = true;
    for (void *r : room)
        ZkHeapFree(r);
    if (refused) {
        W32Err("CmdTcpSetEvents: no room for the timers of port %d", pno);
        return 0xFFFF;
    }
    for (int i = 0; i < 2; i++) {
        _TCP_EVENT &ev = z->TcpEvents[i];
        if (ev.msg != 0)
            TimqDeSched(EVENT_TIMQ, pno, ev.msg);
        ev.flg = c->flg[i];
        ev.msg = c->msg[i];
        ev.delay = c->delay[i].get();
        if (ev.msg != 0)
            TimqSched(EVENT_TIMQ, ev.delay, pno, ev.msg, TQ_PORT);
    }
    return 0;
}
