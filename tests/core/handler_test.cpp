/*
 * Tests how the base communication-interface handler turns the configured interface and app mode
 * into the choice of what frames carry, and how its software tare measures a wrench offset. Every
 * test first writes a valid configuration for one interface into a temporary directory and parses
 * it. The first suite builds a minimal handler directly and checks its constructor's log lines,
 * thrown error and defaults. The tare suites build a Bus over a scripted handler that records
 * every call, answers as scripted and publishes frames from a factory chosen per test. They then
 * check the logged lines, the resulting offset and the order of the state transitions and
 * streaming calls.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <memory>
#include <set>
#include <stdexcept>
#include <ostream>
#include <string>
#include <vector>

#include "core/bus.hpp"
#include "core/driver_configuration.hpp"
#include "scripted_handler.hpp"
#include "test_support.hpp"

namespace tarvo {
namespace {

using test::HandlerScript;
using test::plainLines;
using test::ScriptedHandler;
using test::StdoutCapture;

// Expected lines, as plainLines returns them, when frames carry only forces and torques; in every
// case below ZERO_FIELDS follows ONLY_FT.
const std::string ONLY_FT = "[tarvo_INFO] Only forces and torques will be measured";
const std::string ZERO_FIELDS =
    "[tarvo_WARN] The acceleration and angular rates fields in the returned frame will be set "
    "to zero";
// Expected line for the modes whose frames carry forces, torques, accelerations and angular rates.
const std::string ALL = "[tarvo_INFO] Forces, torques, accelerations and angular rates will be measured";

// Implements only the pure operations, so the base defaults stay visible.
class MinimalHandler : public BaseCommunicationInterfaceHandler {
 public:
  using BaseCommunicationInterfaceHandler::BaseCommunicationInterfaceHandler;
  bool openCommunication() override { return true; }
  bool closeCommunication() override { return true; }
  bool transitionToRunState() override { return true; }
  bool transitionToConfigState() override { return true; }
  bool configureSensorOperation() override { return true; }
  bool readProductName(std::string&) override { return true; }
  bool readSerialNumber(std::string&) override { return true; }
  bool readFirmwareVersion(std::string&) override { return true; }
  void startStreaming() override {}
  void stopStreaming() override {}
};

// One interface and mode pairing, with what the handler's constructor should log, decide and throw
// for it.
struct BaseCase {
  std::string name;
  std::string interfaceName;
  int appMode;  // set on the parsed parameters; -1 leaves the file's value
  // Expected log lines, compared in order; the throwing cases expect none.
  std::vector<std::string> lines;
  // Compared only when error is empty, since a throwing constructor leaves nothing to ask.
  bool forcesAndTorquesOnly;
  // Expected what() of the std::invalid_argument thrown while constructing the handler; empty
  // means construction must succeed.
  std::string error;
};

// Test names in ctest show the case, not its bytes.
void PrintTo(const BaseCase& c, std::ostream* os) { *os << c.name; }

class HandlerBaseTest : public testing::TestWithParam<BaseCase> {};

// Besides the case's outcome, checks the base defaults: not streaming, zero software offset, port
// 0, empty broadcast address, and a pollData that queues nothing.
TEST_P(HandlerBaseTest, DecidesWhatTheFramesCarry) {
  const BaseCase& c = GetParam();
  test::TempDir dir;
  // Holds the configuration's own output; taking it below discards those lines so the later
  // capture sees only the handler's.
  StdoutCapture quiet;
  // The file carries the case's interface and a valid mode; the case then
  // sets the mode it tests.
  DriverConfiguration configuration(
      dir.write("c.json", test::validConfiguration(c.interfaceName)));
  quiet.take();
  if (c.appMode >= 0) {
    // A dynamic_cast to a reference throws std::bad_cast on a type mismatch, so only the gen0
    // cases, which carry -1, skip this step.
    dynamic_cast<GenASensorOperationParams&>(*configuration.sensorOperationParams).appMode =
        static_cast<std::uint8_t>(c.appMode);
  }
  // The queue, mutex, frame counter and both condition variables are passed to the handler by
  // pointer and declared before the try block, so they outlive it.
  FrameQueue frames;
  std::mutex mutex;
  std::uint32_t count = 0;
  std::condition_variable checker, data;
  StdoutCapture capture;
  std::string error;
  bool onlyForcesAndTorques = false;
  try {
    MinimalHandler handler(&configuration, &frames, &mutex, &count, &checker, &data);
    // Read inside the try block because a throwing constructor leaves no handler; the false
    // default is then never compared.
    onlyForcesAndTorques = handler.isForcesAndTorquesOnly();
    EXPECT_FALSE(handler.isStreaming());
    EXPECT_EQ(handler.getSoftwareWrenchOffset().fx, 0.0f);
    EXPECT_EQ(handler.getUdpBroadcastPort(), 0);
    EXPECT_EQ(handler.getUdpBroadcastAddress(), "");
    // MinimalHandler does not override pollData, so this is the base version; with nothing queued
    // it must leave the queue empty.
    handler.pollData();
    EXPECT_TRUE(frames.empty());
  } catch (const std::invalid_argument& e) {
    error = e.what();
  }
  // Compared even when construction threw, where the cases expect no lines at all.
  EXPECT_EQ(plainLines(capture.take()), c.lines);
  EXPECT_EQ(error, c.error);
  if (c.error.empty()) {
    EXPECT_EQ(onlyForcesAndTorques, c.forcesAndTorquesOnly);
  }
}

// The lambda makes each case's name the parameter name in test output. Modes 0 and 1 expect forces
// and torques only, 2 and 3 everything, and 4 or 255 a throw.
INSTANTIATE_TEST_SUITE_P(
    Interfaces, HandlerBaseTest,
    testing::Values(
        BaseCase{"BinaryMode0", "Tarvo_Binary", 0, {ONLY_FT, ZERO_FIELDS}, true, ""},
        BaseCase{"BinaryMode1", "Tarvo_Binary", 1, {ONLY_FT, ZERO_FIELDS}, true, ""},
        BaseCase{"BinaryMode2", "Tarvo_Binary", 2, {ALL}, false, ""},
        BaseCase{"BinaryMode3", "Tarvo_Binary", 3, {ALL}, false, ""},
        BaseCase{"BinaryMode4", "Tarvo_Binary", 4, {}, false, "Unsupported app mode: 4"},
        BaseCase{"SocketMode1", "Tarvo_Socket", 1, {ONLY_FT, ZERO_FIELDS}, true, ""},
        BaseCase{"EtherCatMode255", "CANopen_over_EtherCAT", 255, {}, false,
                 "Unsupported app mode: 255"},
        BaseCase{"EtherCatMode2", "CANopen_over_EtherCAT", 2, {ALL}, false, ""},
        // Gen0 parameters have no app mode; asking would throw.
        BaseCase{"BinaryGen0", "Tarvo_Binary_gen0", -1, {ONLY_FT, ZERO_FIELDS}, true, ""},
        BaseCase{"EtherCatGen0", "CANopen_over_EtherCAT_gen0", -1,
                 {ALL,
                  "[tarvo_WARN] In CANopen_over_EtherCAT_gen0, only the 'invalid' bit of the "
                  "status field is supported, the rest of the bits will be set to 0"},
                 false, ""}),
    [](const testing::TestParamInfo<BaseCase>& info) { return info.param.name; });

// Builds a Bus over a scripted handler for one interface; handler is filled in by the maker and
// never deleted by the fixture.
class SoftwareTareTest : public testing::Test {
 protected:
  void build(const std::string& interfaceName) {
    StdoutCapture quiet;
    // Kept as a fixture member so the configuration outlives the Bus that takes it by reference.
    configuration = std::make_unique<DriverConfiguration>(
        dir.write("driver.json", test::validConfiguration(interfaceName)));
    bus = std::make_unique<Bus>(*configuration, test::scriptedMaker(script, &handler));
    // Drops the calls made while the Bus was being built, so recordedCalls lists only the test's
    // own calls.
    script->clearCalls();
  }
  // Also called by hand before each rebuild; once bus is reset it is null, so a repeated call
  // skips stopStreaming on the old handler.
  void TearDown() override {
    if (bus) {
      handler->stopStreaming();
    }
    bus.reset();
  }

  test::TempDir dir;
  std::shared_ptr<HandlerScript> script = std::make_shared<HandlerScript>();
  std::unique_ptr<DriverConfiguration> configuration;
  ScriptedHandler* handler = nullptr;
  std::unique_ptr<Bus> bus;
};

// The first line each tare on these interfaces is expected to log.
const std::string SOFTWARE_TARE =
    "[tarvo_WARN] This communication interface does not support hardware tare, a software tare "
    "will be performed instead";

// Every frame carries wrench {1,2,3,4,5,6} and temperature 25, so a mean over any of them is
// exactly that wrench.
SensorFrame constantFrame(std::uint32_t n) {
  SensorFrame frame;
  frame.wrench = Wrench{1, 2, 3, 4, 5, 6};
  frame.timestamp = n;
  frame.temperature = 25.0f;
  return frame;
}

TEST_F(SoftwareTareTest, ConstantWrenchBecomesTheOffsetAndReadsReturnZeros) {
  script->makeFrame = constantFrame;
  build("Tarvo_Binary");
  StdoutCapture capture;
  EXPECT_TRUE(handler->tare());
  const std::vector<std::string> lines = plainLines(capture.take());
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines.front(), SOFTWARE_TARE);
  EXPECT_EQ(lines.back(),
            "[tarvo_INFO] Software wrench offset: force [1.000000, 2.000000, 3.000000], torque "
            "[4.000000, 5.000000, 6.000000]");
  const Wrench offset = handler->getSoftwareWrenchOffset();
  EXPECT_EQ(offset.fx, 1.0f);
  EXPECT_EQ(offset.fy, 2.0f);
  EXPECT_EQ(offset.fz, 3.0f);
  EXPECT_EQ(offset.tx, 4.0f);
  EXPECT_EQ(offset.ty, 5.0f);
  EXPECT_EQ(offset.tz, 6.0f);
  EXPECT_FALSE(handler->isStreaming());
  // The handler's own tare comes first, then RUN, streaming on and off, and the return to CONFIG.
  EXPECT_EQ(script->recordedCalls(),
            (std::vector<std::string>{"tare", "transitionToRunState", "startStreaming",
                                      "stopStreaming", "transitionToConfigState"}));
  // The newest frame of the tare is still queued; the Bus returns it minus the offset.
  const SensorFrame frame = bus->readNewestFrame();
  // 1 minus offset 1 and 6 minus offset 6 both give 0; the temperature is expected unchanged, not
  // offset.
  EXPECT_EQ(frame.wrench.fx, 0.0f);
  EXPECT_EQ(frame.wrench.tz, 0.0f);
  EXPECT_EQ(frame.temperature, 25.0f);

  // A second tare starts from raw frames again.
  script->makeFrame = [](std::uint32_t n) {
    SensorFrame f = constantFrame(n);
    f.wrench.fx = 10.0f;
    return f;
  };
  StdoutCapture again;
  EXPECT_TRUE(handler->tare());
  again.take();
  // 10 rather than 9 shows the new mean comes from raw frames, not from frames already reduced by
  // the old offset of 1.
  EXPECT_EQ(handler->getSoftwareWrenchOffset().fx, 10.0f);
  EXPECT_EQ(handler->getSoftwareWrenchOffset().fy, 2.0f);
}

// The first 20 reads (200 ms or more) settle the sensor and are left out:
// frames of the first 60 ms carry a large wrench, all later ones 1.
TEST_F(SoftwareTareTest, TheFirstTwentyReadsAreLeftOut) {
  // start is captured by value so the factory judges settling by time elapsed since the test
  // began.
  const auto start = std::chrono::steady_clock::now();
  script->makeFrame = [start](std::uint32_t n) {
    SensorFrame frame = constantFrame(n);
    // Any 1000 frame averaged into the offset would lift it above 1, so the exact 1.0 checks below
    // prove every such frame was left out.
    const bool settling = std::chrono::steady_clock::now() - start < std::chrono::milliseconds(60);
    frame.wrench = settling ? Wrench{1000, 1000, 1000, 1000, 1000, 1000} : Wrench{1, 1, 1, 1, 1, 1};
    return frame;
  };
  build("Tarvo_Binary");
  StdoutCapture capture;
  EXPECT_TRUE(handler->tare());
  capture.take();
  const Wrench offset = handler->getSoftwareWrenchOffset();
  for (float value : {offset.fx, offset.fy, offset.fz, offset.tx, offset.ty, offset.tz}) {
    // Exact equality holds because every averaged frame is exactly 1.
    EXPECT_EQ(value, 1.0f);
  }
}

TEST_F(SoftwareTareTest, Gen0InterfacesStayInRunState) {
  script->makeFrame = constantFrame;
  for (const char* name : {"Tarvo_Binary_gen0", "CANopen_over_EtherCAT_gen0"}) {
    SCOPED_TRACE(name);
    // Drops the previous pass's Bus before rebuilding; on the first pass bus is still null and
    // nothing happens.
    TearDown();
    build(name);
    StdoutCapture capture;
    EXPECT_TRUE(handler->tare());
    capture.take();
    EXPECT_EQ(handler->getSoftwareWrenchOffset().tz, 6.0f);
    // Counts start at zero after each build: gen0 interfaces never return to CONFIG, yet streaming
    // still stops once per tare.
    EXPECT_EQ(script->count("transitionToConfigState"), 0u);
    EXPECT_EQ(script->count("stopStreaming"), 1u);
  }
}

TEST_F(SoftwareTareTest, RunTransitionRefusedLeavesEverythingAsItWas) {
  script->makeFrame = constantFrame;
  build("Tarvo_Binary");
  handler->setSoftwareWrenchOffset(Wrench{7, 7, 7, 7, 7, 7});
  // Scripts transitionToRunState to report failure.
  script->answer("transitionToRunState", {false});
  StdoutCapture capture;
  EXPECT_FALSE(handler->tare());
  EXPECT_EQ(plainLines(capture.take()),
            (std::vector<std::string>{SOFTWARE_TARE,
                                      "[tarvo_ERROR] Failed to transition sensor to RUN state"}));
  // Nothing was started, so nothing is stopped: the tare returns right after the refused
  // transition.
  EXPECT_EQ(script->recordedCalls(),
            (std::vector<std::string>{"tare", "transitionToRunState"}));
  // The offset set before the tare, 7, must survive.
  EXPECT_EQ(handler->getSoftwareWrenchOffset().fx, 7.0f);
}

TEST_F(SoftwareTareTest, ConfigTransitionRefusedKeepsTheNewOffset) {
  script->makeFrame = constantFrame;
  build("Tarvo_Socket");
  script->answer("transitionToConfigState", {false});
  StdoutCapture capture;
  EXPECT_FALSE(handler->tare());
  const std::vector<std::string> lines = plainLines(capture.take());
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines.back(), "[tarvo_ERROR] Failed to transition sensor to CONFIG state");
  // fz 3 from constantFrame shows the new offset is already stored although the tare returns
  // false.
  EXPECT_EQ(handler->getSoftwareWrenchOffset().fz, 3.0f);
}

// The finite reads' wrench, distinct per read so the mean shows which were used.
Wrench readWrench(std::uint32_t n) {
  const float v = static_cast<float>(n);
  // Every component is linear in n, so the mean over any set of reads is the same expression of
  // their mean n; read 20 gives {20, 40, -20, 10, 80, 23}.
  return Wrench{v, 2 * v, -v, 0.5f * v, 100 - v, 3 + v};
}

// The expected last line of a failed tare; the 80-frame window and the 40 needed are fixed in the
// text.
std::string tareFailure(int measured, int finite) {
  return "[tarvo_ERROR] Software tare failed: " + std::to_string(measured) +
         " of 80 frames were measured and only " + std::to_string(finite) +
         " of them had a finite wrench (40 needed), the offset is left unchanged";
}

std::size_t countLines(const std::vector<std::string>& lines, const std::string& line) {
  return static_cast<std::size_t>(std::count(lines.begin(), lines.end(), line));
}

// An empty queue's zero frame is no measurement: the tare fails and says so.
TEST_F(SoftwareTareTest, NoFramesFailTheTareWithOneWarningPerRead) {
  // With silent set, the tests expect each of the 100 reads to find an empty buffer.
  script->silent = true;
  build("Tarvo_Binary");
  handler->setSoftwareWrenchOffset(Wrench{7, 7, 7, 7, 7, 7});
  StdoutCapture capture;
  EXPECT_FALSE(handler->tare());
  const std::vector<std::string> lines = plainLines(capture.take());
  // 100 warnings: the 20 settling reads plus the 80 reads of the window, one each.
  EXPECT_EQ(countLines(lines, "[tarvo_WARN] Data buffer is empty"), 100u);
  EXPECT_EQ(lines.back(), tareFailure(0, 0));
  EXPECT_EQ(handler->getSoftwareWrenchOffset().fx, 7.0f);
  EXPECT_EQ(handler->getSoftwareWrenchOffset().tz, 7.0f);
  // Streaming stops and the sensor returns to CONFIG all the same.
  EXPECT_EQ(script->recordedCalls(),
            (std::vector<std::string>{"tare", "transitionToRunState", "startStreaming",
                                      "stopStreaming", "transitionToConfigState"}));
}

// The frame an earlier stream left queued came before this tare and measures
// nothing now; nor does it stay queued as though it had.
TEST_F(SoftwareTareTest, AFrameQueuedBeforeTheTareIsNoMeasurement) {
  script->silent = true;
  build("Tarvo_Binary");
  handler->setSoftwareWrenchOffset(Wrench{7, 7, 7, 7, 7, 7});
  // Queued before the tare starts; the expectations below require it to be dropped, not measured:
  // still 100 empty-buffer warnings and no new data afterwards.
  handler->publish(constantFrame(1));
  StdoutCapture capture;
  EXPECT_FALSE(handler->tare());
  const std::vector<std::string> lines = plainLines(capture.take());
  EXPECT_EQ(countLines(lines, "[tarvo_WARN] Data buffer is empty"), 100u);
  EXPECT_EQ(lines.back(), tareFailure(0, 0));
  EXPECT_EQ(handler->getSoftwareWrenchOffset().fx, 7.0f);
  EXPECT_FALSE(bus->hasNewData());
}

// Outcomes of a tare whose frames arrive on its reads' own polls, so each
// case states exactly which reads find a new frame.
struct ArrivalCase {
  std::string name;
  std::function<bool(std::uint32_t poll)> publishes;  // polls 0 to 99
  // True means the tare returns true and the offset becomes constantFrame's {1..6}.
  bool succeeds;
};

void PrintTo(const ArrivalCase& c, std::ostream* os) { *os << c.name; }

// Reuses the tare fixture, so build and TearDown work as for the plain tests.
class TareArrivalTest : public SoftwareTareTest, public testing::WithParamInterface<ArrivalCase> {};

TEST_P(TareArrivalTest, OffsetOnlyFromFramesThatKeepArriving) {
  const ArrivalCase& c = GetParam();
  script->silent = true;
  build("Tarvo_Binary");
  handler->setSoftwareWrenchOffset(Wrench{7, 7, 7, 7, 7, 7});
  std::uint32_t poll = 0;
  // The predicate sees polls 0 to 99, but the frame's timestamp is taken after the increment, so
  // published frames are stamped 1 to 100.
  script->onPoll = [&] {
    if (c.publishes(poll++)) {
      handler->publish(constantFrame(poll));
    }
  };
  StdoutCapture capture;
  const bool result = handler->tare();
  // Cleared right after the tare so no later poll runs a lambda that refers to this test's locals.
  script->onPoll = nullptr;
  const std::vector<std::string> lines = plainLines(capture.take());
  // Prints the captured lines when the result is wrong, to show where the tare stopped.
  EXPECT_EQ(result, c.succeeds) << testing::PrintToString(lines);
  const Wrench offset = handler->getSoftwareWrenchOffset();
  if (c.succeeds) {
    EXPECT_EQ(offset.fx, 1.0f);
    EXPECT_EQ(offset.tz, 6.0f);
  } else {
    // The pattern leaves both counts open as '#', since these cases do not fix how many frames
    // were measured.
    EXPECT_TRUE(test::matchesPattern(lines.back(),
                               "[tarvo_ERROR] Software tare failed: # of 80 frames were measured "
                               "and only # of them had a finite wrench (40 needed), the offset "
                               "is left unchanged"))
        << testing::PrintToString(lines);
    EXPECT_EQ(offset.fx, 7.0f);
    EXPECT_EQ(offset.tz, 7.0f);
  }
}

// Success needs new frames arriving throughout the window of reads 20 to 99: every third or tenth
// poll passes, while frames that stop after poll 3 or 35, or start only at poll 70, fail.
INSTANTIATE_TEST_SUITE_P(
    Arrivals, TareArrivalTest,
    testing::Values(
        // A frame every third read (30 ms apart): each is read three times.
        ArrivalCase{"SlowerThanTheReads", [](std::uint32_t p) { return p % 3 == 0; }, true},
        // A frame every tenth read, 100 ms apart: a 10 Hz sensor.
        ArrivalCase{"TenHertz", [](std::uint32_t p) { return p % 10 == 0; }, true},
        // Frames only in the first reads, long before the window: the newest
        // one stays queued but has stopped arriving.
        ArrivalCase{"OnlyBeforeTheWindow", [](std::uint32_t p) { return p < 3; }, false},
        // Frames for the first 350 ms only.
        ArrivalCase{"StopsAfterAThirdOfTheTare", [](std::uint32_t p) { return p < 35; }, false},
        // Frames from the last 300 ms only: too few reads find one.
        ArrivalCase{"StartsLate", [](std::uint32_t p) { return p >= 70; }, false}),
    [](const testing::TestParamInfo<ArrivalCase>& info) { return info.param.name; });

// Every raw read of the tare polls first; a handler that publishes one frame
// per poll (and none of its own) hands read n frame n, so each case chooses
// which reads of the window (reads 20 to 99) carry a wrench that is not finite.
struct NonFiniteCase {
  std::string name;
  std::set<std::uint32_t> nanReads;       // fx is NaN
  std::set<std::uint32_t> infiniteReads;  // tz is +inf, ty -inf
  // Expected only when succeeds is false; the mean is then left at the old offset.
  bool succeeds;
  // The expected error line without its "[tarvo_ERROR] " prefix, which the test adds back; empty
  // on success.
  std::string error;
};

void PrintTo(const NonFiniteCase& c, std::ostream* os) { *os << c.name; }

// Returns reads first to first+count-1, so readsFrom(20, 30) is reads 20 to 49; a count of 0 gives
// an empty set.
std::set<std::uint32_t> readsFrom(std::uint32_t first, std::uint32_t count) {
  std::set<std::uint32_t> reads;
  for (std::uint32_t n = first; n < first + count; ++n) {
    reads.insert(n);
  }
  return reads;
}

class NonFiniteTareTest : public SoftwareTareTest,
                          public testing::WithParamInterface<NonFiniteCase> {};

TEST_P(NonFiniteTareTest, LeavesNonFiniteFramesOutOfTheMean) {
  const NonFiniteCase& c = GetParam();
  script->silent = true;
  script->publishOnPoll = true;
  // c is copied into the factory so frame generation keeps its own copy of the case's read sets.
  script->makeFrame = [c](std::uint32_t n) {
    SensorFrame frame;
    frame.timestamp = n;
    frame.wrench = readWrench(n);
    if (c.nanReads.count(n) != 0) {
      frame.wrench.fx = std::numeric_limits<float>::quiet_NaN();
    }
    if (c.infiniteReads.count(n) != 0) {
      frame.wrench.tz = std::numeric_limits<float>::infinity();
      frame.wrench.ty = -std::numeric_limits<float>::infinity();
    }
    return frame;
  };
  build("Tarvo_Binary");
  // 7 marks the old offset, which a failed tare must leave in place.
  handler->setSoftwareWrenchOffset(Wrench{7, 7, 7, 7, 7, 7});
  StdoutCapture capture;
  const bool result = handler->tare();
  const std::vector<std::string> lines = plainLines(capture.take());

  // Recomputes the expected mean in double over the window reads that are neither NaN nor
  // infinite; EXPECT_FLOAT_EQ then allows a 4-ULP difference.
  double sum[6] = {0, 0, 0, 0, 0, 0};
  int finite = 0;
  // Reads before 20 are settling reads and count for nothing whatever they carry, so NaN read 3 of
  // AFewNaNAndInfinite changes no result.
  for (std::uint32_t n = 20; n < 100; ++n) {
    if (c.nanReads.count(n) == 0 && c.infiniteReads.count(n) == 0) {
      const Wrench w = readWrench(n);
      const float values[6] = {w.fx, w.fy, w.fz, w.tx, w.ty, w.tz};
      for (int k = 0; k < 6; ++k) {
        sum[k] += values[k];
      }
      ++finite;
    }
  }
  const Wrench offset = handler->getSoftwareWrenchOffset();
  const float got[6] = {offset.fx, offset.fy, offset.fz, offset.tx, offset.ty, offset.tz};
  EXPECT_EQ(result, c.succeeds);
  for (int k = 0; k < 6; ++k) {
    SCOPED_TRACE(k);
    // No NaN or infinity may reach the offset in any case, success or failure.
    EXPECT_TRUE(std::isfinite(got[k]));
    // For NoneFinite, finite is 0 and sum/finite would be NaN, but succeeds is false, so only the
    // 7.0 branch is evaluated.
    EXPECT_FLOAT_EQ(got[k], c.succeeds ? static_cast<float>(sum[k] / finite) : 7.0f);
  }
  // Streaming stops and the sensor returns to CONFIG either way.
  EXPECT_FALSE(handler->isStreaming());
  EXPECT_EQ(script->recordedCalls(),
            (std::vector<std::string>{"tare", "transitionToRunState", "startStreaming",
                                      "stopStreaming", "transitionToConfigState"}));
  ASSERT_FALSE(lines.empty());
  if (c.succeeds) {
    // rfind with position 0 returns 0 only when the line starts with the prefix.
    EXPECT_EQ(lines.back().rfind("[tarvo_INFO] Software wrench offset: force [", 0), 0u)
        << lines.back();
  } else {
    EXPECT_EQ(lines.back(), "[tarvo_ERROR] " + c.error);
    // A failed tare must log no offset line at all.
    EXPECT_EQ(std::count_if(lines.begin(), lines.end(),
                            [](const std::string& line) {
                              return line.rfind("[tarvo_INFO] Software wrench offset", 0) == 0;
                            }),
              0);
  }
}

// HalfTheWindowFinite removes reads 20 to 49 and 60 to 69, leaving exactly 40 of 80 finite, just
// enough. OneTooFew removes read 50 as well, leaving 39. NoneFinite leaves 0, and
// AFewNaNAndInfinite removes five reads inside the window, leaving 75.
INSTANTIATE_TEST_SUITE_P(
    Windows, NonFiniteTareTest,
    testing::Values(
        NonFiniteCase{"AFewNaNAndInfinite", {3, 25, 50, 99}, {30, 31}, true, ""},
        NonFiniteCase{"HalfTheWindowFinite", readsFrom(20, 30), readsFrom(60, 10), true, ""},
        NonFiniteCase{"OneTooFew", readsFrom(20, 31), readsFrom(60, 10), false,
                      tareFailure(80, 39).substr(std::string("[tarvo_ERROR] ").size())},
        NonFiniteCase{"NoneFinite", readsFrom(0, 100), {}, false,
                      tareFailure(80, 0).substr(std::string("[tarvo_ERROR] ").size())}),
    [](const testing::TestParamInfo<NonFiniteCase>& info) { return info.param.name; });

// The handler's own readNewestFrame returns the raw newest frame: fx stays 1 despite an offset of
// 1. It polls exactly once and leaves that frame queued for the Bus.
TEST_F(SoftwareTareTest, ReadNewestFrameIsRawAndPolls) {
  build("Tarvo_Binary");
  handler->setSoftwareWrenchOffset(Wrench{1, 1, 1, 1, 1, 1});
  for (std::uint32_t i = 1; i <= 3; ++i) {
    handler->publish(constantFrame(i));
  }
  const SensorFrame newest = handler->readNewestFrame();
  EXPECT_EQ(newest.timestamp, 3u);
  EXPECT_EQ(newest.wrench.fx, 1.0f);
  EXPECT_EQ(script->count("pollData"), 1u);
  // The newest frame stays queued.
  EXPECT_EQ(bus->readNextFrame().timestamp, 3u);
  // Reading the newest frame consumed it; the two older frames are not expected as new data.
  EXPECT_FALSE(bus->hasNewData());
}

}  // namespace
}  // namespace tarvo
