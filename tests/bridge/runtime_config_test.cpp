/*
 * Tests how the bridge turns a JSON template into its runtime configuration and how it reads which
 * sensor interface a file names. create_runtime_config reads the template, sets com_port and
 * app_submode and writes the result, while make_runtime_config_text does the same on strings; the
 * interface readers decide whether the service polls, searches for a serial port, or prints one
 * line in its place. Each test gets a fresh directory under /tmp that ScratchDir removes
 * afterwards. Messages go to standard error and are compared exactly, including the JSON library's
 * exception texts.
 */
#include "bridge/runtime_config.hpp"

#include <gtest/gtest.h>
#include <pty.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>

#include "bridge/port_detection.hpp"

namespace ftbridge {
namespace {

namespace fs = std::filesystem;

// A fixture giving each test its own temporary directory, with helpers to name, write and read
// files in it.
class ScratchDir : public testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp replaces the six X characters in place and creates the directory, so pattern then
    // holds its path.
    char pattern[] = "/tmp/ftbridge_runtime_XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    dir = pattern;
  }
  // remove_all takes the directory with every file or link a test left in it, also after a failed
  // test.
  void TearDown() override { fs::remove_all(dir); }

  std::string path(const std::string& name) const { return (dir / name).string(); }
  void write(const std::string& name, const std::string& text) const {
    // Written in binary so the text reaches the file byte for byte; the stream is a temporary,
    // flushed and closed at the end of the statement.
    std::ofstream(path(name), std::ios::binary) << text;
  }
  // Returns the file's bytes unchanged, for exact comparison with the expected copy.
  std::string read(const std::string& name) const {
    std::ifstream in(path(name), std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
  }

  fs::path dir;
};

// One template with the port and submode to apply; written is both the expected return value and
// whether the runtime file must exist.
struct TemplateCase {
  const char* name;
  std::string templateText;
  std::string port;
  int submode;
  bool written;
  std::string runtimeText;  // expected file content when written
  std::string messages;     // expected standard error
};

// Each case drives both tests below, which share its expected copy and messages.
class RuntimeConfigTest : public ScratchDir, public testing::WithParamInterface<TemplateCase> {};

TEST_P(RuntimeConfigTest, WritesTheTemplateWithPortAndSubmode) {
  const TemplateCase& c = GetParam();
  write("template.json", c.templateText);
  testing::internal::CaptureStderr();
  const bool result = create_runtime_config(path("template.json"), path("runtime.json"), c.port,
                                            c.submode);
  std::string messages = testing::internal::GetCapturedStderr();
  EXPECT_EQ(result, c.written);
  const std::string runtimePath = path("runtime.json");
  std::string expected = c.messages;
  // The expected messages name the runtime file as RUNTIME; its first occurrence is replaced with
  // the real path, which depends on the directory made at run time.
  const std::string placeholder = "RUNTIME";
  if (auto at = expected.find(placeholder); at != std::string::npos) {
    expected.replace(at, placeholder.size(), runtimePath);
  }
  EXPECT_EQ(messages, expected);
  if (c.written) {
    EXPECT_EQ(read("runtime.json"), c.runtimeText);
  } else {
    // A failed run leaves no runtime file behind, not even an empty one.
    EXPECT_FALSE(fs::exists(runtimePath));
  }
}

// The text form gives the file's content and the same lines, bar the one
// about the file.
TEST_P(RuntimeConfigTest, TextFormGivesTheSameCopy) {
  const TemplateCase& c = GetParam();
  testing::internal::CaptureStderr();
  std::string runtimeText;
  const bool result = make_runtime_config_text(c.templateText, c.port, c.submode, runtimeText);
  const std::string messages = testing::internal::GetCapturedStderr();
  EXPECT_EQ(result, c.written);
  std::string expected = c.messages;
  // erase cuts from that line to the end, since the text form writes no file and so prints no such
  // line.
  if (auto at = expected.find("Runtime configuration created: "); at != std::string::npos) {
    expected.erase(at);
  }
  EXPECT_EQ(messages, expected);
  // On failure the returned text must stay empty.
  EXPECT_EQ(runtimeText, c.written ? c.runtimeText : "");
}

// Keys out of order, a non-ASCII value and text after the closing brace: the expected copy sorts
// the keys, indents by four spaces, keeps Ärm as it is, drops the trailing text and ends without a
// newline.
const std::string kUnsortedTemplate =
    R"({"driver_config": {"sensor_operation_params": {"app_submode": 3, "app_mode": 1},
        "communication_interface_params": {"com_port": "/dev/ttyACM9", "baudrate": 2000000},
        "communication_interface_name": "Tarvo_Binary", "product_name": "Ärm"}} trailing text)";

