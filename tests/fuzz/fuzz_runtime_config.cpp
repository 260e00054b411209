// The runtime-configuration template. Whatever the template holds, the copy
// is either refused or is JSON with the port and sub-mode filled in, and
// making a copy of the copy changes nothing.

#include <fuzzer/FuzzedDataProvider.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include <nlohmann/json.hpp>

#include "bridge/runtime_config.hpp"
#include "fuzz_oracle.hpp"

namespace {

using fuzz::check;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  FuzzedDataProvider input(data, size);
  const bool withPort = input.ConsumeBool();
  const int appSubmode = input.ConsumeIntegralInRange<int>(0, 31);
  const std::string port = withPort ? input.ConsumeRandomLengthString(32) : std::string();
  const std::string templateText = input.ConsumeRemainingBytesAsString();

  std::string runtime;
  if (!ftbridge::make_runtime_config_text(templateText, port, appSubmode, runtime)) {
    return 0;
  }
  const nlohmann::json copy = nlohmann::json::parse(runtime);
  const nlohmann::json& config = copy.at("driver_config");
  check(config.at("sensor_operation_params").at("app_submode") == appSubmode);
  if (!port.empty()) {
    check(config.at("communication_interface_params").at("com_port") == port);
  }
  std::string again;
  check(ftbridge::make_runtime_config_text(runtime, port, appSubmode, again));
  check(again == runtime);
  return 0;
}
