#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>

#include "bridge/sample_math.hpp"

// The settings both services' control records share: what the XML-RPC
// methods change and the sample loops obey. Each service derives its own
// record, adding its fields and its configure_sensor.
//
// Shared between the XML-RPC connection threads and the main thread: the
// flags and scalars are atomics; the title and the two six-value vectors are
// guarded by one mutex that is only ever held for a copy, so every reader sees
// a vector wholly before or wholly after a set_bias or set_output.
namespace ftbridge {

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

  // Whole-vector copies for the sample loops.
  Vector6 bias_values() const;
  Vector6 desired_output_values() const;
  // The modes with the vector that goes with the mode that is on.
  ModeSettings mode_settings() const;

 protected:
  explicit ControlStateBase(double initialSampleFreq) : sample_freq(initialSampleFreq) {}

 private:
  mutable std::mutex mutex;
  Vector6 bias{};
  Vector6 desired_output{};
  std::string title;
};

}  // namespace ftbridge
