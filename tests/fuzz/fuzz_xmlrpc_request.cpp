// Raw XML-RPC requests to the settings methods, as the HTTP server hands
// their bodies on. Every request gets an answer; a refused call (a fault)
// leaves the control record as it was; the bias and desired-output values
// the record holds are always finite.

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "bridge/abyss_server.hpp"
#include "bridge/control_state.hpp"
#include "fuzz_oracle.hpp"

namespace {

using fuzz::check;
using fuzz::sameBits;

// The ftbridge record with a configure_sensor that does not wait for a
// sample loop to take the request, which nothing here would ever do.
class FuzzedControlState : public ftbridge::ControlState {
 public:
  int configure_sensor(double frequency) {
    const ftbridge::SensorRate rate = ftbridge::choose_sensor_rate(frequency);
    app_submode.store(rate.appSubmode);
    sample_freq.store(rate.sampleFreq);
    return 0;
  }
};

struct Snapshot {
  std::string title;
  ftbridge::Vector6 bias{};
  ftbridge::Vector6 desired{};
  int flags[6] = {};
  std::int32_t filterType = 0;
  double cutoff = 0;
  double sampleFreq = 0;
  std::int32_t appSubmode = 0;
};

Snapshot snapshot(const FuzzedControlState& c) {
  Snapshot s;
  s.title = c.get_title();
  s.bias = c.bias_values();
  s.desired = c.desired_output_values();
  s.flags[0] = c.bias_mode.load();
  s.flags[1] = c.output_mode.load();
  s.flags[2] = c.print_request.load();
  s.flags[3] = c.configuring.load();
  s.flags[4] = c.filter_enabled.load();
  s.flags[5] = c.running.load();
  s.filterType = c.filter_type.load();
  s.cutoff = c.cutoff_frequency.load();
  s.sampleFreq = c.sample_freq.load();
  s.appSubmode = c.app_submode.load();
  return s;
}

bool operator==(const Snapshot& a, const Snapshot& b) {
  for (std::size_t i = 0; i < a.bias.size(); ++i) {
    if (!sameBits(a.bias[i], b.bias[i]) || !sameBits(a.desired[i], b.desired[i])) {
      return false;
    }
  }
  return a.title == b.title && std::memcmp(a.flags, b.flags, sizeof a.flags) == 0 &&
         a.filterType == b.filterType && sameBits(a.cutoff, b.cutoff) &&
         sameBits(a.sampleFreq, b.sampleFreq) && a.appSubmode == b.appSubmode;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static FuzzedControlState control;
  static ftbridge::AbyssServer<FuzzedControlState> server(&control);

  const Snapshot before = snapshot(control);
  const std::string response = ftbridge::process_xmlrpc_request(
      server.registry, reinterpret_cast<const char*>(data), size);
  check(!response.empty());
  const Snapshot after = snapshot(control);
  if (response.find("<fault>") != std::string::npos) {
    check(after == before);
  }
  for (std::size_t i = 0; i < after.bias.size(); ++i) {
    check(std::isfinite(after.bias[i]) && std::isfinite(after.desired[i]));
  }
  return 0;
}
