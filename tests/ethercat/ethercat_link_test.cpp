// The driver through the stand-in master's port on a real interface (the
// loopback of the test's own network namespace), reaching the slave double
// over the packet link as it would reach another process: frames decoded as
// the images give, a slave that falls silent, a link that loses frames.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <mutex>
#include <ostream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "driver_beside_child.hpp"
#include "ethercat_test_support.hpp"
#include "link_message.hpp"
#include "slave_endpoint.hpp"
#include "tarvo/tarvo_driver.hpp"

namespace {

using ethercat_link::Direction;
using ethercat_link::Message;
using ethercat_link::Operation;
using ethercat_slave::Generation;
using ethercat_slave::SimulatedEtherCatSensor;
using ethercat_test::CapturedOutput;
using ethercat_test::ConfigFile;
using ethercat_test::constantSample;
using ethercat_test::countLines;
using Clock = std::chrono::steady_clock;

// The private namespace's loopback: nothing leaves the test.
constexpr const char* kInterface = "lo";
// Pause between successive reads in every polling loop below, so a loop waits for new process data
// instead of spinning on the same buffered frame.
constexpr auto kReadPeriod = std::chrono::milliseconds(2);
// Generous: only a hang should reach it.
constexpr auto kPatience = std::chrono::seconds(30);

// A simulated sensor served on the link by a thread of its own.
class LinkedSlave {
 public:
  // The sensor is declared before the endpoint, so it is built first and exists when the endpoint
  // takes it; the state callback is registered before the server thread starts, so no state change
  // the thread serves goes unrecorded.
  explicit LinkedSlave(Generation generation) : sensor(generation), endpoint(kInterface, sensor) {
    // The mutex guards the recorded states, because the callback may run while the test thread
    // copies them through states().
    endpoint.onStateChange([this](std::uint16_t state) {
      std::lock_guard<std::mutex> lock(mutex_);
      states_.push_back(state);
    });
    // The server thread receives the stop flag, which only the destructor sets.
    server_ = std::thread([this] { endpoint.serve(stop_); });
  }
  // The flag is raised before the join, so serve must see it and return or the join never ends;
  // the members are destroyed after the join, so the sensor and endpoint outlive the thread that
  // uses them.
  ~LinkedSlave() {
    stop_ = true;
    server_.join();
  }
  // Copies are refused because the callback and the thread both hold this object's address.
  LinkedSlave(const LinkedSlave&) = delete;
  LinkedSlave& operator=(const LinkedSlave&) = delete;

  // Returns a copy taken under the lock, so the caller can inspect it while the server keeps
  // appending.
  std::vector<std::uint16_t> states() {
    std::lock_guard<std::mutex> lock(mutex_);
    return states_;
  }

  // Public so that tests set samples, loss and answering on the served sensor directly.
  SimulatedEtherCatSensor sensor;
  ethercat_link::SlaveEndpoint endpoint;

