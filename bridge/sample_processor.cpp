#include "bridge/sample_processor.hpp"

#include <cstdint>
#include <iomanip>

namespace ftbridge {
namespace {

constexpr std::int64_t kReportIntervalNs = 4999999999;

void writeSix(std::ostream& out, const Vector6& values) {
  for (std::size_t i = 0; i < values.size(); ++i) {
    if (i > 0) {
      out << ' ';
    }
    out << values[i];
  }
}

}  // namespace

namespace {

Vector6 finite_seed(const Vector6& seed) {
  Vector6 values{};
  for (std::size_t i = 0; i < seed.size(); ++i) values[i] = finite_or(seed[i], 0.0);
  return values;
}

}  // namespace

SampleProcessor::SampleProcessor(const Vector6& seed)
    : offset_estimate(finite_seed(seed)), filtered_output(finite_seed(seed)) {}

const Vector6& SampleProcessor::process(const Vector6& x, ControlStateBase& control,
                                        std::ostream& out) {
  // The request first: the vectors read after it are at least as new as the
  // set_output that raised it.
  const bool printRequested = control.print_request.exchange(0) != 0;
  const ModeSettings settings = control.mode_settings();
  if (printRequested) {
    out << "Set to desired output: ";
    writeSix(out, settings.desiredOutput);
    out << std::endl;
    out << "Offset: ";
    writeSix(out, offset_estimate);
    out << std::endl;
    offset = offset_estimate;
  }

  for (std::size_t i = 0; i < x.size(); ++i) {
    guarded_update(offset_estimate[i], x[i], alpha);
  }

  Vector6 v{};
  for (std::size_t i = 0; i < x.size(); ++i) {
    v[i] = mode_value(settings, offset, x[i], static_cast<int>(i));
  }

  if (control.filter_enabled.load() != 0) {
    alpha = filter_alpha(control.cutoff_frequency.load());
    for (std::size_t i = 0; i < v.size(); ++i) {
      guarded_update(filtered_output[i], v[i], alpha);
    }
  } else {
    for (std::size_t i = 0; i < v.size(); ++i) {
      guarded_assign(filtered_output[i], v[i]);
    }
  }
  return filtered_output;
}

bool LoopRateReporter::report(Clock::time_point now, std::ostream& out) {
  const auto elapsedNs =
      std::chrono::duration_cast<std::chrono::nanoseconds>(now - lastReport).count();
  if (elapsedNs <= kReportIntervalNs) {
    return false;
  }
  const std::int64_t elapsedMs = elapsedNs / 1000000;
  const double seconds = static_cast<double>(elapsedMs) / 1000.0;
  const double rate = static_cast<double>(iterations) / seconds;
  out << std::fixed << std::setprecision(2);
  out << "Loop rate: " << rate << " Hz (" << iterations << " iterations in " << seconds << "s)\n"
      << std::endl;
  restart(now);
  return true;
}

std::chrono::microseconds loop_period(double sampleFreq) {
  return std::chrono::microseconds(1000000 / static_cast<int>(sampleFreq));
}

}  // namespace ftbridge
