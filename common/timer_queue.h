// The timer queues and the ports' connection-event timers. Entries come
// from the private heap. Callers hold the library's critical section.
#pragma once

#include "common/port_table.h"
#include "common/private_heap.h"

#include <cstdint>

// The private heap holds kTimerEntries timer entries at once: both
// inactivity timers of every port and as many host events again.
constexpr int kTimerEntries = 16384;

constexpr int kTimerQueues = 52;
constexpr int kEventTimerQueue = 1;

// Who queued an entry: the host (its own tag), or a port's connection-event
// slots (tag = port number). Only a port's own entries end with its life.
constexpr uint8_t kTimerHost = 0;
constexpr uint8_t kTimerPort = 1;

// One timer entry. TimeLeft is the delta to the entry in front of it (for
// the head, to the time the queue was last advanced to).
struct TimerEntry {
    uint32_t TimeLeft;
    int32_t pno;
    int16_t msg;
    uint8_t owner;
    TimerEntry *next;
};

extern TimerEntry *TimerQueueHeads[kTimerQueues];

// Schedules an entry in place of its namesakes (same tag, same message;
// message 0 matches every message). False when the heap had no room: then
// nothing is scheduled and the namesakes are left as they were.
bool TimerSchedule(int queue, uint16_t ticks, int32_t pno, int16_t msg, uint8_t owner = kTimerHost);
void TimerCancel(int queue, int32_t pno, int16_t msg);
// Removes a port's connection-event timers from kEventTimerQueue; host events
// with the same tag stay.
void TimerDropPort(int32_t pno);
int16_t TimerTake(int queue, int16_t ticks, int32_t *pno, int16_t *msg);
int32_t TimerLeft(int queue, int32_t pno, int16_t msg);
// Calls `seen` for every entry of the queue that a port's connection-event
// slots queued, with the whole seconds left until it falls due as of the
// clock's present second (0 when due already). Changes nothing.
void TimerPortEntries(int queue, void (*seen)(void *ctx, int32_t pno, int16_t msg, int32_t left), void *ctx);

// ---- The seconds clock, and the time charged to each queue

// Seconds of the library's clock; it starts at 0xF800 on first use and
// wraps. Values are compared by 16-bit subtraction read as signed. It moves
// only when UpdateSecTimer runs, and a gap of more than 30 seconds between
// two updates is not counted.
extern uint16_t SecTimer;
void UpdateSecTimer();
// Charges the queue with the seconds since it was last charged and takes
// out at most one entry that has fallen due (true, with its tag and
// message). Entries already due come out one per call.
bool TimerCharge(int queue, int32_t *pno, int16_t *msg);
// The queue's charging starts afresh at the present second.
void TimerChargeRestart(int queue);
// Schedules an entry (as TimerSchedule) due `seconds` seconds from this
// instant: never earlier, and less than a second later.
bool TimerScheduleIn(int queue, uint16_t seconds, int32_t pno, int16_t msg, uint8_t owner = kTimerHost);

// Activity that restarts a port's connection-event timers.
constexpr int kConnEventOpened = 0;
constexpr int kConnEventConnected = 1;
constexpr int kConnEventData = 2;

// Restarts the slots that the activity matches. A restart that finds no
// room in the heap is written to the error file.
void RestartConnEvents(int kind, Port *z);
