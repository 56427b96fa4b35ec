// The clock of the paired benchmarks, which take two pieces of work turn about in one loop
// and compare their totals.
#pragma once

#include <ctime>

namespace tarnwick_bench {

// The calling thread's processor time in seconds, the kernel's work for it (fresh pages,
// writes) included: what a benchmark's own steps cost, whatever else the machine runs
// meanwhile.
inline double thread_seconds() {
  timespec t{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) * 1e-9;
}

}  // namespace tarnwick_bench
