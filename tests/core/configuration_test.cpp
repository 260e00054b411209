/*
 * Drives DriverConfiguration over a table of JSON documents and compares the warning lines it
 * prints and the error it raises, once through a file and once through DriverConfiguration::Text.
 * Further tests check the values stored for each interface, which names
 * parseCommunicationInterface accepts, how numbers are converted, and the sinc_length and
 * app_submode ranges. Documents are assembled from string pieces by doc and the helpers below it,
 * each changing one part of an otherwise valid document. Every test captures standard output, so
 * the parser's lines can be compared with the expected ones.
 */
#include <gtest/gtest.h>

#include <ostream>
#include <stdexcept>
#include <string>
#include <typeinfo>
#include <vector>

#include "core/driver_configuration.hpp"
#include "test_support.hpp"

namespace tarvo {
namespace {

using test::plainLines;
using test::StdoutCapture;
using test::TempDir;

// Every warning line starts with this tag; the expected lines are the text after colours are
// removed.
std::string warn(const std::string& m) { return "[tarvo_WARN] " + m; }
// The last line of every successful parse, and absent from every case that fails.
const std::string PARSED = "[tarvo_INFO] Configuration file has been parsed successfully";
// Printed when driver_config has no driver_operation_params key at all.
const std::string NO_DRIVER_PARAMS =
    warn("Driver operation parameters not found in the configuration file. Using default values");
// This line and DEFAULT_VERBOSITY come as a pair whenever driver_operation_params is present but
// has no runtime_verbosity, including null and an empty array.
const std::string NO_VERBOSITY = warn(
    "Driver operation parameter 'runtime_verbosity' not found in the driver operation parameters");
const std::string DEFAULT_VERBOSITY = warn("Using default value: true");
// Prefix on every error the table expects; an open failure carries no prefix.
const std::string WRAP = "Error parsing driver configuration file: ";

// doc(R"("a": 1)") gives {"driver_config": {"a": 1}}.
std::string doc(const std::string& driverConfig) {
  return R"({"driver_config": {)" + driverConfig + "}}";
}

// Pieces end with ", " so they can be joined directly; DRIVER_PARAMS has none and must come last.
const std::string HEAD = R"("product_name": "FT-SIM", "serial_number": "SN-0001", )";
const std::string WRENCH = R"({"fx": 1, "fy": 2, "fz": 3, "tx": 4, "ty": 5, "tz": 6})";
const std::string BINARY =
    R"("communication_interface_name": "Tarvo_Binary", )"
    R"("communication_interface_params": {"com_port": "/dev/ttyACM0", "baudrate": 460800}, )";
const std::string BINARY_GEN0 =
    R"("communication_interface_name": "Tarvo_Binary_gen0", )"
    R"("communication_interface_params": {"com_port": "/dev/ttyACM0", "baudrate": 460800}, )";
const std::string COE_GEN0 =
    R"("communication_interface_name": "CANopen_over_EtherCAT_gen0", )"
    R"("communication_interface_params": {"network_interface": "eth9"}, )";
// Gen-A sensor block with app_mode 2, app_submode 5 and both wrenches, so a valid document prints
// no wrench warnings.
const std::string GENA = R"("sensor_operation_params": {"app_mode": 2, "app_submode": 5, )"
                         R"("wrench_offset": )" + WRENCH +
                         R"(, "temperature_coefficients": )" + WRENCH + "}, ";
const std::string DRIVER_PARAMS = R"("driver_operation_params": {"runtime_verbosity": true})";

// Everything stays valid except the communication_interface_params value.
std::string binaryWithComm(const std::string& params) {
  return doc(HEAD + R"("communication_interface_name": "Tarvo_Binary", )"
                    R"("communication_interface_params": )" +
             params + ", " + GENA + DRIVER_PARAMS);
}
// GENA is left out, so the given sensor block is the only one, and missing wrenches produce
// warnings.
std::string binaryWithSensor(const std::string& params) {
  return doc(HEAD + BINARY + R"("sensor_operation_params": )" + params + ", " + DRIVER_PARAMS);
}
// The interface piece is a parameter so the same sensor block can be tried on serial and EtherCAT
// gen0 interfaces.
std::string gen0WithSensor(const std::string& comm, const std::string& params) {
  return doc(HEAD + comm + R"("sensor_operation_params": )" + params + ", " + DRIVER_PARAMS);
}
std::string withDriverParams(const std::string& params) {
  return doc(HEAD + BINARY + GENA + R"("driver_operation_params": )" + params);
}

// Tarvo_Binary with gen-A parameters and verbosity on; parsing it prints PARSED alone.
const std::string VALID = doc(HEAD + BINARY + GENA + DRIVER_PARAMS);

// One table row: the name shown as the test name, the document text, the expected printed lines in
// order, and the expected error text.
struct ParseCase {
  std::string name;
  std::string document;
  std::vector<std::string> lines;  // colours removed
  std::string error;               // empty: the parse succeeds
};

// Test names in ctest show the case, not its bytes.
void PrintTo(const ParseCase& c, std::ostream* os) { *os << c.name; }

// Gives "0, 1, 2, ..., 31", the allowed app_submode list as the error prints it, so 32 is the
// first rejected value.
std::string submodeList() {
  std::string list;
  for (int i = 0; i <= 31; ++i) {
    list += (i ? ", " : "") + std::to_string(i);
  }
  return list;
}

// Built once on first call and returned by reference. The rows pin down these rules: text after
// the first JSON value is ignored; an empty document or a leading comment fails inside the JSON
// reader; out-of-range numbers are printed in the reader's own form, such as 1e+30; and a sensor
// block that is not an object reports its first required key as missing.
const std::vector<ParseCase>& parseCases() {
  // Unexpected keys warn in byte order, so 'B' and 'Mid' come before 'a' and 'alpha'.
  // Communication warnings are printed before a later sensor error, while a missing app_mode fails
  // before any sensor warning. Gen0 interfaces only warn about gen-A keys. For
  // driver_operation_params, absence gives one warning; null, {} and [] give the verbosity pair;
  // [1] or a string give the pair and then fail.
  static const std::vector<ParseCase> cases = {
      {"Valid", VALID, {PARSED}, ""},
      {"TrailingTextIsNotRead", VALID + R"( {"second": 1} stray ][)", {PARSED}, ""},
      {"IgnoredKeysBesideAndInsideDriverConfig",
       R"({"other": [1, 2], "driver_config": {"colour": "red", )" + HEAD + BINARY + GENA +
           DRIVER_PARAMS + "}}",
       {PARSED},
       ""},
      {"EmptyFile", "", {},
       WRAP + "[json.exception.parse_error.101] parse error at line 1, column 1: syntax error "
              "while parsing value - unexpected end of input; expected '[', '{', or a literal"},
      {"Comment", "// sensor\n" + VALID, {},
       WRAP + "[json.exception.parse_error.101] parse error at line 1, column 1: syntax error "
              "while parsing value - invalid literal; last read: '/'"},
      {"TopLevelArray", "[" + VALID + "]", {},
       WRAP + "[json.exception.type_error.304] cannot use at() with array"},
      {"NoDriverConfig", R"({"driver_configuration": {}})", {},
       WRAP + "[json.exception.out_of_range.403] key 'driver_config' not found"},
      {"DriverConfigNotAnObject", R"({"driver_config": "Tarvo_Binary"})", {},
       WRAP + "[json.exception.type_error.304] cannot use at() with string"},
      {"ProductNameNumber", doc(R"("product_name": 7, "serial_number": "S", )" + BINARY + GENA + DRIVER_PARAMS),
       {}, WRAP + "[json.exception.type_error.302] type must be string, but is number"},
      {"SerialNumberMissing", doc(R"("product_name": "FT", )" + BINARY + GENA + DRIVER_PARAMS), {},
       WRAP + "[json.exception.out_of_range.403] key 'serial_number' not found"},
      {"IsTk7vString", doc(HEAD + R"("is_tk7v": "true", )" + BINARY + GENA + DRIVER_PARAMS), {},
       WRAP + "[json.exception.type_error.302] type must be boolean, but is string"},
      {"InterfaceNameInLowerCase",
       doc(HEAD + R"("communication_interface_name": "tarvo_binary", )"
                  R"("communication_interface_params": {"com_port": "/dev/x", "baudrate": 1}, )" +
           GENA + DRIVER_PARAMS),
       {}, WRAP + "Unsupported communication interface: tarvo_binary"},
      {"InterfaceNameInLowerCaseWithoutParams",
       doc(HEAD + R"("communication_interface_name": "tarvo_binary", )" + GENA + DRIVER_PARAMS), {},
       WRAP + "[json.exception.out_of_range.403] key 'communication_interface_params' not found"},
      {"InterfaceNameNotString",
       doc(HEAD + R"("communication_interface_name": ["Tarvo_Binary"], )" + GENA + DRIVER_PARAMS), {},
       WRAP + "[json.exception.type_error.302] type must be string, but is array"},
      {"SocketWithComPort",
       doc(HEAD + R"("communication_interface_name": "Tarvo_Socket", )"
                  R"("communication_interface_params": {"sensor_ip_address": "127.0.0.2", )"
                  R"("com_port": "/dev/ttyACM0"}, )" +
           GENA + DRIVER_PARAMS),
       {warn("Unexpected parameter 'com_port' found in communication interface parameters for "
             "Tarvo_Socket. This parameter will be ignored."),
        PARSED},
       ""},
      {"CommunicationParamsNotAnObject", binaryWithComm("[]"), {},
       WRAP + "[json.exception.type_error.304] cannot use at() with array"},
      {"ComPortMissing", binaryWithComm(R"({"baudrate": 9600})"), {},
       WRAP + "[json.exception.out_of_range.403] key 'com_port' not found"},
      {"BaudrateString", binaryWithComm(R"({"com_port": "/dev/x", "baudrate": "9600"})"), {},
       WRAP + "[json.exception.type_error.302] type must be number, but is string"},
      {"BaudrateNull", binaryWithComm(R"({"com_port": "/dev/x", "baudrate": null})"), {},
       WRAP + "[json.exception.type_error.302] type must be number, but is null"},
      {"BaudrateAboveInt32", binaryWithComm(R"({"com_port": "/dev/x", "baudrate": 2147483648})"),
       {}, WRAP + "baudrate value 2147483648 is outside valid range [-2147483648, 2147483647]."},
      {"BaudrateBelowInt32", binaryWithComm(R"({"com_port": "/dev/x", "baudrate": -2147483649})"),
       {}, WRAP + "baudrate value -2147483649 is outside valid range [-2147483648, 2147483647]."},
      {"BaudrateHugeFloat", binaryWithComm(R"({"com_port": "/dev/x", "baudrate": 1e30})"), {},
       WRAP + "baudrate value 1e+30 is outside valid range [-2147483648, 2147483647]."},
      {"BaudrateHugeUnsigned",
       binaryWithComm(R"({"com_port": "/dev/x", "baudrate": 18446744073709551615})"), {},
       WRAP + "baudrate value 18446744073709551615 is outside valid range [-2147483648, "
              "2147483647]."},
      {"UnexpectedCommunicationKeysSortedAndBeforeSensorErrors",
       doc(HEAD + R"("communication_interface_name": "Tarvo_Binary", )"
                  R"("communication_interface_params": {"zeta": 1, "com_port": "/dev/x", )"
                  R"("baudrate": 9600, "alpha": 2, "Mid": 3}, )"
                  R"("sensor_operation_params": {"app_mode": 9, "app_submode": 0})"),
       {warn("Unexpected parameter 'Mid' found in communication interface parameters for "
             "Tarvo_Binary. This parameter will be ignored."),
        warn("Unexpected parameter 'alpha' found in communication interface parameters for "
             "Tarvo_Binary. This parameter will be ignored."),
        warn("Unexpected parameter 'zeta' found in communication interface parameters for "
             "Tarvo_Binary. This parameter will be ignored.")},
       WRAP + "app_mode value 9 is not in allowed values [0, 1, 2]"},
      {"SensorParamsMissing", doc(HEAD + BINARY + DRIVER_PARAMS), {},
       WRAP + "[json.exception.out_of_range.403] key 'sensor_operation_params' not found"},
      {"SensorParamsNotAnObjectGenA", binaryWithSensor("5"), {},
       WRAP + "Required parameter 'app_mode' not found in sensor operation parameters"},
      {"SensorParamsNotAnObjectGen0", gen0WithSensor(BINARY_GEN0, "[]"), {},
       WRAP + "Required parameter 'sinc_length' not found in sensor operation parameters"},
      {"AppModeMissingFailsBeforeWarnings", binaryWithSensor(R"({"sinc_length": 4, "app_submode": 1})"),
       {}, WRAP + "Required parameter 'app_mode' not found in sensor operation parameters"},
      {"AppSubmodeMissing", binaryWithSensor(R"({"app_mode": 1})"), {},
       WRAP + "Required parameter 'app_submode' not found in sensor operation parameters"},
      {"AppModeString", binaryWithSensor(R"({"app_mode": "1", "app_submode": 1})"), {},
       WRAP + "[json.exception.type_error.302] type must be number, but is string"},
      {"AppMode3", binaryWithSensor(R"({"app_mode": 3, "app_submode": 1})"), {},
       WRAP + "app_mode value 3 is not in allowed values [0, 1, 2]"},
      {"AppMode256", binaryWithSensor(R"({"app_mode": 256, "app_submode": 1})"), {},
       WRAP + "app_mode value 256 is not in allowed values [0, 1, 2]"},
      {"AppModeNegative", binaryWithSensor(R"({"app_mode": -1, "app_submode": 1})"), {},
       WRAP + "app_mode value -1 is not in allowed values [0, 1, 2]"},
      {"AppModeHuge", binaryWithSensor(R"({"app_mode": -1e300, "app_submode": 1})"), {},
       WRAP + "app_mode value -1e+300 is not in allowed values [0, 1, 2]"},
      {"AppSubmode32", binaryWithSensor(R"({"app_mode": 0, "app_submode": 32})"), {},
       WRAP + "app_submode value 32 is not in allowed values [" + submodeList() + "]"},
      {"AppSubmodeHugeUnsigned",
       binaryWithSensor(R"({"app_mode": 0, "app_submode": 9223372036854775808})"), {},
       WRAP + "app_submode value 9223372036854775808 is not in allowed values [" +
           submodeList() + "]"},
      {"GenAWithSincLength",
       binaryWithSensor(R"({"sinc_length": 4, "app_mode": 0, "app_submode": 31, )"
                        R"("wrench_offset": )" + WRENCH + R"(, "temperature_coefficients": )" +
                        WRENCH + "}"),
       {warn("Unexpected parameter 'sinc_length' found in sensor operation parameters for "
             "Tarvo_Binary. This parameter will be ignored."),
        PARSED},
       ""},
      {"WrenchesAbsent", binaryWithSensor(R"({"app_mode": 0, "app_submode": 0})"),
       {warn("Sensor operation parameter 'wrench_offset' not found in the sensor operation "
             "parameters"),
        warn("Using default values: fx=0.000000, fy=0.000000, fz=0.000000, tx=0.000000, "
             "ty=0.000000, tz=0.000000"),
        warn("Sensor operation parameter 'temperature_coefficients' not found in the sensor "
             "operation parameters"),
        warn("Using default values: fx=0.000000, fy=0.000000, fz=0.000000, tx=0.000000, "
             "ty=0.000000, tz=0.000000"),
        PARSED},
       ""},
      {"WrenchWithoutFz",
       binaryWithSensor(R"({"app_mode": 0, "app_submode": 0, "wrench_offset": )"
                        R"({"fx": 1, "fy": 2, "tx": 4, "ty": 5, "tz": 6}})"),
       {}, WRAP + "[json.exception.out_of_range.403] key 'fz' not found"},
      {"WrenchWithExtraKey",
       binaryWithSensor(R"({"app_mode": 0, "app_submode": 0, "wrench_offset": )"
                        R"({"fx": 1, "fy": 2, "fz": 3, "tx": 4, "ty": 5, "tz": 6, "w": 7}, )"
                        R"("temperature_coefficients": )" + WRENCH + "}"),
       {PARSED}, ""},
      {"WrenchNotAnObject",
       binaryWithSensor(R"({"app_mode": 0, "app_submode": 0, "wrench_offset": 3})"), {},
       WRAP + "[json.exception.type_error.304] cannot use at() with number"},
      {"WrenchComponentString",
       binaryWithSensor(R"({"app_mode": 0, "app_submode": 0, "temperature_coefficients": )"
                        R"({"fx": 1, "fy": 2, "fz": "3", "tx": 4, "ty": 5, "tz": 6}, )"
                        R"("wrench_offset": )" + WRENCH + "}"),
       {}, WRAP + "[json.exception.type_error.302] type must be number, but is string"},
      {"UnexpectedSensorKeysInByteOrder",
       binaryWithSensor(R"({"z": 1, "app_mode": 0, "B": 2, "app_submode": 0, "a": 3, )"
                        R"("wrench_offset": )" + WRENCH + R"(, "temperature_coefficients": )" +
                        WRENCH + "}"),
       {warn("Unexpected parameter 'B' found in sensor operation parameters for Tarvo_Binary. "
             "This parameter will be ignored."),
        warn("Unexpected parameter 'a' found in sensor operation parameters for Tarvo_Binary. "
             "This parameter will be ignored."),
        warn("Unexpected parameter 'z' found in sensor operation parameters for Tarvo_Binary. "
             "This parameter will be ignored."),
        PARSED},
       ""},
      {"Gen0WithGenAKeys",
       gen0WithSensor(BINARY_GEN0, R"({"temperature_coefficients": {}, "sinc_length": 2047, )"
                                   R"("app_mode": 1, "wrench_offset": )" + WRENCH + "}"),
       {warn("Unexpected parameter 'app_mode' found in sensor operation parameters for "
             "Tarvo_Binary_gen0. This parameter will be ignored."),
        warn("Unexpected parameter 'temperature_coefficients' found in sensor operation "
             "parameters for Tarvo_Binary_gen0. This parameter will be ignored."),
        PARSED},
       ""},
      {"SincLengthString", gen0WithSensor(BINARY_GEN0, R"({"sinc_length": "64"})"), {},
       WRAP + "[json.exception.type_error.302] type must be number, but is string"},
      {"SincLengthHuge", gen0WithSensor(BINARY_GEN0, R"({"sinc_length": 1e30})"), {},
       WRAP + "sinc_length value 1e+30 is outside valid range [1, 2047]."},
      {"SincLengthHugeUnsigned",
       gen0WithSensor(BINARY_GEN0, R"({"sinc_length": 18446744073709551615})"), {},
       WRAP + "sinc_length value 18446744073709551615 is outside valid range [1, 2047]."},
      {"SincLengthTrueOnEtherCat", gen0WithSensor(COE_GEN0, R"({"sinc_length": true})"), {},
       WRAP + "sinc_length value 1 is outside valid range [25, 341]."},
      {"SincLengthFractionTruncated", gen0WithSensor(BINARY_GEN0, R"({"sinc_length": 2047.9})"),
       {warn("Sensor operation parameter 'wrench_offset' not found in the sensor operation "
             "parameters"),
        warn("Using default values: fx=0.000000, fy=0.000000, fz=0.000000, tx=0.000000, "
             "ty=0.000000, tz=0.000000"),
        PARSED},
       ""},
      {"DriverParamsAbsent", doc(HEAD + BINARY + GENA + R"("ignored": 1)"),
       {NO_DRIVER_PARAMS, PARSED}, ""},
      {"DriverParamsEmptyObject", withDriverParams("{}"),
       {NO_VERBOSITY, DEFAULT_VERBOSITY, PARSED}, ""},
      {"DriverParamsNull", withDriverParams("null"), {NO_VERBOSITY, DEFAULT_VERBOSITY, PARSED},
       ""},
      {"DriverParamsEmptyArray", withDriverParams("[]"),
       {NO_VERBOSITY, DEFAULT_VERBOSITY, PARSED}, ""},
      {"DriverParamsFalse", withDriverParams(R"({"runtime_verbosity": false})"), {PARSED}, ""},
      {"DriverParamsVerbosityNumber", withDriverParams(R"({"runtime_verbosity": 0})"), {},
       WRAP + "[json.exception.type_error.302] type must be boolean, but is number"},
      {"DriverParamsArray", withDriverParams("[1]"), {NO_VERBOSITY, DEFAULT_VERBOSITY},
       WRAP + "[json.exception.invalid_iterator.207] cannot use key() for non-object iterators"},
      {"DriverParamsString", withDriverParams(R"("quiet")"), {NO_VERBOSITY, DEFAULT_VERBOSITY},
       WRAP + "[json.exception.invalid_iterator.207] cannot use key() for non-object iterators"},
      {"DriverParamsUnexpectedKeys",
       withDriverParams(R"({"runtime_verbosity": true, "speed": 1, "mode": 2})"),
       {warn("Unexpected parameter 'mode' found in driver operation parameters. This parameter "
             "will be ignored."),
        warn("Unexpected parameter 'speed' found in driver operation parameters. This parameter "
             "will be ignored."),
        PARSED},
       ""},
  };
  return cases;
}

class ParseTableTest : public testing::TestWithParam<ParseCase> {};

TEST_P(ParseTableTest, WritesTheLinesAndRaisesTheError) {
  const ParseCase& c = GetParam();
  TempDir dir;
  // The document is written before capture starts, so only the constructor's output is compared.
  const std::string path = dir.write("driver.json", c.document);
  StdoutCapture capture;
  std::string error;
  bool runtimeError = false;
  try {
    // Built only for its printed lines and a possible throw.
    DriverConfiguration configuration(path);
  } catch (const std::exception& e) {
    error = e.what();
    // An exact type match: a class derived from std::runtime_error, or any other type, leaves this
    // false. So failing cases require the constructor to throw a plain std::runtime_error.
    runtimeError = typeid(e) == typeid(std::runtime_error);
  }
  // Compared as whole vectors, so the order and number of lines matter.
  EXPECT_EQ(plainLines(capture.take()), c.lines);
  EXPECT_EQ(error, c.error);
  // Successful cases skip the type check because nothing was caught.
  if (!c.error.empty()) {
    EXPECT_TRUE(runtimeError) << "the error must reach the caller as std::runtime_error";
  }
}

// The text form, for a document that never was a file, says the same.
TEST_P(ParseTableTest, TextFormWritesTheSameLinesAndRaisesTheSameError) {
  const ParseCase& c = GetParam();
  StdoutCapture capture;
  std::string error;
  bool runtimeError = false;
  try {
    // Text selects the constructor that parses the given string instead of opening a path; it uses
    // the same rows and the same expectations.
    DriverConfiguration configuration(DriverConfiguration::Text{c.document});
  } catch (const std::exception& e) {
    error = e.what();
    runtimeError = typeid(e) == typeid(std::runtime_error);
  }
  EXPECT_EQ(plainLines(capture.take()), c.lines);
  EXPECT_EQ(error, c.error);
  if (!c.error.empty()) {
    EXPECT_TRUE(runtimeError);
  }
}

// Each instance is named by its row's name, which uses only letters and digits.
INSTANTIATE_TEST_SUITE_P(Documents, ParseTableTest, testing::ValuesIn(parseCases()),
                         [](const testing::TestParamInfo<ParseCase>& info) {
                           return info.param.name;
                         });

// The path runs through a directory that does not exist, and the error must repeat it as given,
// with "missing/.." intact.
TEST(DriverConfigurationTest, UnopenedPathGivesTheUnwrappedErrorWithThePathAsPassed) {
  TempDir dir;
  const std::string path = (dir.path / "missing" / ".." / "none.json").string();
  StdoutCapture capture;
  try {
    DriverConfiguration configuration(path);
    FAIL() << "no exception";
  } catch (const std::runtime_error& e) {
    // No WRAP prefix here: an open failure is not reported as a parse error.
    EXPECT_EQ(std::string(e.what()), "Failed to open configuration file: " + path);
  }
  // Nothing at all is printed when the file does not open.
  EXPECT_EQ(capture.take(), "");
}

// Values stored from one document per interface.
struct StoredCase {
  std::string interfaceName;
  bool binaryParams, socketParams, coeParams, gen0;
  CommunicationInterface communicationInterface;
  bool polling;
};

// Test names in ctest show the case, not its bytes.
void PrintTo(const StoredCase& c, std::ostream* os) { *os << c.interfaceName; }

class StoredValuesTest : public testing::TestWithParam<StoredCase> {};

TEST_P(StoredValuesTest, PicksTheParameterClassesOfTheInterface) {
  const StoredCase& c = GetParam();
  TempDir dir;
  StdoutCapture capture;
  // validConfiguration gives a valid document for the named interface; the checks below show it
  // carries product "FT-SIM", serial "SN-0001", no is_tk7v and verbosity on.
  DriverConfiguration configuration(dir.write("c.json", test::validConfiguration(c.interfaceName)));
  EXPECT_EQ(configuration.communicationInterfaceName, c.interfaceName);
  EXPECT_EQ(configuration.communicationInterface, c.communicationInterface);
  EXPECT_EQ(isPolling(configuration.communicationInterface), c.polling);
  EXPECT_EQ(isFirstGeneration(configuration.communicationInterface), c.gen0);
  // In all five rows, staying in run after tare matches first generation, so c.gen0 serves both
  // checks.
  EXPECT_EQ(staysInRunAfterTare(configuration.communicationInterface), c.gen0);
  EXPECT_EQ(configuration.productName, "FT-SIM");
  EXPECT_EQ(configuration.serialNumber, "SN-0001");
  // With no is_tk7v key the optional stays empty rather than defaulting to false.
  EXPECT_FALSE(configuration.isTk7v.has_value());
  auto* comm = configuration.communicationInterfaceParams.get();
  // Each row expects exactly one of the three communication parameter classes.
  EXPECT_EQ(dynamic_cast<TarvoBinaryCommunicationInterfaceParams*>(comm) != nullptr,
            c.binaryParams);
  EXPECT_EQ(dynamic_cast<TarvoSocketCommunicationInterfaceParams*>(comm) != nullptr,
            c.socketParams);
  EXPECT_EQ(dynamic_cast<CoeCommunicationInterfaceParams*>(comm) != nullptr, c.coeParams);
  auto* sensor = configuration.sensorOperationParams.get();
  EXPECT_EQ(dynamic_cast<Gen0SensorOperationParams*>(sensor) != nullptr, c.gen0);
  EXPECT_EQ(dynamic_cast<GenASensorOperationParams*>(sensor) != nullptr, !c.gen0);
  ASSERT_NE(configuration.driverOperationParams, nullptr);
  EXPECT_TRUE(configuration.driverOperationParams->runtimeVerbosity);
}

// Only the two CANopen over EtherCAT rows poll; the two gen0 rows are first generation.
INSTANTIATE_TEST_SUITE_P(
    Interfaces, StoredValuesTest,
    testing::Values(StoredCase{"Tarvo_Binary", true, false, false, false,
                               CommunicationInterface::TarvoBinary, false},
                    StoredCase{"Tarvo_Binary_gen0", true, false, false, true,
                               CommunicationInterface::TarvoBinaryGen0, false},
                    StoredCase{"Tarvo_Socket", false, true, false, false,
                               CommunicationInterface::TarvoSocket, false},
                    StoredCase{"CANopen_over_EtherCAT", false, false, true, false,
                               CommunicationInterface::CanOpenOverEtherCat, true},
                    StoredCase{"CANopen_over_EtherCAT_gen0", false, false, true, true,
                               CommunicationInterface::CanOpenOverEtherCatGen0, true}),
    [](const testing::TestParamInfo<StoredCase>& info) { return info.param.interfaceName; });

// Only the five names, exactly as written, name an interface.
TEST(CommunicationInterfaceTest, EveryOtherNameIsUnsupported) {
  const std::vector<std::string> names = {
      "tarvo_binary", "Tarvo_binary", "TARVO_SOCKET", "CANopen_over_EtherCAT_GEN0",
      "canopen_over_ethercat", " Tarvo_Binary", "Tarvo_Binary ", "Tarvo_Binary\n", "Tarvo",
      "Tarvo_Binary_gen", "", std::string("Tarvo_Socket\0", 13)};
  for (const std::string& name : names) {
    try {
      // A rejection must be std::invalid_argument; any other exception escapes the loop and fails
      // the test.
      parseCommunicationInterface(name);
      ADD_FAILURE() << "accepted '" << name << "'";
    } catch (const std::invalid_argument& e) {
      // A zero byte ends the text there, as for any exception text.
      EXPECT_STREQ(e.what(), ("Unsupported communication interface: " + name).c_str());
    }
  }
}

// Converted values: fractions truncate (115200.9 gives 115200, 1.7 gives 1), true gives 1 and
// false gives 0, also for wrench components, and empty product and serial strings are accepted.
TEST(DriverConfigurationTest, StoresConvertedValues) {
  TempDir dir;
  StdoutCapture capture;
  DriverConfiguration binary(dir.write(
      "a.json",
      doc(R"("product_name": "", "serial_number": "", "is_tk7v": true, )"
          R"("communication_interface_name": "Tarvo_Binary", )"
          R"("communication_interface_params": {"com_port": "/dev/ttyACM3", "baudrate": 115200.9},)"
          R"( "sensor_operation_params": {"app_mode": 1.7, "app_submode": true, )"
          R"("wrench_offset": {"fx": 0.5, "fy": -1.25, "fz": true, "tx": false, "ty": 3, "tz": 1e-3}},)"
          R"( "driver_operation_params": {"runtime_verbosity": false})")));
  EXPECT_EQ(binary.productName, "");
  ASSERT_TRUE(binary.isTk7v.has_value());
  EXPECT_TRUE(*binary.isTk7v);
  EXPECT_EQ(binary.communicationInterfaceParams->getComPort(), "/dev/ttyACM3");
  EXPECT_EQ(binary.communicationInterfaceParams->getBaudrate(), 115200);
  EXPECT_EQ(binary.sensorOperationParams->getAppMode(), 1);
  EXPECT_EQ(binary.sensorOperationParams->getAppSubmode(), 1);
  const Wrench offset = binary.sensorOperationParams->getWrenchOffset();
  EXPECT_EQ(offset.fx, 0.5f);
  EXPECT_EQ(offset.fy, -1.25f);
  EXPECT_EQ(offset.fz, 1.0f);
  EXPECT_EQ(offset.tx, 0.0f);
  EXPECT_EQ(offset.ty, 3.0f);
  EXPECT_EQ(offset.tz, 1e-3f);
  // temperature_coefficients is absent, so every component defaults to zero; fx and tz are
  // sampled.
  const Wrench coefficients = binary.sensorOperationParams->getTemperatureCoefficients();
  EXPECT_EQ(coefficients.fx, 0.0f);
  EXPECT_EQ(coefficients.tz, 0.0f);
  EXPECT_FALSE(binary.driverOperationParams->runtimeVerbosity);

  // Keys may come in any order, as is_tk7v after the sensor block shows. Without
  // driver_operation_params the pointer stays null, unlike an empty object, which gets the default
  // verbosity.
  DriverConfiguration gen0(dir.write(
      "b.json", doc(HEAD + R"("communication_interface_name": "Tarvo_Binary_gen0", )"
                           R"("communication_interface_params": {"com_port": "/dev/x", "baudrate": true},)"
                           R"( "sensor_operation_params": {"sinc_length": 12.9}, "is_tk7v": false)")));
  EXPECT_EQ(gen0.communicationInterfaceParams->getBaudrate(), 1);
  EXPECT_EQ(gen0.sensorOperationParams->getSincLength(), 12);
  ASSERT_TRUE(gen0.isTk7v.has_value());
  EXPECT_FALSE(*gen0.isTk7v);
  EXPECT_EQ(gen0.driverOperationParams, nullptr);
}

// One sinc_length trial: the interface piece, the raw JSON value text, and the expected error text
// after "sinc_length value ", empty when accepted.
struct SincCase {
  std::string interfaceLine;
  std::string value;
  std::string error;  // empty: accepted
};

// Serial gen0 accepts [1, 2047] and EtherCAT gen0 [25, 341]. -0.5 truncates to 0 and is reported
// as 0, and true counts as 1, inside the serial range but below EtherCAT's 25. 65537 is rejected
// as itself, though its low 16 bits would give 1, inside the range.
TEST(DriverConfigurationTest, SincLengthRangesPerInterface) {
  const std::string serialRange = " is outside valid range [1, 2047].";
  const std::string etherCatRange = " is outside valid range [25, 341].";
  const std::vector<SincCase> cases = {
      {BINARY_GEN0, "1", ""},       {BINARY_GEN0, "2047", ""},
      {BINARY_GEN0, "0", "0" + serialRange},       {BINARY_GEN0, "2048", "2048" + serialRange},
      {BINARY_GEN0, "65537", "65537" + serialRange}, {BINARY_GEN0, "-1", "-1" + serialRange},
      {BINARY_GEN0, "true", ""},    {BINARY_GEN0, "-0.5", "0" + serialRange},
      {COE_GEN0, "25", ""},         {COE_GEN0, "341", ""},
      {COE_GEN0, "24", "24" + etherCatRange},      {COE_GEN0, "342", "342" + etherCatRange},
      {COE_GEN0, "true", "1" + etherCatRange},
  };
  for (const SincCase& c : cases) {
    SCOPED_TRACE(c.interfaceLine + " sinc_length " + c.value);
    // A fresh directory and capture for each case; SCOPED_TRACE labels any failure with the
    // interface and value.
    TempDir dir;
    const std::string path =
        dir.write("s.json", gen0WithSensor(c.interfaceLine, R"({"sinc_length": )" + c.value + "}"));
    StdoutCapture capture;
    if (c.error.empty()) {
      EXPECT_NO_THROW(DriverConfiguration configuration(path));
    } else {
      try {
        DriverConfiguration configuration(path);
        ADD_FAILURE() << "accepted";
      } catch (const std::runtime_error& e) {
        EXPECT_EQ(std::string(e.what()), WRAP + "sinc_length value " + c.error);
      }
    }
  }
}

TEST(DriverConfigurationTest, AppSubmodeBounds) {
  // 0 and 31 are the ends of the allowed list, and true converts to 1; reading app_mode back
  // confirms the object was built.
  for (const char* value : {"0", "31", "true"}) {
    SCOPED_TRACE(value);
    TempDir dir;
    StdoutCapture capture;
    DriverConfiguration configuration(dir.write(
        "m.json", binaryWithSensor(std::string(R"({"app_mode": 2, "app_submode": )") + value + "}")));
    EXPECT_EQ(configuration.sensorOperationParams->getAppMode(), 2);
  }
}

}  // namespace
}  // namespace tarvo
