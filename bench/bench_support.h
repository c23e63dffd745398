#ifndef VARNPORT_BENCH_SUPPORT_H
#define VARNPORT_BENCH_SUPPORT_H

// What both benchmark executables share: clocks, a live-heap counter fed by
// the malloc family defined in bench_support.cpp, descriptor counts, and the
// statistics over rounds.

#include <chrono>
#include <cstddef>
#include <string>
#include <vector>

namespace bench {

using Clock = std::chrono::steady_clock;

// CPU time of the calling thread, in seconds.
double threadCpuSeconds();
double secondsSince(Clock::time_point start);
double microsecondsBetween(Clock::time_point from, Clock::time_point to);

// Usable bytes of every live malloc block in the process.
long long liveHeapBytes();
int openDescriptors();

double median(std::vector<double> values);
// The q-th quantile (0..1) by nearest rank.
double quantile(std::vector<double> values, double q);
// (max - min) / median: how far the rounds disagree.
double relativeSpread(const std::vector<double> &values);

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
