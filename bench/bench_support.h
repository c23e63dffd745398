#ifndef VARNPORT_BENCH_SUPPORT_H
#define VARNPORT_BENCH_SUPPORT_H

// What the benchmark executables share: clocks, a live-heap counter fed by
// the malloc family defined in bench_support.cpp, descriptor counts, and the
// statistics over rounds. The clocks and the statistics are defined here, so
// the program cross-built for Wine has them without bench_support.cpp, which
// is Linux's.

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstddef>
#include <string>
#include <utility>
#include <vector>

namespace bench {

using Clock = std::chrono::steady_clock;

// CPU time of the calling thread, in seconds.
double threadCpuSeconds();
// CPU time of every thread of the process, in seconds: what a helper thread
// of the library costs counts too.
double processCpuSeconds();

inline double secondsSince(Clock::time_point start)
{
    return std::chrono::duration<double>(Clock::now() - start).count();
}

inline double microsecondsBetween(Clock::time_point from, Clock::time_point to)
{
    return std::chrono::duration<double, std::micro>(to - from).count();
}

// Usable bytes of every live malloc block in the process.
long long liveHeapBytes();
int openDescriptors();

// The q-th quantile (0..1) by nearest rank.
inline double quantile(std::vector<double> values, double q)
{
    if (values.empty())
        return std::nan("");
    std::sort(values.begin(), values.end());
    const auto rank = static_cast<std::size_t>(std::ceil(q * double(values.size())));
    return values[std::min(values.size() - 1, rank > 0 ? rank - 1 : 0)];
}

inline double median(std::vector<double> values)
{
    return quantile(std::move(values), 0.5);
}

// (max - min) / median: how far the rounds disagree.
inline double relativeSpread(const std::vector<double> &values)
{
    if (values.empty())
        return std::nan("");
    const auto [low, high] = std::minmax_element(values.begin(), values.end());
    const double middle = median(values);
    return middle != 0 ? (*high - *low) / std::fabs(middle) : 0.0;
}

// Makes the compiler assume the bytes behind `data` are read, so a copy that
// nothing reads is still made.
inline void keep(const void *data)
{
    asm volatile("" : : "r"(data) : "memory");
}

// Throws std::runtime_error with the text and errno's meaning.
[[noreturn]] void fail(const std::string &what);

} // namespace bench

#endif
