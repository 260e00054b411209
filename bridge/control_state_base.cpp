/*
 * Holds the ticket lock and the shared settings record's methods. XML-RPC threads store through
 * atomics, the title mutex or the vectors mutex. The sample loop reads modes and vectors through
 * mode_settings without taking any lock. set_bias and set_output publish the vector before they
 * store the modes, and mode_settings reads them in the opposite order.
 */
#include "bridge/control_state_base.hpp"

#include <utility>

namespace ftbridge {

void ArrivalOrderLock::lock() {
  std::unique_lock<std::mutex> guard(mutex);
  // Each caller takes the next ticket under the mutex and waits until serving reaches it, so
  // tickets 0, 1 and 2 get in in that order whatever the scheduler does.
  const std::uint64_t ticket = nextTicket++;
  turn.wait(guard, [&] { return serving == ticket; });
}

void ArrivalOrderLock::unlock() {
  {
    std::lock_guard<std::mutex> guard(mutex);
    // The increment happens under the mutex so that no waiter misses it between its check and its
    // wait. notify_all wakes every waiter, because only the one holding the matching ticket may
    // proceed.
    ++serving;
  }
  turn.notify_all();
}

std::string ControlStateBase::get_title() const {
  std::string copy;
  {
    std::lock_guard<std::mutex> lock(title_mutex);
    copy = title;
  }
  // An empty title gives "No title set (C++)".
  return (copy.empty() ? std::string(kNoTitle) : copy) + kTitleSuffix;
}

void ControlStateBase::set_title(std::string newTitle) {
  std::string old;
  {
    std::lock_guard<std::mutex> lock(title_mutex);
    old.swap(title);
    title = std::move(newTitle);
  }
  // The old text is freed outside the lock.
}

double ControlStateBase::get_sample_freq() const { return sample_freq.load(); }

void ControlStateBase::set_sample_freq(double frequency) { sample_freq.store(frequency); }

void ControlStateBase::publish_vector(Vector6 ModeVectors::*vector, const Vector6& values) {
  std::lock_guard<std::mutex> lock(vectors_mutex);
  vectors.*vector = values;
  published.publish(vectors);
}

int ControlStateBase::set_bias(const Vector6& values) {
  publish_vector(&ModeVectors::bias, values);
  bias_mode.store(1);
  output_mode.store(0);
  return 0;
}

int ControlStateBase::set_output(const Vector6& values) {
  publish_vector(&ModeVectors::desiredOutput, values);
  print_request.store(1);
  bias_mode.store(0);
  output_mode.store(1);
  return 0;
}

int ControlStateBase::enable_filter(bool enable, int type) {
  filter_enabled.store(enable ? 1 : 0);
  filter_type.store(type);
  // filter_enabled and filter_type are stored even for an unknown type. Such a type returns 1 and
  // leaves cutoff_frequency as it was.
  switch (type) {
    case 1: cutoff_frequency.store(kCutoffType1); return 0;
    case 2: cutoff_frequency.store(kCutoffType2); return 0;
    case 3: cutoff_frequency.store(kCutoffType3); return 0;
    case 4: cutoff_frequency.store(kCutoffType4); return 0;
    default: return 1;
  }
}

bool ControlStateBase::is_running() const { return running.load() != 0; }

Vector6 ControlStateBase::bias_values() const {
  std::lock_guard<std::mutex> lock(vectors_mutex);
  return vectors.bias;
}

Vector6 ControlStateBase::desired_output_values() const {
  std::lock_guard<std::mutex> lock(vectors_mutex);
  return vectors.desiredOutput;
}

// Not const, because reading the published buffer swaps slots.
ModeSettings ControlStateBase::mode_settings() {
  ModeSettings settings;
  // The modes first: the vectors are published before the modes are set, so
  // what is read next is at least as new.
  settings.biasMode = bias_mode.load() != 0;
  settings.outputMode = output_mode.load() != 0;
  const ModeVectors& current = published.read();
  settings.bias = current.bias;
  settings.desiredOutput = current.desiredOutput;
  return settings;
}

}  // namespace ftbridge
