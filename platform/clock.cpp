#include "platform/clock.h"

#include "platform/shared_memory.h"

#include <atomic>
#include <cstdlib>
#include <ctime>
#include <mutex>

namespace pf {

namespace {

std::atomic<int64_t> LocalOffset{0};
std::atomic<std::atomic<int64_t> *> Offset{nullptr};
std::once_flag SeamOnce;
std::atomic<bool> SeamsOff{false};

// The offset in use: the shared clock object named by ZEIP_CLOCK_SEAM when
// there is one, else this process's own.
std::atomic<int64_t> *TickOffset()
{
    std::atomic<int64_t> *o = Offset.load(std::memory_order_acquire);
    if (o)
        return o;
    std::call_once(SeamOnce, [] {
        std::atomic<int64_t> *use = &LocalOffset;
        const char *nm = getenv("ZEIP_CLOCK_SEAM");
        if (nm && *nm) {
            ShmView v = ShmOpen(nm, sizeof(std::atomic<int64_t>));
            if (v.base)
                use = static_cast<std::atomic<int64_t> *>(v.base); // kept for the process's life
        }
        Offset.store(use, std::memory_order_release);
    });
    return Offset.load(std::memory_order_acquire);
}

// The monotonic milliseconds the tick stands at while held, -1 when it runs.
std::atomic<int64_t> HeldAt{-1};

int64_t MonotonicMs()
{
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

std::mutex FixedMu;
bool Fixed = false;
LocalTime FixedTime{};

} // namespace

uint32_t TickCount()
{
    const int64_t held = HeldAt.load(std::memory_order_relaxed);
    int64_t ms = held >= 0 ? held : MonotonicMs();
    ms += TickOffset()->load(std::memory_order_relaxed);
    return static_cast<uint32_t>(ms);
}

void AdvanceTickCount(int64_t ms)
{
    if (SeamsOff.load())
        return;
    TickOffset()->fetch_add(ms);
}

void HoldTickCount(bool hold)
{
    if (SeamsOff.load())
        return;
    HeldAt.store(hold ? MonotonicMs() : -1);
}

void ClockSeamsDisable()
{
    // The offset stays the process's own, at 0, and nothing moves it.
    SeamsOff.store(true);
    std::call_once(SeamOnce, [] { Offset.store(&LocalOffset, std::memory_order_release); });
    Offset.store(&LocalOffset, std::memory_order_release);
    LocalOffset.store(0);
    HeldAt.store(-1);
    std::lock_guard<std::mutex> g(FixedMu);
    Fixed = false;
}

bool ClockSeamCreate(const char *name)
{
    if (SeamsOff.load())
        return false;
    ShmRemove(name);
    ShmView v = ShmCreate(name, sizeof(std::atomic<int64_t>), nullptr);
    if (!v.base)
        return false;
    // This process moves with the shared clock too; the view is kept.
    auto *shared = static_cast<std::atomic<int64_t> *>(v.base);
    shared->store(TickOffset()->load());
    Offset.store(shared, std::memory_order_release);
    setenv("ZEIP_CLOCK_SEAM", name, 1);
    return true;
}

void ClockSeamRemove(const char *name)
{
    ShmRemove(name);
}

void ReadLocalTime(LocalTime *t)
{
    {
        std::lock_guard<std::mutex> g(FixedMu);
        if (Fixed) {
            *t = FixedTime;
            return;
        }
    }
    time_t now = time(nullptr);
    struct tm tm;
    localtime_r(&now, &tm);
    t->year = tm.tm_year + 1900;
    t->month = tm.tm_mon + 1;
    t->day = tm.tm_mday;
    t->hour = tm.tm_hour;
    t->minute = tm.tm_min;
    t->second = tm.tm_sec;
}

void FixLocalTime(const LocalTime *t)
{
    if (SeamsOff.load())
        return;
    std::lock_guard<std::mutex> g(FixedMu);
    Fixed = t != nullptr;
    if (t)
        FixedTime = *t;
}

} // namespace pf
