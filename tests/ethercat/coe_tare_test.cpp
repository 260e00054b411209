// What a tare reports on both EtherCAT interfaces against the simulated
// sensor: a frame is a measurement only when the tare's own stream thread
// exchanged it; a failed tare returns false and leaves the offset, and the
// offset a tare leaves shows in the frames read after activation.

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <functional>
#include <limits>
#include <ostream>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "ethercat_test_support.hpp"
#include "core/test_support.hpp"
#include "tarvo/tarvo_driver.hpp"

namespace {

using ethercat_slave::Generation;
using ethercat_slave::SimulatedEtherCatNetwork;
using ethercat_slave::SimulatedEtherCatSensor;
using ethercat_test::CapturedOutput;
using ethercat_test::ConfigFile;
using ethercat_test::constantSample;
using ethercat_test::countLines;
using tarvo::test::matchesPattern;
using Clock = std::chrono::steady_clock;

constexpr const char* kInterface = "lo";
// The first, good tare's wrench is 1..6; the frames after activation 11..16.
constexpr float kFirstBase = 1.0f;
constexpr float kLaterBase = 11.0f;

struct Interface {
  const char* title;
  Generation generation;
  const char* interfaceName;
  std::string params;
  bool configAfterTare;
};

void PrintTo(const Interface& i, std::ostream* os) { *os << i.title; }

const Interface kInterfaces[] = {
    {"gen0", Generation::gen0, ethercat_test::kGen0Name, ethercat_test::gen0Params(), false},
    {"genA", Generation::genA, ethercat_test::kGenAName, ethercat_test::genAParams(2, 12), true},
};

struct TareCase {
  const char* name;
  bool goodTareFirst;  // a good tare of 1..6 before the one under test
  std::function<void(SimulatedEtherCatSensor&)> before;  // set up the tare under test
  std::function<void(SimulatedEtherCatSensor&)> after;   // let the sensor serve again
  bool succeeds;
  std::string error;  // the ERROR line of a failed tare (see matchesPattern)
  bool offsetIsFirstWrench;  // else no offset
  bool needsConfigAfterTare;
};

void PrintTo(const TareCase& c, std::ostream* os) { *os << c.name; }

const std::string kNothingMeasured =
    "Software tare failed: 0 of 80 frames were measured and only 0 of them had a finite wrench "
    "(40 needed), the offset is left unchanged";

const std::string kTooFewMeasured =
    "Software tare failed: # of 80 frames were measured and only # of them had a finite wrench "
    "(40 needed), the offset is left unchanged";

void nothing(SimulatedEtherCatSensor&) {}
void linkIntact(SimulatedEtherCatSensor& s) { s.setLinkIntact(); }

const TareCase kCases[] = {
    // Every process-data exchange fails: the stream thread queues no frame.
    {"NoFrameAtAll", false, [](SimulatedEtherCatSensor& s) { s.forceWorkingCounter(0); },
     [](SimulatedEtherCatSensor& s) { s.clearForcedWorkingCounter(); }, false, kNothingMeasured,
     false, false},
    // A good tare leaves its newest frame queued; then no exchange succeeds.
    {"OnlyTheStaleFrame", true, [](SimulatedEtherCatSensor& s) { s.forceWorkingCounter(0); },
     [](SimulatedEtherCatSensor& s) { s.clearForcedWorkingCounter(); }, false, kNothingMeasured,
     true, false},
    {"NaNFrames", false,
     [](SimulatedEtherCatSensor& s) {
       ethercat_slave::Sample sample = constantSample(kFirstBase);
       sample.wrench[2] = std::numeric_limits<float>::quiet_NaN();
       s.setSample(sample);
     },
     nothing, false,
     "Software tare failed: # of 80 frames were measured and only 0 of them had a finite "
     "wrench (40 needed), the offset is left unchanged",
     false, false},
    // Every exchange takes 25 ms: a requested sample comes after several
    // reads, which take the newest frame again and count it again.
    {"SlowerThanTheReads", false,
     [](SimulatedEtherCatSensor& s) { s.setExchangeDelay(std::chrono::milliseconds(25)); },
     [](SimulatedEtherCatSensor& s) { s.setExchangeDelay(std::chrono::milliseconds(0)); }, true,
     "", true, false},
    // The link fails soon after the tare began: the newest frame of the
    // good exchanges stays queued, but is no measurement for long.
    {"LinkFailsAfter25ms", false,
     [](SimulatedEtherCatSensor& s) { s.setLinkFailsAfter(std::chrono::milliseconds(25)); },
     linkIntact, false, kTooFewMeasured, false, false},
    {"LinkFailsAfter350ms", false,
     [](SimulatedEtherCatSensor& s) { s.setLinkFailsAfter(std::chrono::milliseconds(350)); },
     linkIntact, false, kTooFewMeasured, false, false},
    {"RunRefused", false,
     [](SimulatedEtherCatSensor& s) { s.refuseTransition(ethercat_slave::kStateOperational); },
     [](SimulatedEtherCatSensor& s) {
       s.refuseTransition(ethercat_slave::kStateOperational, false);
     },
     false, "Failed to transition sensor to RUN state", false, false},
    // The new offset is already in force when CONFIG is refused.
    {"ConfigRefusedAfterTheTare", false,
     [](SimulatedEtherCatSensor& s) { s.refuseTransition(ethercat_slave::kStatePreOp); },
     [](SimulatedEtherCatSensor& s) { s.refuseTransition(ethercat_slave::kStatePreOp, false); },
     false, "Failed to transition sensor to CONFIG state", true, true},
};

int countMatching(const std::string& text, const std::string& pattern) {
  int n = 0;
  for (const std::string& message : ethercat_test::messagesOf(text, "ERROR")) {
    n += matchesPattern(message, pattern) ? 1 : 0;
  }
  return n;
}

// Every case on every interface, less a refused CONFIG after the tare where
// none is made (the gen0 interfaces stay in RUN).
std::vector<std::tuple<Interface, TareCase>> applicableCases() {
  std::vector<std::tuple<Interface, TareCase>> cases;
  for (const Interface& i : kInterfaces) {
    for (const TareCase& c : kCases) {
      if (!c.needsConfigAfterTare || i.configAfterTare) cases.emplace_back(i, c);
    }
  }
  return cases;
}

class CoeTareOutcomeTest : public testing::TestWithParam<std::tuple<Interface, TareCase>> {};

TEST_P(CoeTareOutcomeTest, ReportsWhatItMeasured) {
  const Interface& i = std::get<0>(GetParam());
  const TareCase& c = std::get<1>(GetParam());
  SimulatedEtherCatSensor sensor(i.generation);
  sensor.setSample(constantSample(kFirstBase));
  SimulatedEtherCatNetwork network(kInterface, {&sensor});
  ConfigFile config(i.interfaceName, kInterface, i.params);

  bool tared = false;
  bool firstTared = true;
  tarvo::SensorFrame frame;
  std::string tareText;
  std::string text;
  {
    CapturedOutput output;
    {
      tarvo::TarvoDriver driver(config.path);
      ASSERT_TRUE(driver.configure());
      if (c.goodTareFirst) {
        firstTared = driver.tare();
      }
      c.before(sensor);
      tared = driver.tare();
      EXPECT_EQ(tarvo::DriverState::INACTIVE, driver.getState());
      c.after(sensor);

      // The offset in force shows in what the driver reads from now on.
      sensor.setSample(constantSample(kLaterBase));
      if (driver.activate()) {
        const float expected = c.offsetIsFirstWrench ? kLaterBase - kFirstBase : kLaterBase;
        const auto deadline = Clock::now() + std::chrono::seconds(10);
        do {
          frame = driver.readFrameFromBuffer();
        } while (frame.wrench.fx != expected && Clock::now() < deadline);
      }
      EXPECT_TRUE(driver.shutdown());
    }
    text = output.take();
  }
  EXPECT_TRUE(firstTared);
  EXPECT_EQ(tared, c.succeeds) << text;
  EXPECT_EQ(countLines(text, "INFO", "Taring completed"),
            (c.goodTareFirst ? 1 : 0) + (c.succeeds ? 1 : 0))
      << text;
  if (c.succeeds) {
    EXPECT_EQ(0, countLines(text, "ERROR", "", false)) << text;
  } else {
    EXPECT_EQ(1, countMatching(text, c.error)) << text;
  }
  // Every value of 11..16, less the offset in force: 1..6 or none.
  for (int k = 0; k < 6; ++k) {
    const float values[6] = {frame.wrench.fx, frame.wrench.fy, frame.wrench.fz,
                             frame.wrench.tx, frame.wrench.ty, frame.wrench.tz};
    const float raw = kLaterBase + static_cast<float>(k);
    const float offset = c.offsetIsFirstWrench ? kFirstBase + static_cast<float>(k) : 0.0f;
    EXPECT_FLOAT_EQ(values[k], raw - offset) << k;
  }
}

INSTANTIATE_TEST_SUITE_P(Interfaces, CoeTareOutcomeTest,
                         testing::ValuesIn(applicableCases()),
                         [](const auto& info) {
                           return std::string(std::get<0>(info.param).title) + "_" +
                                  std::get<1>(info.param).name;
                         });

// The first frame read after activation is one of the activation's own
// stream, never the newest frame the tare left behind.
class CoeFirstReadAfterActivationTest : public testing::TestWithParam<Interface> {};

TEST_P(CoeFirstReadAfterActivationTest, IsOfTheNewStream) {
  const Interface& i = GetParam();
  SimulatedEtherCatSensor sensor(i.generation);
  sensor.setSample(constantSample(kFirstBase));
  SimulatedEtherCatNetwork network(kInterface, {&sensor});
  ConfigFile config(i.interfaceName, kInterface, i.params);
  tarvo::SensorFrame first;
  std::string text;
  {
    CapturedOutput output;
    {
      tarvo::TarvoDriver driver(config.path);
      ASSERT_TRUE(driver.configure());
      ASSERT_TRUE(driver.tare());
      sensor.setSample(constantSample(5.0f));
      ASSERT_TRUE(driver.activate());
      first = driver.readFrameFromBuffer();
      EXPECT_TRUE(driver.shutdown());
    }
    text = output.take();
  }
  const float values[6] = {first.wrench.fx, first.wrench.fy, first.wrench.fz,
                           first.wrench.tx, first.wrench.ty, first.wrench.tz};
  for (int k = 0; k < 6; ++k) {
    EXPECT_FLOAT_EQ(values[k], 4.0f) << k << "\n" << text;
  }
}

INSTANTIATE_TEST_SUITE_P(Interfaces, CoeFirstReadAfterActivationTest, testing::ValuesIn(kInterfaces),
                         [](const auto& info) { return std::string(info.param.title); });

}  // namespace
