#include "bridge/channel.h"

#include "platform/clock.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>

namespace {

// Words kept beside the mutex.
constexpr int kPosted = 0;   // number of the last call a client posted
constexpr int kAnswered = 1; // number of the last call the server answered

// Bounded waits are made of slices this long, so that the tick, which tests
// may move, decides when a wait has lasted long enough, and a server that
// has ended is noticed soon.
constexpr uint32_t kSliceMs = 50;
// Each side looks at the other's event for a moment before it sleeps: the
// other side usually answers within a few microseconds, and a futex wake-up
// costs more than that. A look that finds nothing halves the next one, down
// to a floor; one that succeeds restores the full length. So when both
// sides share one processor, where looking only delays the other side, the
// look shrinks to almost nothing, and it never costs anything while nobody
// calls.
constexpr uint32_t kSpinMaxUs = 50;
constexpr uint32_t kSpinFloorUs = 2;

uint32_t WaitSpinning(Channel &ch, pf::Event *e, uint32_t ms)
{
    if (ch.spinUs == 0)
        ch.spinUs = kSpinMaxUs;
    if (pf::EventWaitSpin(e, 0, ch.spinUs) == pf::kWaitSignaled) {
        ch.spinUs = kSpinMaxUs;
        return pf::kWaitSignaled;
    }
    ch.spinUs = std::max(ch.spinUs / 2, kSpinFloorUs);
    return pf::EventWait(e, ms);
}

std::atomic<uint32_t> &Word(Channel &ch, int i)
{
    return pf::NamedMutexWords(ch.mutex)[i];
}

// Waits until the server has answered call `seq`, posted at tick `start`.
ChanResult AwaitAnswer(Channel &ch, uint32_t seq, uint32_t start)
{
    std::atomic<uint32_t> &answered = Word(ch, kAnswered);
    bool first = true;
    for (;;) {
        if (answered.load(std::memory_order_acquire) == seq)
            return kChanOk;
        uint32_t r = first ? WaitSpinning(ch, ch.replyEvent, kSliceMs) : pf::EventWait(ch.replyEvent, kSliceMs);
        first = false;
        if (r == pf::kWaitSignaled) {
            if (answered.load(std::memory_order_acquire) == seq)
                return kChanOk;
            // A reply to an earlier call: the server sets the event again
            // after it has counted ours.
            pf::EventReset(ch.replyEvent);
            continue;
        }
        if (!pf::NamedMutexCreatorAlive(ch.mutex))
            return kChanEnded;
        // Posted into an object shrunk meanwhile, the call reached nobody.
        if (!ChanIntact(ch))
            return kChanUnsound;
        if (pf::TickCount() - start >= kReplyWaitMs)
            return kChanNoReply;
    }
}

} // namespace

void ChanObjName(char *out, const char *fmt, const char *name)
{
    snprintf(out, kObjNameMax, fmt, name);
}

bool ChanSound(Channel &ch)
{
    uint32_t owner[5] = {};
    const bool sound[5] = {
        pf::NamedMutexSound(ch.mutex, &owner[0]),
        pf::EventSound(ch.replyEvent, &owner[1]),
        pf::EventSound(ch.requestEvent, &owner[2]),
        pf::EventSound(ch.pulse, &owner[3]),
        pf::MappingSound(ch.shared, &owner[4]),
    };
    const char *fmts[5] = {kMutexFmt, kCallEvent1Fmt, kCallEvent2Fmt, kPulseFmt, kMappedFileFmt};
    for (int i = 0; i < 5; i++) {
        if (!sound[i] || owner[i] != ch.owner) {
            ch.unsound = fmts[i];
            return false;
        }
    }
    return true;
}

bool ChanIntact(Channel &ch)
{
    const bool intact[5] = {
        pf::NamedMutexIntact(ch.mutex), pf::EventIntact(ch.replyEvent), pf::EventIntact(ch.requestEvent),
        pf::EventIntact(ch.pulse),      pf::MappingIntact(ch.shared),
    };
    const char *fmts[5] = {kMutexFmt, kCallEvent1Fmt, kCallEvent2Fmt, kPulseFmt, kMappedFileFmt};
    for (int i = 0; i < 5; i++) {
        if (!intact[i]) {
            ch.unsound = fmts[i];
            return false;
        }
    }
    return true;
}

void ChanTakeOwner(Channel &ch)
{
    pf::NamedMutexSound(ch.mutex, &ch.owner);
}

