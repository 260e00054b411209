// A driver and a bare Bus destroyed while their handler streams, on the
// serial and network interfaces: the reader thread stops before anything it
// publishes into goes (the sanitizer builds run these too). Runs inside a
// private network namespace.

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "core/bus.hpp"
#include "core/streaming_bus.hpp"
#include "tarvo/tarvo_driver.hpp"
#include "transport_peers.hpp"

namespace tarvo::test {
namespace {

class DestroyedWhileStreaming : public testing::TestWithParam<TransportCase> {};

TEST_P(DestroyedWhileStreaming, DriverShutsDownFirst) {
  const std::unique_ptr<TransportPeer> peer = GetParam().makePeer();
  StdoutCapture capture;
  {
    TarvoDriver driver(peer->configPath);
    ASSERT_TRUE(driver.configure());
    ASSERT_TRUE(driver.activate());
    driver.readFrameFromStream();
  }
  const std::vector<std::string> lines = plainLines(capture.take());
  EXPECT_TRUE(inOrder(lines, {warn("Attempting to shutdown from ACTIVE state. Deactivating first..."),
                              info("Data streaming has been stopped"),
                              driverLine("TarvoDriver in FINALIZED state"),
                              info("Driver class destroyed")}))
      << testing::PrintToString(lines);
}

TEST_P(DestroyedWhileStreaming, BusStopsTheReaderBeforeItsMembersGo) {
  const std::unique_ptr<TransportPeer> peer = GetParam().makePeer();
  StdoutCapture capture;
  DriverConfiguration configuration(peer->configPath);
  std::size_t beforeDestruction = 0;
  {
    Bus bus(configuration);
    ASSERT_TRUE(startStreamingOnBus(bus));
    ASSERT_TRUE(waitForQueuedFrame(bus));
    ASSERT_TRUE(bus.getHandler().isStreaming());
    beforeDestruction = plainLines(capture.take()).size();
  }
  // The Bus's destructor stopped the reader: its line is the one written then.
  EXPECT_EQ(plainLines(capture.take()),
            std::vector<std::string>{info("Data streaming has been stopped")});
  EXPECT_GT(beforeDestruction, 0u);
}

INSTANTIATE_TEST_SUITE_P(
    Interfaces, DestroyedWhileStreaming,
    testing::Values(
        // Fast rates: the reader is busy publishing when the Bus goes.
        TransportCase{"Tarvo_Binary",
                      [] { return std::make_unique<NewerSerialPeer>(2, 14); }},  // 3200 Hz
        TransportCase{"Tarvo_Binary_gen0",
                      [] { return std::make_unique<Gen0SerialPeer>(64); }},  // 800 Hz
        TransportCase{"Tarvo_Socket",
                      [] { return std::make_unique<NetworkPeer>(10); }}),  // 800 Hz
    [](const auto& info) { return std::string(info.param.interfaceName); });

}  // namespace
}  // namespace tarvo::test
