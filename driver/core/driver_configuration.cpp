/*
 * Reads a driver-configuration JSON file or text and fills DriverConfiguration with validated
 * values. parseConfiguration takes the "driver_config" object, reads the names, resolves the
 * interface, and hands each parameter block to a parser chosen by that interface. Each parser
 * builds the matching params subclass, checks ranges, and logs a WARN for keys it does not know.
 * Whole numbers go through readWholeNumber, so out-of-range and fractional values are settled
 * before narrowing, and floats go through readFloat. Any exception raised on the way is rethrown
 * as one std::runtime_error with a fixed prefix.
 */
#include "core/driver_configuration.hpp"

#include <cmath>
#include <cstdint>
#include <limits>
#include <sstream>
#include <stdexcept>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/close_on_exec_file.hpp"
#include "core/log.hpp"
#include "core/text_format.hpp"

namespace tarvo {

namespace {

using nlohmann::json;

// Inclusive sinc_length ranges for first-generation sensors: serial (TarvoBinaryGen0) takes 1 to
// 2047, EtherCAT (CanOpenOverEtherCatGen0) takes 25 to 341.
constexpr int GEN0_SERIAL_SINC_MIN = 1;
constexpr int GEN0_SERIAL_SINC_MAX = 2047;
constexpr int GEN0_ETHERCAT_SINC_MIN = 25;
constexpr int GEN0_ETHERCAT_SINC_MAX = 341;
// Highest allowed app_mode and app_submode; both ranges start at 0, so app_mode takes 0, 1 or 2.
constexpr int APP_MODE_MAX = 2;
constexpr int APP_SUBMODE_MAX = 31;

// A JSON number or boolean read as a whole number, truncated toward zero. Values
// beyond the 64-bit range have no integer value; `text` is what the messages show.
struct WholeNumber {
  // Set only when value holds the number; when false, value stays 0 and only text is meaningful.
  bool fits = false;
  std::int64_t value = 0;
  std::string text;
};

WholeNumber readWholeNumber(const json& j) {
  WholeNumber number;
  switch (j.type()) {
    case json::value_t::boolean:
      number.fits = true;
      // A boolean counts as 1 or 0, so true passes wherever a whole number is asked for.
      number.value = j.get<bool>() ? 1 : 0;
      break;
    case json::value_t::number_integer:
      number.fits = true;
      number.value = j.get<std::int64_t>();
      break;
    case json::value_t::number_unsigned: {
      const auto u = j.get<std::uint64_t>();
      // Values up to INT64_MAX fit; 9223372036854775808 does not and keeps only its decimal text
      // for the message.
      if (u <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
        number.fits = true;
        number.value = static_cast<std::int64_t>(u);
      } else {
        number.text = std::to_string(u);
      }
      break;
    }
    case json::value_t::number_float: {
      // Truncation toward zero: 2.9 becomes 2 and -2.9 becomes -2, so a fractional value is never
      // rejected for being fractional.
      const double truncated = std::trunc(j.get<double>());
      // -2^63 and 2^63 are exact doubles; only [-2^63, 2^63) converts safely.
      constexpr double LOWER = -9223372036854775808.0;
      constexpr double UPPER = 9223372036854775808.0;
      if (truncated >= LOWER && truncated < UPPER) {
        number.fits = true;
        number.value = static_cast<std::int64_t>(truncated);
      } else {
        // Outside the range, e.g. 1e19, the dumped JSON text is what the messages show.
        number.text = j.dump();
      }
      break;
    }
    default:
      // Let the library raise its own "type must be number, but is ..." error.
      (void)j.get<double>();
      break;
  }
  if (number.fits) {
    // Fitting values take their text from the truncated value, so 2.9 is reported as 2.
    number.text = std::to_string(number.value);
  }
  return number;
}

// The nearest 32-bit float; beyond the float range that is the infinity of its sign.
float readFloat(const json& j) {
  if (j.is_boolean()) {
    // A boolean reads as 1 or 0, as in readWholeNumber.
    return j.get<bool>() ? 1.0f : 0.0f;
  }
  const double value = j.get<double>();
  // Values past the largest float, e.g. 1e39, become infinity instead of being narrowed out of
  // range; values inside convert to the nearest float.
  if (value > static_cast<double>(std::numeric_limits<float>::max())) {
    return std::numeric_limits<float>::infinity();
  }
  if (value < -static_cast<double>(std::numeric_limits<float>::max())) {
    return -std::numeric_limits<float>::infinity();
  }
  return static_cast<float>(value);
}

// Comma-separated list from 0 to last for messages: last 2 gives "0, 1, 2"; a negative last gives
// the empty string.
std::string allowedValuesList(int last) {
  std::string list;
  for (int value = 0; value <= last; ++value) {
    if (value > 0) {
      list += ", ";
    }
    list += std::to_string(value);
  }
  return list;
}

bool isOneOf(const std::string& key, const std::vector<const char*>& keys) {
  for (const char* known : keys) {
    if (key == known) {
      return true;
    }
  }
  return false;
}

// One WARN line per key of `params` that is not one of `keys`, in the
// object's (ascending) key order; `block` names where they were found.
void warnUnexpectedKeys(const json& params, const std::vector<const char*>& keys,
                        const std::string& block) {
  // Callers reach this only after a lookup or is_object check on params succeeded, so params is an
  // object here.
  for (const auto& item : params.items()) {
    if (!isOneOf(item.key(), keys)) {
      logWarn("Unexpected parameter '" + item.key() + "' found in " + block +
              ". This parameter will be ignored.");
    }
  }
}

std::unique_ptr<BaseCommunicationInterfaceParams> parseCommunicationInterfaceParams(
    CommunicationInterface communicationInterface, const std::string& name, const json& params) {
  // The block name reused by every WARN line below.
  const std::string block = "communication interface parameters for " + name;
  switch (communicationInterface) {
    case CommunicationInterface::TarvoBinary:
    case CommunicationInterface::TarvoBinaryGen0: {
      auto binary = std::make_unique<TarvoBinaryCommunicationInterfaceParams>();
      // A missing key makes at() throw, and a non-string value makes get throw; both end in
      // parseConfiguration's catch.
      binary->comPort = params.at("com_port").get<std::string>();
      const WholeNumber baudrate = readWholeNumber(params.at("baudrate"));
      // The only check is the int32 range: 115200 passes, while 2147483648 throws with that text
      // in the message.
      if (!baudrate.fits || baudrate.value < std::numeric_limits<std::int32_t>::min() ||
          baudrate.value > std::numeric_limits<std::int32_t>::max()) {
        throw std::invalid_argument("baudrate value " + baudrate.text +
                                    " is outside valid range [-2147483648, 2147483647].");
      }
      binary->baudrate = static_cast<std::int32_t>(baudrate.value);
      // Unknown keys only warn, and only after the required ones were read, so a missing required
      // key throws before any WARN.
      warnUnexpectedKeys(params, {"com_port", "baudrate"}, block);
      return binary;
    }
    case CommunicationInterface::TarvoSocket: {
      auto socket = std::make_unique<TarvoSocketCommunicationInterfaceParams>();
      socket->sensorIpAddress = params.at("sensor_ip_address").get<std::string>();
      warnUnexpectedKeys(params, {"sensor_ip_address"}, block);
      return socket;
    }
    case CommunicationInterface::CanOpenOverEtherCat:
    case CommunicationInterface::CanOpenOverEtherCatGen0: {
      auto coe = std::make_unique<CoeCommunicationInterfaceParams>();
      coe->networkInterface = params.at("network_interface").get<std::string>();
      warnUnexpectedKeys(params, {"network_interface"}, block);
      return coe;
    }
  }
  // Reached only for a value outside the enumerators, since each one has a case above.
  throw unsupportedCommunicationInterface(name);
}

// The required key `key` of the sensor operation parameters, a whole number
// from 0 to `last`.
std::uint8_t readRequiredChoice(const json& params, const std::string& key, int last) {
  // A non-object block has no keys, so it reports the key as missing rather than as a type error.
  if (!params.is_object() || !params.contains(key)) {
    throw std::invalid_argument("Required parameter '" + key +
                                "' not found in sensor operation parameters");
  }
  const WholeNumber number = readWholeNumber(params.at(key));
  // E.g. app_mode 2.7 truncates to 2 and passes, while 3 throws "app_mode value 3 is not in
  // allowed values [0, 1, 2]".
  if (!number.fits || number.value < 0 || number.value > last) {
    throw std::invalid_argument(key + " value " + number.text + " is not in allowed values [" +
                                allowedValuesList(last) + "]");
  }
  // The check above keeps the value within 0 to last, at most 31 here, so the cast keeps it.
  return static_cast<std::uint8_t>(number.value);
}

void parseOptionalWrench(const json& params, const char* key, Wrench& wrench) {
  // A present key needs all six components, and each missing one makes at() throw; an absent key
  // leaves wrench at its defaults and logs them.
  if (params.contains(key)) {
    const json& object = params.at(key);
    wrench.fx = readFloat(object.at("fx"));
    wrench.fy = readFloat(object.at("fy"));
    wrench.fz = readFloat(object.at("fz"));
    wrench.tx = readFloat(object.at("tx"));
    wrench.ty = readFloat(object.at("ty"));
    wrench.tz = readFloat(object.at("tz"));
    return;
  }
  logWarn(std::string("Sensor operation parameter '") + key +
          "' not found in the sensor operation parameters");
  // Prints the Wrench's current values, which are its defaults since nothing was read into it.
  logWarn(formatText("Using default values: fx=%f, fy=%f, fz=%f, tx=%f, ty=%f, tz=%f", wrench.fx,
                     wrench.fy, wrench.fz, wrench.tx, wrench.ty, wrench.tz));
}

std::unique_ptr<BaseSensorOperationParams> parseSensorOperationParams(
    CommunicationInterface communicationInterface, const std::string& name, const json& params) {
  // First-generation interfaces take sinc_length; the others take app_mode and app_submode.
  if (isFirstGeneration(communicationInterface)) {
    auto gen0 = std::make_unique<Gen0SensorOperationParams>();
    if (!params.is_object() || !params.contains("sinc_length")) {
      throw std::invalid_argument(
          "Required parameter 'sinc_length' not found in sensor operation parameters");
    }
    const WholeNumber sinc = readWholeNumber(params.at("sinc_length"));
    // Of the two first-generation interfaces, only TarvoBinaryGen0 is serial; e.g. sinc_length 400
    // passes on serial but throws on CanOpenOverEtherCatGen0.
    const bool serial = communicationInterface == CommunicationInterface::TarvoBinaryGen0;
    const int lower = serial ? GEN0_SERIAL_SINC_MIN : GEN0_ETHERCAT_SINC_MIN;
    const int upper = serial ? GEN0_SERIAL_SINC_MAX : GEN0_ETHERCAT_SINC_MAX;
    if (!sinc.fits || sinc.value < lower || sinc.value > upper) {
      throw std::invalid_argument("sinc_length value " + sinc.text + " is outside valid range [" +
                                  std::to_string(lower) + ", " + std::to_string(upper) + "].");
    }
    // The range checked above tops out at 2047, so the uint16 cast keeps the value.
    gen0->sincLength = static_cast<std::uint16_t>(sinc.value);
    parseOptionalWrench(params, "wrench_offset", gen0->wrenchOffset);
    warnUnexpectedKeys(params, {"sinc_length", "wrench_offset"},
                       "sensor operation parameters for " + name);
    return gen0;
  }
  auto genA = std::make_unique<GenASensorOperationParams>();
  genA->appMode = readRequiredChoice(params, "app_mode", APP_MODE_MAX);
  genA->appSubmode = readRequiredChoice(params, "app_submode", APP_SUBMODE_MAX);
  parseOptionalWrench(params, "wrench_offset", genA->wrenchOffset);
  // temperature_coefficients is read into a Wrench as well, with the same six keys and the same
  // default handling.
  parseOptionalWrench(params, "temperature_coefficients", genA->temperatureCoefficients);
  warnUnexpectedKeys(params,
                     {"app_mode", "app_submode", "wrench_offset", "temperature_coefficients"},
                     "sensor operation parameters for " + name);
  return genA;
}

std::unique_ptr<DriverOperationParams> parseDriverOperationParams(const json& params) {
  auto result = std::make_unique<DriverOperationParams>();
  // The block may be any JSON value; only an object holding the key sets the flag, and get<bool>
  // rejects a non-boolean value.
  if (params.is_object() && params.contains("runtime_verbosity")) {
    result->runtimeVerbosity = params.at("runtime_verbosity").get<bool>();
  } else {
    logWarn(
        "Driver operation parameter 'runtime_verbosity' not found in the driver operation "
        "parameters");
    // Shows the struct's default, true.
    logWarn(std::string("Using default value: ") + (result->runtimeVerbosity ? "true" : "false"));
  }
  // Walking a non-object with key() raises the library's invalid_iterator 207,
  // which is the error such a value reports.
  for (auto it = params.begin(); it != params.end(); ++it) {
    const std::string& key = it.key();
    // Every other key warns whatever its value; nothing else about it is checked.
    if (key != "runtime_verbosity") {
      logWarn("Unexpected parameter '" + key +
              "' found in driver operation parameters. This parameter will be ignored.");
    }
  }
  return result;
}

}  // namespace

// Both constructors end in parseConfiguration; the path form first reads the whole file.
DriverConfiguration::DriverConfiguration(const std::string& path) { parseConfigurationFile(path); }

DriverConfiguration::DriverConfiguration(const Text& text) {
  std::istringstream stream(text.json);
  parseConfiguration(stream);
}

void DriverConfiguration::parseConfigurationFile(const std::string& path) {
  std::string text;
  // Any open or read failure gives this one message; it is thrown outside parseConfiguration's
  // catch, so it carries no parsing prefix.
  if (!readFileText(path, text)) {
    throw std::runtime_error("Failed to open configuration file: " + path);
  }
  std::istringstream stream(text);
  parseConfiguration(stream);
}

void DriverConfiguration::parseConfiguration(std::istream& stream) {
  try {
    json document;
    // One value, by stream extraction: text after it (a second object, stray
    // characters) is never read and so is no error.
    stream >> document;
    // Copied out of document, so interfaceParams below refers into this local.
    const json config = document.at("driver_config");
    productName = config.at("product_name").get<std::string>();
    serialNumber = config.at("serial_number").get<std::string>();
    // is_tk7v is optional; when it is absent the member stays std::nullopt.
    if (config.contains("is_tk7v")) {
      isTk7v = config.at("is_tk7v").get<bool>();
    }
    communicationInterfaceName = config.at("communication_interface_name").get<std::string>();
    // A missing parameter block is reported before an unsupported name.
    const json& interfaceParams = config.at("communication_interface_params");
    communicationInterface = parseCommunicationInterface(communicationInterfaceName);
    // Each parser gets the enum to branch on and the name for its messages.
    communicationInterfaceParams = parseCommunicationInterfaceParams(
        communicationInterface, communicationInterfaceName, interfaceParams);
    sensorOperationParams = parseSensorOperationParams(
        communicationInterface, communicationInterfaceName, config.at("sensor_operation_params"));
    // Without the block, driverOperationParams stays a null pointer.
    if (config.contains("driver_operation_params")) {
      driverOperationParams = parseDriverOperationParams(config.at("driver_operation_params"));
    } else {
      logWarn(
          "Driver operation parameters not found in the configuration file. Using default values");
    }
  } catch (const std::exception& error) {
    // Every std::exception raised above, library errors included, becomes one runtime_error with
    // this prefix followed by the original message.
    throw std::runtime_error(std::string("Error parsing driver configuration file: ") +
                             error.what());
  }
  // Logged only after the whole parse succeeded.
  logInfo("Configuration file has been parsed successfully");
}

}  // namespace tarvo
