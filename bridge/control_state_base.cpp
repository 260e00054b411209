#include "bridge/control_state_base.hpp"

#include <utility>

namespace ftbridge {

std::string ControlStateBase::get_title() const {
  std::lock_guard<std::mutex> lock(mutex);
  return (title.empty() ? std::string(kNoTitle) : title) + kTitleSuffix;
}

void ControlStateBase::set_title(std::string newTitle) {
  std::lock_guard<std::mutex> lock(mutex);
  title = std::move(newTitle);
}

double ControlStateBase::get_sample_freq() const { return sample_freq.load(); }

void ControlStateBase::set_sample_freq(double frequency) { sample_freq.store(frequency); }

int ControlStateBase::set_bias(const Vector6& values) {
  {
    std::lock_guard<std::mutex> lock(mutex);
    bias = values;
  }
  bias_mode.store(1);
  output_mode.store(0);
  return 0;
}

int ControlStateBase::set_output(const Vector6& values) {
  {
    std::lock_guard<std::mutex> lock(mutex);
    desired_output = values;
  }
  print_request.store(1);
  bias_mode.store(0);
  output_mode.store(1);
  return 0;
}

int ControlStateBase::enable_filter(bool enable, int type) {
  filter_enabled.store(enable ? 1 : 0);
  filter_type.store(type);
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
  std::lock_guard<std::mutex> lock(mutex);
  return bias;
}

Vector6 ControlStateBase::desired_output_values() const {
  std::lock_guard<std::mutex> lock(mutex);
  return desired_output;
}

ModeSettings ControlStateBase::mode_settings() const {
  ModeSettings settings;
  settings.biasMode = bias_mode.load() != 0;
  settings.outputMode = output_mode.load() != 0;
  if (settings.biasMode) {
    settings.bias = bias_values();
  } else if (settings.outputMode) {
    settings.desiredOutput = desired_output_values();
  }
  return settings;
}

}  // namespace ftbridge
