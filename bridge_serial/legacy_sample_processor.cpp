/*
 * Turns each good frame into the six values to send: seed only sets the offset estimate from the
 * sync frame, while process measures the rate from microsecond timestamps, latches the estimate as
 * the offset on a pending print request, then per axis takes the mode value, updates the estimate
 * and filters or copies the output.
 */
#include "bridge_serial/legacy_sample_processor.hpp"

#include <chrono>
#include <cstdint>
#include <ratio>

#include "bridge/stderr_line.hpp"

namespace ftbridge_serial {

namespace {

ftbridge::Vector6 remapped(const CompactFrameFields& f) {
  return ftbridge::remap_axes(f.fx, f.fy, f.fz, f.tx, f.ty, f.tz);
}

}  // namespace

LegacySampleProcessor::LegacySampleProcessor(ftbridge::ControlStateBase& control, std::ostream& out)
    : control(control), out(out) {}

void LegacySampleProcessor::seed(const std::uint8_t* frame) {
  const ftbridge::Vector6 x = remapped(decode_compact_frame(frame));
  for (std::size_t i = 0; i < x.size(); ++i) {
    offsetEstimate[i] = ftbridge::finite_or(x[i], offsetEstimate[i]);
  }
}

const ftbridge::Vector6& LegacySampleProcessor::process(const std::uint8_t* frame) {
  const CompactFrameFields fields = decode_compact_frame(frame);

  // No rate before there is a previous frame to measure against.
  if (havePrevious && fields.timestamp > previousTimestamp) {
    const std::uint32_t difference = fields.timestamp - previousTimestamp;
    // The sensor's timestamp counts microseconds.
    const std::chrono::duration<double, std::micro> period(difference);
    // For example, 2000 µs between frames gives 1 s / 0.002 s = 500 Hz.
    control.set_sample_freq(std::chrono::seconds(1) / period);
  }

  if (fields.status != 0) {
    ftbridge::write_line(out, "Error: ", static_cast<unsigned>(fields.status));
  }

  const ftbridge::Vector6 x = remapped(fields);
  havePrevious = true;
  previousTimestamp = fields.timestamp;

  // The request first: the vectors read after it are at least as new as the
  // set_output that raised it.
  const bool printRequested = control.print_request.exchange(0) != 0;
  const ftbridge::ModeSettings modes = control.mode_settings();
  if (printRequested) {
    latchedOffset = offsetEstimate;
    ftbridge::write_print_request_lines(out, modes.desiredOutput, offsetEstimate);
  }

  const bool filterEnabled = control.filter_enabled.load() != 0;
  const double cutoff = control.cutoff_frequency.load();
  for (int i = 0; i < 6; ++i) {
    const double v = ftbridge::mode_value(modes, latchedOffset, x[i], i);
    // Uses smoothing as last set, so component 0 may see the previous frame's coefficient.
    ftbridge::guarded_update(offsetEstimate[i], x[i], smoothing);
    if (filterEnabled) {
      smoothing = ftbridge::filter_alpha(cutoff);
      ftbridge::guarded_update(filteredOutput[i], v, smoothing);
    } else {
      ftbridge::guarded_assign(filteredOutput[i], v);
    }
  }
  return filteredOutput;
}

}  // namespace ftbridge_serial
