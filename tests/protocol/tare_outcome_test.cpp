// What a tare reports on each serial and network transport, against the
// simulated sensors: only frames of the tare's own streaming are measured, a
// failed tare returns false and leaves the offset, and the offset a tare
// leaves shows in the frames read after activation. Runs inside a private
// network namespace.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <functional>
#include <limits>
#include <memory>
#include <ostream>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "tarvo/tarvo_driver.hpp"
#include "transport_peers.hpp"

namespace tarvo::test {
namespace {

using Clock = std::chrono::steady_clock;

// Frames of a first, good tare and the frames read after activation.
const Wrench kFirstWrench{1, 2, 3, 4, 5, 6};
const Wrench kLaterWrench{11, 22, 33, 44, 55, 66};
const Wrench kNoOffset{0, 0, 0, 0, 0, 0};

Wrench nanWrench() {
  Wrench w = kFirstWrench;
  w.fx = std::numeric_limits<float>::quiet_NaN();
  return w;
}

// One simulated sensor with the controls the cases need.
struct TareSensor {
  virtual ~TareSensor() = default;
  virtual const std::string& configPath() const = 0;
  virtual void setWrench(const Wrench& wrench) = 0;
  // false: the sensor streams, but no frame the driver accepts.
  virtual void sendValidFrames(bool valid) = 0;
  // Makes the RUN transition fail; false when the sensor cannot serve again.
  virtual bool refuseRun() = 0;
  // Refuses every command once the sensor is in RUN (so CONFIG after the tare).
  virtual void refuseConfigOnceRunning() = 0;
  virtual void acceptEverything() = 0;
  // The sensor streams at this rate whatever it was configured for (0: as configured).
  virtual void setStreamRateHz(double hz) = 0;
  // A failing cable: frames sent more than `after` after RUN have a bad CRC.
  virtual void cableFailsAfter(std::chrono::milliseconds after) = 0;
  virtual void cableIntact() = 0;
  // Back to a sensor that streams valid frames at its configured rate.
  void restore() {
    acceptEverything();
    sendValidFrames(true);
    setStreamRateHz(0);
    cableIntact();
  }
};

// The two newer-protocol sensors share the register model: a forced error
// status refuses every command.
class NewerModelSensor : public TareSensor {
 public:
  ~NewerModelSensor() override { stopWatcher(); }
  void setWrench(const Wrench& wrench) override {
    newer_sensor::FrameContent content = model().frameContent();
    content.wrench = wrench;
    model().setFrameContent(content);
  }
  bool refuseRun() override {
    model().setForcedStatus(kRefusal);
    return true;
  }
  void refuseConfigOnceRunning() override {
    stopWatcher();
    watching = true;
    // The RUN reply is made with the state change, so once RUN shows only
    // later commands are refused.
    watcher = std::thread([this] {
      const auto deadline = Clock::now() + std::chrono::seconds(30);
      while (watching && Clock::now() < deadline) {
        if (model().state() == newer_sensor::SensorState::Run) {
          model().setForcedStatus(kRefusal);
          return;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
      }
    });
  }
  void acceptEverything() override {
    stopWatcher();
    model().setForcedStatus(0);
  }
  void setStreamRateHz(double hz) override { model().setStreamRateHz(hz); }
  void cableFailsAfter(std::chrono::milliseconds after) override {
    model().setCableFailsAfter(after);
  }
  void cableIntact() override { model().setCableIntact(); }

 protected:
  virtual newer_sensor::NewerSensorModel& model() = 0;

 private:
  static constexpr int kRefusal = 3;
  void stopWatcher() {
    watching = false;
    if (watcher.joinable()) {
      watcher.join();
    }
  }
  std::atomic<bool> watching{false};
  std::thread watcher;
};

class NewerSerialSensor : public NewerModelSensor {
 public:
  // Sub-mode 3: 50 frames per second, slower than the tare's reads.
  explicit NewerSerialSensor(bool slow) : peer(0, slow ? 3 : 8) {}
  const std::string& configPath() const override { return peer.configPath; }
  void sendValidFrames(bool valid) override {
    newer_sensor::StreamMisbehaviour misbehaviour;
    misbehaviour.badCrcEvery = valid ? 0 : 1;
    peer.sensor.setStreamMisbehaviour(misbehaviour);
  }

