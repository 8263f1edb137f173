// Timer queues as delta lists: each entry holds the ticks between the entry
// in front of it and its own due time, so advancing a queue touches only
// its head.
#include "common/timer_queue.h"

#include "common/logs.h"

TimerEntry *TimerQueueHeads[kTimerQueues];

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
            e->next->TimeLeft = static_cast<uint16_t>(e->next->TimeLeft + e->TimeLeft);
        if (keep && !kept)
            kept = e;
        else
            PrivateHeapFree(e);
    }
    return kept;
}

} // namespace

bool TimerSchedule(int queue, uint16_t ticks, int32_t pno, int16_t msg, uint8_t owner)
{
    // A pending namesake's entry is used again, so that restarting a timer
    // never depends on the heap having room.
    TimerEntry *e = Unlink(queue, [&](const TimerEntry *x) { return x->pno == pno && (msg == 0 || x->msg == msg); },
                      true);
    if (!e)
        e = static_cast<TimerEntry *>(PrivateHeapAlloc(sizeof(TimerEntry)));
    if (!e)
        return false;
    e->pno = pno;
    e->msg = msg;
    e->owner = owner;
    uint16_t t = ticks;
    TimerEntry **at = &TimerQueueHeads[queue];
    // Entries due at the same time keep the order in which they came.
    while (*at && t >= (*at)->TimeLeft) {
        t = static_cast<uint16_t>(t - (*at)->TimeLeft);
        at = &(*at)->next;
    }
    e->TimeLeft = t;
    e->next = *at;
    if (*at)
        (*at)->TimeLeft = static_cast<uint16_t>((*at)->TimeLeft - t);
    *at = e;
    return true;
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
    if (h->TimeLeft > ticks) {
        h->TimeLeft = static_cast<uint16_t>(h->TimeLeft - ticks);
        return -1;
    }
    *pno = h->pno;
    *msg = h->msg;
    int16_t left = static_cast<int16_t>(ticks - h->TimeLeft);
    TimerQueueHeads[queue] = h->next;
    PrivateHeapFree(h);
    return left;
}

int16_t TimerLeft(int queue, int32_t pno, int16_t msg)
{
    int sum = 0;
    for (TimerEntry *e = TimerQueueHeads[queue]; e; e = e->next) {
        sum += e->TimeLeft;
        if (e->pno == pno && (msg == 0 || e->msg == msg))
            return static_cast<int16_t>(sum);
    }
    return -1;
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
        if (Restarts(kind, ev.flg) && !TimerSchedule(kEventTimerQueue, ev.delay, z->pno, ev.msg, kTimerPort))
            ReportError("TcpEvent: no room to restart timer, port %d msg %d", z->pno, ev.msg);
}
