// The legacy service's frame loop over a byte stream from the sensor port:
// it ends when the stream does, and every RTDE package it sends is the
// remapped wrench of a frame with a valid checksum, in stream order (a
// component that is not finite holds the value sent before it). Run
// again with the filter on and the bias or desired-output mode set to finite
// values taken from the stream's last bytes, no package carries a value that
// is not finite, whatever the frames hold.

#include <fcntl.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <ostream>
#include <streambuf>
#include <vector>

#include "bridge/rtde_client.hpp"
#include "bridge_serial/control_state.hpp"
#include "bridge_serial/frame_loop.hpp"
#include "bridge_serial/legacy_frame.hpp"
#include "fuzz_oracle.hpp"

namespace {

using fuzz::check;
using fuzz::sameBits;

constexpr std::uint8_t kRecipeId = 1;
// Each look at the clock once the stream is drained is past the header time-out.
constexpr std::chrono::seconds kClockStep{11};

class NullBuffer : public std::streambuf {
 protected:
  int overflow(int c) override { return c; }
};

std::vector<std::uint8_t> readAll(int fd) {
  std::vector<std::uint8_t> bytes;
  std::uint8_t chunk[4096];
  for (;;) {
    const ssize_t got = read(fd, chunk, sizeof chunk);
    if (got <= 0) {
      return bytes;
    }
    bytes.insert(bytes.end(), chunk, chunk + got);
  }
}

double doubleAt(const std::uint8_t* bytes) {
  std::uint64_t bits = 0;
  for (int i = 0; i < 8; ++i) {
    bits = (bits << 8) | bytes[i];
  }
  double value;
  std::memcpy(&value, &bits, sizeof value);
  return value;
}

// True when `package` carries the remapped wrench of the frame at `frame`;
// a component that is not finite holds the value sent before it instead.
bool carries(const std::uint8_t* package, const std::uint8_t* frame,
             const ftbridge::Vector6& before) {
  const CompactFrameFields f = decode_compact_frame(frame);
  const ftbridge::Vector6 expected = ftbridge::remap_axes(f.fx, f.fy, f.fz, f.tx, f.ty, f.tz);
  for (std::size_t i = 0; i < expected.size(); ++i) {
    const double sent = doubleAt(package + 4 + 8 * i);
    if (!sameBits(sent, std::isfinite(expected[i]) ? expected[i] : before[i])) {
      return false;
    }
  }
  return true;
}

// Settings as the settings server admits them: six finite values, a mode and
// a filter type, from the last bytes of the input.
void applySettings(ftbridge_serial::ControlState& control, const std::uint8_t* data,
                   std::size_t size) {
  constexpr std::size_t kSettingsSize = 1 + 6 * sizeof(double);
  if (size < kSettingsSize) {
    return;
  }
  const std::uint8_t* settings = data + size - kSettingsSize;
  ftbridge::Vector6 values{};
  for (std::size_t i = 0; i < values.size(); ++i) {
    std::memcpy(&values[i], settings + 1 + 8 * i, sizeof(double));
    if (!std::isfinite(values[i])) {
      values[i] = 0.0;
    }
  }
  const std::uint8_t choice = settings[0];
  if ((choice & 1) != 0) {
    control.set_output(values);
  }
  if ((choice & 2) != 0) {
    control.set_bias(values);
  }
  control.enable_filter(true, 1 + ((choice >> 2) & 3));
}

struct Run {
  int status = 0;
  std::vector<std::uint8_t> sent;
};

Run runLoop(const std::uint8_t* data, std::size_t size, bool filtered) {
  int port[2];
  int controller[2];
  check(pipe(port) == 0);
  check(socketpair(AF_UNIX, SOCK_STREAM, 0, controller) == 0);
  check(size == 0 || write(port[1], data, size) == static_cast<ssize_t>(size));
  close(port[1]);
  const int drained = port[0];

  ftbridge_serial::ControlState control;
  if (filtered) {
    applySettings(control, data, size);
  } else {
    control.filter_enabled.store(0);  // so that each package is one frame's values
  }
  NullBuffer nothing;
  std::ostream out(&nothing);
  ftbridge_serial::FrameLoop loop(control, kRecipeId, out, port[0], controller[0],
                                  [drained, now = std::chrono::steady_clock::time_point{}]() mutable {
                                    int waiting = 0;
                                    ioctl(drained, FIONREAD, &waiting);
                                    if (waiting == 0) {
                                      now += kClockStep;
                                    }
                                    return now;
                                  });
  Run run;
  run.status = loop.run();
  close(port[0]);
  shutdown(controller[0], SHUT_WR);
  run.sent = readAll(controller[1]);
  close(controller[0]);
  close(controller[1]);
  return run;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // A pipe holds the whole input (libFuzzer's -max_len keeps it below 64 KiB).
  if (size > 60000) {
    return 0;
  }
  const Run plain = runLoop(data, size, false);
  check(plain.status == 1);
  const std::vector<std::uint8_t>& sent = plain.sent;
  check(sent.size() % ftbridge::kRtdeDataPackageSize == 0);
  // Each package matches a later checksum-valid frame than the one before.
  // The last may instead be what a read cut short by the end of the stream
  // left in the buffer, which is examined as it is and can pass its checksum.
  std::size_t next = 0;
  ftbridge::Vector6 before{};
  for (std::size_t at = 0; at < sent.size(); at += ftbridge::kRtdeDataPackageSize) {
    const bool last = at + ftbridge::kRtdeDataPackageSize == sent.size();
    const std::uint8_t* package = sent.data() + at;
    check(package[0] == 0 && package[1] == ftbridge::kRtdeDataPackageSize);
    check(package[2] == ftbridge::kRtdeDataPackage && package[3] == kRecipeId);
    bool found = false;
    while (next + kCompactFrameSize <= size) {
      const std::uint8_t* frame = data + next;
      ++next;
      if (compact_frame_crc_ok(frame) && carries(package, frame, before)) {
        next += kCompactFrameSize - 1;
        found = true;
        break;
      }
    }
    check(found || last);
    for (std::size_t i = 0; i < before.size(); ++i) {
      before[i] = doubleAt(package + 4 + 8 * i);
    }
  }

  const Run filtered = runLoop(data, size, true);
  check(filtered.status == 1);
  for (std::size_t at = 0; at < filtered.sent.size(); at += ftbridge::kRtdeDataPackageSize) {
    for (std::size_t i = 0; i < 6; ++i) {
      check(std::isfinite(doubleAt(filtered.sent.data() + at + 4 + 8 * i)));
    }
  }
  return 0;
}
