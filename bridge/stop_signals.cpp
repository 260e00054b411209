/*
 * Installs one handler for SIGINT and SIGTERM and blocks both signals, either for the rest of a
 * thread's life or only while an InterruptBlocked lives, whose constructor saves the previous mask
 * for its destructor to restore.
 */
#include "bridge/stop_signals.hpp"

#include <pthread.h>
#include <signal.h>

namespace ftbridge {
namespace {

sigset_t stop_signal_set() {
  sigset_t set;
  sigemptyset(&set);
  for (const int signum : kStopSignals) sigaddset(&set, signum);
  return set;
}

}  // namespace

void install_stop_handler(void (*handler)(int), int flags) {
  struct sigaction action {};
  action.sa_handler = handler;
  // With an empty sa_mask, only the signal being handled is held off during the handler (unless
  // the flags include SA_NODEFER).
  sigemptyset(&action.sa_mask);
  action.sa_flags = flags;
  for (const int signum : kStopSignals) sigaction(signum, &action, nullptr);
}

void block_stop_signals() {
  const sigset_t set = stop_signal_set();
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

InterruptBlocked::InterruptBlocked() {
  const sigset_t set = stop_signal_set();
  pthread_sigmask(SIG_BLOCK, &set, &previous);
}

InterruptBlocked::~InterruptBlocked() { pthread_sigmask(SIG_SETMASK, &previous, nullptr); }

}  // namespace ftbridge