 protected:
  newer_sensor::NewerSensorModel& model() override { return peer.sensor.model(); }

 private:
  NewerSerialPeer peer;
};

class NetworkSensor : public NewerModelSensor {
 public:
  // Sub-mode 3: 50 frames per second.
  explicit NetworkSensor(bool slow) : peer(slow ? 3 : 5) {}
  const std::string& configPath() const override { return peer.configPath; }
  void sendValidFrames(bool valid) override {
    peer.sensor.setDatagramFault(valid ? tarvo_sim::NetworkSensorSimulator::DatagramFault::None
                                       : tarvo_sim::NetworkSensorSimulator::DatagramFault::BadCrc);
  }

 protected:
  newer_sensor::NewerSensorModel& model() override { return peer.sensor.model(); }

 private:
  NetworkPeer peer;
};

class Gen0SerialSensor : public TareSensor {
 public:
  // Sinc length 1024: 51200 / 1024 = 50 frames per second.
  explicit Gen0SerialSensor(bool slow) : peer(slow ? 1024 : 256) {}
  const std::string& configPath() const override { return peer.configPath; }
  void setWrench(const Wrench& wrench) override { peer.sensor.setWrench(wrench); }
  void sendValidFrames(bool valid) override { peer.sensor.setStreamingEnabled(valid); }
  // The first generation's RUN transition does not wait for its answer: it
  // fails only when the command cannot be written, a sensor unplugged.
  bool refuseRun() override {
    peer.sensor.vanish();
    return false;
  }
  void refuseConfigOnceRunning() override {}  // no CONFIG transition after a gen0 tare
  void acceptEverything() override {}
  void setStreamRateHz(double hz) override { peer.sensor.setStreamRateHz(hz); }
  void cableFailsAfter(std::chrono::milliseconds after) override {
    peer.sensor.setCableFailsAfter(after);
  }
  void cableIntact() override { peer.sensor.setCableIntact(); }