// An empty port keeps the template's com_port and prints no com_port line; missing objects are
// created on the way down; an empty file, a driver_config that is a number, or a comment fails
// with the library's message and leaves no file.
INSTANTIATE_TEST_SUITE_P(
    Templates, RuntimeConfigTest,
    testing::Values(
        TemplateCase{"SortedIndentedNoFinalNewline", kUnsortedTemplate, "/dev/ttyACM0", 9, true,
                     "{\n"
                     "    \"driver_config\": {\n"
                     "        \"communication_interface_name\": \"Tarvo_Binary\",\n"
                     "        \"communication_interface_params\": {\n"
                     "            \"baudrate\": 2000000,\n"
                     "            \"com_port\": \"/dev/ttyACM0\"\n"
                     "        },\n"
                     "        \"product_name\": \"Ärm\",\n"
                     "        \"sensor_operation_params\": {\n"
                     "            \"app_mode\": 1,\n"
                     "            \"app_submode\": 9\n"
                     "        }\n"
                     "    }\n"
                     "}",
                     "Updated com_port to: /dev/ttyACM0\nUpdated app_submode to: 9\n"
                     "Runtime configuration created: RUNTIME\n"},
        TemplateCase{"EmptyPortLeavesTheTemplatePort",
                     R"({"driver_config": {"communication_interface_params": {"com_port": "x"}}})",
                     "", 6, true,
                     "{\n    \"driver_config\": {\n        \"communication_interface_params\": {\n"
                     "            \"com_port\": \"x\"\n        },\n"
                     "        \"sensor_operation_params\": {\n            \"app_submode\": 6\n"
                     "        }\n    }\n}",
                     "Updated app_submode to: 6\nRuntime configuration created: RUNTIME\n"},
        TemplateCase{"MissingLevelsAreCreated", "{}", "/dev/ttyACM2", 5, true,
                     "{\n    \"driver_config\": {\n        \"communication_interface_params\": {\n"
                     "            \"com_port\": \"/dev/ttyACM2\"\n        },\n"
                     "        \"sensor_operation_params\": {\n            \"app_submode\": 5\n"
                     "        }\n    }\n}",
                     "Updated com_port to: /dev/ttyACM2\nUpdated app_submode to: 5\n"
                     "Runtime configuration created: RUNTIME\n"},
        TemplateCase{"EmptyFile", "", "/dev/ttyACM0", 9, false, "",
                     "Error creating runtime config: [json.exception.parse_error.101] parse "
                     "error at line 1, column 1: syntax error while parsing value - unexpected end "
                     "of input; expected '[', '{', or a literal\n"},
        TemplateCase{"DriverConfigNotAnObject", R"({"driver_config": 3})", "/dev/ttyACM0", 9,
                     false, "",
                     "Error creating runtime config: [json.exception.type_error.305] cannot use "
                     "operator[] with a string argument with number\n"},
        TemplateCase{"CommentIsRefused", "{ // no\n}", "/dev/ttyACM0", 9, false, "",
                     "Error creating runtime config: [json.exception.parse_error.101] parse "
                     "error at line 1, column 3: syntax error while parsing object key - invalid "
                     "literal; last read: '{ /'; expected string literal\n"}),
    [](const testing::TestParamInfo<TemplateCase>& info) { return std::string(info.param.name); });

TEST_F(ScratchDir, MissingTemplateIsReported) {
  testing::internal::CaptureStderr();
  // A template that cannot be opened is reported with its path, before any update lines.
  EXPECT_FALSE(create_runtime_config(path("absent.json"), path("runtime.json"), "/dev/ttyACM0", 9));
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "Failed to open template JSON file: " + path("absent.json") + "\n");
}

TEST_F(ScratchDir, UnwritableRuntimeFileIsReported) {
  write("template.json", "{}");
  const std::string runtime = path("no_such_dir/runtime.json");
  testing::internal::CaptureStderr();
  // The updates are made and reported before the write, so their lines come before the failure.
  EXPECT_FALSE(create_runtime_config(path("template.json"), runtime, "/dev/ttyACM0", 9));
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "Updated com_port to: /dev/ttyACM0\nUpdated app_submode to: 9\n"
            "Failed to create runtime JSON file: " + runtime + "\n");
}

