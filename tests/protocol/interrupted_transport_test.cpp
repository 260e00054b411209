// The serial and network transports disturbed from outside: a signal every
// millisecond through a whole driver run, and the sensor's side going away
// while a reply is awaited. Runs inside a private network namespace.

#include <gtest/gtest.h>
#include <time.h>

#include <chrono>
#include <functional>
#include <memory>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "emulation.hpp"
#include "periodic_signal.hpp"
#include "protocol/tarvo_binary_communication_interface_handler.hpp"
#include "tarvo/tarvo_driver.hpp"
#include "transport_peers.hpp"

namespace tarvo::test {
namespace {

using Clock = std::chrono::steady_clock;
using test_signal::PeriodicSignal;

const TransportCase kInterfaces[] = {
    {"Tarvo_Binary", [] { return std::unique_ptr<TransportPeer>(new NewerSerialPeer); }},
    {"Tarvo_Binary_gen0", [] { return std::unique_ptr<TransportPeer>(new Gen0SerialPeer); }},
    {"Tarvo_Socket", [] { return std::unique_ptr<TransportPeer>(new NetworkPeer); }},
};

// Each interface several times: one run meets a signal in some system calls only.
class SignalEveryMillisecond
    : public testing::TestWithParam<std::tuple<TransportCase, int>> {};

TEST_P(SignalEveryMillisecond, WholeDriverRunSucceeds) {
  SKIP_UNDER_EMULATOR(test_emulation::kSignalJoin);
  const TransportCase& c = std::get<0>(GetParam());
  PeriodicSignal signal;  // the simulated sensor's threads never see it
  const std::unique_ptr<TransportPeer> peer = c.makePeer();
  const std::uint32_t deliveredBefore = PeriodicSignal::delivered();

  StdoutCapture capture;
  std::vector<std::string> failed;
  std::string thrown;
  signal.start();
  try {
    TarvoDriver driver(peer->configPath);
    const auto step = [&failed](const char* name, bool ok) {
      if (!ok) {
        failed.push_back(name);
      }
    };
    step("configure", driver.configure());
    step("tare", driver.tare());
    step("activate", driver.activate());
    for (int i = 0; i < 20; ++i) {
      driver.readFrameFromStream();
    }
    driver.readFrameFromBuffer();
    step("deactivate", driver.deactivate());
    step("shutdown", driver.shutdown());
  } catch (const std::exception& error) {
    thrown = error.what();
  }
  signal.stop();
  const std::vector<std::string> lines = plainLines(capture.take());

  EXPECT_EQ(thrown, "");
  EXPECT_TRUE(failed.empty()) << testing::PrintToString(failed);
  // A slow reply may be retried on a loaded machine; an interrupted call
  // would have failed the operation with an ERROR line.
  EXPECT_EQ(countContaining(lines, "[tarvo_ERROR]"), 0u) << testing::PrintToString(lines);
  EXPECT_GT(PeriodicSignal::delivered(), deliveredBefore);
}

INSTANTIATE_TEST_SUITE_P(Interfaces, SignalEveryMillisecond,
                         testing::Combine(testing::ValuesIn(kInterfaces), testing::Range(1, 4)),
                         [](const auto& info) {
                           return std::string(std::get<0>(info.param).interfaceName) + "_run" +
                                  std::to_string(std::get<1>(info.param));
                         });

// A sensor that no longer completes the handshake: the connect wait runs
// to its time-out through the signal, which must not restart it.
TEST(SignalEveryMillisecondConnect, ConnectWaitStillTimesOut) {
  PeriodicSignal signal;
  const StalledCommandPort port("127.0.0.5");
  ASSERT_TRUE(port.bound);
  SocketRig rig(port.settings);
  StdoutCapture capture;
  signal.start();
  const bool connected = rig.handler->connectTcp(port.settings.sensorAddress);
  signal.stop();
  const std::vector<std::string> lines = plainLines(capture.take());
  EXPECT_FALSE(connected);
  EXPECT_EQ(countContaining(lines, "TCP connection timeout"), 1u) << testing::PrintToString(lines);
}

double threadCpuSeconds() {
  timespec now{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
  return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) / 1e9;
}

// What one reply wait on a transport whose peer went away gave.
struct HangUpOutcome {
  bool result = false;
  std::string response;
  double seconds = 0.0;
  double cpuSeconds = 0.0;
  std::vector<std::string> lines;
  bool nextCommandSent = true;
};

template <typename Wait>
HangUpOutcome measureWait(Wait wait) {
  HangUpOutcome outcome;
  outcome.response = "held";
  StdoutCapture capture;
  const auto start = Clock::now();
  const double cpuStart = threadCpuSeconds();
  outcome.result = wait(outcome.response);
  outcome.cpuSeconds = threadCpuSeconds() - cpuStart;
  outcome.seconds = std::chrono::duration<double>(Clock::now() - start).count();
  outcome.lines = plainLines(capture.take());
  return outcome;
}

struct HangUpCase {
  const char* name;
  std::function<HangUpOutcome()> run;
  bool result;             // what the wait returns
  std::string response;    // what the response holds afterwards
  double waitsOutSeconds;  // 0: does not wait for its deadline
  std::vector<std::string> lines;
};

void PrintTo(const HangUpCase& c, std::ostream* os) { *os << c.name; }

class HangUp : public testing::TestWithParam<HangUpCase> {};

// A serial port waits out the attempt: an unplugged USB sensor is only seen
// as silence, and the caller's attempts decide. A TCP connection the sensor
// closed fails at once: no reply can come on it.
TEST_P(HangUp, ReplyWaitGivesTheTransportsOutcome) {
  const HangUpCase& c = GetParam();
  const HangUpOutcome outcome = c.run();
  EXPECT_EQ(outcome.result, c.result);
  EXPECT_EQ(outcome.response, c.response);
  EXPECT_EQ(outcome.lines, c.lines);
  if (c.waitsOutSeconds > 0.0) {
    EXPECT_GE(outcome.seconds, c.waitsOutSeconds);
    // Waiting, not spinning on a descriptor that stays readable.
    EXPECT_LT(outcome.cpuSeconds, 0.25 * outcome.seconds);
  }
  EXPECT_FALSE(outcome.nextCommandSent);
}

HangUpOutcome newerSerialHangUp() {
  NewerSerialPeer peer;
  StdoutCapture quiet;
  DriverConfiguration configuration(peer.configPath);
  BusSlots bus;
  TarvoBinaryCommunicationInterfaceHandler handler(&configuration, &bus.frames, &bus.mutex,
                                                   &bus.newFrameCount, &bus.checkerCondition,
                                                   &bus.dataCondition);
  EXPECT_TRUE(handler.openCommunication());
  peer.sensor.vanish();
  HangUpOutcome outcome = measureWait(
      [&handler](std::string& response) { return handler.readResponse('\n', response); });
  outcome.nextCommandSent = handler.sendCommand("rh,23,1,\n");
  EXPECT_EQ(plainLines(quiet.take()).back(), error("Failed to send command: Input/output error"));
  handler.closeCommunication();
  return outcome;
}

HangUpOutcome gen0SerialHangUp() {
  StdoutCapture quiet;
  Gen0Rig rig;
  EXPECT_TRUE(rig.handler->openCommunication());
  rig.sensor.vanish();
  HangUpOutcome outcome = measureWait([&rig](std::string& response) {
    return rig.handler->readResponse("r,0,R,0", response);
  });
  outcome.nextCommandSent = rig.handler->sendCommand("R\n");
  EXPECT_EQ(plainLines(quiet.take()).back(), error("Failed to send command: Input/output error"));
  rig.handler->closeCommunication();
  return outcome;
}

HangUpOutcome networkHangUp() {
  tarvo_sim::NetworkSensorSimulator sensor;
  sensor.setUdpTarget("127.0.0.1", kHostPort);
  sensor.closeConnectionAfter(6);  // the open's six; the next one closes it
  StdoutCapture quiet;
  SocketRig rig(SocketSettings{});
  EXPECT_TRUE(rig.handler->openCommunication());
  EXPECT_TRUE(rig.handler->sendCommand("rh,23,1,\n"));
  HangUpOutcome outcome = measureWait(
      [&rig](std::string& response) { return rig.handler->readResponse('\n', response); });
  // The close shows on the sending side too, once the peer has reset it.
  for (int attempt = 0; attempt < 100 && outcome.nextCommandSent; ++attempt) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    outcome.nextCommandSent = rig.handler->sendCommand("rh,23,1,\n");
  }
  rig.handler->closeCommunication();
  return outcome;
}

INSTANTIATE_TEST_SUITE_P(
    Transports, HangUp,
    testing::Values(
        HangUpCase{"Tarvo_Binary", newerSerialHangUp, true, "held", 1.0, {}},
        // The first generation gathers each reply afresh.
        HangUpCase{"Tarvo_Binary_gen0", gen0SerialHangUp, true, "", 2.0,
                   {warn("Timeout while reading from serial port")}},
        HangUpCase{"Tarvo_Socket", networkHangUp, false, "held", 0.0, {}}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace tarvo::test
