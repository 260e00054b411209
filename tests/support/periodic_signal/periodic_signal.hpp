#pragma once

// SIGALRM every millisecond through a handler that does nothing, installed
// without SA_RESTART: every blocking call of a thread that receives it may
// return EINTR, as in a program that uses an interval timer or SIGCHLD.
//
// Construction blocks the signal in the calling thread, so the threads it
// starts before start() (test doubles, which stand for peers outside the
// process) never receive it. start() unblocks it in the calling thread,
// whose later threads (the driver's) inherit that, and arms the timer.

#include <pthread.h>
#include <signal.h>
#include <sys/time.h>
#include <time.h>

#include <atomic>
#include <cstdint>
#include <stdexcept>

namespace test_signal {

class PeriodicSignal {
 public:
  PeriodicSignal() {
    sigemptyset(&alarm);
    sigaddset(&alarm, SIGALRM);
    pthread_sigmask(SIG_BLOCK, &alarm, &previousMask);
  }

  ~PeriodicSignal() {
    stop();
    pthread_sigmask(SIG_SETMASK, &previousMask, nullptr);
  }

  PeriodicSignal(const PeriodicSignal&) = delete;
  PeriodicSignal& operator=(const PeriodicSignal&) = delete;

  void start() {
    struct sigaction action {};
    action.sa_handler = &PeriodicSignal::onSignal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = 0;  // no SA_RESTART: interrupted calls fail with EINTR
    if (sigaction(SIGALRM, &action, &previousAction) != 0) {
      throw std::runtime_error("sigaction failed");
    }
    installed = true;
    pthread_sigmask(SIG_UNBLOCK, &alarm, nullptr);
    const itimerval every{{0, kIntervalUs}, {0, kIntervalUs}};
    setitimer(ITIMER_REAL, &every, nullptr);
  }

  // Disarms the timer and takes back what is still pending before the old
  // action returns, so no late signal meets the default (fatal) action.
  void stop() {
    if (!installed) {
      return;
    }
    const itimerval off{};
    setitimer(ITIMER_REAL, &off, nullptr);
    pthread_sigmask(SIG_BLOCK, &alarm, nullptr);
    const timespec none{0, 0};
    while (sigtimedwait(&alarm, nullptr, &none) == SIGALRM) {
    }
    sigaction(SIGALRM, &previousAction, nullptr);
    installed = false;
  }

  // Signals handled since the process started.
  static std::uint32_t delivered() { return count().load(); }

 private:
  static constexpr suseconds_t kIntervalUs = 1000;

  static std::atomic<std::uint32_t>& count() {
    static std::atomic<std::uint32_t> handled{0};
    return handled;
  }
  static void onSignal(int) { count().fetch_add(1, std::memory_order_relaxed); }

  sigset_t alarm;
  sigset_t previousMask;
  struct sigaction previousAction {};
  bool installed = false;
};

}  // namespace test_signal
