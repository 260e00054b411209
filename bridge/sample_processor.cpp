#include "bridge/sample_processor.hpp"

#include <iomanip>

#include "bridge/stderr_line.hpp"

namespace ftbridge {
namespace {

// At least 5 s: more than 5 s less one nanosecond.
constexpr std::chrono::nanoseconds kReportInterval{4999999999};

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
    write_print_request_lines(out, settings.desiredOutput, offset_estimate);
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
  const auto elapsed = std::chrono::duration_cast<std::chrono::nanoseconds>(now - lastReport);
  if (elapsed <= kReportInterval) {
    return false;
  }
  const auto elapsedMs = std::chrono::duration_cast<std::chrono::milliseconds>(elapsed);
  const double seconds = std::chrono::duration<double>(elapsedMs).count();
  const double rate = static_cast<double>(iterations) / seconds;
  // The format stays with `out`: later print-request lines use it too.
  out << std::fixed << std::setprecision(2);
  // The report's own newline, then the line's: an empty line follows it.
  write_line(out, "Loop rate: ", rate, " Hz (", iterations, " iterations in ", seconds, "s)\n");
  restart(now);
  return true;
}

std::chrono::microseconds loop_period(double sampleFreq) {
  return std::chrono::microseconds(std::chrono::seconds(1)) / static_cast<int>(sampleFreq);
}

}  // namespace ftbridge
