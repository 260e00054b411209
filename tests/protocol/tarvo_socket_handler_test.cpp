// The network handler against the simulated network sensor, inside a private
// network namespace (see private_network_main.cpp): TCP command channel, UDP
// target registers, binding, datagram checks and a closing sensor.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "socket_test_support.hpp"

namespace tarvo::test {
namespace {

using Clock = std::chrono::steady_clock;
using tarvo_sim::NetworkSensorSimulator;

TEST(SocketHandler, OpenReadsTheUdpTargetFromTheRegisters) {
  NetworkSensorSimulator sensor;
  sensor.setStreamingEnabled(false);
  sensor.setUdpTarget("192.168.1.10", 50000);
  SocketRig rig(SocketSettings{});
  StdoutCapture capture;
  ASSERT_TRUE(rig.handler->openCommunication());
  const auto lines = plainLines(capture.take());
  EXPECT_EQ(lines, (std::vector<std::string>{
                       info("TCP connection to sensor at 127.0.0.2:23"),
                       info("Transitioning to CONFIG state to read UDP configuration..."),
                       info("Transitioning sensor to CONFIG state ..."),
                       info("Sensor in CONFIG state, reading UDP configuration..."),
                       info("Sensor was pre-configured to send UDP packets to 192.168.1.10:50000"),
                       info("UDP socket bound to port 50000 and ready to receive")}));
  EXPECT_EQ(rig.handler->getUdpBroadcastAddress(), "192.168.1.10");
  EXPECT_EQ(rig.handler->getUdpBroadcastPort(), 50000);
  EXPECT_EQ(sensor.model().commands(),
            (std::vector<std::string>{"wh,1,2,1", std::string("rh,30,1,\0", 9),
                                      std::string("rh,30,2,\0", 9), std::string("rh,30,3,\0", 9),
                                      std::string("rh,30,4,\0", 9), "rh,31,1,0"}));
  // The port is really taken: a socket without port reuse cannot have it.
  EXPECT_FALSE(canBindUdp(50000));

  StdoutCapture closing;
  EXPECT_TRUE(rig.handler->closeCommunication());
  // A second close still returns true, and only one pair of "closed" lines is expected, so closing
  // an already closed handler prints nothing.
  EXPECT_TRUE(rig.handler->closeCommunication());
  EXPECT_EQ(plainLines(closing.take()),
            (std::vector<std::string>{info("TCP socket closed"), info("UDP socket closed")}));
  // Once closed, the port can be bound again without reuse, which shows the handler's socket
  // really went away.
  EXPECT_TRUE(canBindUdp(50000));
}

// With nothing opened, close succeeds silently and the UDP getters report 0 and an empty address.
TEST(SocketHandler, NeverOpenedHandlerClosesSilently) {
  SocketRig rig(SocketSettings{});
  StdoutCapture capture;
  EXPECT_TRUE(rig.handler->closeCommunication());
  EXPECT_EQ(capture.take(), "");
  EXPECT_EQ(rig.handler->getUdpBroadcastPort(), 0);
  EXPECT_EQ(rig.handler->getUdpBroadcastAddress(), "");
}

TEST(SocketHandler, RepliesSplitOverSegmentsAreCollected) {
  NetworkSensorSimulator sensor;
  sensor.setSplitReplies(true);
  sensor.setUdpTarget("127.0.0.1", kHostPort);
  SocketRig rig(SocketSettings{});
  StdoutCapture capture;
  EXPECT_TRUE(rig.handler->openCommunication());
  const auto lines = plainLines(capture.take());
  // No "Retrying" line means a reply arriving in pieces is assembled within one read, not taken as
  // a missing reply.
  EXPECT_EQ(countContaining(lines, "Retrying"), 0u);
  EXPECT_EQ(rig.handler->getUdpBroadcastPort(), kHostPort);
  rig.handler->closeCommunication();
}

// Anything on port 23 may send anything: a megabyte line before each reply,
// of letters or of status digits, neither crashes nor hides the reply.
TEST(SocketHandler, MegabyteLinesBeforeTheRepliesAreSkipped) {
  // Each prefix is 1 << 20 = 1,048,576 repeated characters plus a reply-like head, sent ahead of
  // every real reply. Each case gets its own simulator and rig, so nothing carries over between
  // them.
  const std::string lines[] = {"wh,0," + std::string(1 << 20, 'A') + "\n",
                               "rh," + std::string(1 << 20, '7') + ",1\n"};
  for (const std::string& line : lines) {
    NetworkSensorSimulator sensor;
    sensor.model().setReplyPrefix(line);
    sensor.setUdpTarget("127.0.0.1", kHostPort);
    SocketRig rig(SocketSettings{});
    StdoutCapture capture;
    EXPECT_TRUE(rig.handler->openCommunication());
    // The log is drained but not checked; the test only needs the open to succeed and the port to
    // be read.
    capture.take();
    EXPECT_EQ(rig.handler->getUdpBroadcastPort(), kHostPort);
    rig.handler->closeCommunication();
  }
}

TEST(SocketHandler, UnreachableSensorFailsTheOpen) {
  SocketSettings settings;
  settings.sensorAddress = "127.0.0.9";  // nothing listens there
  SocketRig rig(settings);
  StdoutCapture capture;
  EXPECT_FALSE(rig.handler->openCommunication());
  const auto lines = plainLines(capture.take());
  ASSERT_EQ(lines.size(), 3u);
  // Two wordings are accepted for the refused connect, depending on which path reports it.
  EXPECT_TRUE(lines[0] == error("connect() error: Connection refused") ||
              lines[0] == error("connect timeout/error: Connection refused"))
      << lines[0];
  EXPECT_EQ(lines[1], error("Failed to establish TCP connection to 127.0.0.9"));
  EXPECT_EQ(lines[2],
            error("Check if the host machine is connected to the same network as the sensor"));
  StdoutCapture closing;
  // A failed connect leaves nothing to close, so close prints no line.
  rig.handler->closeCommunication();
  EXPECT_EQ(closing.take(), "");
}

TEST(SocketHandler, SensorThatNeverCompletesTheHandshakeTimesOut) {
  const StalledCommandPort port("127.0.0.4");
  ASSERT_TRUE(port.bound);
  SocketRig rig(port.settings);
  StdoutCapture capture;
  const auto start = Clock::now();
  EXPECT_FALSE(rig.handler->openCommunication());
  const double elapsed = std::chrono::duration<double>(Clock::now() - start).count();
  const auto lines = plainLines(capture.take());
  EXPECT_EQ(lines, (std::vector<std::string>{
                       error("TCP connection timeout"),
                       error("Failed to establish TCP connection to 127.0.0.4"),
                       error("Check if the host machine is connected to the same network as the "
                             "sensor")}));
  // At least 4.9 s shows the open waited out its connect timeout instead of failing at once; the
  // upper bound only leaves room for a loaded machine.
  EXPECT_GE(elapsed, 4.9);
  EXPECT_LT(elapsed, 30.0);
}

TEST(SocketHandler, PortInUseFailsTheOpenAndClosesTheConnection) {
  NetworkSensorSimulator sensor;
  sensor.setUdpTarget("127.0.0.1", kHostPort);
  // The port is taken without reuse, so the handler's bind on kHostPort must fail with EADDRINUSE.
  const int holder = bindUdpWithoutReuse(kHostPort);
  ASSERT_GE(holder, 0);
  SocketRig rig(SocketSettings{});
  StdoutCapture capture;
  EXPECT_FALSE(rig.handler->openCommunication());
  const auto lines = plainLines(capture.take());
  const std::string port = std::to_string(kHostPort);
  // inOrder lets other lines appear between these three, such as the earlier connection messages.
  EXPECT_TRUE(inOrder(lines, {error("bind() error: Address already in use"),
                              error("Failed to bind UDP socket on port " + port),
                              error("Check if the host machine UDP port " + port +
                                    " is not already in use")}));
  close(holder);
  StdoutCapture closing;
  rig.handler->closeCommunication();
  EXPECT_EQ(closing.take(), "");
  // The sensor accepted exactly one TCP connection, so the failure came after connecting. The
  // silent close above shows that the failed open had already shut that connection.
  EXPECT_TRUE(waitFor([&] { return sensor.connectionsAccepted() == 1; }));
}

TEST(SocketHandler, ConnectionClosedMidCommandFailsAtOnce) {
  NetworkSensorSimulator sensor;
  sensor.setUdpTarget("127.0.0.1", kHostPort);
  sensor.closeConnectionAfter(2);  // the CONFIG write and the first address part
  SocketRig rig(SocketSettings{});
  StdoutCapture capture;
  const auto start = Clock::now();
  EXPECT_FALSE(rig.handler->openCommunication());
  const double elapsed = std::chrono::duration<double>(Clock::now() - start).count();
  const auto lines = plainLines(capture.take());
  EXPECT_EQ(countContaining(lines, "Retrying"), 0u);
  EXPECT_EQ(lines.back(), error("Reading from sensor failed"));
  // Under 5 s, because a closed connection fails the read at once rather than going through the
  // one-per-attempt waits a silent sensor gets.
  EXPECT_LT(elapsed, 5.0);
  StdoutCapture closing;
  rig.handler->closeCommunication();
  EXPECT_EQ(closing.take(), "");
}

TEST(SocketHandler, SendingAfterTheSensorClosedRaisesNoSignal) {
  NetworkSensorSimulator sensor;
  sensor.setUdpTarget("127.0.0.1", kHostPort);
  // Six commands are exactly the six the open sends in the first test, so the open completes and
  // the next command meets a closed connection.
  sensor.closeConnectionAfter(6);  // everything the open sends
  SocketRig rig(SocketSettings{});
  ASSERT_TRUE(rig.handler->openCommunication());
  StdoutCapture capture;
  for (int attempt = 0; attempt < 4; ++attempt) {
    EXPECT_FALSE(rig.handler->transitionToRunState());
    // The first write after the peer closes may still succeed, so at least one failure line is
    // required, not four. The pauses let the closed state reach this side before the next send,
    // and the process must survive each of them.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  const auto lines = plainLines(capture.take());
  EXPECT_GE(countContaining(lines, "Failed to send command: wh,1,2,2"), 1u);
  EXPECT_EQ(countContaining(lines, "Retrying"), 0u);
  rig.handler->closeCommunication();
}

TEST(SocketHandler, SilentSensorEndsEachWaitAndFailsAfterTwentyAttempts) {
  NetworkSensorSimulator sensor;
  sensor.setUdpTarget("127.0.0.1", kHostPort);
  SocketRig rig(SocketSettings{});
  ASSERT_TRUE(rig.handler->openCommunication());
  sensor.model().setSilent(true);
  StdoutCapture capture;
  const auto start = Clock::now();
  EXPECT_FALSE(rig.handler->transitionToRunState());
  const double elapsed = std::chrono::duration<double>(Clock::now() - start).count();
  const auto lines = plainLines(capture.take());
  // Exactly 20 retry lines, numbered up to 20/20, followed by the failure lines in this order.
  EXPECT_EQ(countContaining(lines, "Retrying to read response from sensor (attempt "), 20u);
  EXPECT_TRUE(inOrder(lines, {warn("Retrying to read response from sensor (attempt 20/20)"),
                              error("Sensor acknowledgment not received"),
                              error("Check that the sensor is connected and powered on"),
                              error("Writing to sensor failed")}));
  // Twenty waits taking at least 19 s show each wait ends on its own timeout; 90 s only bounds a
  // hang.
  EXPECT_GE(elapsed, 19.0);
  EXPECT_LT(elapsed, 90.0);
  rig.handler->closeCommunication();
}

// --- datagram checks --------------------------------------------------------

struct DatagramCase {
  // Shown by SCOPED_TRACE so a failure names its case.
  const char* name;
  std::vector<std::uint8_t> bytes;
  // The address the simulator sends the datagram from; the rig expects 127.0.0.2.
  std::string from;
  // Whether exactly one frame should reach the bus.
  bool published;
  std::string warning;  // empty: no line at all
  // Whether the handler's CRC error counter should rise by one.
  bool countsCrcError;
};

std::vector<std::uint8_t> goodFrame(float fx) {
  newer_sensor::FrameContent content;
  content.wrench.fx = fx;
  // A compact frame with timestamp 1000; only fx differs between cases, so a published frame can
  // be traced back to its case.
  return newer_sensor::encodeCompactFrame(1000, content);
}

std::vector<std::uint8_t> withTail(std::vector<std::uint8_t> bytes, std::size_t extra) {
  // Padding with 0x5A lengthens the datagram without touching the frame itself.
  bytes.resize(bytes.size() + extra, 0x5A);
  return bytes;
}

std::vector<std::uint8_t> resized(std::vector<std::uint8_t> bytes, std::size_t size) {
  bytes.resize(size);
  return bytes;
}

std::vector<std::uint8_t> withFirstByte(std::vector<std::uint8_t> bytes, std::uint8_t first) {
  bytes[0] = first;
  return bytes;
}

std::vector<std::uint8_t> withBadCrc(std::vector<std::uint8_t> bytes) {
  // Flipping the lowest bit of the last checksum byte makes the stored CRC disagree with the
  // covered bytes.
  bytes.back() ^= 0x01;
  return bytes;
}

TEST(SocketDatagrams, EachDatagramIsJudgedByItsSizeSourceAndCrc) {
  NetworkSensorSimulator sensor;
  sensor.setUdpTarget("127.0.0.1", kHostPort);
  sensor.setStreamingEnabled(false);
  SocketSettings settings;
  // App mode 1 selects the compact 37-byte layout that goodFrame produces.
  settings.appMode = 1;
  SocketRig rig(settings);
  ASSERT_TRUE(rig.handler->openCommunication());
  ASSERT_TRUE(rig.handler->configureSensorOperation());
  // One capture for the whole run, installed before the reader thread starts.
  StdoutCapture capture;
  rig.handler->startStreaming();

  const std::string crcWarning = warn("CRC mismatch - Dropping frame");
  // Under four bytes a datagram is dropped with no line and no count. From four bytes up a bad CRC
  // warns and counts. The 36-byte prefix lacks only the last byte, which a reused buffer could
  // still hold from the first good frame, so its warning shows only the received bytes are
  // checked. Extra tail bytes and a wrong sync byte still publish, while a foreign source warns
  // without counting.
  const std::vector<DatagramCase> cases = {
      {"good frame", goodFrame(1.0f), "127.0.0.2", true, "", false},
      {"empty", {}, "127.0.0.2", false, "", false},
      {"three bytes", {0xAA, 1, 2}, "127.0.0.2", false, "", false},
      {"four bytes", {0xAA, 1, 2, 3}, "127.0.0.2", false, crcWarning, true},
      {"prefix of the last good frame", resized(goodFrame(1.0f), 36), "127.0.0.2", false,
       crcWarning, true},
      {"bad crc", withBadCrc(goodFrame(2.0f)), "127.0.0.2", false, crcWarning, true},
      {"longer than a frame", withTail(goodFrame(3.0f), 24), "127.0.0.2", true, "", false},
      {"no sync byte but good crc", withFirstByte(goodFrame(4.0f), 0x00), "127.0.0.2", true, "",
       false},
      {"wrong source", goodFrame(5.0f), "127.0.0.3", false,
       warn("Ignoring packet from unexpected source: 127.0.0.3 (expected: 127.0.0.2)"), false},
  };
  std::uint32_t crcErrors = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Empties the bus so that only this datagram's frame can be counted.
    rig.bus.take();
    crcErrors += c.countsCrcError ? 1 : 0;
    capture.take();
    sensor.sendDatagram(c.bytes, c.from);
    if (c.published) {
      EXPECT_TRUE(waitFor([&] { return rig.bus.queued() == 1; }));
    } else {
      // There is no event to wait for when nothing should arrive, so a fixed 200 ms stands in for
      // "long enough".
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
    const auto lines = plainLines(capture.take());
    const auto frames = rig.bus.take();
    EXPECT_EQ(frames.size(), c.published ? 1u : 0u);
    if (c.published && !frames.empty()) {
      EXPECT_EQ(frames[0].wrench.fx, [&] {
        float fx;
        // fx sits at offset 3, after the sync byte and the two status bytes; memcpy reads it
        // without an unaligned float access.
        std::memcpy(&fx, &c.bytes[3], sizeof fx);
        return fx;
      }());
      EXPECT_EQ(frames[0].timestamp, 1000u);
    }
    if (c.warning.empty()) {
      // front() is evaluated only when the expectation fails, which is exactly when lines is
      // non-empty.
      EXPECT_TRUE(lines.empty()) << lines.front();
    } else {
      EXPECT_EQ(lines, std::vector<std::string>{c.warning});
    }
  }
  // Stopping first ends the reader thread, so the counter read next is no longer changing.
  rig.handler->stopStreaming();
  // The counter belongs to the reader thread: read it once the thread is gone.
  EXPECT_EQ(rig.handler->getCrcErrorCount(), crcErrors);
  rig.handler->closeCommunication();
}

}  // namespace
}  // namespace tarvo::test
