// The library's private heap, its timer queues, and the ports'
// connection-event timers. Callers hold the library's critical section.
#pragma once

#include "zk_util.h"

#include <cstdint>

// Private heap: a fixed arena of 8-byte headers, first fit in address order.
void *ZkHeapAlloc(int32_t size);
void ZkHeapFree(void *address);

constexpr int TIMQ_COUNT = 52;
constexpr int EVENT_TIMQ = 1;

// One timer entry. TimeLeft is the delta to the entry in front of it (for
// the head, to the time the queue was last advanced to).
struct _TIMQ {
    uint16_t TimeLeft;
    int32_t pno;
    int16_t msg;
    _TIMQ *next;
};

extern _TIMQ *RunHd[TIMQ_COUNT];

void TimqSched(int queue, uint16_t ticks, int32_t pno, int16_t msg);
void TimqDeSched(int queue, int32_t pno, int16_t msg);
int16_t TimqGet(int queue, int16_t ticks, int32_t *pno, int16_t *msg);
int16_t TimqLeft(int queue, int32_t pno, int16_t msg);

// Activity that restarts a port's connection-event timers.
constexpr int EV_OPENED = 0;
constexpr int EV_CONNECTED = 1;
constexpr int EV_DATA = 2;

void TcpEvent(int kind, _ZKCB *z);
