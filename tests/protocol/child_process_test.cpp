// A program that links the driver starts a child while its driver holds the
// serial port or the network session: the child keeps none of the driver's
// descriptors, so once the driver has shut down and gone a second driver
// opens the same port or session while the child still runs. Runs inside a
// private network namespace.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>

#include "child_process.hpp"
#include "tarvo/tarvo_driver.hpp"
#include "transport_peers.hpp"

namespace tarvo::test {
namespace {

using child_process::openedSince;
using child_process::ownDescriptorTargets;
using child_process::sharedWith;
using child_process::SleepingChild;

class ChildStartedWhileTheDriverHoldsItsTransport : public testing::TestWithParam<TransportCase> {};

TEST_P(ChildStartedWhileTheDriverHoldsItsTransport, KeepsNothingAndASecondDriverOpensIt) {
  const std::unique_ptr<TransportPeer> peer = GetParam().makePeer();
  StdoutCapture capture;
  const auto before = ownDescriptorTargets();
  auto first = std::make_unique<TarvoDriver>(peer->configPath);
  ASSERT_TRUE(first->configure()) << capture.take();
  ASSERT_TRUE(first->activate()) << capture.take();
  const auto driverDescriptors = openedSince(before, ownDescriptorTargets());
  ASSERT_FALSE(driverDescriptors.empty());

  SleepingChild child;
  ASSERT_TRUE(child.started()) << std::strerror(child.spawnError());
  EXPECT_THAT(sharedWith(child.pid(), driverDescriptors), testing::IsEmpty());

  EXPECT_TRUE(first->shutdown());
  first.reset();
  capture.take();

  TarvoDriver second(peer->configPath);
  EXPECT_TRUE(second.configure()) << capture.take();
  EXPECT_TRUE(second.activate()) << capture.take();
  EXPECT_TRUE(child.running());
  EXPECT_TRUE(second.shutdown());
}

INSTANTIATE_TEST_SUITE_P(
    Interfaces, ChildStartedWhileTheDriverHoldsItsTransport,
    testing::Values(TransportCase{"Tarvo_Binary", [] { return std::make_unique<NewerSerialPeer>(); }},
                    TransportCase{"Tarvo_Binary_gen0",
                                  [] { return std::make_unique<Gen0SerialPeer>(); }},
                    TransportCase{"Tarvo_Socket", [] { return std::make_unique<NetworkPeer>(); }}),
    [](const auto& info) { return std::string(info.param.interfaceName); });

}  // namespace
}  // namespace tarvo::test
