// A program that links the driver starts a child while its driver holds the
// serial port or the network session: the child keeps none of the driver's
// descriptors, so once the driver has shut down and gone a second driver
// opens the same port or session while the child still runs. Runs inside a
// private network namespace.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "driver_beside_child.hpp"
#include "transport_peers.hpp"

namespace tarvo::test {
namespace {

class ChildStartedWhileTheDriverHoldsItsTransport : public testing::TestWithParam<TransportCase> {};

TEST_P(ChildStartedWhileTheDriverHoldsItsTransport, KeepsNothingAndASecondDriverOpensIt) {
  const std::unique_ptr<TransportPeer> peer = GetParam().makePeer();
  const auto outcome = child_process::runDriverBesideChild<StdoutCapture>(peer->configPath);
  EXPECT_EQ("", outcome.failure) << outcome.log;
  EXPECT_THAT(outcome.shared, testing::IsEmpty());
  EXPECT_TRUE(outcome.secondOpened) << outcome.log;
  EXPECT_TRUE(outcome.childRanThroughout);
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
