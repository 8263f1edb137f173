// Side-by-side rounds for the benchmarks: the library and a plain reference
// run alternately in one process, the order turned round every round, after
// one warm-up round that is thrown away. The headline of a figure is the
// median of the per-round ratios with their minimum and maximum, and beside
// it the ratio of CPU time per operation summed over every thread of the
// process. Every figure prints one line in the same fixed format, which
// scripts/bench collects into a table:
//
//   figure <name> | library <value> <unit> | plain <value> <unit> | ratio <median> min <min> max <max> | cpu <ratio> | rounds <n>
//
// A latency figure gives a median and a 99th percentile on each side, the
// ratio of the medians, and the library's CPU time per operation after the
// CPU ratio:
//
//   figure <name> | library median <v> us p99 <v> us | plain median <v> us p99 <v> us | ratio <median> min <min> max <max> | cpu <ratio> library <v> us per op | rounds <n>
#pragma once
#include <dirent.h>
#include <sched.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

namespace rounds {

// What one round measured: the figure's value (higher is better: operations
// or bytes per second) and how many operations it took.
struct Sample {
    double value = 0;
    double ops = 0;
    // The process CPU seconds of the measured part, when the round set up
    // something first whose cost does not belong to the figure; below 0,
    // the whole round's CPU time counts.
    double cpu = -1;
};

// The CPU seconds a round counts: its measured part's when it gave them,
// else `whole`, the whole round's.
inline double CpuOf(const Sample &s, double whole)
{
    return s.cpu >= 0 ? s.cpu : whole;
}

// CPU seconds used so far by every thread of the process.
inline double ProcessCpuSeconds()
{
    rusage ru{};
    getrusage(RUSAGE_SELF, &ru);
    return static_cast<double>(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) +
           static_cast<double>(ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6;
}

// The round length each benchmark aims at.
constexpr double kRoundSeconds = 0.05;

// Measured rounds per figure: `usual` (21 unless a figure needs more to
// steady its median), or ZEIP_BENCH_ROUNDS for every figure. More rounds
// give a steadier median on a machine that other work shares.
inline int RoundCount(int usual = 21)
{
    const char *e = getenv("ZEIP_BENCH_ROUNDS");
    const int n = e ? atoi(e) : 0;
    return n > 0 ? n : usual;
}

using Clock = std::chrono::steady_clock;

inline double SecondsSince(Clock::time_point t0)
{
    return std::chrono::duration<double>(Clock::now() - t0).count();
}

// CPU seconds used so far by the calling thread.
inline double ThreadCpuSeconds()
{
    timespec ts{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

// How a round's length is counted: wall time, or for work done by the
// calling thread alone, that thread's CPU time, which time spent waiting
// for a CPU that other processes hold does not swell.
enum class Timing { kWall, kThreadCpu };

// Calls `step` (which does some operations and answers how many) until
// about one round's time has passed; answers operations per second.
template <typename F>
Sample ForOneRound(F step, Timing timing = Timing::kWall, double seconds = kRoundSeconds)
{
    const bool cpu = timing == Timing::kThreadCpu;
    const auto t0 = Clock::now();
    const double c0 = cpu ? ThreadCpuSeconds() : 0;
    double ops = 0, s = 0;
    do {
        ops += step();
        s = cpu ? ThreadCpuSeconds() - c0 : SecondsSince(t0);
    } while (s < seconds);
    return {ops / s, ops};
}

// ---- placement on CPUs

inline int CpuCount()
{
    cpu_set_t set;
    CPU_ZERO(&set);
    if (sched_getaffinity(0, sizeof set, &set) != 0)
        return 1;
    return CPU_COUNT(&set);
}

// The n-th CPU this process may run on (wrapping round).
inline int NthCpu(int n)
{
    cpu_set_t set;
    CPU_ZERO(&set);
    sched_getaffinity(0, sizeof set, &set);
    const int count = std::max(1, CPU_COUNT(&set));
    n %= count;
    for (int c = 0; c < CPU_SETSIZE; c++)
        if (CPU_ISSET(c, &set) && n-- == 0)
            return c;
    return 0;
}

// Pins the calling thread to one CPU (or lets it run anywhere with -1).
inline void PinThread(int cpu, pid_t tid = 0)
{
    cpu_set_t set;
    CPU_ZERO(&set);
    if (cpu < 0) {
        for (int c = 0; c < CPU_SETSIZE; c++)
            CPU_SET(c, &set);
    } else {
        CPU_SET(cpu, &set);
    }
    sched_setaffinity(tid, sizeof set, &set);
}

// Pins every thread of the process, those the library started included, to
// one CPU (or frees them all with -1); threads started later inherit the
// placement of the thread that starts them.
inline void PinProcess(int cpu)
{
    DIR *d = opendir("/proc/self/task");
    if (!d)
        return PinThread(cpu);
    while (dirent *e = readdir(d)) {
        const pid_t tid = static_cast<pid_t>(atoi(e->d_name));
        if (tid > 0)
            PinThread(cpu, tid);
    }
    closedir(d);
}

// Keeps a placement for the life of a scope.
struct Placement {
    explicit Placement(int cpu) { PinProcess(cpu); }
    ~Placement() { PinProcess(-1); }
    Placement(const Placement &) = delete;
    Placement &operator=(const Placement &) = delete;
};

inline double Median(std::vector<double> v)
{
    if (v.empty())
        return 0;
    std::sort(v.begin(), v.end());
    const size_t n = v.size();
    return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

// The value at fraction q (0 to 1) of the sorted values.
inline double Quantile(std::vector<double> v, double q)
{
    if (v.empty())
        return 0;
    std::sort(v.begin(), v.end());
    size_t i = static_cast<size_t>(q * static_cast<double>(v.size() - 1) + 0.5);
    return v[std::min(i, v.size() - 1)];
}

struct Result {
    double library = 0; // median value of the library's rounds
    double plain = 0;   // median value of the plain rounds
    double ratio = 0;   // median of library / plain per round
    double ratioMin = 0;
    double ratioMax = 0;
    double cpuRatio = 0; // library CPU per operation / plain CPU per operation
    int rounds = 0;
};

inline void PrintFigure(const std::string &name, const std::string &unit, const Result &r)
{
    printf("figure %s | library %.1f %s | plain %.1f %s | ratio %.3f min %.3f max %.3f | cpu %.3f | rounds %d\n",
           name.c_str(), r.library, unit.c_str(), r.plain, unit.c_str(), r.ratio, r.ratioMin, r.ratioMax,
           r.cpuRatio, r.rounds);
    fflush(stdout);
}

// A latency figure: median and 99th percentile per side in microseconds,
// and the library's CPU time per operation.
struct Latency {
    double libMedian = 0, libP99 = 0, plainMedian = 0, plainP99 = 0;
    double ratio = 0, ratioMin = 0, ratioMax = 0; // library median / plain median, per round
    double cpuRatio = 0;
    double libCpuPerOp = 0; // microseconds
    int rounds = 0;
};

inline void PrintLatency(const std::string &name, const Latency &l)
{
    printf("figure %s | library median %.1f us p99 %.1f us | plain median %.1f us p99 %.1f us | ratio %.3f min %.3f "
           "max %.3f | cpu %.3f library %.1f us per op | rounds %d\n",
           name.c_str(), l.libMedian, l.libP99, l.plainMedian, l.plainP99, l.ratio, l.ratioMin, l.ratioMax, l.cpuRatio,
           l.libCpuPerOp, l.rounds);
    fflush(stdout);
}

// ZEIP_BENCH_TRACE=1 prints every round's two values and CPU seconds on
// stderr, to see which side a spread comes from.
inline void TraceRound(int round, const Sample &a, double ca, const Sample &b, double cb)
{
    fprintf(stderr, "round %2d  library %10.1f cpu %.4f  plain %10.1f cpu %.4f  ratio %.3f\n", round, a.value,
            CpuOf(a, ca), b.value, CpuOf(b, cb), b.value > 0 ? a.value / b.value : 0.0);
}
inline void TraceRound(int round, const std::vector<double> &a, double ca, const std::vector<double> &b, double cb)
{
    const double ma = Median(a), mb = Median(b);
    fprintf(stderr, "round %2d  library median %7.1f cpu %.4f  plain median %7.1f cpu %.4f  ratio %.3f\n", round, ma,
            ca, mb, cb, mb > 0 ? ma / mb : 0.0);
}

// One warm-up round and `count` measured rounds of each side, the order
// turned round every round; `record` gets each measured round's two results
// with the process CPU seconds each side used.
template <class T, class Record>
void Alternate(const std::function<T()> &library, const std::function<T()> &plain, int count, Record record)
{
    for (int round = -1; round < count; round++) {
        T a{}, b{};
        double ca = 0, cb = 0;
        auto runLibrary = [&] {
            const double t = ProcessCpuSeconds();
            a = library();
            ca = ProcessCpuSeconds() - t;
        };
        auto runPlain = [&] {
            const double t = ProcessCpuSeconds();
            b = plain();
            cb = ProcessCpuSeconds() - t;
        };
        if (round % 2 == 0) {
            runLibrary();
            runPlain();
        } else {
            runPlain();
            runLibrary();
        }
        if (round >= 0) // not the warm-up round
            record(a, ca, b, cb);
        if (getenv("ZEIP_BENCH_TRACE") && round >= 0)
            TraceRound(round, a, ca, b, cb);
    }
}

// The median, lowest and highest of the per-round ratios.
inline void RatioSpread(const std::vector<double> &ratios, double *median, double *lowest, double *highest)
{
    *median = Median(ratios);
    *lowest = ratios.empty() ? 0 : *std::min_element(ratios.begin(), ratios.end());
    *highest = ratios.empty() ? 0 : *std::max_element(ratios.begin(), ratios.end());
}

// Runs `count` measured rounds of each latency side the same way as Compare;
// each round answers its samples in microseconds.
inline Latency CompareLatency(const std::function<std::vector<double>()> &library,
                              const std::function<std::vector<double>()> &plain, int count = RoundCount())
{
    std::vector<double> lib, ref, ratios;
    double libCpu = 0, libOps = 0, refCpu = 0, refOps = 0;
    Alternate<std::vector<double>>(library, plain, count,
                                   [&](const std::vector<double> &a, double ca, const std::vector<double> &b, double cb) {
                                       const double ma = Median(a), mb = Median(b);
                                       if (mb > 0)
                                           ratios.push_back(ma / mb);
                                       lib.insert(lib.end(), a.begin(), a.end());
                                       ref.insert(ref.end(), b.begin(), b.end());
                                       libCpu += ca;
                                       libOps += static_cast<double>(a.size());
                                       refCpu += cb;
                                       refOps += static_cast<double>(b.size());
                                   });
    Latency l;
    l.libMedian = Median(lib);
    l.libP99 = Quantile(lib, 0.99);
    l.plainMedian = Median(ref);
    l.plainP99 = Quantile(ref, 0.99);
    RatioSpread(ratios, &l.ratio, &l.ratioMin, &l.ratioMax);
    if (libOps > 0 && refOps > 0 && refCpu > 0)
        l.cpuRatio = (libCpu / libOps) / (refCpu / refOps);
    if (libOps > 0)
        l.libCpuPerOp = libCpu / libOps * 1e6;
    l.rounds = count;
    return l;
}

// Runs `count` measured rounds (plus one warm-up) of each side, alternating
// and rotating the order, and answers the figure.
inline Result Compare(const std::function<Sample()> &library, const std::function<Sample()> &plain, int count = RoundCount())
{
    std::vector<double> lib, ref, ratios;
    double libCpu = 0, libOps = 0, refCpu = 0, refOps = 0;
    Alternate<Sample>(library, plain, count, [&](const Sample &a, double ca, const Sample &b, double cb) {
        ca = CpuOf(a, ca);
        cb = CpuOf(b, cb);
        lib.push_back(a.value);
        ref.push_back(b.value);
        if (b.value > 0)
            ratios.push_back(a.value / b.value);
        libCpu += ca;
        libOps += a.ops;
        refCpu += cb;
        refOps += b.ops;
    });
    Result r;
    r.library = Median(lib);
    r.plain = Median(ref);
    RatioSpread(ratios, &r.ratio, &r.ratioMin, &r.ratioMax);
    if (libOps > 0 && refOps > 0 && refCpu > 0)
        r.cpuRatio = (libCpu / libOps) / (refCpu / refOps);
    r.rounds = count;
    return r;
}

} // namespace rounds
