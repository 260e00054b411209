#pragma once

#include <csignal>

// The signals that end either service, and the means to keep them off a
// stretch of code. Each service's handler only records the signal; its main
// thread serves it at a point of its own choosing.
namespace ftbridge {

// SIGINT and SIGTERM end a service alike.
constexpr int kStopSignals[] = {SIGINT, SIGTERM};

// Installs `handler` for every stop signal, with sigaction's `flags`.
void install_stop_handler(void (*handler)(int), int flags);

// Blocks the stop signals in the calling thread for the rest of its life:
// on the way out of the process, where a signal must no longer be taken.
void block_stop_signals();

// Blocks the stop signals in the calling thread while it lives and restores
// the thread's mask after. A thread started meanwhile inherits the mask and
// never takes them, so they always reach the main thread; a signal that
// comes meanwhile stays pending until the mask is restored.
class InterruptBlocked {
 public:
  InterruptBlocked();
  ~InterruptBlocked();
  InterruptBlocked(const InterruptBlocked&) = delete;
  InterruptBlocked& operator=(const InterruptBlocked&) = delete;

 private:
  sigset_t previous;
};

}  // namespace ftbridge
