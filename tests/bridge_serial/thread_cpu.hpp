#pragma once

#include <time.h>

// The CPU time the calling thread has used: a loop that spins shows in it,
// one that waits does not, however busy the machine is.
inline double threadCpuSeconds() {
  timespec t{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) / 1e9;
}
