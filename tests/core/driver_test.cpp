/*
 * Tests the sensor driver's lifecycle against a scripted handler that answers each call from a
 * shared script, records the calls by name and publishes frames. Every test builds a driver from a
 * configuration written into a temporary directory, captures what it writes to standard output,
 * and compares that output line by line and the recorded calls with exact expected sequences.
 * Parameterized suites cover the construction steps that can fail, the operations each state
 * refuses, and the activation timeout per communication interface. The remaining tests cover
 * taring, the blocking and non-blocking reads, the bounded frame queue, shutdown and destruction
 * paths, and the version and state-name helpers.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <limits>
#include <memory>
#include <stdexcept>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "core/driver_assembly.hpp"
#include "scripted_handler.hpp"
#include "tarvo/tarvo_driver.hpp"
#include "tarvo_version.hpp"
#include "test_support.hpp"

namespace tarvo {
namespace {

using namespace std::chrono_literals;
using test::HandlerScript;
using test::plainLines;
using Lines = std::vector<std::string>;
using Calls = std::vector<std::string>;

// Each helper builds a line the way plainLines returns it: a bracketed level tag, a space, then
// the message, with none of the escape sequences that the raw output carries (see the activation
// check below).
std::string infoLine(const std::string& m) { return "[tarvo_INFO] " + m; }
std::string warnLine(const std::string& m) { return "[tarvo_WARN] " + m; }
std::string errorLine(const std::string& m) { return "[tarvo_ERROR] " + m; }
std::string driverLine(const std::string& m) { return "[tarvo_DRIVER] " + m; }
// The driver writes this line first, even when it is default-constructed or when its configuration
// fails to parse.
const std::string VERSION_LINE = infoLine(std::string("TarvoDriver version: V") + VERSION_TEXT);
// Each state the driver enters is announced with this line, so the expected sequences below read
// as a walk through the state machine.
std::string entered(const std::string& state) {
  return driverLine("TarvoDriver in " + state + " state");
}

// This is the exception text for every path that ends in ERROR_PROCESSING; the output for such a
// path ends with the two lines that follow.
const std::string FATAL = "Driver experienced a fatal error that could not be resolved";
const Lines ERROR_PROCESSING = {
    entered("ERROR_PROCESSING"),
    errorLine("TarvoDriver experienced a fatal error that could not be resolved")};
// The order follows the construction calls: open communication, CONFIG state, then the metadata
// reads, before UNCONFIGURED is entered.
const Lines CONSTRUCTION = {
    VERSION_LINE,
    infoLine("Configuration file has been parsed successfully"),
    infoLine("Forces, torques, accelerations and angular rates will be measured"),
    infoLine("Communication with the sensor opened successfully"),
    infoLine("Sensor in CONFIG state"),
    infoLine("Sensor model FT-SIM (SN-0001) with firmware version 2.4.1"),
    entered("UNCONFIGURED")};
// A deactivation from ACTIVE writes these lines; shutdown and the destructor repeat them when they
// start from ACTIVE.
const Lines DEACTIVATION = {entered("DEACTIVATING"), infoLine("Checking thread stopped"),
                            infoLine("Sensor in CONFIG state"), entered("INACTIVE")};
// Shutdown writes only these two lines from UNCONFIGURED, INITIAL and ERROR_PROCESSING alike.
const Lines SHUTDOWN = {entered("SHUTTING_DOWN"), entered("FINALIZED")};
// A blocking read writes this warning when it finds a backlog and skips to the newest frame.
const std::string SKIPPED = warnLine(
    "Sensor frames being skipped, because reading function called too slow. Control logic is "
    "probably too long");

// The left side is taken by value, so the shared constants are never changed by a concatenation.
Lines operator+(Lines a, const Lines& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// Returns the what() text of a thrown std::exception, or an empty string when nothing is thrown;
// an exception of another type escapes and fails the test. An exception with an empty message
// therefore looks the same as no exception.
std::string messageOf(const std::function<void()>& call) {
  try {
    call();
  } catch (const std::exception& e) {
    return e.what();
  }
  return "";
}

// TearDown destroys the driver while the capture and the temporary directory still exist, so the
// destructor's lines are still captured and the handler's files are still in place.
class DriverTest : public testing::Test {
 protected:
  void TearDown() override { driver.reset(); }

  // The raw output since the last call.
  std::string takeOutput() { return capture.take(); }
  // Splits the output taken since the last take into lines without escape sequences.
  Lines takeLines() { return plainLines(takeOutput()); }

  // The handler that scriptedMaker builds answers from script and records its calls there. If
  // construction throws, driver keeps its old value, which is null in a fresh fixture.
  void build(const std::string& interfaceName = "Tarvo_Binary", int appMode = 2) {
    const std::string path =
        dir.write("driver.json", test::validConfiguration(interfaceName, appMode));
    driver = DriverAssembly::aroundHandler(path, test::scriptedMaker(script));
  }
  // Drops the construction output and calls, so later expectations see only what follows.
  void buildQuietly(const std::string& interfaceName = "Tarvo_Binary") {
    build(interfaceName);
    takeOutput();
    script->clearCalls();
  }
  // A failed ASSERT in a void helper ends only the helper; the calling test keeps running, and its
  // later checks then report the failure.
  void toInactive() {
    ASSERT_TRUE(driver->configure());
    takeOutput();
  }
  // The calls made by configure and activate are cleared, so a test sees only the calls made after
  // activation.
  void toActive() {
    toInactive();
    ASSERT_TRUE(driver->activate());
    takeOutput();
    script->clearCalls();
  }
  // A "Tarvo_Binary" driver around a scripted handler the test reaches.
  test::ScriptedHandler* buildWithHandler() {
    // scriptedMaker stores the handler it builds through this pointer; the tests use it only while
    // the driver exists.
    test::ScriptedHandler* handler = nullptr;
    driver = DriverAssembly::aroundHandler(
        dir.write("driver.json", test::validConfiguration("Tarvo_Binary")),
        test::scriptedMaker(script, &handler));
    return handler;
  }

  // Created before the driver and destroyed after it, so every line the driver writes is caught.
  test::StdoutCapture capture;
  test::TempDir dir;
  // The script is shared with the handler, so a test can change answers and read the recorded
  // calls after the driver has been built.
  std::shared_ptr<HandlerScript> script = std::make_shared<HandlerScript>();
  std::unique_ptr<TarvoDriver> driver;
};

TEST_F(DriverTest, ConstructionOpensTheSensorAndReadsItsMetadata) {
  build();
  // A fresh build is not quiet, so the whole construction output and every construction call are
  // checked here.
  EXPECT_EQ(takeLines(), CONSTRUCTION);
  EXPECT_EQ(script->recordedCalls(),
            (Calls{"openCommunication", "transitionToConfigState", "readProductName",
                   "readSerialNumber", "readFirmwareVersion"}));
  EXPECT_EQ(driver->getState(), DriverState::UNCONFIGURED);
}

// One way for construction to fail: arrange sets up the script, lastLines is the expected end of
// the output, message is the exception text, and calls are the handler calls made before it is
// destroyed.
struct ConstructionFailure {
  std::string name;
  std::function<void(HandlerScript&)> arrange;
  Lines lastLines;
  std::string message;
  Calls calls;
};

// Test names in ctest show the case, not its bytes.
void PrintTo(const ConstructionFailure& c, std::ostream* os) { *os << c.name; }

class DriverConstructionFailureTest : public DriverTest,
                                      public testing::WithParamInterface<ConstructionFailure> {};

// Only the tail of the output is compared, because the lines before the failing step differ from
// case to case.
TEST_P(DriverConstructionFailureTest, ThrowsAfterDestroyingTheHandler) {
  const ConstructionFailure& c = GetParam();
  c.arrange(*script);
  EXPECT_EQ(messageOf([&] { build(); }), c.message);
  EXPECT_EQ(driver, nullptr);
  Lines lines = takeLines();
  ASSERT_GE(lines.size(), c.lastLines.size());
  // The cast to a signed count allows the iterator arithmetic; the ASSERT above makes sure the
  // subtraction stays inside the vector.
  EXPECT_EQ(Lines(lines.end() - static_cast<long>(c.lastLines.size()), lines.end()), c.lastLines);
  Calls expected = c.calls;
  // "destroyed" is recorded after the last handler call, so the handler has already been released
  // when the constructor throws.
  expected.push_back("destroyed");
  EXPECT_EQ(script->recordedCalls(), expected);
}

// A failing step stops the steps after it. SerialNumberUnread, for example, records no
// readFirmwareVersion. FirmwareVersionEmpty makes all five calls and then fails because of the
// empty firmware version.
INSTANTIATE_TEST_SUITE_P(
    Steps, DriverConstructionFailureTest,
    testing::Values(
        ConstructionFailure{"OpenRefused",
                            [](HandlerScript& s) { s.answer("openCommunication", {false}); },
                            {infoLine("Forces, torques, accelerations and angular rates will be measured")},
                            "Failed to open communication with the sensor",
                            {"openCommunication"}},
        ConstructionFailure{
            "ConfigStateRefused",
            [](HandlerScript& s) { s.answer("transitionToConfigState", {false}); },
            {infoLine("Communication with the sensor opened successfully"),
             errorLine("Although the communication channel was opened, the communication cannot be "
                   "established")},
            "Failed to establish communication with the sensor",
            {"openCommunication", "transitionToConfigState"}},
        ConstructionFailure{"SerialNumberUnread",
                            [](HandlerScript& s) { s.answer("readSerialNumber", {false}); },
                            {infoLine("Sensor in CONFIG state"), errorLine("Failed to read sensor metadata")},
                            "Failed to read sensor metadata",
                            {"openCommunication", "transitionToConfigState", "readProductName",
                             "readSerialNumber"}},
        ConstructionFailure{"FirmwareVersionEmpty",
                            [](HandlerScript& s) { s.firmwareVersion.clear(); },
                            {infoLine("Sensor in CONFIG state"),
                             errorLine("JSON configuration does not match sensor generation")},
                            "JSON configuration does not match sensor generation",
                            {"openCommunication", "transitionToConfigState", "readProductName",
                             "readSerialNumber", "readFirmwareVersion"}}),
    [](const testing::TestParamInfo<ConstructionFailure>& info) { return info.param.name; });

// A configuration without the required key throws from parsing before the maker is called, so no
// handler call is recorded and only the version line is written.
TEST_F(DriverTest, ConfigurationErrorsPassThroughBeforeAnyHandlerExists) {
  const std::string path = dir.write("driver.json", "{}");
  EXPECT_EQ(messageOf([&] { DriverAssembly::aroundHandler(path, test::scriptedMaker(script)); }),
            "Error parsing driver configuration file: [json.exception.out_of_range.403] key "
            "'driver_config' not found");
  EXPECT_TRUE(script->recordedCalls().empty());
  EXPECT_EQ(takeLines(), (Lines{VERSION_LINE}));
}

// An empty HandlerMaker must give the same result as the path-only constructor. Both are pointed
// at a port that does not exist, so both fail, and their messages are compared.
TEST_F(DriverTest, AnEmptyMakerLeavesTheChoiceToTheFactory) {
  // A port that does not exist: whatever the factory builds fails the same way twice.
  std::string document = test::validConfiguration("Tarvo_Binary");
  const std::string port = "/dev/ttyACM0";
  // This replaces the first occurrence of the port; if validConfiguration contained no such
  // string, find would return npos and replace would throw std::out_of_range outside messageOf.
  document.replace(document.find(port), port.size(), (dir.path / "no-such-port").string());
  const std::string path = dir.write("driver.json", document);
  const std::string viaEmptyMaker =
      messageOf([&] { DriverAssembly::aroundHandler(path, HandlerMaker()); });
  const std::string viaFactory = messageOf([&] { TarvoDriver d(path); });
  EXPECT_FALSE(viaFactory.empty());
  EXPECT_EQ(viaEmptyMaker, viaFactory);
}

// Every frame carries the wrench 1..6, so the software tare offset equals that wrench. After the
// tare, a read gives fx = 1 - 1 = 0 and tz = 6 - 6 = 0.
TEST_F(DriverTest, FullLifecycleWritesItsLinesInOrder) {
  script->makeFrame = [](std::uint32_t n) {
    SensorFrame f;
    f.wrench = Wrench{1, 2, 3, 4, 5, 6};
    f.timestamp = n;
    return f;
  };
  buildQuietly();
  ASSERT_TRUE(driver->configure());
  EXPECT_EQ(takeLines(), (Lines{entered("CONFIGURING"), entered("INACTIVE")}));
  // This value comes from the written configuration through configure; before configure, a
  // default-constructed driver reports 0.
  EXPECT_EQ(driver->getSamplePeriod(), 10000);

  ASSERT_TRUE(driver->tare());
  EXPECT_EQ(takeLines(),
            (Lines{infoLine("Taring the sensor ..."),
                   warnLine("This communication interface does not support hardware tare, a "
                        "software tare will be performed instead"),
                   infoLine("Software wrench offset: force [1.000000, 2.000000, 3.000000], torque "
                        "[4.000000, 5.000000, 6.000000]"),
                   infoLine("Taring completed")}));
  EXPECT_EQ(driver->getState(), DriverState::INACTIVE);

  ASSERT_TRUE(driver->activate());
  const std::string activation = takeOutput();
  EXPECT_EQ(plainLines(activation),
            (Lines{entered("ACTIVATING"), driverLine("Sensor driver activated successfully"),
                   infoLine("Checking thread started"), entered("ACTIVE")}));
  // The activation line has no green start.
  EXPECT_NE(activation.find("DRIVER\x1b[0m] Sensor driver activated successfully\x1b[0m\n"),
            std::string::npos);

  const SensorFrame frame = driver->readFrameFromBuffer();
  EXPECT_EQ(frame.wrench.fx, 0.0f);
  EXPECT_EQ(frame.wrench.tz, 0.0f);
  EXPECT_GT(frame.timestamp, 0u);
  // A buffer read writes nothing when frames keep arriving.
  EXPECT_EQ(takeLines(), Lines{});

  ASSERT_TRUE(driver->deactivate());
  EXPECT_EQ(takeLines(), DEACTIVATION);
  ASSERT_TRUE(driver->cleanup());
  EXPECT_EQ(takeLines(), (Lines{entered("CLEANING_UP"), entered("UNCONFIGURED")}));
  ASSERT_TRUE(driver->shutdown());
  EXPECT_EQ(takeLines(), SHUTDOWN);
  EXPECT_EQ(driver->getState(), DriverState::FINALIZED);

  // The tare records "tare" and then a software run: RUN state, streaming on and off, back to
  // CONFIG. Activation and deactivation repeat that pattern, cleanup closes communication, and
  // shutdown from UNCONFIGURED still stops streaming and closes again.
  EXPECT_EQ(script->recordedCalls(),
            (Calls{"configureSensorOperation", "tare", "transitionToRunState", "startStreaming",
                   "stopStreaming", "transitionToConfigState", "transitionToRunState",
                   "startStreaming", "stopStreaming", "transitionToConfigState",
                   "closeCommunication", "stopStreaming", "closeCommunication"}));
  driver.reset();
  // Once the driver is FINALIZED, the destructor writes only its own line.
  EXPECT_EQ(takeLines(), (Lines{infoLine("Driver class destroyed")}));
}

TEST_F(DriverTest, CleanedUpDriverConfiguresAgain) {
  buildQuietly();
  toInactive();
  ASSERT_TRUE(driver->cleanup());
  // Cleanup from INACTIVE calls the handler only to close communication.
  EXPECT_EQ(script->recordedCalls(), (Calls{"configureSensorOperation", "closeCommunication"}));
  takeOutput();
  EXPECT_TRUE(driver->configure());
  EXPECT_EQ(driver->getState(), DriverState::INACTIVE);
}

TEST_F(DriverTest, DeactivatedDriverActivatesAgain) {
  buildQuietly();
  toActive();
  ASSERT_TRUE(driver->deactivate());
  ASSERT_TRUE(driver->activate());
  EXPECT_EQ(driver->getState(), DriverState::ACTIVE);
  // A positive timestamp shows that frames flow again after the second activation.
  EXPECT_GT(driver->readFrameFromBuffer().timestamp, 0u);
}

// Puts the driver into a state for the refusal table.
enum class Setup { UNCONFIGURED, INACTIVE, ACTIVE, ERROR_PROCESSING, FINALIZED, DEFAULT };

// One refused operation: the state the driver is put into, the operation, and the error message it
// must write.
struct Refusal {
  std::string name;
  Setup setup;
  std::function<bool(TarvoDriver&)> operation;
  std::string line;
};

// Test names in ctest show the case, not its bytes.
void PrintTo(const Refusal& c, std::ostream* os) { *os << c.name; }

// Each wrapper returns the operation's boolean result, so the table can hold all five operations
// as values of one type.
const std::function<bool(TarvoDriver&)> CONFIGURE = [](TarvoDriver& d) { return d.configure(); };
const std::function<bool(TarvoDriver&)> TARE = [](TarvoDriver& d) { return d.tare(); };
const std::function<bool(TarvoDriver&)> ACTIVATE = [](TarvoDriver& d) { return d.activate(); };
const std::function<bool(TarvoDriver&)> DEACTIVATE = [](TarvoDriver& d) { return d.deactivate(); };
const std::function<bool(TarvoDriver&)> CLEANUP = [](TarvoDriver& d) { return d.cleanup(); };
const std::string NOT_UNCONFIGURED = "TarvoDriver is not in UNCONFIGURED state";
const std::string NOT_INACTIVE = "TarvoDriver is not in INACTIVE state";
const std::string NOT_ACTIVE = "TarvoDriver is not in ACTIVE state";
const std::string TARE_ONLY = "Tare can only be called in INACTIVE state";

// Ten state and operation pairs are listed explicitly, and three states refuse all five
// operations, which gives 25 cases. The message depends only on the operation; a refused tare
// always writes TARE_ONLY.
std::vector<Refusal> refusals() {
  std::vector<Refusal> table = {
      {"UnconfiguredTare", Setup::UNCONFIGURED, TARE, TARE_ONLY},
      {"UnconfiguredActivate", Setup::UNCONFIGURED, ACTIVATE, NOT_INACTIVE},
      {"UnconfiguredDeactivate", Setup::UNCONFIGURED, DEACTIVATE, NOT_ACTIVE},
      {"UnconfiguredCleanup", Setup::UNCONFIGURED, CLEANUP, NOT_INACTIVE},
      {"InactiveConfigure", Setup::INACTIVE, CONFIGURE, NOT_UNCONFIGURED},
      {"InactiveDeactivate", Setup::INACTIVE, DEACTIVATE, NOT_ACTIVE},
      {"ActiveConfigure", Setup::ACTIVE, CONFIGURE, NOT_UNCONFIGURED},
      {"ActiveTare", Setup::ACTIVE, TARE, TARE_ONLY},
      {"ActiveActivate", Setup::ACTIVE, ACTIVATE, NOT_INACTIVE},
      {"ActiveCleanup", Setup::ACTIVE, CLEANUP, NOT_INACTIVE},
  };
  // Builds the case-name prefix for each of the three states that refuse everything.
  for (Setup setup : {Setup::ERROR_PROCESSING, Setup::FINALIZED, Setup::DEFAULT}) {
    const std::string prefix = setup == Setup::ERROR_PROCESSING ? "ErrorProcessing"
                               : setup == Setup::FINALIZED      ? "Finalized"
                                                                : "DefaultConstructed";
    table.push_back({prefix + "Configure", setup, CONFIGURE, NOT_UNCONFIGURED});
    table.push_back({prefix + "Tare", setup, TARE, TARE_ONLY});
    table.push_back({prefix + "Activate", setup, ACTIVATE, NOT_INACTIVE});
    table.push_back({prefix + "Deactivate", setup, DEACTIVATE, NOT_ACTIVE});
    table.push_back({prefix + "Cleanup", setup, CLEANUP, NOT_INACTIVE});
  }
  return table;
}

class DriverRefusalTest : public DriverTest, public testing::WithParamInterface<Refusal> {};

// DEFAULT has no handler, so no call can be recorded. ERROR_PROCESSING is reached through a
// refused configuration and FINALIZED through a shutdown. Output and calls are then cleared, so
// only the refusal itself is checked.
TEST_P(DriverRefusalTest, WritesOneErrorLineAndChangesNothing) {
  const Refusal& r = GetParam();
  if (r.setup == Setup::DEFAULT) {
    driver = std::make_unique<TarvoDriver>();
  } else {
    buildQuietly();
  }
  if (r.setup == Setup::INACTIVE) {
    toInactive();
  } else if (r.setup == Setup::ACTIVE) {
    toActive();
  } else if (r.setup == Setup::ERROR_PROCESSING) {
    // The refused configureSensorOperation is the handler answer that turns configure into the
    // fatal path.
    script->answer("configureSensorOperation", {false});
    EXPECT_EQ(messageOf([&] { driver->configure(); }), FATAL);
  } else if (r.setup == Setup::FINALIZED) {
    driver->shutdown();
  }
  takeOutput();
  script->clearCalls();
  const DriverState before = driver->getState();
  // A refusal returns false instead of throwing, writes exactly one error line, leaves the state
  // as it was and calls nothing on the handler.
  EXPECT_FALSE(r.operation(*driver));
  EXPECT_EQ(takeLines(), (Lines{errorLine(r.line)}));
  EXPECT_EQ(driver->getState(), before);
  EXPECT_TRUE(script->recordedCalls().empty());
}

INSTANTIATE_TEST_SUITE_P(States, DriverRefusalTest, testing::ValuesIn(refusals()),
                         [](const testing::TestParamInfo<Refusal>& info) {
                           return info.param.name;
                         });

TEST_F(DriverTest, ConfigureFailureEntersErrorProcessing) {
  buildQuietly();
  script->answer("configureSensorOperation", {false});
  EXPECT_EQ(messageOf([&] { driver->configure(); }), FATAL);
  // CONFIGURING is entered before the failure, so its line comes before the error-processing
  // lines.
  EXPECT_EQ(takeLines(), Lines{entered("CONFIGURING")} + ERROR_PROCESSING);
  EXPECT_EQ(driver->getState(), DriverState::ERROR_PROCESSING);
  // Only shutdown leads on.
  EXPECT_TRUE(driver->shutdown());
  EXPECT_EQ(takeLines(), SHUTDOWN);
  // Shutdown from ERROR_PROCESSING still stops streaming and closes communication.
  EXPECT_EQ(script->recordedCalls(),
            (Calls{"configureSensorOperation", "stopStreaming", "closeCommunication"}));
}

// A failed tare is the driver's failure too: no "Taring completed", false,
// and the state stays INACTIVE.
TEST_F(DriverTest, TareFailsWhenTheHandlerRefusesRun) {
  buildQuietly();
  toInactive();
  // A refused RUN transition ends the software tare straight after the warning, before any offset
  // is written.
  script->answer("transitionToRunState", {false});
  EXPECT_FALSE(driver->tare());
  EXPECT_EQ(takeLines(),
            (Lines{infoLine("Taring the sensor ..."),
                   warnLine("This communication interface does not support hardware tare, a "
                        "software tare will be performed instead"),
                   errorLine("Failed to transition sensor to RUN state")}));
  EXPECT_EQ(driver->getState(), DriverState::INACTIVE);
}

TEST_F(DriverTest, TareFailsWhenTheHandlerRefusesConfigAfterIt) {
  buildQuietly();
  toInactive();
  script->answer("transitionToConfigState", {false});
  EXPECT_FALSE(driver->tare());
  const Lines lines = takeLines();
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines.back(), errorLine("Failed to transition sensor to CONFIG state"));
  // Because the only output check is on the last line, this count makes sure the tare never
  // reports completion.
  EXPECT_EQ(std::count(lines.begin(), lines.end(), infoLine("Taring completed")), 0);
  EXPECT_EQ(driver->getState(), DriverState::INACTIVE);
}

// Too few finite frames fail the tare; the driver stays usable, and its
// reads are not poisoned by the broken frames.
TEST_F(DriverTest, TareOfNonFiniteFramesFails) {
  // Every frame has a NaN fz, so none has a finite wrench.
  script->makeFrame = [](std::uint32_t n) {
    SensorFrame frame;
    frame.timestamp = n;
    frame.wrench = Wrench{1, 2, 3, 4, 5, 6};
    frame.wrench.fz = std::numeric_limits<float>::quiet_NaN();
    return frame;
  };
  buildQuietly();
  toInactive();
  EXPECT_FALSE(driver->tare());
  const Lines lines = takeLines();
  ASSERT_FALSE(lines.empty());
  // Of the 80 frames measured none is finite, and 40 would be needed, so the existing offset
  // stays. The full output is printed when this fails.
  EXPECT_EQ(lines.back(),
            errorLine("Software tare failed: 80 of 80 frames were measured and only 0 of them "
                      "had a finite wrench (40 needed), the offset is left unchanged"))
      << testing::PrintToString(lines);
  EXPECT_EQ(driver->getState(), DriverState::INACTIVE);

  // With makeFrame cleared, frames come from the handler's default. A zero fz shows that the
  // offset was not replaced by NaN.
  script->makeFrame = nullptr;
  ASSERT_TRUE(driver->activate());
  const SensorFrame frame = driver->readFrameFromBuffer();
  EXPECT_EQ(frame.wrench.fx, 0.0f);
  EXPECT_EQ(frame.wrench.fz, 0.0f);
}

TEST_F(DriverTest, Gen0TareMakesNoConfigTransition) {
  buildQuietly("Tarvo_Binary_gen0");
  toInactive();
  script->clearCalls();
  EXPECT_TRUE(driver->tare());
  // The gen0 interface streams for its tare without going back to CONFIG afterwards.
  EXPECT_EQ(script->recordedCalls(),
            (Calls{"tare", "transitionToRunState", "startStreaming", "stopStreaming"}));
}

// interfaceName chooses the handler's interface; lines are the extra error lines it writes before
// ERROR_PROCESSING.
struct ActivationTimeout {
  std::string interfaceName;
  Lines lines;
};

// Test names in ctest show the case, not its bytes.
void PrintTo(const ActivationTimeout& c, std::ostream* os) { *os << c.interfaceName; }

class DriverActivationTimeoutTest : public DriverTest,
                                    public testing::WithParamInterface<ActivationTimeout> {};

// A silent script publishes no frames, so activation waits at least two seconds and fails fatally.
// The socket interface adds two lines built from the script's broadcast address and port.
TEST_P(DriverActivationTimeoutTest, GivesUpAfterAboutTwoSeconds) {
  const ActivationTimeout& c = GetParam();
  script->silent = true;
  script->udpBroadcastAddress = "127.0.0.9";
  script->udpBroadcastPort = 5005;
  buildQuietly(c.interfaceName);
  toInactive();
  script->clearCalls();
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(messageOf([&] { driver->activate(); }), FATAL);
  EXPECT_GE(std::chrono::steady_clock::now() - start, 2000ms);
  const Lines expected = Lines{entered("ACTIVATING"),
                               errorLine("Sensor data is not updating. Activation failed.")} +
                         c.lines + ERROR_PROCESSING;
  EXPECT_EQ(takeLines(), expected);
  EXPECT_EQ(driver->getState(), DriverState::ERROR_PROCESSING);
  // Streaming is left running on this path; shutdown stops it.
  EXPECT_EQ(script->count("stopStreaming"), 0u);
  const bool polling = c.interfaceName == "CANopen_over_EtherCAT";
  // Only the polling interface calls pollData; it does so exactly 1001 times while waiting.
  EXPECT_EQ(script->count("pollData"), polling ? 1001u : 0u);
  EXPECT_TRUE(driver->shutdown());
  EXPECT_EQ(takeLines(), SHUTDOWN);
}

INSTANTIATE_TEST_SUITE_P(
    Interfaces, DriverActivationTimeoutTest,
    testing::Values(ActivationTimeout{"Tarvo_Binary", {}},
                    ActivationTimeout{"Tarvo_Socket",
                                      {errorLine("UDP broadcasting not received"),
                                       errorLine("Check that your machine IP address is configured "
                                             "to 127.0.0.9 and the port 5005 is not used by "
                                             "another process")}},
                    ActivationTimeout{"CANopen_over_EtherCAT", {}}),
    [](const testing::TestParamInfo<ActivationTimeout>& info) {
      return info.param.interfaceName;
    });

// The tare leaves its newest frame queued; it says nothing about whether the
// sensor streams after activation.
TEST_F(DriverTest, ActivationIgnoresTheFrameLeftByTheTare) {
  buildQuietly();
  toInactive();
  ASSERT_TRUE(driver->tare());
  takeOutput();
  script->silent = true;  // the sensor does not start again
  EXPECT_EQ(messageOf([&] { driver->activate(); }), FATAL);
  const Lines lines = takeLines();
  EXPECT_EQ(std::count(lines.begin(), lines.end(),
                       errorLine("Sensor data is not updating. Activation failed.")),
            1);
  EXPECT_EQ(driver->getState(), DriverState::ERROR_PROCESSING);
  EXPECT_TRUE(driver->shutdown());
  takeOutput();
}

// Activation waits at least half a second even though frames are already arriving.
TEST_F(DriverTest, ActivationSettlesHalfASecondEvenWithDataQueued) {
  buildQuietly();
  toInactive();
  const auto start = std::chrono::steady_clock::now();
  ASSERT_TRUE(driver->activate());
  EXPECT_GE(std::chrono::steady_clock::now() - start, 500ms);
}

// This failure throws the transition message instead of FATAL, writes no error-processing lines,
// and leaves the driver in DEACTIVATING. TearDown then destroys a driver in that state.
TEST_F(DriverTest, DeactivateWhoseConfigTransitionFailsThrowsAndStaysDeactivating) {
  buildQuietly();
  toActive();
  script->answer("transitionToConfigState", {false});
  EXPECT_EQ(messageOf([&] { driver->deactivate(); }),
            "Failed to transition sensor to CONFIG state");
  EXPECT_EQ(takeLines(), (Lines{entered("DEACTIVATING"), infoLine("Checking thread stopped")}));
  EXPECT_EQ(driver->getState(), DriverState::DEACTIVATING);
}

TEST_F(DriverTest, ShutdownFromActiveDeactivatesFirstAndASecondShutdownSaysSo) {
  buildQuietly();
  toActive();
  EXPECT_TRUE(driver->shutdown());
  EXPECT_EQ(takeLines(),
            Lines{warnLine("Attempting to shutdown from ACTIVE state. Deactivating first...")} +
                DEACTIVATION + SHUTDOWN);
  // The deactivation stops streaming and returns to CONFIG; the shutdown then stops streaming
  // again and closes communication.
  EXPECT_EQ(script->recordedCalls(), (Calls{"stopStreaming", "transitionToConfigState",
                                            "stopStreaming", "closeCommunication"}));
  // A second shutdown succeeds and writes one line, with none of the state-entry colour sequence.
  EXPECT_TRUE(driver->shutdown());
  const std::string again = takeOutput();
  EXPECT_EQ(test::withoutColours(again), driverLine("TarvoDriver already in FINALIZED state") + "\n");
  EXPECT_EQ(again.find("\x1b[38;2;85;170;85m"), std::string::npos);
  driver.reset();
  EXPECT_EQ(takeLines(), (Lines{infoLine("Driver class destroyed")}));
}

TEST_F(DriverTest, DestroyingAnActiveDriverShutsItDown) {
  buildQuietly();
  toActive();
  driver.reset();
  EXPECT_EQ(takeLines(),
            Lines{warnLine("Attempting to shutdown from ACTIVE state. Deactivating first...")} +
                DEACTIVATION + SHUTDOWN + Lines{infoLine("Driver class destroyed")});
  // The destructor takes the same path as an explicit shutdown from ACTIVE and then releases the
  // handler.
  EXPECT_EQ(script->recordedCalls(),
            (Calls{"stopStreaming", "transitionToConfigState", "stopStreaming",
                   "closeCommunication", "destroyed"}));
}

// The destructor swallows the deactivation failure: the output stops at the error line,
// communication is never closed, and the handler is still destroyed.
TEST_F(DriverTest, DestructorReportsAFailedShutdownAndStillReleasesEverything) {
  buildQuietly();
  toActive();
  script->answer("transitionToConfigState", {false});
  EXPECT_NO_THROW(driver.reset());
  EXPECT_EQ(takeLines(),
            (Lines{warnLine("Attempting to shutdown from ACTIVE state. Deactivating first..."),
                   entered("DEACTIVATING"), infoLine("Checking thread stopped"),
                   errorLine("Failed to transition sensor to CONFIG state"),
                   infoLine("Driver class destroyed")}));
  EXPECT_EQ(script->recordedCalls(),
            (Calls{"stopStreaming", "transitionToConfigState", "destroyed"}));
}

// A buffer read outside streaming throws and writes one error line but leaves the state alone, so
// configure still works afterwards.
TEST_F(DriverTest, BufferReadWithoutStreamingThrowsAndLeavesTheDriverUsable) {
  buildQuietly();
  const std::string text = "Driver in not in streaming data, no frame can be read";
  EXPECT_EQ(messageOf([&] { driver->readFrameFromBuffer(); }), text);
  EXPECT_EQ(takeLines(), (Lines{errorLine(text)}));
  EXPECT_EQ(driver->getState(), DriverState::UNCONFIGURED);
  EXPECT_TRUE(driver->configure());
}

// Unlike the buffer read above, a blocking read outside streaming moves the driver to
// ERROR_PROCESSING.
TEST_F(DriverTest, StreamReadWithoutStreamingIsFatal) {
  buildQuietly();
  EXPECT_EQ(messageOf([&] { driver->readFrameFromStream(); }), FATAL);
  EXPECT_EQ(takeLines(), Lines{errorLine("TarvoDriver in not in streaming data")} + ERROR_PROCESSING);
  EXPECT_EQ(driver->getState(), DriverState::ERROR_PROCESSING);
}

// publishOnPoll makes frames appear only when pollData is called, so the blocking read is refused
// as soon as the interface is known to poll.
TEST_F(DriverTest, StreamReadOnAPollingInterfaceIsFatal) {
  script->publishOnPoll = true;
  buildQuietly("CANopen_over_EtherCAT");
  toActive();
  EXPECT_EQ(messageOf([&] { driver->readFrameFromStream(); }), FATAL);
  EXPECT_EQ(takeLines(),
            Lines{errorLine("read from the stream (blocking) is not possible in "
                        "CANopen_over_EtherCAT communication interface, only reading from buffer "
                        "(non-blocking) is allowed as CANopen_over_EtherCAT is a polling "
                        "communication interface")} +
                ERROR_PROCESSING);
}

// Each of three buffer reads returns a frame and makes exactly two pollData calls.
TEST_F(DriverTest, PollingBufferReadRequestsTwoSamples) {
  script->publishOnPoll = true;
  buildQuietly("CANopen_over_EtherCAT");
  toActive();
  for (int read = 0; read < 3; ++read) {
    script->clearCalls();
    const SensorFrame frame = driver->readFrameFromBuffer();
    EXPECT_GT(frame.timestamp, 0u);
    EXPECT_EQ(script->count("pollData"), 2u);
  }
}

// The test stops the producer and publishes every frame itself. After frames 1000 to 1499 are
// queued, the first read skips to 1499 and keeps it, the second read returns 1499 again, and
// frames 1500 to 1503 then come in order with a single skip warning.
TEST_F(DriverTest, StreamReadsReturnFramesInArrivalOrder) {
  test::ScriptedHandler* const handler = buildWithHandler();
  toActive();
  // From here the test publishes every frame itself, so how fast a loaded
  // machine lets it read cannot change what is queued.
  script->silence();
  const auto publish = [&](std::uint32_t first, std::uint32_t end) {
    for (std::uint32_t stamp = first; stamp < end; ++stamp) {
      SensorFrame frame;
      frame.timestamp = stamp;
      handler->publish(frame);
    }
  };
  const auto read = [&] { return driver->readFrameFromStream().timestamp; };
  publish(1000, 1500);  // a reader far behind
  std::vector<std::uint32_t> stamps = {read(), read()};
  publish(1500, 1504);
  for (int i = 0; i < 4; ++i) {
    stamps.push_back(read());
  }
  // The first read skips to the newest frame and keeps it; then frames come in order.
  EXPECT_EQ(takeLines(), Lines{SKIPPED});
  EXPECT_EQ(stamps, (std::vector<std::uint32_t>{1499, 1499, 1500, 1501, 1502, 1503}));
}

// The stamps of the queued frames, oldest first.
std::vector<std::uint32_t> stampsOf(const FrameQueue& queued) {
  std::vector<std::uint32_t> stamps;
  for (const QueuedFrame& entry : queued) {
    stamps.push_back(entry.frame.timestamp);
  }
  return stamps;
}

// Consecutive stamps: nothing missing between the oldest and the newest.
bool consecutive(const std::vector<std::uint32_t>& stamps) {
  for (std::size_t i = 1; i < stamps.size(); ++i) {
    if (stamps[i] != stamps[i - 1] + 1) {
      return false;
    }
  }
  return true;
}

// A little over one second at 3840 Hz, the fastest rate of the sensors.
constexpr std::size_t QUEUE_BOUND = 4096;

// The producer publishes every 20 microseconds until three bounds' worth of new frames have been
// published or 60 seconds pass. longest records the largest queue length seen while polling, so a
// queue that went over the bound even briefly fails the test.
TEST_F(DriverTest, AnActiveDriverNobodyReadsKeepsTheNewestFramesUpToItsBound) {
  // The producer as fast as the machine lets it: far more than the bound
  // queues up while nothing reads.
  script->publishPeriod = 20us;
  test::ScriptedHandler* const handler = buildWithHandler();
  toActive();
  const std::uint32_t wanted = handler->publishedFrames() + 3 * QUEUE_BOUND;
  std::size_t longest = 0;
  ASSERT_TRUE(test::eventually(
      [&] {
        longest = std::max(longest, handler->queuedFrames().size());
        return handler->publishedFrames() >= wanted;
      },
      60s))
      << handler->publishedFrames() << " frames published";
  script->silence();
  const std::vector<std::uint32_t> stamps = stampsOf(handler->queuedFrames());
  EXPECT_LE(longest, QUEUE_BOUND);
  ASSERT_EQ(stamps.size(), QUEUE_BOUND);
  // The newest, in arrival order: the oldest went first.
  EXPECT_EQ(stamps.back(), handler->publishedFrames() - 1);
  EXPECT_TRUE(consecutive(stamps));

  // The blocking read still skips to the newest, keeps it, then takes the
  // frames in order.
  std::vector<std::uint32_t> read = {driver->readFrameFromStream().timestamp,
                                     driver->readFrameFromStream().timestamp};
  for (std::uint32_t stamp = 900000; stamp < 900003; ++stamp) {
    SensorFrame frame;
    frame.timestamp = stamp;
    handler->publish(frame);
  }
  for (int i = 0; i < 3; ++i) {
    read.push_back(driver->readFrameFromStream().timestamp);
  }
  EXPECT_EQ(takeLines(), Lines{SKIPPED});
  EXPECT_EQ(read, (std::vector<std::uint32_t>{stamps.back(), stamps.back(), 900000, 900001,
                                              900002}));
}

// Each buffer read leaves one frame queued, so publishing the bound minus one frames fills the
// queue exactly. With extra 0 nothing is evicted. With extra 1, 4097 frames have been queued and
// the kept one is pushed out. With extra 5000, thousands are evicted.
TEST_F(DriverTest, FramesPublishedPastTheBoundPushOutTheOldest) {
  test::ScriptedHandler* const handler = buildWithHandler();
  toActive();
  script->silence();
  // One by one past the bound, in several amounts: the queue never holds
  // more, and always the newest.
  std::uint32_t stamp = 1000000;
  for (const std::size_t extra : {std::size_t{0}, std::size_t{1}, std::size_t{5000}}) {
    SCOPED_TRACE(extra);
    driver->readFrameFromBuffer();  // leaves one frame
    // In the first round 4095 frames are published, starting from 1000001, so stamp ends at
    // 1004095.
    for (std::size_t i = 0; i + 1 < QUEUE_BOUND + extra; ++i) {
      SensorFrame frame;
      frame.timestamp = ++stamp;
      handler->publish(frame);
    }
    const std::vector<std::uint32_t> stamps = stampsOf(handler->queuedFrames());
    ASSERT_EQ(stamps.size(), QUEUE_BOUND);
    EXPECT_EQ(stamps.back(), stamp);
    if (extra > 0) {
      // With the newest stamp at S, the oldest queued one must be S - 4095.
      EXPECT_EQ(stamps.front(), stamp - (QUEUE_BOUND - 1));
      EXPECT_TRUE(consecutive(stamps));
    }
    // The buffer read returns the newest frame and writes no skip warning.
    EXPECT_EQ(driver->readFrameFromBuffer().timestamp, stamp);
  }
  EXPECT_EQ(takeLines(), Lines{});
}

// Without new frames, a buffer read returns the kept frame again instead of failing.
TEST_F(DriverTest, BufferReadsWithoutNewFramesReturnTheSameFrame) {
  buildQuietly();
  toActive();
  script->silence();
  const SensorFrame first = driver->readFrameFromBuffer();
  const SensorFrame second = driver->readFrameFromBuffer();
  EXPECT_GT(first.timestamp, 0u);
  EXPECT_EQ(first.timestamp, second.timestamp);
  EXPECT_EQ(takeLines(), Lines{});
}

// Runs the stop once with buffer reads and once with blocking reads. Each round gets a fresh
// script and driver, and reads every 5 milliseconds for up to 10 seconds until a read throws.
TEST_F(DriverTest, StoppedDataWhileActiveIsFatalOnTheNextRead) {
  for (bool blocking : {false, true}) {
    SCOPED_TRACE(blocking ? "blocking" : "non-blocking");
    script = std::make_shared<HandlerScript>();
    buildQuietly();
    toActive();
    script->silent = true;
    std::string message;
    const auto end = std::chrono::steady_clock::now() + 10s;
    while (message.empty() && std::chrono::steady_clock::now() < end) {
      std::this_thread::sleep_for(5ms);
      message = messageOf([&] {
        blocking ? driver->readFrameFromStream() : driver->readFrameFromBuffer();
      });
    }
    EXPECT_EQ(message, FATAL);
    Lines lines = takeLines();
    // Earlier stream reads may have skipped frames; the last lines report the stop.
    const Lines tail = Lines{errorLine("Data refresh rate: 0.000000 Hz"),
                             errorLine("Communication interrupted")} +
                       ERROR_PROCESSING;
    ASSERT_GE(lines.size(), tail.size());
    EXPECT_EQ(Lines(lines.end() - static_cast<long>(tail.size()), lines.end()), tail);
    EXPECT_EQ(driver->getState(), DriverState::ERROR_PROCESSING);
    // The driver is reset here because the next round replaces the script it was built with.
    driver.reset();
    takeOutput();
  }
}

// A default-constructed driver stays in INITIAL with a sample period of 0. A buffer read throws
// without changing the state, and shutdown writes the usual two lines.
TEST_F(DriverTest, DefaultConstructedDriverNeverReachesForAHandler) {
  driver = std::make_unique<TarvoDriver>();
  EXPECT_EQ(takeLines(), (Lines{VERSION_LINE}));
  EXPECT_EQ(driver->getState(), DriverState::INITIAL);
  EXPECT_EQ(driver->getSamplePeriod(), 0);
  const std::string text = "Driver in not in streaming data, no frame can be read";
  EXPECT_EQ(messageOf([&] { driver->readFrameFromBuffer(); }), text);
  EXPECT_EQ(takeLines(), (Lines{errorLine(text)}));
  EXPECT_EQ(driver->getState(), DriverState::INITIAL);
  EXPECT_TRUE(driver->shutdown());
  EXPECT_EQ(takeLines(), SHUTDOWN);
  driver.reset();
  EXPECT_EQ(takeLines(), (Lines{infoLine("Driver class destroyed")}));

  // Destroyed without a shutdown, and after a fatal blocking read.
  driver = std::make_unique<TarvoDriver>();
  takeOutput();
  // A blocking read is fatal even on a driver that never had a handler.
  EXPECT_EQ(messageOf([&] { driver->readFrameFromStream(); }), FATAL);
  EXPECT_EQ(takeLines(), Lines{errorLine("TarvoDriver in not in streaming data")} + ERROR_PROCESSING);
  driver.reset();
  // The destructor shuts down a driver left in ERROR_PROCESSING before writing its own line.
  EXPECT_EQ(takeLines(), SHUTDOWN + Lines{infoLine("Driver class destroyed")});
}

TEST(DriverVersionTest, IsTheBuildsVersionAsThreeNumbersJoinedByPoints) {
  EXPECT_EQ(TarvoDriver::getVersion(), VERSION_TEXT);
  EXPECT_EQ(TarvoDriver::getVersionMajor(), VERSION_MAJOR);
  EXPECT_EQ(TarvoDriver::getVersionMinor(), VERSION_MINOR);
  EXPECT_EQ(TarvoDriver::getVersionPatch(), VERSION_PATCH);
  // The version text must be the three numbers joined by points, so it cannot drift from the
  // separate getters.
  EXPECT_EQ(TarvoDriver::getVersion(), std::to_string(VERSION_MAJOR) + "." +
                                           std::to_string(VERSION_MINOR) + "." +
                                           std::to_string(VERSION_PATCH));
}

TEST(DriverStateTest, NamesEveryState) {
  // The states are listed in enum order, so each state's integer value must equal its index, from
  // 0 to 11.
  const std::vector<std::pair<DriverState, std::string>> names = {
      {DriverState::INITIAL, "INITIAL"},           {DriverState::UNCONFIGURED, "UNCONFIGURED"},
      {DriverState::INACTIVE, "INACTIVE"},         {DriverState::ACTIVE, "ACTIVE"},
      {DriverState::FINALIZED, "FINALIZED"},       {DriverState::TERMINAL, "TERMINAL"},
      {DriverState::CONFIGURING, "CONFIGURING"},   {DriverState::CLEANING_UP, "CLEANING_UP"},
      {DriverState::SHUTTING_DOWN, "SHUTTING_DOWN"}, {DriverState::ACTIVATING, "ACTIVATING"},
      {DriverState::DEACTIVATING, "DEACTIVATING"}, {DriverState::ERROR_PROCESSING, "ERROR_PROCESSING"}};
  for (int i = 0; i < static_cast<int>(names.size()); ++i) {
    EXPECT_EQ(static_cast<int>(names[static_cast<std::size_t>(i)].first), i);
    EXPECT_EQ(driverStateName(names[static_cast<std::size_t>(i)].first),
              names[static_cast<std::size_t>(i)].second);
  }
  // A value outside the enum, such as 12, gets an empty name.
  EXPECT_EQ(driverStateName(static_cast<DriverState>(12)), "");
}

}  // namespace
}  // namespace tarvo
