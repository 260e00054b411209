#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>

#include "bridge/sample_math.hpp"

// The settings both services' control records share: what the XML-RPC
// methods change and the sample loops obey. Each service derives its own
// record, adding its fields and its configure_sensor.
//
// Shared between the XML-RPC connection threads and the main thread: the
// flags and scalars are atomics; the title has a mutex of its own, which the
// sample loop never takes; the two six-value vectors are published to the
// loop through a buffer it reads without waiting on anyone, so it sees each
// vector wholly before or wholly after a set_bias or set_output.
namespace ftbridge {

// The newest of the values a writer has published, for one reading thread.
// Neither side ever waits for the other: the writer fills a spare slot and
// swaps it in, the reader swaps out the slot last filled. Writers are
// serialised by the caller.
template <class T>
class LatestValue {
 public:
  // Callers hold a lock that serialises their publish calls.
  void publish(const T& value) {
    slots[back] = value;
    back = middle.exchange(back | kFresh, std::memory_order_acq_rel) & kIndex;
  }
  // Only ever called from one thread.
  const T& read() {
    if ((middle.load(std::memory_order_relaxed) & kFresh) != 0) {
      front = middle.exchange(front, std::memory_order_acq_rel) & kIndex;
    }
    return slots[front];
  }

 private:
  static constexpr unsigned kIndex = 3;
  static constexpr unsigned kFresh = 4;
  T slots[3]{};
  std::atomic<unsigned> middle{1};
  unsigned back = 2;
  unsigned front = 0;
};

// A lock that lets its callers in one at a time, in the order they asked for
// it (a ticket lock): std::mutex lets any waiter in next, so with three or more
// calls the last one made need not be the last one served.
class ArrivalOrderLock {
 public:
  void lock();
  void unlock();

 private:
  std::mutex mutex;
  std::condition_variable turn;
  std::uint64_t nextTicket = 0;
  std::uint64_t serving = 0;
};

// The two vectors as one unit, so that one read gives both.
struct ModeVectors {
  Vector6 bias{};
  Vector6 desiredOutput{};
};

constexpr const char* kNoTitle = "No title set";
constexpr const char* kTitleSuffix = " (C++)";

constexpr double kCutoffType1 = 50.0;
constexpr double kCutoffType2 = 40.0;
constexpr double kCutoffType3 = 25.0;
constexpr double kCutoffType4 = 12.5;

class ControlStateBase {
 public:
  std::atomic<std::uint8_t> bias_mode{0};
  std::atomic<std::uint8_t> output_mode{0};
  std::atomic<std::uint8_t> print_request{0};
  std::atomic<std::uint8_t> configuring{0};
  std::atomic<std::uint8_t> filter_enabled{1};
  std::atomic<std::uint8_t> running{0};
  std::atomic<std::int32_t> filter_type{0};
  std::atomic<double> cutoff_frequency{kCutoffType1};
  std::atomic<double> sample_freq;

  virtual ~ControlStateBase() = default;
  ControlStateBase(const ControlStateBase&) = delete;
  ControlStateBase& operator=(const ControlStateBase&) = delete;

  std::string get_title() const;
  void set_title(std::string title);
  double get_sample_freq() const;
  void set_sample_freq(double frequency);
  int set_bias(const Vector6& values);
  int set_output(const Vector6& values);
  int enable_filter(bool enable, int type);
  bool is_running() const;

  // Whole-vector copies, for anyone but the sample loop.
  Vector6 bias_values() const;
  Vector6 desired_output_values() const;
  // For the sample loop alone (one thread): the modes, then both vectors, at
  // least as new as the call that set the modes. Never waits.
  ModeSettings mode_settings();

 protected:
  explicit ControlStateBase(double initialSampleFreq) : sample_freq(initialSampleFreq) {}

  // Held by each configure_sensor call from before it stores anything until it
  // returns, so that calls never overlap and the last one made wins. Only the
  // settings threads take it; the main thread never waits for it.
  ArrivalOrderLock configure_order;

 private:
  // Replaces one of the two vectors and publishes both to the sample loop,
  // before the caller sets the modes.
  void publish_vector(Vector6 ModeVectors::*vector, const Vector6& values);

  // Held while a vector is replaced and published.
  mutable std::mutex vectors_mutex;
  ModeVectors vectors;
  LatestValue<ModeVectors> published;
  mutable std::mutex title_mutex;
  std::string title;
};

}  // namespace ftbridge