TEST_F(ScratchDir, RuntimeFileThatCannotBeWrittenWholeIsReported) {
  write("template.json", "{}");
  // Opens, and every write fails with ENOSPC, as on a full disk.
  const std::string runtime = "/dev/full";
  testing::internal::CaptureStderr();
  EXPECT_FALSE(create_runtime_config(path("template.json"), runtime, "/dev/ttyACM0", 9));
  // A file that opens but cannot be written whole gets the same line as one that cannot be
  // created.
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "Updated com_port to: /dev/ttyACM0\nUpdated app_submode to: 9\n"
            "Failed to create runtime JSON file: /dev/full\n");
}

// The service's read of its first frame depends on this answer: a wrong
// "false" makes the EtherCAT interfaces fail at start-up.
TEST_F(ScratchDir, InterfacePollsOnlyForTheTwoEtherCatNames) {
  // Only the two exact names poll; the lowercase spelling, an array holding the name, a missing
  // name, a non-object root, broken or empty text and an absent file all answer false.
  const struct {
    const char* text;
    bool polls;
  } cases[] = {
      {R"({"driver_config": {"communication_interface_name": "CANopen_over_EtherCAT"}})", true},
      {R"({"driver_config": {"communication_interface_name": "CANopen_over_EtherCAT_gen0"}})",
       true},
      {R"({"driver_config": {"communication_interface_name": "Tarvo_Binary"}})", false},
      {R"({"driver_config": {"communication_interface_name": "Tarvo_Socket"}})", false},
      {R"({"driver_config": {"communication_interface_name": "canopen_over_ethercat"}})", false},
      {R"({"driver_config": {"communication_interface_name": ["CANopen_over_EtherCAT"]}})", false},
      {R"({"driver_config": {}})", false},
      {R"([1, 2])", false},
      {"{", false},
      {"", false},
  };
  for (const auto& c : cases) {
    write("runtime.json", c.text);
    // The same file is rewritten for each case.
    EXPECT_EQ(c.polls, interface_polls(path("runtime.json"))) << c.text;
  }
  EXPECT_FALSE(interface_polls(path("absent.json")));
}

// Off serial the service neither searches nor opens a serial port, and one
// line takes the search's place; a template it cannot tell is searched for as
// before, so that its own error follows.
TEST_F(ScratchDir, SerialSearchOnlyOnTheSerialInterfacesOrAnUnknownTemplate) {
  // line is what interface_line must print when searches is false, and null where a search follows
  // instead.
  const struct {
    const char* text;
    bool searches;
    const char* line;  // when the interface is off serial
  } cases[] = {
      {R"({"driver_config": {"communication_interface_name": "Tarvo_Socket",
           "communication_interface_params": {"sensor_ip_address": "192.168.1.1"}}})",
       false, "Using Tarvo_Socket: sensor at 192.168.1.1, TCP port 23 (no serial port)"},
      {R"({"driver_config": {"communication_interface_name": "CANopen_over_EtherCAT",
           "communication_interface_params": {"network_interface": "eth1",
                                              "com_port": "/dev/ttyACM0"}}})",
       false, "Using CANopen_over_EtherCAT: network interface eth1 (no serial port)"},
      {R"({"driver_config": {"communication_interface_name": "CANopen_over_EtherCAT_gen0",
           "communication_interface_params": {"network_interface": "enp3s0"}}})",
       false, "Using CANopen_over_EtherCAT_gen0: network interface enp3s0 (no serial port)"},
      // Where the sensor is cannot be told: still no search, the driver says why.
      {R"({"driver_config": {"communication_interface_name": "Tarvo_Socket"}})", false,
       "Using Tarvo_Socket: no sensor_ip_address given (no serial port)"},
      {R"({"driver_config": {"communication_interface_name": "CANopen_over_EtherCAT",
           "communication_interface_params": {"network_interface": 7}}})",
       false, "Using CANopen_over_EtherCAT: no network_interface given (no serial port)"},
      {R"({"driver_config": {"communication_interface_name": "Tarvo_Socket",
           "communication_interface_params": ["sensor_ip_address"]}})",
       false, "Using Tarvo_Socket: no sensor_ip_address given (no serial port)"},
      // The line stays one line whatever the file holds.
      {R"({"driver_config": {"communication_interface_name": "CANopen_over_EtherCAT",
           "communication_interface_params": {"network_interface": "eth1\nFound port: x"}}})",
       false, "Using CANopen_over_EtherCAT: network interface eth1?Found port: x (no serial port)"},
      {R"({"driver_config": {"communication_interface_name": "Tarvo_Binary",
           "communication_interface_params": {"com_port": "/dev/ttyACM0"}}})",
       true, nullptr},
      {R"({"driver_config": {"communication_interface_name": "Tarvo_Binary_gen0"}})", true,
       nullptr},
      {R"({"driver_config": {"communication_interface_name": "tarvo_socket"}})", true, nullptr},
      {R"({"driver_config": {"communication_interface_name": ["Tarvo_Socket"]}})", true, nullptr},
      {R"({"driver_config": {}})", true, nullptr},
      {R"({"driver_config": 3})", true, nullptr},
      {"[1, 2]", true, nullptr},
      {R"({"driver_config": )", true, nullptr},
      {"", true, nullptr},
  };
  for (const auto& c : cases) {
    write("template.json", c.text);
    const std::optional<SensorInterface> sensor = read_sensor_interface(path("template.json"));
    EXPECT_EQ(searches_serial_port(sensor), c.searches) << c.text;
    // Only cases that skip the search are checked for their line, since those must have parsed
    // into a value.
    if (!c.searches) {
      ASSERT_TRUE(sensor.has_value()) << c.text;
      EXPECT_EQ(interface_line(*sensor), c.line) << c.text;
    }
  }
  // A file that does not exist also leads to the search.
  EXPECT_TRUE(searches_serial_port(read_sensor_interface(path("absent.json"))));
}

