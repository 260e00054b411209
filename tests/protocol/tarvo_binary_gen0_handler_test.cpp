// The first-generation serial handler against the simulated sensor on a
// pseudo-terminal: command exchange, acknowledgements, parameter line,
// configuration sequence and streaming.

#include <gtest/gtest.h>
#include <termios.h>

#include <chrono>
#include <stdexcept>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "gen0_test_support.hpp"

namespace tarvo::test {
namespace {

using Clock = std::chrono::steady_clock;
using tarvo_sim::Gen0SensorSimulator;

// The warning expected each time a wait for an acknowledgement runs out; it is built with `warn`
// so that it compares equal to the lines `plainLines` gives.
const std::string kAckTimeout = warn("Timeout while reading from serial port");

// Wall time on the steady clock, in seconds as a double, so the tests can bound how long a timeout
// or a stabilizing wait lasted.
double secondsSince(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

// Waits (bounded) until the simulator has received `count` commands.
std::vector<std::string> commandsAfter(const Gen0SensorSimulator& sensor, std::size_t count) {
  // The five-second bound keeps a sensor that never receives from hanging the test; the caller's
  // comparison then fails on the shorter list.
  const auto deadline = Clock::now() + std::chrono::seconds(5);
  while (sensor.receivedCommands().size() < count && Clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  // Returns the whole list, which may already hold more than `count` commands.
  return sensor.receivedCommands();
}

// No port is opened here: the version comes back as "x.x.x" and overwrites the caller's string.
TEST(Gen0HandlerWithoutPort, FirmwareVersionNeedsNoSensor) {
  Gen0Rig rig;
  std::string version = "unchanged";
  EXPECT_TRUE(rig.handler->readFirmwareVersion(version));
  EXPECT_EQ(version, "x.x.x");
}

// Without `openCommunication` the write itself fails with EBADF, so the handler reports the error
// and returns false at once, well under a second, instead of waiting for an acknowledgement.
TEST(Gen0HandlerWithoutPort, WriteFailureIsAnErrorWithoutWaiting) {
  Gen0Rig rig;
  StdoutCapture capture;
  const auto start = Clock::now();
  EXPECT_FALSE(rig.handler->transitionToRunState());
  const double elapsed = secondsSince(start);
  const auto lines = plainLines(capture.take());
  EXPECT_EQ(lines, (std::vector<std::string>{info("Transitioning sensor to RUN state ..."),
                                             error("Failed to send command: Bad file descriptor")}));
  EXPECT_LT(elapsed, 1.0);
}

// Stopping a stream that never started, and closing a port that was never opened, must both stay
// silent; the close still returns true.
TEST(Gen0HandlerWithoutPort, StopWithoutStreamingSaysNothing) {
  Gen0Rig rig;
  StdoutCapture capture;
  rig.handler->stopStreaming();
  EXPECT_TRUE(rig.handler->closeCommunication());
  EXPECT_EQ(capture.take(), "");
}

// Each test gets a fresh rig with the port open; TearDown stops any stream and closes the port, so
// a test that fails midway leaves no reader running.
class Gen0HandlerTest : public testing::Test {
 protected:
  // An ASSERT in SetUp ends the test before its body when the pseudo-terminal cannot be opened.
  void SetUp() override { ASSERT_TRUE(rig.handler->openCommunication()); }
  void TearDown() override {
    rig.handler->stopStreaming();
    rig.handler->closeCommunication();
  }

  Gen0Rig rig;
};

TEST_F(Gen0HandlerTest, OpenSetsTheConfiguredSpeed) {
  // The speed the simulator reads back from its side of the terminal must be the termios constant
  // for 460800 baud.
  EXPECT_EQ(rig.sensor.terminalSpeed(), static_cast<unsigned long>(B460800));
}

// A silent sensor costs one timeout warning; the transition still reports success, and "R" is the
// only command sent.
TEST_F(Gen0HandlerTest, SilentSensorTimesOutAndTheTransitionGoesOn) {
  rig.sensor.setSilent(true);
  StdoutCapture capture;
  const auto start = Clock::now();
  EXPECT_TRUE(rig.handler->transitionToRunState());
  const double elapsed = secondsSince(start);
  const auto lines = plainLines(capture.take());
  EXPECT_EQ(lines, (std::vector<std::string>{info("Transitioning sensor to RUN state ..."),
                                             kAckTimeout,
                                             info("Sensor transitioned to RUN state")}));
  // The lower bound shows the handler really waited for the acknowledgement, at least 2 s. The
  // upper bound shows it did not wait forever.
  EXPECT_GE(elapsed, 2.0);
  EXPECT_LT(elapsed, 10.0);
  EXPECT_EQ(commandsAfter(rig.sensor, 1), std::vector<std::string>{"R"});
}

// Acknowledgements split across reads, embedded in other output, or both, must all be recognised.
// Staying under 1.9 s shows the wait ended on the acknowledgement, before the timeout that the
// silent-sensor test shows lasts at least 2 s.
TEST_F(Gen0HandlerTest, AcknowledgementsEndTheWaitHoweverTheyArrive) {
  struct Case {
    bool split;
    bool embedded;
  };
  // All four combinations run against the same open port, one after the other.
  for (const Case& c : {Case{false, false}, Case{true, false}, Case{false, true}, Case{true, true}}) {
    SCOPED_TRACE(testing::Message() << "split " << c.split << " embedded " << c.embedded);
    rig.sensor.setSplitAcknowledgements(c.split);
    rig.sensor.setEmbeddedAcknowledgements(c.embedded);
    StdoutCapture capture;
    const auto start = Clock::now();
    EXPECT_TRUE(rig.handler->transitionToConfigState());
    const double elapsed = secondsSince(start);
    const auto lines = plainLines(capture.take());
    EXPECT_EQ(lines, (std::vector<std::string>{info("Transitioning sensor to CONFIG state ..."),
                                               info("Sensor transitioned to CONFIG state")}));
    EXPECT_LT(elapsed, 1.9);
  }
}

// `readResponse` collects everything up to the given acknowledgement, even when it arrives split.
// `rfind(..., 0) == 0` is a starts-with check: the reply must begin with the parameter line
// followed by "r,0,p,0", and more may follow.
TEST_F(Gen0HandlerTest, ReadResponseGathersEverythingUpToTheAcknowledgement) {
  rig.sensor.setSplitAcknowledgements(true);
  rig.sensor.setParameterReply("p,0,1,2,3,Name\r\n");
  ASSERT_TRUE(rig.handler->sendCommand("p?\n"));
  std::string response = "stale";
  EXPECT_TRUE(rig.handler->readResponse("r,0,p,0", response));
  EXPECT_EQ(response.rfind("p,0,1,2,3,Name\r\nr,0,p,0", 0), 0u) << response;
}

// One parameter-line reply and what both reads must report for it; the serial and product values
// matter only when `found` is true.
struct ParameterCase {
  const char* name;
  std::string reply;
  bool found;
  std::string serialNumber;
  std::string productName;
};

// From the cases: the serial is "SN000" followed by the third field with blanks removed ("7" gives
// "SN0007", "4 2" gives "SN00042", empty gives "SN000"). The product is the sixth field with all
// whitespace removed. A line must start with "p," and have a sixth field. A bare trailing comma
// before "\n" adds none, but a "\r" after it counts as an empty sixth field.
TEST_F(Gen0HandlerTest, ParameterLineFieldsAreFoundAndCleaned) {
  const std::vector<ParameterCase> cases = {
      {"plain", Gen0SensorSimulator::parameterLine({"42", "a", "b", "FT-Name"}), true, "SN00042",
       "FT-Name"},
      {"more fields", "p,0,7,x,y,Name,more,fields\r\n", true, "SN0007", "Name"},
      {"five fields skipped", "p,0,1,2,3\r\np,0,9,a,b,Later\r\n", true, "SN0009", "Later"},
      {"not at line start", "xp,0,1,2,3,Name\r\n", false, "", ""},
      {"not at start, later line used", "x p,0,1,2,3,Bad\r\np,0,5,a,b,Good\n", true, "SN0005",
       "Good"},
      {"blanks anywhere", "p,0,4 2,a,b,\t My Name \r\n", true, "SN00042", "MyName"},
      {"empty serial", "p,0,,a,b,N\r\n", true, "SN000", "N"},
      {"trailing comma adds no field", "p,0,1,2,3,\n", false, "", ""},
      {"carriage return is a field", "p,0,1,2,3,\r\n", true, "SN0001", ""},
      {"no parameter line", "hello\r\n", false, "", ""},
  };
  // Every case reuses one handler. The outputs start as "before", so a failed read is seen to
  // leave them untouched.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    rig.sensor.setParameterReply(c.reply);
    std::string serial = "before";
    std::string product = "before";
    StdoutCapture capture;
    EXPECT_EQ(rig.handler->readSerialNumber(serial), c.found);
    EXPECT_EQ(rig.handler->readProductName(product), c.found);
    // Neither a found nor a missing parameter line may print anything.
    EXPECT_EQ(capture.take(), "");
    EXPECT_EQ(serial, c.found ? c.serialNumber : "before");
    EXPECT_EQ(product, c.found ? c.productName : "before");
    if (c.found) {
      // The getter returns the name kept from the last successful read.
      EXPECT_EQ(rig.handler->getProductName(), c.productName);
    }
  }
}

// After a good read, a read that times out must log only the acknowledgement warning and keep
// "First", both in the caller's string and in the kept name.
TEST_F(Gen0HandlerTest, FailedProductNameReadKeepsTheEarlierName) {
  rig.sensor.setParameterReply("p,0,1,2,3,First\r\n");
  std::string product;
  ASSERT_TRUE(rig.handler->readProductName(product));
  rig.sensor.setSilent(true);
  StdoutCapture capture;
  EXPECT_FALSE(rig.handler->readProductName(product));
  EXPECT_EQ(plainLines(capture.take()), std::vector<std::string>{kAckTimeout});
  EXPECT_EQ(product, "First");
  EXPECT_EQ(rig.handler->getProductName(), "First");
}

// A sensor at room temperature (0xAA inside every frame) with a noisy
// wrench, losing a byte every 20th frame and gaining one every 30th.
TEST_F(Gen0HandlerTest, StreamingRecoversFromDamageInARealisticStream) {
  const Wrench wrench{1.5f, -2.0f, 3.25f, 0.5f, -0.75f, 10.0f};
  rig.sensor.setWrench(wrench);
  rig.sensor.setWrenchNoise(0.25f);
  rig.sensor.setTemperature(21.25f);
  // Byte loss and insertion shift the frame boundaries. This forces the reader to resynchronize,
  // which the warning count below checks.
  rig.sensor.setByteLoss(20);
  rig.sensor.setByteInsertion(30);
  ASSERT_TRUE(rig.handler->transitionToRunState());
  StdoutCapture capture;
  rig.handler->startStreaming();
  // Gathering 200 frames through the damage is allowed up to 30 s.
  const auto deadline = Clock::now() + std::chrono::seconds(30);
  while (rig.bus.queued() < 200 && Clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  rig.handler->stopStreaming();
  const auto lines = plainLines(capture.take());
  const auto frames = rig.bus.take();
  ASSERT_GE(frames.size(), 200u);
  EXPECT_GT(countLines(lines, warn("Lost synchronization, resynchronizing...")), 0u);
  for (std::size_t i = 0; i < frames.size(); ++i) {
    // Temperature must be exact and the wrench within the 0.25 noise, so no frame is published
    // from misaligned bytes. Strictly rising timestamps show no frame is repeated or reordered
    // after a resync.
    EXPECT_EQ(frames[i].temperature, 21.25f);
    EXPECT_NEAR(frames[i].wrench.fx, wrench.fx, 0.25f);
    EXPECT_NEAR(frames[i].wrench.tz, wrench.tz, 0.25f);
    if (i > 0) {
      EXPECT_GT(frames[i].timestamp, frames[i - 1].timestamp);
    }
  }
}

// Eleven bytes of garbage precede the first frame. The frames must still decode exactly, with the
// default temperature of 25 and zero acceleration and angular rate.
TEST_F(Gen0HandlerTest, StreamingPublishesTheSensorsFrames) {
  const Wrench wrench{1.5f, -2.0f, 3.25f, 0.5f, -0.75f, 10.0f};
  rig.sensor.setWrench(wrench);
  rig.sensor.setLeadingGarbage(11);
  ASSERT_TRUE(rig.handler->transitionToRunState());
  StdoutCapture capture;
  const auto start = Clock::now();
  rig.handler->startStreaming();
  // `startStreaming` returns only after its 0.5 s stabilizing wait.
  EXPECT_GE(secondsSince(start), 0.5);
  const auto deadline = Clock::now() + std::chrono::seconds(10);
  while (rig.bus.queued() < 20 && Clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  rig.handler->startStreaming();
  rig.handler->stopStreaming();
  const auto lines = plainLines(capture.take());
  EXPECT_TRUE(inOrder(lines, {info("Waiting 0.5s for sensor to stabilize..."),
                              info("Streaming data ..."),
                              info("Waiting 0.5s for sensor to stabilize..."),
                              info("Data streaming has been stopped")}));
  EXPECT_EQ(countLines(lines, info("Streaming data ...")), 1u);
  const auto frames = rig.bus.take();
  ASSERT_GE(frames.size(), 20u);
  for (const auto& frame : frames) {
    EXPECT_EQ(frame.wrench.fx, wrench.fx);
    EXPECT_EQ(frame.wrench.fy, wrench.fy);
    EXPECT_EQ(frame.wrench.fz, wrench.fz);
    EXPECT_EQ(frame.wrench.tx, wrench.tx);
    EXPECT_EQ(frame.wrench.ty, wrench.ty);
    EXPECT_EQ(frame.wrench.tz, wrench.tz);
    EXPECT_EQ(frame.temperature, 25.0f);
    EXPECT_EQ(frame.acceleration.x, 0.0f);
    EXPECT_EQ(frame.angularRate.z, 0.0f);
  }
  for (std::size_t i = 1; i < frames.size(); ++i) {
    EXPECT_GT(frames[i].timestamp, frames[i - 1].timestamp);
  }
  // Nothing is published once streaming has stopped.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  // `take()` emptied the bus, and 200 ms later nothing new is queued, so the reader really
  // stopped.
  EXPECT_EQ(rig.bus.queued(), 0u);
}

// --- configuration sequence -------------------------------------------------

struct ConfigureCase {
  // One configuration run: settings, an optional earlier product read, and the exact lines,
  // period, result and commands expected.
  const char* name;
  Gen0Settings settings;
  std::string productReply;  // parameter line read before configuring; empty: no read
  std::string modelLine;
  std::string rateText;  // empty: no rate line
  // The expected period is 1e6 divided by the printed rate, rounded to nearest. For example, 110
  // Hz gives 9090.9, so 9091; 170.67 Hz gives 5859.
  std::int64_t samplePeriodUs;
  // Expected return value of `configureSensorOperation`.
  bool result;
  // Out-of-range standard lengths stop after the "c" command; a refused TK7V length sends nothing.
  std::vector<std::string> commands;  // after "p?" (if any)
  // When set, this error replaces the success line.
  std::string errorLine;
};

// Leaves `isTk7v` unset, so the model is auto-detected, and keeps 460800 baud unless the caller
// overrides them.
Gen0Settings sinc(int length, std::optional<bool> tk7v = std::nullopt, int baudrate = 460800) {
  Gen0Settings settings;
  settings.sincLength = length;
  settings.isTk7v = tk7v;
  settings.baudrate = baudrate;
  return settings;
}

// The bias command for six zero offsets, each written with six decimals.
const std::string kZeroBias = "b,0.000000,0.000000,0.000000,0.000000,0.000000,0.000000";
const std::string kStandardAuto = "Sensor is standard Tarvo FT Sensor model (auto-detected)";
// A product name containing TK7V, used to test detection from the parameter line.
const std::string kTk7vProduct = "p,0,1,2,3,X-HGN-TK7V-USB-UB-2\r\n";

// The four commands in the order the handler must send them: baud code, filter with the sinc
// length, bias, then "s".
std::vector<std::string> fullSequence(int sincLength, int code = 4,
                                      const std::string& bias = kZeroBias) {
  return {"c,0,1,0," + std::to_string(code), "f," + std::to_string(sincLength) + ",0,0,1", bias,
          "s"};
}

// For standard sensors the rate is 51200 divided by the sinc length (256 gives 200.00, 32 gives
// 1600.00). TK7V rates come from a fixed table, with 6 and 7 both at 125 Hz. Baud 9600 gives code
// 0.
const ConfigureCase kConfigureCases[] = {
    {"standard_256", sinc(256), "", kStandardAuto, "200.00", 5000, true, fullSequence(256), ""},
    {"standard_300", sinc(300), "", kStandardAuto, "170.67", 5859, true, fullSequence(300), ""},
    {"standard_1000", sinc(1000), "", kStandardAuto, "51.20", 19531, true, fullSequence(1000), ""},
    {"standard_32_out_of_range", sinc(32), "", kStandardAuto, "1600.00", 625, false,
     {"c,0,1,0,4"},
     "Invalid sinc length for standard Tarvo FT Sensor: 32. Valid range is [64, 2048]"},
    {"tk7v_2", sinc(2, true), "", "Sensor is TK7V model (from config)", "396.00", 2525, true,
     fullSequence(2), ""},
    {"tk7v_6", sinc(6, true), "", "Sensor is TK7V model (from config)", "125.00", 8000, true,
     fullSequence(6), ""},
    {"tk7v_7", sinc(7, true), "", "Sensor is TK7V model (from config)", "125.00", 8000, true,
     fullSequence(7), ""},
    {"tk7v_8", sinc(8, true), "", "Sensor is TK7V model (from config)", "110.00", 9091, true,
     fullSequence(8), ""},
    {"tk7v_9_refused", sinc(9, true), "", "Sensor is TK7V model (from config)", "", 0, false, {},
     "Invalid sinc length for TK7V: 9. Valid values are 2 to 8"},
    {"config_false_beats_product_name", sinc(256, false), kTk7vProduct,
     "Sensor is standard Tarvo FT Sensor model (from config)", "200.00", 5000, true,
     fullSequence(256), ""},
    {"product_name_detects_tk7v", sinc(4), kTk7vProduct, "Sensor is TK7V model (auto-detected)",
     "212.00", 4717, true, fullSequence(4), ""},
    {"other_product_is_standard", sinc(64), "p,0,1,2,3,FT-Other\r\n", kStandardAuto, "800.00",
     1250, true, fullSequence(64), ""},
    {"baud_9600_is_code_0", sinc(128, std::nullopt, 9600), "", kStandardAuto, "400.00", 2500, true,
     fullSequence(128, 0), ""},
};

// Makes gtest print a case by its name rather than by its bytes.
void PrintTo(const ConfigureCase& c, std::ostream* out) { *out << c.name; }

class Gen0ConfigureTest : public testing::TestWithParam<ConfigureCase> {};

TEST_P(Gen0ConfigureTest, AppliesTheSequenceAndSetsThePeriod) {
  const ConfigureCase& c = GetParam();
  // Each case gets its own rig, built from its settings.
  Gen0Rig rig(c.settings);
  ASSERT_TRUE(rig.handler->openCommunication());
  std::size_t before = 0;
  // A parameter line read first gives auto-detection a product name. Its "p?" command is then
  // dropped from the comparison below.
  if (!c.productReply.empty()) {
    rig.sensor.setParameterReply(c.productReply);
    std::string product;
    ASSERT_TRUE(rig.handler->readProductName(product));
    before = 1;
  }
  StdoutCapture capture;
  const bool result = rig.handler->configureSensorOperation();
  const auto lines = plainLines(capture.take());
  EXPECT_EQ(result, c.result);
  EXPECT_EQ(rig.handler->getSamplePeriodUs(), c.samplePeriodUs);

  std::vector<std::string> expected = {info("Configuring sensor ..."), info(c.modelLine)};
  if (!c.rateText.empty()) {
    expected.push_back(info("Sensor expected to stream data at " + c.rateText + " Hz"));
  }
  if (!c.errorLine.empty()) {
    expected.push_back(error(c.errorLine));
  } else {
    expected.push_back(info("Sensor operational parameters have been succesfully applied"));
  }
  EXPECT_EQ(lines, expected);

  // Gives the simulator time to record the last commands before they are read.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  auto commands = rig.sensor.receivedCommands();
  commands.erase(commands.begin(), commands.begin() + static_cast<std::ptrdiff_t>(before));
  EXPECT_EQ(commands, c.commands);
  rig.handler->closeCommunication();
}

// Each test instance is named after its case.
INSTANTIATE_TEST_SUITE_P(Cases, Gen0ConfigureTest, testing::ValuesIn(kConfigureCases),
                         [](const testing::TestParamInfo<ConfigureCase>& info) {
                           return std::string(info.param.name);
                         });

// Offsets from the JSON setting appear in the bias command with six decimals: -0.001 becomes
// "-0.001000" and 100 becomes "100.000000".
TEST(Gen0Configure, OffsetsAreWrittenInFixedPoint) {
  Gen0Settings settings;
  settings.wrenchOffset = R"({"fx": -1.5, "fy": 2, "fz": 0.25, "tx": 0, "ty": -0.001, "tz": 100})";
  Gen0Rig rig(settings);
  ASSERT_TRUE(rig.handler->openCommunication());
  ASSERT_TRUE(rig.handler->configureSensorOperation());
  EXPECT_EQ(commandsAfter(rig.sensor, 4),
            fullSequence(256, 4, "b,-1.500000,2.000000,0.250000,0.000000,-0.001000,100.000000"));
  rig.handler->closeCommunication();
}

// Each of the four commands waits out its timeout, so the total is at least 8 s. The sequence
// still sends all four commands and reports success.
TEST(Gen0Configure, SilentSensorGivesFourWarningsAndStillSucceeds) {
  Gen0Rig rig;
  ASSERT_TRUE(rig.handler->openCommunication());
  rig.sensor.setSilent(true);
  StdoutCapture capture;
  const auto start = Clock::now();
  EXPECT_TRUE(rig.handler->configureSensorOperation());
  const double elapsed = secondsSince(start);
  const auto lines = plainLines(capture.take());
  EXPECT_EQ(countLines(lines, kAckTimeout), 4u);
  EXPECT_EQ(lines.back(), info("Sensor operational parameters have been succesfully applied"));
  EXPECT_GE(elapsed, 8.0);
  EXPECT_EQ(commandsAfter(rig.sensor, 4), fullSequence(256));
  rig.handler->closeCommunication();
}

// Only the filter command goes unacknowledged: one warning, and the bias and start commands still
// follow.
TEST(Gen0Configure, OneMissingAcknowledgementDoesNotStopTheSequence) {
  Gen0Rig rig;
  ASSERT_TRUE(rig.handler->openCommunication());
  rig.sensor.setUnacknowledged({'f'});
  StdoutCapture capture;
  EXPECT_TRUE(rig.handler->configureSensorOperation());
  const auto lines = plainLines(capture.take());
  EXPECT_EQ(countLines(lines, kAckTimeout), 1u);
  EXPECT_EQ(commandsAfter(rig.sensor, 4), fullSequence(256));
  rig.handler->closeCommunication();
}

}  // namespace
}  // namespace tarvo::test
