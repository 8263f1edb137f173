// The library's private heap, its timer queues, and the ports'
// connection-event timers. Callers hold the library's critical section.
#pragma once

#include "common/port_table.h"

#include <cstdint>

// Private heap: a fixed arena of 8-byte headers, first fit in address order.
// It holds TIMQ_NODES timer entries at once: both inactivity timers of every
// port and as many host events again.
constexpr int TIMQ_NODES = 16384;
void *ZkHeapAlloc(int32_t size);
void ZkHeapFree(void *address);

constexpr int TIMQ_COUNT = 52;
constexpr int EVENT_TIMQ = 1;

// Who queued an entry: the host (its own tag), or a port's connection-event
// slots (tag = port number). Only a port's own entries end with its life.
constexpr uint8_t TQ_HOST = 0;
constexpr uint8_t TQ_PORT = 1;

// One timer entry. TimeLeft is the delta to the entry in front of it (for
// the head, to the time the queue was last advanced to).
struct _TIMQ {
    uint16_t TimeLeft;
    int32_t pno;
    int16_t msg;
    uint8_t owner;
    _TIMQ *next;
};

extern _TIMQ *RunHd[TIMQ_COUNT];

// Schedules an entry in place of its namesakes (same tag, same message;
// message 0 matches every message). False when the heap had no room: then
// nothing is scheduled and the namesakes are left as they were.
bool TimqSched(int queue, uint16_t ticks, int32_t pno, int16_t msg, uint8_t owner = TQ_HOST);
void TimqDeSched(int queue, int32_t pno, int16_t msg);
// Removes a port's connection-event timers from EVENT_TIMQ; host events
// with the same tag stay.
void TimqDropPort(int32_t pno);
int16_t TimqGet(int queue, int16_t ticks, int32_t *pno, int16_t *msg);
int16_t TimqLeft(int queue, int32_t pno, int16_t msg);

// Activity that restarts a port's connection-event timers.
constexpr int EV_OPENED = 0;
constexpr int EV_CONNECTED = 1;
constexpr int EV_DATA = 2;

// Restarts the slots that the activity matches. A restart that finds no
// room in the heap is written to the error file.
void TcpEvent(int kind, _ZKCB *z);