bool ChanOpen(Channel &ch, const char *name, char *failed)
{
    ChanObjName(failed, kMutexFmt, name);
    if ((ch.mutex = pf::NamedMutexOpen(failed))) {
        pf::Event **events[3] = {&ch.replyEvent, &ch.requestEvent, &ch.pulse};
        const char *fmts[3] = {kCallEvent1Fmt, kCallEvent2Fmt, kPulseFmt};
        int i = 0;
        for (; i < 3; i++) {
            ChanObjName(failed, fmts[i], name);
            if (!(*events[i] = pf::EventOpenNamed(failed)))
                break;
        }
        if (i == 3) {
            ChanObjName(failed, kMappedFileFmt, name);
            ch.mapping = pf::MappingOpen(failed, kMappedFileSize);
        }
    }
    if (!ch.mapping) {
        ChanClose(ch);
        return false;
    }
    failed[0] = 0;
    if (!(ch.shared = static_cast<ChannelArea *>(pf::MappingView(ch.mapping)))) {
        ChanClose(ch);
        return false;
    }
    ChanTakeOwner(ch);
    if (!ChanSound(ch)) {
        ChanObjName(failed, ch.unsound, name);
        ChanClose(ch);
        return false;
    }
    return true;
}

void ChanClose(Channel &ch)
{
    pf::NamedMutexClose(ch.mutex);
    pf::EventClose(ch.replyEvent);
    pf::EventClose(ch.requestEvent);
    pf::EventClose(ch.pulse);
    if (ch.mapping) {
        pf::MappingUnview(ch.mapping, ch.shared);
        pf::MappingClose(ch.mapping);
    }
    ch = Channel{};
}

uint32_t ChanPosted(Channel &ch)
{
    return Word(ch, kPosted).load();
}

uint32_t ChanAnswered(Channel &ch)
{
    return Word(ch, kAnswered).load();
}

uint32_t ChanLock(Channel &ch, int *err)
{
    *err = 0;
    const uint32_t start = pf::TickCount();
    for (;;) {
        uint32_t r = pf::NamedMutexWait(ch.mutex, kSliceMs);
        if (r == pf::kWaitFailed)
            *err = errno;
        if (r != pf::kWaitTimeout)
            return r;
        if (pf::TickCount() - start >= kMutexWaitMs)
            return pf::kWaitTimeout;
    }
}

void ChanUnlock(Channel &ch)
{
    pf::NamedMutexRelease(ch.mutex);
}

ChanResult ChanCall(Channel &ch, int32_t CmdLen, unsigned char *c)
{
    if (!ChanSound(ch))
        return kChanUnsound;
    std::atomic<uint32_t> &posted = Word(ch, kPosted);
    // A caller before us gave up or died with its call unanswered: the
    // server finishes that call first. Posting it again is harmless: a call
    // is run once, whatever the number of wake-ups.
    const uint32_t last = posted.load();
    if (Word(ch, kAnswered).load() != last) {
        const uint32_t start = pf::TickCount();
        pf::EventSet(ch.requestEvent);
        ChanResult r = AwaitAnswer(ch, last, start);
        if (r != kChanOk)
            return r;
    }
    ChannelArea *s = ch.shared;
    s->CmdLen = CmdLen;
    memcpy(s->buf, c, static_cast<size_t>(CmdLen));
    pf::EventReset(ch.replyEvent);
    const uint32_t seq = last + 1;
    const uint32_t start = pf::TickCount();
    posted.store(seq);
    pf::EventSet(ch.requestEvent);
    ChanResult r = AwaitAnswer(ch, seq, start);
    if (r == kChanOk)
        memcpy(c, s->buf, static_cast<size_t>(CmdLen));
    // An object shrunk meanwhile reads as zeros from the moment it was
    // touched: what was copied is then no answer.
    if (r == kChanOk && !ChanIntact(ch))
        r = kChanUnsound;
    return r;
}

// Status is the first word of the page-aligned area, so it can be read and
// written whole by both processes.
static std::atomic_ref<int32_t> StatusWord(Channel &ch)
{
    return std::atomic_ref<int32_t>(*reinterpret_cast<int32_t *>(ch.shared));
}

void ChanRequestStop(Channel &ch)
{
    StatusWord(ch).store(1);
}

int32_t ChanStatus(Channel &ch)
{
    return StatusWord(ch).load();
}

bool ChanAwaitRequest(Channel &ch, uint32_t ms)
{
    return WaitSpinning(ch, ch.requestEvent, ms) == pf::kWaitSignaled;
}

bool ChanTake(Channel &ch, uint32_t *seq)
{
    // Read after the request event was reset: a call posted later sets the
    // event again and is taken on the next wake-up.
    const uint32_t p = Word(ch, kPosted).load();
    if (p == Word(ch, kAnswered).load())
        return false;
    *seq = p;
    return true;
}

void ChanAnswer(Channel &ch, uint32_t seq)
{
    Word(ch, kAnswered).store(seq, std::memory_order_release);
    pf::EventSet(ch.replyEvent);
}