 private:
  Gen0SerialPeer peer;
};

struct Transport {
  const char* interfaceName;
  std::function<std::unique_ptr<TareSensor>(bool slow)> make;
  bool configAfterTare;
  // How long after RUN the tare's first read comes: the first generation
  // waits half a second for its sensor to settle.
  std::chrono::milliseconds settle;
};

const Transport kTransports[] = {
    {"Tarvo_Binary", [](bool slow) { return std::unique_ptr<TareSensor>(new NewerSerialSensor(slow)); },
     true, std::chrono::milliseconds(0)},
    {"Tarvo_Binary_gen0",
     [](bool slow) { return std::unique_ptr<TareSensor>(new Gen0SerialSensor(slow)); }, false,
     std::chrono::milliseconds(500)},
    {"Tarvo_Socket", [](bool slow) { return std::unique_ptr<TareSensor>(new NetworkSensor(slow)); },
     true, std::chrono::milliseconds(0)},
};

void PrintTo(const Transport& t, std::ostream* os) { *os << t.interfaceName; }

struct TareCase {
  const char* name;
  bool slow;
  bool goodTareFirst;  // a good tare of kFirstWrench before the one under test
  // Sets up the tare under test; false when the sensor cannot serve after it.
  std::function<bool(TareSensor&, const Transport&)> before;
  bool succeeds;
  std::string error;  // the ERROR line of a failed tare (see matchesPattern)
  Wrench offset;      // the offset in force afterwards
  bool needsConfigAfterTare;
};

void PrintTo(const TareCase& c, std::ostream* os) { *os << c.name; }

const std::string kNothingMeasured =
    "Software tare failed: 0 of 80 frames were measured and only 0 of them had a finite wrench "
    "(40 needed), the offset is left unchanged";

const std::string kTooFewMeasured =
    "Software tare failed: # of 80 frames were measured and only # of them had a finite wrench "
    "(40 needed), the offset is left unchanged";

// Valid frames for the first `ms` of the tare's reads, then only bad ones.
std::function<bool(TareSensor&, const Transport&)> validFor(int ms) {
  return [ms](TareSensor& s, const Transport& t) {
    s.cableFailsAfter(t.settle + std::chrono::milliseconds(ms));
    return true;
  };
}

std::function<bool(TareSensor&, const Transport&)> streamingAt(double hz) {
  return [hz](TareSensor& s, const Transport&) {
    s.setStreamRateHz(hz);
    return true;
  };
}

const TareCase kCases[] = {
    {"NoFrameAtAll", false, false, [](TareSensor& s, const Transport&) {
       s.sendValidFrames(false);
       return true;
     }, false,
     kNothingMeasured, kNoOffset, false},
    // A good tare leaves its newest frame queued; then no valid frame comes.
    {"OnlyTheStaleFrame", false, true, [](TareSensor& s, const Transport&) {
       s.sendValidFrames(false);
       return true;
     }, false,
     kNothingMeasured, kFirstWrench, false},
    {"NaNFrames", false, false, [](TareSensor& s, const Transport&) {
       s.setWrench(nanWrench());
       return true;
     }, false,
     "Software tare failed: # of 80 frames were measured and only 0 of them had a finite "
     "wrench (40 needed), the offset is left unchanged",
     kNoOffset, false},
    // 50 frames per second: each frame is read about twice, and counts each time.
    {"SlowerThanTheReads", true, false, [](TareSensor& s, const Transport&) {
       s.setWrench(kFirstWrench);
       return true;
     }, true, "",
     kFirstWrench, false},
    // The frames stop being valid soon after the tare began: its newest
    // valid frame stays queued, but is no measurement for long.
    {"ValidOnlyForTheFirst25ms", false, false, validFor(25), false, kTooFewMeasured, kNoOffset,
     false},
    {"ValidOnlyForTheFirst350ms", false, false, validFor(350), false, kTooFewMeasured, kNoOffset,
     false},
    // A sensor far slower than its setting, yet streaming: every read counts.
    {"TwentyFiveHertzOnAFastSetting", false, false, streamingAt(25), true, "", kFirstWrench,
     false},
    {"TenHertz", false, false, streamingAt(10), true, "", kFirstWrench, false},
    {"RunRefused", false, false, [](TareSensor& s, const Transport&) { return s.refuseRun(); }, false,
     "Failed to transition sensor to RUN state", kNoOffset, false},
    // The new offset is already in force when CONFIG is refused.
    {"ConfigRefusedAfterTheTare", false, false,
     [](TareSensor& s, const Transport&) {
       s.setWrench(kFirstWrench);
       s.refuseConfigOnceRunning();
       return true;
     },
     false, "Failed to transition sensor to CONFIG state", kFirstWrench, true},
};

std::size_t countExactly(const std::vector<std::string>& lines, const std::string& line) {
  std::size_t n = 0;
  for (const auto& l : lines) {
    n += l == line ? 1 : 0;
  }
  return n;
}

// Every case on every transport, less a refused CONFIG after the tare where
// none is made (the gen0 interfaces stay in RUN).
std::vector<std::tuple<Transport, TareCase>> applicableCases() {
  std::vector<std::tuple<Transport, TareCase>> cases;
  for (const Transport& t : kTransports) {
    for (const TareCase& c : kCases) {
      if (!c.needsConfigAfterTare || t.configAfterTare) cases.emplace_back(t, c);
    }
  }
  return cases;
}

class TareOutcomeTest : public testing::TestWithParam<std::tuple<Transport, TareCase>> {};

TEST_P(TareOutcomeTest, ReportsWhatItMeasured) {
  const Transport& t = std::get<0>(GetParam());
  const TareCase& c = std::get<1>(GetParam());
  const std::unique_ptr<TareSensor> sensor = t.make(c.slow);
  sensor->setWrench(kFirstWrench);

  StdoutCapture capture;
  TarvoDriver driver(sensor->configPath());
  ASSERT_TRUE(driver.configure());
  if (c.goodTareFirst) {
    ASSERT_TRUE(driver.tare());
  }
  capture.take();

  const bool servesAfterwards = c.before(*sensor, t);
  const bool tared = driver.tare();
  const std::vector<std::string> lines = plainLines(capture.take());
  EXPECT_EQ(tared, c.succeeds) << testing::PrintToString(lines);
  EXPECT_EQ(driver.getState(), DriverState::INACTIVE);
  EXPECT_EQ(countExactly(lines, "[tarvo_INFO] Taring completed"), c.succeeds ? 1u : 0u)
      << testing::PrintToString(lines);
  if (c.succeeds) {
    EXPECT_EQ(countContaining(lines, "[tarvo_ERROR]"), 0u) << testing::PrintToString(lines);
  } else {
    std::size_t matching = 0;
    for (const auto& line : lines) {
      matching += matchesPattern(line, "[tarvo_ERROR] " + c.error) ? 1 : 0;
    }
    EXPECT_EQ(matching, 1u) << testing::PrintToString(lines);
  }

  if (!servesAfterwards) {
    EXPECT_TRUE(driver.shutdown());
    capture.take();
    return;
  }
  // The offset in force shows in what the driver reads from now on.
  sensor->restore();
  sensor->setWrench(kLaterWrench);
  ASSERT_TRUE(driver.activate());
  const Wrench expected{kLaterWrench.fx - c.offset.fx, kLaterWrench.fy - c.offset.fy,
                        kLaterWrench.fz - c.offset.fz, kLaterWrench.tx - c.offset.tx,
                        kLaterWrench.ty - c.offset.ty, kLaterWrench.tz - c.offset.tz};
  SensorFrame frame;
  const auto deadline = Clock::now() + std::chrono::seconds(10);
  do {
    frame = driver.readFrameFromBuffer();
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  } while (frame.wrench.fy != expected.fy && Clock::now() < deadline);
  EXPECT_FLOAT_EQ(frame.wrench.fx, expected.fx);
  EXPECT_FLOAT_EQ(frame.wrench.fy, expected.fy);
  EXPECT_FLOAT_EQ(frame.wrench.fz, expected.fz);
  EXPECT_FLOAT_EQ(frame.wrench.tx, expected.tx);
  EXPECT_FLOAT_EQ(frame.wrench.ty, expected.ty);
  EXPECT_FLOAT_EQ(frame.wrench.tz, expected.tz);
  EXPECT_TRUE(driver.shutdown());
  capture.take();
}

INSTANTIATE_TEST_SUITE_P(Transports, TareOutcomeTest,
                         testing::ValuesIn(applicableCases()),
                         [](const auto& info) {
                           return std::string(std::get<0>(info.param).interfaceName) + "_" +
                                  std::get<1>(info.param).name;
                         });

// The first frame read after activation is one of the activation's own
// stream, never the newest frame the tare left behind.
class FirstReadAfterActivationTest : public testing::TestWithParam<Transport> {};

TEST_P(FirstReadAfterActivationTest, IsOfTheNewStream) {
  const Transport& t = GetParam();
  const std::unique_ptr<TareSensor> sensor = t.make(false);
  sensor->setStreamRateHz(25);
  sensor->setWrench(Wrench{1, 1, 1, 1, 1, 1});

  StdoutCapture capture;
  TarvoDriver driver(sensor->configPath());
  ASSERT_TRUE(driver.configure());
  ASSERT_TRUE(driver.tare());
  sensor->setWrench(Wrench{5, 5, 5, 5, 5, 5});
  ASSERT_TRUE(driver.activate());
  const SensorFrame first = driver.readFrameFromStream();
  const SensorFrame second = driver.readFrameFromStream();
  EXPECT_TRUE(driver.shutdown());
  const std::vector<std::string> lines = plainLines(capture.take());
  for (const SensorFrame& frame : {first, second}) {
    EXPECT_FLOAT_EQ(frame.wrench.fx, 4.0f) << testing::PrintToString(lines);
    EXPECT_FLOAT_EQ(frame.wrench.fz, 4.0f);
    EXPECT_FLOAT_EQ(frame.wrench.tz, 4.0f);
  }
}

INSTANTIATE_TEST_SUITE_P(Transports, FirstReadAfterActivationTest, testing::ValuesIn(kTransports),
                         [](const auto& info) { return std::string(info.param.interfaceName); });

}  // namespace
}  // namespace tarvo::test
