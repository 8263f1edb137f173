// Moving the library's clock through the seam instead of waiting.
#pragma once

#include "common/timer_queue.h"
#include "platform/clock.h"

#include <cstdint>

namespace zt {

// Moves the tick forward while the object lives, and back when it ends, so
// that tests leave the clock as they found it.
class ClockMover {
public:
    ~ClockMover() { pf::AdvanceTickCount(-moved_); }
    void Advance(int64_t ms)
    {
        pf::AdvanceTickCount(ms);
        moved_ += ms;
    }

private:
    int64_t moved_ = 0;
};

// A clock that moves only by what Advance adds, not with real time, while
// the object lives: for tests that count milliseconds exactly, where the
// real clock crossing a millisecond between two calls would change the
// answer.
class HeldClock : public ClockMover {
public:
    HeldClock() { pf::HoldTickCount(true); }
    ~HeldClock() { pf::HoldTickCount(false); }
};

// Moves the clock on to the instant the seconds clock turns over, so that
// what a test sets next is set at a whole second. The caller holds the
// library's lock when the library runs.
inline void ToWholeSecond(ClockMover &clock)
{
    UpdateSecTimer();
    const uint16_t s = SecTimer;
    while (SecTimer == s) {
        clock.Advance(1);
        UpdateSecTimer();
    }
}

} // namespace zt