 private:
  std::atomic<bool> stop_{false};
  std::mutex mutex_;
  std::vector<std::uint16_t> states_;
  std::thread server_;
};

// Reads until the frame's fx reaches `fx` or the patience runs out.
tarvo::SensorFrame readUntil(tarvo::TarvoDriver& driver, float fx) {
  tarvo::SensorFrame frame{};
  const auto deadline = Clock::now() + kPatience;
  do {
    frame = driver.readFrameFromBuffer();
    std::this_thread::sleep_for(kReadPeriod);
  } while (frame.wrench.fx != fx && Clock::now() < deadline);
  return frame;
}

// One parameter set per sensor generation; the title names the case in test output.
struct LinkCase {
  const char* title;
  Generation generation;
  const char* interfaceName;
  std::string params;
};

// Found by googletest by argument lookup, so a failing case prints its title instead of raw bytes.
void PrintTo(const LinkCase& c, std::ostream* os) { *os << c.title; }

class DriverOverLinkTest : public testing::TestWithParam<LinkCase> {};

TEST_P(DriverOverLinkTest, StreamsTheImagesValuesAndLeavesOperationalThroughSafeOp) {
  const LinkCase& c = GetParam();
  LinkedSlave slave(c.generation);
  // The endpoint may fail to open its socket; the saved error number is printed as text.
  ASSERT_TRUE(slave.endpoint.isOpen()) << std::strerror(slave.endpoint.openError());
  // Set before tare, so the tare takes 1..6 as its zero.
  slave.sensor.setSample(constantSample(1.0f));
  ConfigFile config(c.interfaceName, kInterface, c.params);

  // Capture starts before the driver exists and is taken after its block, so lines from
  // construction and destruction are both counted.
  CapturedOutput output;
  {
    tarvo::TarvoDriver driver(config.path);
    ASSERT_TRUE(driver.configure());
    ASSERT_TRUE(driver.tare());
    ASSERT_TRUE(driver.activate());
    // Activation must have driven the served sensor all the way to operational.
    EXPECT_EQ(ethercat_slave::kStateOperational, slave.sensor.state());

    // The tare removed 1..6; a wrench of 11..16 reads as 10 each.
    slave.sensor.setSample(constantSample(11.0f));
    // Waits until the changed sample has crossed the link and the driver's buffer.
    const tarvo::SensorFrame frame = readUntil(driver, 10.0f);
    for (const float value : {frame.wrench.fx, frame.wrench.fy, frame.wrench.fz, frame.wrench.tx,
                              frame.wrench.ty, frame.wrench.tz}) {
      EXPECT_EQ(10.0f, value);
    }
    // The sample's 25 degrees must come through the tare unchanged.
    EXPECT_EQ(25.0f, frame.temperature);

    ASSERT_TRUE(driver.deactivate());
    // The callback's states, in the order the slave received the requests.
    const std::vector<std::uint16_t> states = slave.states();
    // At least three are needed before the last three can be sliced.
    ASSERT_GE(states.size(), 3u);
    // Deactivation steps down operational, then safe-op, then pre-op, each as a separate state
    // switch.
    EXPECT_EQ((std::vector<std::uint16_t>{ethercat_slave::kStateOperational,
                                          ethercat_slave::kStateSafeOp,
                                          ethercat_slave::kStatePreOp}),
              std::vector<std::uint16_t>(states.end() - 3, states.end()));
    EXPECT_TRUE(driver.shutdown());
  }
  const std::string text = output.take();
  // The bus scan over the link found exactly the one served slave.
  EXPECT_EQ(1, countLines(text, "INFO", "[EtherCAT_master] Slaves found: 1"));
  // An empty message with whole set to false matches every ERROR line, since any text contains the
  // empty string.
  EXPECT_EQ(0, countLines(text, "ERROR", "", false)) << text;
}

// SOEM opens its packet socket without close-on-exec; a child that the
// program starts while the driver streams must still hold none of the
// driver's descriptors, and a second driver opens the same bus afterwards.
TEST_P(DriverOverLinkTest, ChildStartedWhileStreamingHoldsNothingOfTheDriver) {
  const LinkCase& c = GetParam();
  LinkedSlave slave(c.generation);
  ASSERT_TRUE(slave.endpoint.isOpen()) << std::strerror(slave.endpoint.openError());
  slave.sensor.setSample(constantSample(1.0f));
  ConfigFile config(c.interfaceName, kInterface, c.params);

  // Runs the driver from this configuration while a child process is started; the outcome gathers
  // the failure text, the log, the descriptors the child shared and whether a second driver opened
  // the bus.
  const auto outcome = child_process::runDriverBesideChild<CapturedOutput>(config.path);
  EXPECT_EQ("", outcome.failure) << outcome.log;
  // Any descriptor the child held of the driver's is printed on failure.
  EXPECT_TRUE(outcome.shared.empty()) << testing::PrintToString(outcome.shared);
  EXPECT_TRUE(outcome.secondOpened) << outcome.log;
  EXPECT_TRUE(outcome.childRanThroughout);
}

// Each case pairs a served generation with the interface name and parameters the driver expects
// for it.
INSTANTIATE_TEST_SUITE_P(
    Interfaces, DriverOverLinkTest,
    testing::Values(LinkCase{"gen0", Generation::gen0, ethercat_test::kGen0Name,
                             ethercat_test::gen0Params()},
                    LinkCase{"genA", Generation::genA, ethercat_test::kGenAName,
                             ethercat_test::genAParams(1, 12)}));

// A genA slave that stops answering after activation must end the stream with a runtime error and
// the interruption log lines.
TEST(DriverOverLinkTest, SilentSlaveEndsTheStreamWithTheInterruptionLines) {
  LinkedSlave slave(Generation::genA);
  ASSERT_TRUE(slave.endpoint.isOpen()) << std::strerror(slave.endpoint.openError());
  // 1600 Hz: the watchdog's window is its 1 s minimum.
  ConfigFile config(ethercat_test::kGenAName, kInterface, ethercat_test::genAParams(1, 12));

  CapturedOutput output;
  std::string failure;
  {
    tarvo::TarvoDriver driver(config.path);
    ASSERT_TRUE(driver.configure());
    ASSERT_TRUE(driver.tare());
    ASSERT_TRUE(driver.activate());
    // From here on the endpoint receives frames but sends no reply.
    slave.endpoint.setAnswering(false);
    const auto deadline = Clock::now() + kPatience;
    // Polls until a read throws or the patience is spent; the failure string stays empty in the
    // latter case, which fails the check below.
    while (failure.empty() && Clock::now() < deadline) {
      try {
        (void)driver.readFrameFromBuffer();
      } catch (const std::runtime_error& error) {
        failure = error.what();
      }
      std::this_thread::sleep_for(kReadPeriod);
    }
  }
  const std::string text = output.take();
  // The exact text the driver throws once the interruption cannot be resolved.
  EXPECT_EQ("Driver experienced a fatal error that could not be resolved", failure);
  // A working counter of -1 is logged for the unanswered exchanges, at least once before the
  // driver gives up.
  EXPECT_GE(countLines(text, "WARN", "Slave timed out, buffer not updated (wkc: -1, expectedWKC: 3)"),
            1);
  // The rate and interruption lines appear exactly once, so the driver reports the interruption a
  // single time.
  EXPECT_EQ(1, countLines(text, "ERROR", "Data refresh rate: 0.000000 Hz"));
  EXPECT_EQ(1, countLines(text, "ERROR", "Communication interrupted"));
}

// Dropping about one frame in twenty, the stream must keep going without errors and never deliver
// a frame mixing old and new values.
TEST(DriverOverLinkTest, LossyLinkKeepsStreamingAndEveryFrameIsWhole) {
  LinkedSlave slave(Generation::genA);
  ASSERT_TRUE(slave.endpoint.isOpen()) << std::strerror(slave.endpoint.openError());
  // From the start: the bus scan, the state switches and the mailbox
  // transfers meet lost frames too.
  slave.endpoint.setLossShare(0.05);
  // Set before tare, so the tare takes 1..6 as its zero, as in the parameterised test.
  slave.sensor.setSample(constantSample(1.0f));
  ConfigFile config(ethercat_test::kGenAName, kInterface, ethercat_test::genAParams(1, 12));

  CapturedOutput output;
  {
    tarvo::TarvoDriver driver(config.path);
    ASSERT_TRUE(driver.configure());
    ASSERT_TRUE(driver.tare());
    ASSERT_TRUE(driver.activate());
    slave.sensor.setSample(constantSample(11.0f));
    // Stops the test if the new wrench never arrives within the patience.
    ASSERT_EQ(10.0f, readUntil(driver, 10.0f).wrench.fx);
    // Every frame read from then on is the new wrench, whole.
    for (int i = 0; i < 500; ++i) {
      // Each read must hold all six values of the new sample; a value of the old one or a lost
      // field fails.
      const tarvo::SensorFrame frame = driver.readFrameFromBuffer();
      for (const float value : {frame.wrench.fx, frame.wrench.fy, frame.wrench.fz,
                                frame.wrench.tx, frame.wrench.ty, frame.wrench.tz}) {
        // Stops at the first bad frame and names its index.
        ASSERT_EQ(10.0f, value) << "frame " << i;
      }
      std::this_thread::sleep_for(kReadPeriod);
    }
    // Deactivation too must succeed despite lost frames.
    EXPECT_TRUE(driver.deactivate());
  }
  const std::string text = output.take();
  // Any ERROR line, whatever its text, fails the test and prints the captured log.
  EXPECT_EQ(0, countLines(text, "ERROR", "", false)) << text;
}

// A slave that stays in a state refuses to go above it and still goes down.
TEST(SimulatedSensorStayTest, RefusesToRiseAboveTheStateAndFollowsDown) {
  // ceiling is the state the sensor is told to stay at most, from the starting state, request the
  // state asked for, after the one expected.
  struct Case {
    std::uint16_t ceiling;
    std::uint16_t from;
    std::uint16_t request;
    std::uint16_t after;
  };
  using namespace ethercat_slave;
  // The last row, ceiling 0, shows that the sensor then reaches operational unhindered.
  const Case cases[] = {
      {kStatePreOp, kStatePreOp, kStateSafeOp, kStatePreOp},
      {kStatePreOp, kStatePreOp, kStateOperational, kStatePreOp},
      {kStatePreOp, kStateInit, kStatePreOp, kStatePreOp},
      {kStatePreOp, kStatePreOp, kStateInit, kStateInit},
      {kStatePreOp, kStateOperational, kStateSafeOp, kStateSafeOp},
      {kStatePreOp, kStateSafeOp, kStateOperational, kStateSafeOp},
      {kStateSafeOp, kStatePreOp, kStateSafeOp, kStateSafeOp},
      {kStateSafeOp, kStateSafeOp, kStateOperational, kStateSafeOp},
      {kStateSafeOp, kStateOperational, kStatePreOp, kStatePreOp},
      {0, kStateSafeOp, kStateOperational, kStateOperational},
  };
  // A fresh sensor per row, so no row inherits another's state or ceiling.
  for (const Case& c : cases) {
    SimulatedEtherCatSensor sensor(Generation::genA);
    // The starting state is set before the ceiling, so a start above it (operational under a
    // pre-op ceiling) is possible.
    sensor.setState(c.from);
    sensor.stayAtMost(c.ceiling);
    sensor.requestState(c.request);
    EXPECT_EQ(c.after, sensor.state()) << "ceiling " << c.ceiling << ", from " << c.from
                                       << ", request " << c.request;
  }
}

// Encoding a message and decoding it back yields the same bytes, padding is ignored, and every
// truncated or altered message is refused.
TEST(LinkMessageTest, RoundTripsAndRefusesWhatIsNoWholeMessage) {
  Message message;
  message.direction = Direction::reply;
  message.operation = Operation::upload;
  // Every field gets a distinct non-zero value, so a field dropped or swapped in encode or decode
  // shows in the re-encoded bytes.
  message.session = 0xA1B2C3D4;
  message.sequence = 77;
  message.slave = 1;
  message.state = 0x12;
  message.index = 0x2001;
  message.subindex = 3;
  // A negative working counter must survive the round trip with its sign.
  message.workingCounter = -1;
  message.abortCode = 0x06020000;
  message.outputBytes = 8;
  message.inputBytes = 58;
  message.data = {1, 2, 3, 0xAA};
  const std::vector<std::uint8_t> bytes = ethercat_link::encode(message);

  const auto back = ethercat_link::decode(bytes.data(), bytes.size());
  ASSERT_TRUE(back.has_value());
  // Re-encoding the decoded message must give the identical bytes.
  EXPECT_EQ(ethercat_link::encode(*back), bytes);
  EXPECT_EQ(-1, back->workingCounter);
  // The decoded reply must answer the same message sent as a request.
  EXPECT_TRUE(ethercat_link::answers(*back, [&] {
    Message request = message;
    request.direction = Direction::request;
    return request;
  }()));

  // Padding after the data, as a short Ethernet frame carries it, is ignored.
  std::vector<std::uint8_t> padded = bytes;
  // Twenty zero bytes after the data, as a padded Ethernet frame brings them.
  padded.resize(bytes.size() + 20, 0);
  ASSERT_TRUE(ethercat_link::decode(padded.data(), padded.size()).has_value());
  EXPECT_EQ(message.data, ethercat_link::decode(padded.data(), padded.size())->data);

  // One defect per row: either the size is cut to offset or the byte at offset is set to value.
  struct Broken {
    const char* what;
    std::size_t offset;  // byte changed, or the size cut to it
    std::uint8_t value;
    bool cut;
  };
  // The names give the meaning of offsets 0, 2 and 3 and of the last header byte; the data length
  // set to 0xFF there claims more data than the buffer holds.
  const Broken broken[] = {
      {"empty", 0, 0, true},
      {"header cut short", ethercat_link::kMessageHeaderBytes - 1, 0, true},
      {"data cut short", bytes.size() - 1, 0, true},
      {"other magic", 0, 0x00, false},
      {"unknown direction", 2, 3, false},
      {"unknown operation", 3, 0, false},
      {"operation past the last", 3, 7, false},
      {"data length beyond a frame", ethercat_link::kMessageHeaderBytes - 1, 0xFF, false},
  };
  // Each row changes a fresh copy, so exactly one defect is tested at a time.
  for (const Broken& b : broken) {
    std::vector<std::uint8_t> copy = bytes;
    if (b.cut) {
      copy.resize(b.offset);
    } else {
      copy[b.offset] = b.value;
    }
    EXPECT_FALSE(ethercat_link::decode(copy.data(), copy.size()).has_value()) << b.what;
  }
}

}  // namespace
