// The readiness loop: one thread waits for messages posted to it and for
// the readiness of the sockets it watches (the loop's own thread, or a host
// thread leading in its place, see LoopLeadBegin). It keeps the shape of the
// hidden window and asynchronous socket selection of Windows that the socket
// engine was written for. A socket notice arrives as the message given when
// the socket was watched, with the socket in wParam, the event code in the
// low word of lParam and the error code (a Windows Sockets number) in the
// high word. The upper half of the 64-bit lParam, beyond what Windows
// carries, names the life of the socket the notification was taken for (see
// NoticeCurrent).
#pragma once

#include <cstdint>

namespace pf {

constexpr uint32_t kLoopSocketBase = 0x400;

struct LoopMessage {
    uint32_t message;
    uintptr_t wParam;
    intptr_t lParam;
};

struct ReadinessLoop;

// Creates the loop's objects. Messages posted and sockets selected
// from then on are kept until a thread runs LoopNext.
ReadinessLoop *LoopCreate();
void LoopDestroy(ReadinessLoop *w);
bool LoopPost(ReadinessLoop *w, uint32_t message, uintptr_t wParam, intptr_t lParam);
// Waits until a message is there and takes it: answers 1. Answers 0 when
// the loop cannot wait any more. Run by the loop's own thread, which parks
// here while a host thread leads (see below).
int LoopNext(ReadinessLoop *w, LoopMessage *m);
// The loop's own thread has stopped running LoopNext for good.
void LoopQuit(ReadinessLoop *w);

// Leading: a host thread that waits for a report may wait in the loop
// itself and handle the notices on its own thread, saving the hand-over
// from the loop's thread. Only one thread waits in the loop at a time:
// LoopLeadBegin parks the loop's thread (it ends the pass it is in first)
// and answers true, or answers false when another host leads already or the
// loop's thread did not park within kParkLimitMs. LoopLeadEnd hands the loop
// back; the loop's thread takes it again within about twice kLingerUs,
// unless a host leads again before. While a host leads, posted messages
// still go to the loop's thread.
constexpr uint32_t kParkLimitMs = 100;
constexpr int64_t kLingerUs = 1000;
constexpr int64_t kParkStepMaxUs = 50000;
constexpr int kLeadBatch = 16;
bool LoopLeadBegin(ReadinessLoop *w);
void LoopLeadEnd(ReadinessLoop *w);
// The leader's wait: at most ms milliseconds, until socket notices come (put
// in m, at most `max`, answered as their count) or the leader is kicked
// (answers 0): see LoopWakeDescriptor. Answers -1 when the loop cannot wait.
int LoopLeadWait(ReadinessLoop *w, LoopMessage *m, int max, uint32_t ms);
// Who waits in the loop, as tests look at it: whether a host leads, and
// whether the loop's own thread is out of the set (parked or gone).
struct LoopTurn {
    bool hostLeads;
    bool loopThreadOut;
};
LoopTurn LoopTurnOf(ReadinessLoop *w);
// The descriptor that, made readable, ends the leader's wait (answering 0).
int LoopWakeDescriptor(ReadinessLoop *w);

inline uint16_t NoticeEvents(intptr_t lParam)
{
    return static_cast<uint16_t>(lParam & 0xFFFF);
}
inline uint16_t NoticeError(intptr_t lParam)
{
    return static_cast<uint16_t>((lParam >> 16) & 0xFFFF);
}

// Notification bits of a socket selection.
constexpr int32_t kWatchRead = 0x01;
constexpr int32_t kWatchWrite = 0x02;
constexpr int32_t kWatchOob = 0x04;
constexpr int32_t kWatchAccept = 0x08;
constexpr int32_t kWatchConnect = 0x10;
constexpr int32_t kWatchClose = 0x20;

// Asks for one notification, as message `message`, when one of `events`
// holds for socket `s`; an empty set takes the socket out of the loop.
// After a notification the socket stays quiet until it is selected again.
// kWatchClose is reported once per close: once a close has been reported,
// selecting kWatchClose again does not report it again.
void WatchSocket(ReadinessLoop *w, uint32_t s, uint32_t message, int32_t events);
// The socket has been closed: forget its selection, so that a new socket
// with the same number starts afresh.
void ForgetSocket(uint32_t s);
// True when a notification (its wParam and lParam) was taken for socket s in
// its present life: not for a socket since closed whose number s now names.
bool NoticeCurrent(uint32_t s, uintptr_t wParam, intptr_t lParam);
// The notification lParam for socket s in its present life, as the loop
// would deliver it with `code` and `err`.
intptr_t NoticeParam(uint32_t s, int32_t code, uint16_t err);

// In the child of a fork: the parent's loop is not this process's. Closes
// this process's copies of the loop's descriptors, frees the loop and
// forgets every selection, without taking any lock a parent thread may have
// held at the fork.
void LoopAbandonAfterFork(ReadinessLoop *w);

} // namespace pf
