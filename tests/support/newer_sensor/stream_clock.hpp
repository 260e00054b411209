#pragma once

// The thread that times a simulated sensor's stream.

#include <pthread.h>
#include <sched.h>

namespace newer_sensor {

// Gives the calling thread the lowest real-time priority, where the process
// may: a sensor streams on its own clock, whatever else the host runs, so a
// busy machine does not hold a due frame back. Without the privilege the
// thread stays as it was.
inline void keepStreamClock() {
  sched_param param{};
  param.sched_priority = sched_get_priority_min(SCHED_FIFO);
  static_cast<void>(pthread_setschedparam(pthread_self(), SCHED_FIFO, &param));
}

}  // namespace newer_sensor
