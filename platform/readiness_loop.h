// The readiness loop: one thread waits for work posted to it and for the
// readiness of the sockets it watches (the loop's own thread, or a host
// thread leading in its place, see LoopLeadBegin). A watch carries its
// handler and context, as does posted work; the loop hands each notice to
// the handler it was given. Each watch reports once (one-shot) and is
// armed again by the next WatchSocket. A notice names the life of the
// socket it was taken for, so that one taken just before the socket was
// closed and its number reused is known as stale (NoticeCurrent).
#pragma once

#include <cstdint>

namespace pf {

// One readiness notice of a watched socket: which event (one kWatch* bit,
// 0 for none), the socket's error as a negative errno (0: none), and the
// life of the socket it was taken for.
struct SocketNotice {
    uint32_t socket;
    uint32_t life;
    int32_t events;
    int32_t error;
};

using SocketHandler = void (*)(void *context, const SocketNotice &notice);
using PostedWork = void (*)(void *context);

// What a wait in the loop hands out: a notice for its socket's handler, or
// posted work (whose function may be null: a bare wake-up).
struct LoopWork {
    SocketHandler onSocket;
    PostedWork posted;
    void *context;
    SocketNotice notice;
};

// Runs what a wait handed out.
inline void LoopRun(const LoopWork &w)
{
    if (w.onSocket)
        w.onSocket(w.context, w.notice);
    else if (w.posted)
        w.posted(w.context);
}

struct ReadinessLoop;

// Creates the loop's objects. Work posted and sockets watched from then on
// are kept until a thread runs LoopNext.
ReadinessLoop *LoopCreate();
void LoopDestroy(ReadinessLoop *w);
// Posts `work` (null: only wakes the loop's thread) to run on the loop's thread.
bool LoopPost(ReadinessLoop *w, PostedWork work, void *context);
// Waits until work or a notice is there and takes it: answers 1. Answers 0
// when the loop cannot wait any more. Run by the loop's own thread, which
// parks here while a host thread leads (see below).
int LoopNext(ReadinessLoop *w, LoopWork *m);
// The loop's own thread has stopped running LoopNext for good.
void LoopQuit(ReadinessLoop *w);

// Leading: a host thread that waits for a report may wait in the loop
// itself and handle the notices on its own thread, saving the hand-over
// from the loop's thread. Only one thread waits in the loop at a time:
// LoopLeadBegin parks the loop's thread (it ends the pass it is in first)
// and answers true, or answers false when another host leads already or the
// loop's thread did not park within kParkLimitMs. LoopLeadEnd hands the loop
// back; the loop's thread takes it again within about twice kLingerUs,
// unless a host leads again before. While a host leads, posted work still
// goes to the loop's thread.
constexpr uint32_t kParkLimitMs = 100;
constexpr int64_t kLingerUs = 1000;
constexpr int64_t kParkStepMaxUs = 50000;
constexpr int kLeadBatch = 16;
bool LoopLeadBegin(ReadinessLoop *w);
void LoopLeadEnd(ReadinessLoop *w);
// The leader's wait: at most ms milliseconds, until socket notices come (put
// in m, at most `max`, answered as their count) or the leader is kicked
// (answers 0): see LoopWakeDescriptor. Answers -1 when the loop cannot wait.
int LoopLeadWait(ReadinessLoop *w, LoopWork *m, int max, uint32_t ms);
// Who waits in the loop, as tests look at it: whether a host leads, and
// whether the loop's own thread is out of the set (parked or gone).
struct LoopTurn {
    bool hostLeads;
    bool loopThreadOut;
};
LoopTurn LoopTurnOf(ReadinessLoop *w);
// The descriptor that, made readable, ends the leader's wait (answering 0).
int LoopWakeDescriptor(ReadinessLoop *w);

// Notification bits of a watch.
constexpr int32_t kWatchRead = 0x01;
constexpr int32_t kWatchWrite = 0x02;
constexpr int32_t kWatchOob = 0x04;
constexpr int32_t kWatchAccept = 0x08;
constexpr int32_t kWatchConnect = 0x10;
constexpr int32_t kWatchClose = 0x20;

// Asks for one notice, handed to `handler` with `context`, when one of
// `events` holds for socket `s`; an empty set takes the socket out of the
// loop. After a notice the socket stays quiet until it is watched again.
// kWatchClose is reported once per close: once a close has been reported,
// watching for kWatchClose again does not report it again.
void WatchSocket(ReadinessLoop *w, uint32_t s, int32_t events, SocketHandler handler, void *context);
// The socket has been closed: forget its watch, so that a new socket with
// the same number starts afresh.
void ForgetSocket(uint32_t s);
// True when the notice was taken for its socket in the socket's present
// life: not for a socket since closed whose number now names another.
bool NoticeCurrent(const SocketNotice &n);
// The notice for socket s in its present life, as the loop would deliver
// it with `code` and `err`.
SocketNotice NoticeFor(uint32_t s, int32_t code, int32_t err);

// In the child of a fork: the parent's loop is not this process's. Closes
// this process's copies of the loop's descriptors, frees the loop and
// forgets every selection, without taking any lock a parent thread may have
// held at the fork.
void LoopAbandonAfterFork(ReadinessLoop *w);

} // namespace pf