// Parsed into the typed value, the name as the file writes it kept for the line.
TEST_F(ScratchDir, SensorInterfaceKeepsTheTypedInterfaceAndItsAddress) {
  write("template.json", R"({"driver_config": {"communication_interface_name": "Tarvo_Binary",
      "communication_interface_params": {"com_port": "/dev/ttyACM3", "baudrate": 9600}}})");
  const std::optional<SensorInterface> sensor = read_sensor_interface(path("template.json"));
  ASSERT_TRUE(sensor.has_value());
  // The name is mapped to the interface enumeration, while name keeps the spelling from the file.
  EXPECT_EQ(sensor->communicationInterface, tarvo::CommunicationInterface::TarvoBinary);
  EXPECT_EQ(sensor->name, "Tarvo_Binary");
  // For the serial interface the address is com_port.
  EXPECT_EQ(sensor->address, std::optional<std::string>("/dev/ttyACM3"));
  // Never in place of the search, but truthful if asked.
  EXPECT_EQ(interface_line(*sensor), "Using Tarvo_Binary: serial port /dev/ttyACM3");
}

// A pseudo-terminal pair; name is the path of its slave end, which opens like a serial device. If
// openpty fails, name stays empty, which the detection test checks.
struct Pty {
  int master = -1;
  int slave = -1;
  std::string name;
  Pty() {
    char buffer[128] = {};
    if (::openpty(&master, &slave, buffer, nullptr, nullptr) == 0) name = buffer;
  }
  ~Pty() {
    ::close(master);
    ::close(slave);
  }
};

TEST_F(ScratchDir, DetectionListsEveryPortAndPicksTheLowest) {
  Pty first;
  Pty second;
  ASSERT_FALSE(first.name.empty());
  const std::string prefix = path("ttyACM");
  // Links are made in the order 3 then 0, so the order of creation cannot decide which port is
  // listed first.
  fs::create_symlink(second.name, prefix + "3");
  fs::create_symlink(first.name, prefix + "0");
  fs::create_symlink(path("nothing_here"), prefix + "1");  // exists as a name, cannot open
  testing::internal::CaptureStderr();
  // The lowest openable number wins, ttyACM0, and the dangling ttyACM1 is left out of the list.
  EXPECT_EQ(detect_serial_port(prefix), prefix + "0");
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "Found port: " + prefix + "0\nFound port: " + prefix + "3\nUsing port: " + prefix +
                "0\n");
}

TEST_F(ScratchDir, DetectionWithoutPortsReturnsEmpty) {
  testing::internal::CaptureStderr();
  // With no matching names the result is empty and one line says so.
  EXPECT_EQ(detect_serial_port(path("ttyACM")), "");
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "No USB serial ports found!\n");
}

}  // namespace
}  // namespace ftbridge
