// Time: the millisecond tick and local time, each with a seam through which
// tests move time instead of waiting for it.
#pragma once

#include <cstdint>

namespace pf {

// Milliseconds of the monotonic clock, wrapping at 32 bits, plus whatever
// the seam has added.
uint32_t TickCount();

// Seam: moves the tick forward (or back) by ms for every caller of
// TickCount. When the environment names a clock object in
// ZEIP_CLOCK_SEAM, the offset lives in that shared-memory object, so that a
// test can move the time of another process it started.
void AdvanceTickCount(int64_t ms);
// Seam: with hold true the monotonic clock under the tick stands still from
// this instant, so that only AdvanceTickCount moves it (for tests that count
// milliseconds exactly); false lets it run on. Process-local.
void HoldTickCount(bool hold);
// Creates the shared clock object `name` (offset 0) and puts its name into
// ZEIP_CLOCK_SEAM for this process and the processes it starts.
bool ClockSeamCreate(const char *name);
void ClockSeamRemove(const char *name);
// Switches every clock seam off for the life of the process: the tick and
// local time are the system's, ZEIP_CLOCK_SEAM is not looked at, and the
// seam calls do nothing. The shipped library does this when it loads.
void ClockSeamsDisable();

struct LocalTime {
    int year;   // four digits
    int month;  // 1 to 12
    int day;    // 1 to 31
    int hour;   // 0 to 23
    int minute;
    int second;
};

void ReadLocalTime(LocalTime *t);
// Seam: every later ReadLocalTime answers *t; null returns to the real clock.
void FixLocalTime(const LocalTime *t);

} // namespace pf
