// Timer queues as delta lists: each entry holds the ticks between the entry
// in front of it and its own due time, so advancing a queue touches only
// its head.
#include "common/timer_queue.h"

#include "common/logs.h"
#include "platform/clock.h"

TimerEntry *TimerQueueHeads[kTimerQueues];
uint16_t SecTimer;

namespace {

// Unlinks every entry of the queue that `match` accepts; the entry behind
// each inherits its delta, so no other due time moves. The first entry
// unlinked is handed back when `keep` asks for it, the others are freed.
template <typename Match>
TimerEntry *Unlink(int queue, Match match, bool keep)
{
    TimerEntry *kept = nullptr;
    TimerEntry **at = &TimerQueueHeads[queue];
    while (*at) {
        TimerEntry *e = *at;
        if (!match(e)) {
            at = &e->next;
            continue;
        }
        *at = e->next;
        if (e->next)
            e->next->TimeLeft += e->TimeLeft;
        if (keep && !kept)
            kept = e;
        else
            PrivateHeapFree(e);
    }
    return kept;
}

} // namespace

// Inserts an entry due `ticks` after the time the queue was last advanced
// to; a pending namesake's entry is used again, so that restarting a timer
// never depends on the heap having room.
static bool Insert(int queue, uint32_t ticks, int32_t pno, int16_t msg, uint8_t owner)
{
    TimerEntry *e = Unlink(queue, [&](const TimerEntry *x) { return x->pno == pno && (msg == 0 || x->msg == msg); },
                      true);
    if (!e)
        e = static_cast<TimerEntry *>(PrivateHeapAlloc(sizeof(TimerEntry)));
    if (!e)
        return false;
    e->pno = pno;
    e->msg = msg;
    e->owner = owner;
    uint32_t t = ticks;
    TimerEntry **at = &TimerQueueHeads[queue];
    // Entries due at the same time keep the order in which they came.
    while (*at && t >= (*at)->TimeLeft) {
        t -= (*at)->TimeLeft;
        at = &(*at)->next;
    }
    e->TimeLeft = t;
    e->next = *at;
    if (*at)
        (*at)->TimeLeft -= t;
    *at = e;
    return true;
}

bool TimerSchedule(int queue, uint16_t ticks, int32_t pno, int16_t msg, uint8_t owner)
{
    return Insert(queue, ticks, pno, msg, owner);
}

void TimerCancel(int queue, int32_t pno, int16_t msg)
{
    Unlink(queue, [&](const TimerEntry *x) { return x->pno == pno && (msg == 0 || x->msg == msg); }, false);
}

void TimerDropPort(int32_t pno)
{
    Unlink(kEventTimerQueue, [&](const TimerEntry *x) { return x->owner == kTimerPort && x->pno == pno; }, false);
}

int16_t TimerTake(int queue, int16_t ticks, int32_t *pno, int16_t *msg)
{
    TimerEntry *h = TimerQueueHeads[queue];
    if (!h)
        return -1;
    if (ticks < 0 || h->TimeLeft > static_cast<uint32_t>(ticks)) {
        if (ticks > 0)
            h->TimeLeft -= static_cast<uint32_t>(ticks);
        return -1;
    }
    *pno = h->pno;
    *msg = h->msg;
    const int16_t left = static_cast<int16_t>(ticks - static_cast<int16_t>(h->TimeLeft));
    TimerQueueHeads[queue] = h->next;
    PrivateHeapFree(h);
    return left;
}

int32_t TimerLeft(int queue, int32_t pno, int16_t msg)
{
    int32_t sum = 0;
    for (TimerEntry *e = TimerQueueHeads[queue]; e; e = e->next) {
        sum += static_cast<int32_t>(e->TimeLeft);
        if (e->pno == pno && (msg == 0 || e->msg == msg))
            return sum;
    }
    return -1;
}

namespace {

uint32_t LastTick;
uint32_t TickBank; // milliseconds of the present second already gone
int InitFlg;

// Per timer queue: the clock value it was last charged at, and seconds
// elapsed but not yet charged to its entries.
int16_t QLastSec[kTimerQueues];
int16_t Qdelay[kTimerQueues];

// The seconds that the queue's next charge will count and its entries have
// not been charged yet: they lie between the time the queue was last
// advanced to and the present second. Held at the largest count a queue can
// be advanced by: a wrapped sum would turn the queue's clock backwards.
int Uncharged(int t)
{
    int d = static_cast<int16_t>(static_cast<uint16_t>(SecTimer - static_cast<uint16_t>(QLastSec[t])));
    if (d < 0)
        d = 0;
    const int due = Qdelay[t] + d;
    return due > 32767 ? 32767 : due;
}

} // namespace

void UpdateSecTimer()
{
    const uint32_t tick = pf::TickCount();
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

bool TimerCharge(int t, int32_t *pno, int16_t *msg)
{
    Qdelay[t] = static_cast<int16_t>(Uncharged(t));
    QLastSec[t] = static_cast<int16_t>(SecTimer);
    const int16_t left = TimerTake(t, Qdelay[t], pno, msg);
    if (left >= 0) {
        Qdelay[t] = left;
        return true;
    }
    Qdelay[t] = 0;
    return false;
}

void TimerPortEntries(int t, void (*seen)(void *ctx, int32_t pno, int16_t msg, int32_t left), void *ctx)
{
    const int32_t gone = Uncharged(t);
    int32_t sum = 0;
    for (TimerEntry *e = TimerQueueHeads[t]; e; e = e->next) {
        sum += static_cast<int32_t>(e->TimeLeft);
        if (e->owner == kTimerPort)
            seen(ctx, e->pno, e->msg, sum > gone ? sum - gone : 0);
    }
}

void TimerChargeRestart(int t)
{
    QLastSec[t] = static_cast<int16_t>(SecTimer);
    Qdelay[t] = 0;
}

// The queue counts whole seconds of SecTimer, each at the instant the clock
// turns over. A delay counted from there would end up to a second early
// when set part way through a second, and by every second that the queue
// has not yet been charged with when it was last polled a while ago: the
// entry is placed after both.
bool TimerScheduleIn(int queue, uint16_t seconds, int32_t pno, int16_t msg, uint8_t owner)
{
    UpdateSecTimer();
    uint32_t ticks = static_cast<uint32_t>(Uncharged(queue)) + seconds;
    if (seconds > 0 && TickBank != 0)
        ticks++;
    return Insert(queue, ticks, pno, msg, owner);
}

// Which slots an activity restarts: kConnEventOpened any nonzero flg, kConnEventConnected
// flg 1 or 2, kConnEventData flg 2.
static bool Restarts(int kind, uint8_t flg)
{
    switch (kind) {
    case kConnEventOpened:
        return flg != 0;
    case kConnEventConnected:
        return flg == 1 || flg == 2;
    case kConnEventData:
        return flg == 2;
    default:
        return false;
    }
}

void RestartConnEvents(int kind, Port *z)
{
    for (const ConnEventSlot &ev : z->TcpEvents)
        if (Restarts(kind, ev.flg) && !TimerScheduleIn(kEventTimerQueue, ev.delay, z->pno, ev.msg, kTimerPort))
            ReportError("TcpEvent: no room to restart timer, port %d msg %d", z->pno, ev.msg);
}
