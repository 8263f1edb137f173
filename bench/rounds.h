// Side-by-side rounds for the benchmarks: the library and a plain reference
// run alternately in one process, the order turned round every round, after
// one warm-up round that is thrown away. The headline of a figure is the
// median of the per-round ratios with their minimum and maximum, and beside
// it the ratio of CPU time per operation summed over every thread of the
// process. Every figure prints one line in the same fixed format, which
// scripts/bench collects into a table:
//
//   figure <name> | library <value> <unit> | plain <value> <unit> | ratio <median> min <min> max <max> | cpu <ratio> | rounds <n>
#pragma once
#include <sys/resource.h>

#include <algorithm>
#include <cstdio>
#include <functional>
#include <string>
#include <vector>

namespace rounds {

// What one round measured: the figure's value (higher is better: operations
// or bytes per second) and how many operations it took.
struct Sample {
    double value = 0;
    double ops = 0;
};

// CPU seconds used so far by every thread of the process.
inline double ProcessCpuSeconds()
{
    rusage ru{};
    getrusage(RUSAGE_SELF, &ru);
    return static_cast<double>(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) +
           static_cast<double>(ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6;
}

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

// Runs `count` measured rounds (plus one warm-up) of each side, alternating
// and rotating the order, and answers the figure.
inline Result Compare(const std::function<Sample()> &library, const std::function<Sample()> &plain, int count = 11)
{
    std::vector<double> lib, ref, ratios;
    double libCpu = 0, libOps = 0, refCpu = 0, refOps = 0;
    for (int round = -1; round < count; round++) {
        Sample a, b;
        double ca = 0, cb = 0;
        auto runLibrary = [&] {
            double t = ProcessCpuSeconds();
            a = library();
            ca = ProcessCpuSeconds() - t;
        };
        auto runPlain = [&] {
            double t = ProcessCpuSeconds();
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
        if (round < 0)
            continue; // the warm-up round
        lib.push_back(a.value);
        ref.push_back(b.value);
        if (b.value > 0)
            ratios.push_back(a.value / b.value);
        libCpu += ca;
        libOps += a.ops;
        refCpu += cb;
        refOps += b.ops;
    }
    Result r;
    r.library = Median(lib);
    r.plain = Median(ref);
    r.ratio = Median(ratios);
    r.ratioMin = ratios.empty() ? 0 : *std::min_element(ratios.begin(), ratios.end());
    r.ratioMax = ratios.empty() ? 0 : *std::max_element(ratios.begin(), ratios.end());
    if (libOps > 0 && refOps > 0 && refCpu > 0)
        r.cpuRatio = (libCpu / libOps) / (refCpu / refOps);
    r.rounds = count;
    return r;
}

} // namespace rounds
