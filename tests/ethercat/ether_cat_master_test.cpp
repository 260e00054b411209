// Master start-up, port handling and the slave state switching behind RUN and CONFIG.

#include <fcntl.h>
#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <vector>

#include "ethercat_test_support.hpp"

namespace {

using ethercat_slave::Generation;
using ethercat_slave::SimulatedEtherCatNetwork;
using ethercat_slave::SimulatedEtherCatSensor;
using ethercat_test::CapturedOutput;
using ethercat_test::ConfigFile;
using ethercat_test::countLines;
using ethercat_test::HandlerRig;
using ethercat_test::messagesOf;
using tarvo::CoeBaseCommunicationInterfaceHandler;
using tarvo::CoeCommunicationInterfaceHandler;
using tarvo::EtherCatMaster;

// Every fixture and test that builds a network attaches it to this name, so the master finds its
// slaves here. The no-slaves test at 315 builds none, yet the port still opens.
constexpr const char* kInterface = "lo";

// The master's own check refuses this name, while a bare ecx_init on it still returns 1, as the
// first test shows.
constexpr const char* kNoInterface = "nosuch0";

// This is the first of the two ERROR lines the master prints for a refused name, and the prefix
// must stay word for word. Calls that pass false as the last argument count any line containing
// the fragment; these calls pass nothing and use the default.
std::string initFailed(const std::string& name) {
  return "[EtherCAT_master] EtherCAT initialization failed on network interface " + name;
}

// This is the second refusal line, printed after initFailed. The loop at 299 expects exactly these
// two ERROR messages and no third.
std::string checkName(const std::string& name) {
  return "[EtherCAT_master] Check if " + name + " is a valid network interface in your host machine";
}

// SOEM 1.4.0 opens a port on a name that is no interface and reports success;
// the stand-in does the same, so only the master's own check can refuse it.
TEST(EtherCatMasterTest, StandInAcceptsANameThatIsNoInterfaceAsSoemDoes) {
  // Calling the library directly on the master's context skips init, so nothing here checks the
  // name before the port opens.
  EtherCatMaster master;
  EXPECT_EQ(1, ecx_init(&master.context, kNoInterface));
  // No slave answers on this name, so the scan finds 0.
  EXPECT_EQ(0, ecx_config_init(&master.context, FALSE));
  // Closing here keeps the port opened at 291 from staying open into later tests.
  ecx_close(&master.context);
}

TEST(EtherCatMasterTest, NameThatIsNoInterfaceFailsWithTwoErrorLines) {
  // A bus under the name shows whether the master asked the library at all.
  SimulatedEtherCatSensor sensor(Generation::genA);
  // The four names are one that does not exist, an empty one, one of 22 characters, and "LO",
  // which differs from "lo" only in case. Each one is refused.
  for (const std::string& name : {std::string(kNoInterface), std::string(""),
                                 std::string("lo-but-much-too-long-0"), std::string("LO")}) {
    // A bus and a master are built anew for each name, so portsOpened counts only this name's
    // attempt. A count of 0 at 311 shows the master refused before asking the library, even though
    // a slave waits under that name.
    SimulatedEtherCatNetwork network(name, {&sensor});
    EtherCatMaster master;
    CapturedOutput output;
    EXPECT_FALSE(master.init(name.c_str()));
    const std::string text = output.take();
    EXPECT_EQ(1, countLines(text, "ERROR", initFailed(name))) << name;
    EXPECT_EQ(1, countLines(text, "ERROR", checkName(name))) << name;
    EXPECT_EQ(2u, messagesOf(text, "ERROR").size()) << name;
    // Passing false counts any line containing the text, so no form of the success line may
    // appear.
    EXPECT_EQ(0, countLines(text, "INFO", "[EtherCAT_master] EtherCAT master initialized", false));
    EXPECT_FALSE(master.initialized);
    EXPECT_EQ(0, network.portsOpened()) << name;
  }
}

TEST(EtherCatMasterTest, InterfaceWithoutSlavesGivesNoSlavesFound) {
  EtherCatMaster master;
  CapturedOutput output;
  // With no network built, "lo" opens, as the INFO line shows, and the failure is only the empty
  // scan. That is why initFailed must not appear.
  EXPECT_FALSE(master.init(kInterface));
  const std::string text = output.take();
  EXPECT_EQ(1, countLines(text, "INFO",
                          "[EtherCAT_master] EtherCAT master initialized on network interface lo"));
  EXPECT_EQ(1, countLines(text, "ERROR", "[EtherCAT_master] No slaves found"));
  EXPECT_EQ(0, countLines(text, "ERROR", initFailed(kInterface)));
  EXPECT_FALSE(master.initialized);
}

TEST(EtherCatMasterTest, NoSlavesClosesThePortAtOnce) {
  SimulatedEtherCatNetwork network(kInterface, {});
  {
    EtherCatMaster master;
    CapturedOutput output;
    EXPECT_FALSE(master.init(kInterface));
    const std::string text = output.take();
    EXPECT_EQ(1, countLines(text, "INFO",
                            "[EtherCAT_master] EtherCAT master initialized on network interface "
                            "lo"));
    EXPECT_EQ(1, countLines(text, "ERROR", "[EtherCAT_master] No slaves found"));
    EXPECT_FALSE(master.initialized);
    // init opened the port once and closed it itself on finding no slaves, before the master goes
    // out of scope.
    EXPECT_EQ(1, network.portsOpened());
    EXPECT_EQ(1, network.portsClosed());
  }
  EXPECT_EQ(1, network.portsClosed());  // the destructor does not close it again
}

TEST(EtherCatMasterTest, SlavesFoundInitializesAndClosesOnce) {
  SimulatedEtherCatSensor sensor(Generation::genA);
  SimulatedEtherCatNetwork network(kInterface, {&sensor});
  {
    EtherCatMaster master;
    CapturedOutput output;
    EXPECT_TRUE(master.init(kInterface));
    // The second close still logs the closed message, giving the count of 2 at 356. The port
    // itself closes only once, as 361 shows, and the destructor adds no further close.
    master.close();
    master.close();
    const std::string text = output.take();
    EXPECT_EQ(1, countLines(text, "INFO", "[EtherCAT_master] Slaves found: 1"));
    // This prefix, with a space instead of an underscore and with a trailing space, differs from
    // the init messages and has to match exactly.
    EXPECT_EQ(2, countLines(text, "INFO",
                            "[EtherCAT Master] EtherCAT interface has been closed successfully "));
    EXPECT_FALSE(master.initialized);
  }
  EXPECT_EQ(1, network.portsOpened());
  EXPECT_EQ(1, network.portsClosed());
}

TEST(EtherCatMasterTest, DestructorClosesAnInitializedMaster) {
  // Two sensors of different generations are counted as two slaves, and slaveCount holds that
  // number after init.
  SimulatedEtherCatSensor first(Generation::gen0);
  SimulatedEtherCatSensor second(Generation::genA);
  SimulatedEtherCatNetwork network(kInterface, {&first, &second});
  {
    EtherCatMaster master;
    CapturedOutput output;
    ASSERT_TRUE(master.init(kInterface));
    EXPECT_EQ(1, countLines(output.take(), "INFO", "[EtherCAT_master] Slaves found: 2"));
    EXPECT_EQ(2, master.slaveCount);
  }
  // No close() was called here, so the destructor closed the initialized port, once.
  EXPECT_EQ(1, network.portsClosed());
}

// The library opens the port's socket without close-on-exec, as SOEM 1.4.0
// does; the master sets it.
TEST(EtherCatMasterTest, PortSocketIsCloseOnExecThoughTheLibraryOpensItWithout) {
  SimulatedEtherCatSensor sensor(Generation::genA);
  SimulatedEtherCatNetwork network(kInterface, {&sensor});
  {
    // The bare master is scoped and closed before the real one opens, so the two sockets never
    // coexist.
    EtherCatMaster bare;
    ASSERT_EQ(1, ecx_init(&bare.context, kInterface));
    const int flags = fcntl(bare.port.sockhandle, F_GETFD);
    EXPECT_GE(flags, 0);
    // Straight from ecx_init, the socket lacks FD_CLOEXEC and would be inherited by a program
    // started through exec.
    EXPECT_EQ(0, flags & FD_CLOEXEC);
    ecx_close(&bare.context);
  }
  EtherCatMaster master;
  CapturedOutput output;
  ASSERT_TRUE(master.init(kInterface));
  // F_GETFD returns a negative value on error, hence the EXPECT_GE before the flag is checked.
  const int flags = fcntl(master.port.sockhandle, F_GETFD);
  EXPECT_GE(flags, 0);
  EXPECT_NE(0, flags & FD_CLOEXEC);
}

TEST(EtherCatMasterTest, ContextPointsIntoTheMaster) {
  EtherCatMaster master;
  // The context is wired to the master's own members at construction, before any init, which is
  // what lets the direct library calls at 291 and 385 work on a fresh master.
  EXPECT_EQ(&master.port, master.context.port);
  EXPECT_EQ(master.slaveList, master.context.slavelist);
  EXPECT_EQ(&master.slaveCount, master.context.slavecount);
  EXPECT_EQ(200, master.context.maxslave);
  EXPECT_EQ(master.groupList, master.context.grouplist);
  EXPECT_EQ(2, master.context.maxgroup);
  EXPECT_EQ(&master.errorFlag, master.context.ecaterror);
  EXPECT_EQ(&master.errorList, master.context.elist);
  EXPECT_EQ(nullptr, master.context.FOEhook);
  EXPECT_EQ(nullptr, master.context.EOEhook);
  EXPECT_EQ(0, master.context.manualstatechange);
  EXPECT_EQ(0, master.context.DCtO);  // the library's own
  EXPECT_EQ(0, master.context.DCl);
  EXPECT_FALSE(master.initialized);
}

struct FormatCase {
  std::uint16_t state;
  const char* text;
};

// A failing case is named by its numeric state rather than by the expected text.
void PrintTo(const FormatCase& c, std::ostream* os) { *os << c.state; }

class FormatSlaveStateTest : public testing::TestWithParam<FormatCase> {};

TEST_P(FormatSlaveStateTest, NameThenPaddedHex) {
  EXPECT_EQ(GetParam().text, CoeBaseCommunicationInterfaceHandler::formatSlaveState(GetParam().state));
}

// Only the exact values 1, 2, 4 and 8 get a name, and any other value prints only the four
// upper-case hex digits. For example, 0x12 holds the PRE_OP bit plus 0x10 but prints "(0x0012)",
// and 0 prints "(0x0000)".
INSTANTIATE_TEST_SUITE_P(States, FormatSlaveStateTest,
                         testing::Values(FormatCase{1, "INIT (0x0001)"},
                                         FormatCase{2, "PRE_OP (0x0002)"},
                                         FormatCase{4, "SAFE_OP (0x0004)"},
                                         FormatCase{8, "OPERATIONAL (0x0008)"},
                                         FormatCase{0, "(0x0000)"}, FormatCase{3, "(0x0003)"},
                                         FormatCase{0x12, "(0x0012)"},
                                         FormatCase{0x18, "(0x0018)"},
                                         FormatCase{0xABCD, "(0xABCD)"}));

// A handler opened on a one-sensor bus, for the state switching.
class SlaveStateTest : public testing::Test {
 protected:
  // The handler opens with its output captured and never asserted. The state requests made during
  // opening are saved, and then those requests and the timed calls are cleared, so each test sees
  // only its own.
  SlaveStateTest()
      : sensor(Generation::genA),
        network(kInterface, {&sensor}),
        config(ethercat_test::kGenAName, kInterface, ethercat_test::genAParams()) {
    CapturedOutput quiet;
    rig = std::make_unique<HandlerRig<CoeCommunicationInterfaceHandler>>(config.path);
    opened = rig->handler->openCommunication();
    scanRequests = sensor.requestedStates();
    sensor.clearRequestedStates();
    network.clearTimedCalls();
  }

  // The members are initialized in declaration order, and network takes &sensor, so sensor must
  // stay declared before network. In reverse order, rig is destroyed first, while the bus still
  // exists.
  SimulatedEtherCatSensor sensor;
  SimulatedEtherCatNetwork network;
  ConfigFile config;
  // Held through a pointer so that it is built in the constructor body, after config exists and
  // while the output is captured.
  std::unique_ptr<HandlerRig<CoeCommunicationInterfaceHandler>> rig;
  // The outcome is stored rather than asserted in the constructor, so each test checks it first
  // with ASSERT_TRUE.
  bool opened = false;
  std::vector<std::uint16_t> scanRequests;  // made while opening
};

TEST_F(SlaveStateTest, OpenCommunicationComputesTheExpectedWorkingCounter) {
  ASSERT_TRUE(opened);
  // With one slave, this is 2 x 1 + 1.
  EXPECT_EQ(3, rig->handler->getExpectedWkc());  // 2 x outputs + inputs
}

// As SOEM 1.4.0: the scan resets to INIT and requests PRE_OP (both with the
// error acknowledged) and waits for it; the mapping requests SAFE_OP.
TEST_F(SlaveStateTest, OpeningLeavesTheSlaveRequestedIntoSafeOp) {
  ASSERT_TRUE(opened);
  EXPECT_EQ((std::vector<std::uint16_t>{0x11, 0x12, 0x04}), scanRequests);
  EXPECT_EQ(ethercat_slave::kStateSafeOp, sensor.state());
  // The sensor is already in SAFE_OP, but the master's cached state still reads PRE_OP. That is
  // why later switches log "from PRE_OP".
  EXPECT_EQ(ethercat_slave::kStatePreOp, rig->handler->getContext()->slavelist[1].state);
}

TEST(EtherCatOpenTest, BusScanAcknowledgesAnErrorIndication) {
  SimulatedEtherCatSensor sensor(Generation::genA);
  // The error indication is set before opening, so the scan's acknowledged INIT and PRE_OP
  // requests clear it. The CONFIG switch then succeeds on the first try, with no "Attempt" lines.
  sensor.setErrorIndication(true);
  SimulatedEtherCatNetwork network(kInterface, {&sensor});
  ConfigFile config(ethercat_test::kGenAName, kInterface, ethercat_test::genAParams());
  CapturedOutput output;
  HandlerRig<CoeCommunicationInterfaceHandler> rig(config.path);
  ASSERT_TRUE(rig.handler->openCommunication());
  EXPECT_TRUE(rig.handler->transitionToConfigState());
  EXPECT_EQ(ethercat_slave::kStatePreOp, sensor.state());
  EXPECT_EQ(0, countLines(output.take(), "INFO", "Attempt ", false));
}

TEST_F(SlaveStateTest, EveryAttemptExchangesWithTheSwitchTimeOutsAndChecksTheState) {
  ASSERT_TRUE(opened);
  sensor.refuseTransition(ethercat_slave::kStateOperational);
  CapturedOutput quiet;
  EXPECT_FALSE(rig->handler->transitionToRunState());
  const auto calls = network.timedCalls();
  // SAFE_OP in one attempt, then five attempts at OPERATIONAL.
  ASSERT_EQ(12u, calls.size());
  // Each attempt is a pair: a receive with a 2000 µs timeout, then a state check on slave 1 with
  // 2000000 µs. That gives 6 attempts x 2 = 12 calls.
  for (std::size_t i = 0; i < calls.size(); i += 2) {
    EXPECT_EQ("ecx_receive_processdata", calls[i].function);
    EXPECT_EQ(2000, calls[i].timeoutUs);
    EXPECT_EQ("ecx_statecheck", calls[i + 1].function);
    EXPECT_EQ(2000000, calls[i + 1].timeoutUs);
    EXPECT_EQ(1, calls[i + 1].slave);
  }
}

TEST_F(SlaveStateTest, TargetReachedAtOnce) {
  ASSERT_TRUE(opened);
  CapturedOutput output;
  // The arguments are slave 1, target 4 (SAFE_OP) and at most 5 attempts. Reaching it on the first
  // check means one request and no "Attempt" line.
  EXPECT_TRUE(rig->handler->switchSlaveState(rig->handler->getContext(), 1, 4, 5));
  const std::string text = output.take();
  EXPECT_EQ(1, countLines(text, "INFO", "Switching slave 1 from PRE_OP (0x0002) to SAFE_OP (0x0004)"));
  EXPECT_EQ(1, countLines(text, "INFO", "Reached SAFE_OP (0x0004) on slave 1"));
  EXPECT_EQ(0, countLines(text, "INFO", "Attempt ", false));
  EXPECT_EQ(std::vector<std::uint16_t>{4}, sensor.requestedStates());
}

TEST_F(SlaveStateTest, DelayedTransitionIsAwaitedByTheStateCheck) {
  ASSERT_TRUE(opened);
  // A 100 ms delay is well under the 2 s state-check timeout, so the first attempt still succeeds.
  sensor.delayTransition(ethercat_slave::kStateSafeOp, std::chrono::milliseconds(100));
  CapturedOutput output;
  EXPECT_TRUE(rig->handler->switchSlaveState(rig->handler->getContext(), 1, 4, 5));
  const std::string text = output.take();
  EXPECT_EQ(0, countLines(text, "INFO", "Attempt ", false));
  EXPECT_EQ(1, countLines(text, "INFO", "Reached SAFE_OP (0x0004) on slave 1"));
}

TEST_F(SlaveStateTest, RunTransitionGoesThroughSafeOp) {
  ASSERT_TRUE(opened);
  CapturedOutput output;
  EXPECT_TRUE(rig->handler->transitionToRunState());
  const std::vector<std::string> info = messagesOf(output.take(), "INFO");
  const std::vector<std::string> expected = {
      "Transitioning sensor to RUN state ...",
      "Switching slave 1 from PRE_OP (0x0002) to SAFE_OP (0x0004)",
      "Reached SAFE_OP (0x0004) on slave 1",
      "Switching slave 1 from SAFE_OP (0x0004) to OPERATIONAL (0x0008)",
      "Reached OPERATIONAL (0x0008) on slave 1",
      "Sensor transitioned to RUN state"};
  // The whole INFO sequence is compared in order, so adding, dropping or reordering any message
  // fails the test.
  EXPECT_EQ(expected, info);
  EXPECT_EQ(ethercat_slave::kStateOperational, sensor.state());
}

TEST_F(SlaveStateTest, ConfigTransitionGoesThroughSafeOpAlsoFromPreOp) {
  ASSERT_TRUE(opened);
  sensor.setState(ethercat_slave::kStatePreOp);
  {
    CapturedOutput quiet;
    // ecx_readstate refreshes the cached state to PRE_OP inside its own capture. Even so, the
    // CONFIG switch first requests SAFE_OP (4) and only then PRE_OP (2).
    ecx_readstate(rig->handler->getContext());
  }
  CapturedOutput output;
  EXPECT_TRUE(rig->handler->transitionToConfigState());
  const std::string text = output.take();
  EXPECT_EQ(1, countLines(text, "INFO", "Transitioning sensor to CONFIG state ..."));
  EXPECT_EQ(1, countLines(text, "INFO", "Sensor transitioned to CONFIG state"));
  EXPECT_EQ((std::vector<std::uint16_t>{4, 2}), sensor.requestedStates());
  EXPECT_EQ(ethercat_slave::kStatePreOp, sensor.state());
}

TEST_F(SlaveStateTest, SlaveThatStaysInPreOpFailsAfterFiveAttempts) {
  ASSERT_TRUE(opened);
  sensor.setState(ethercat_slave::kStatePreOp);
  sensor.refuseTransition(ethercat_slave::kStateSafeOp);
  CapturedOutput output;
  EXPECT_FALSE(rig->handler->transitionToRunState());
  const std::string text = output.take();
  // The attempts are numbered 1 to 5 out of 5, and each one logs the target and the state actually
  // read.
  for (int i = 1; i <= 5; ++i) {
    EXPECT_EQ(1, countLines(text, "INFO",
                            "Attempt " + std::to_string(i) +
                                "/5: target = SAFE_OP (0x0004), current = PRE_OP (0x0002)"));
  }
  EXPECT_EQ(5, countLines(text, "INFO", "Attempt ", false));
  EXPECT_EQ(1, countLines(text, "ERROR",
                          "Failed to reach SAFE_OP (0x0004) on slave 1 after 5 retries (final "
                          "state = PRE_OP (0x0002))"));
  EXPECT_EQ(1, countLines(text, "ERROR", "Failed to switch to SAFE_OP state."));
  EXPECT_EQ(0, countLines(text, "INFO", "OPERATIONAL", false));
  // Each of the five attempts requests SAFE_OP again, and after the first step fails RUN never
  // tries OPERATIONAL.
  EXPECT_EQ(std::vector<std::uint16_t>(5, 4), sensor.requestedStates());
}

TEST_F(SlaveStateTest, ErrorIndicationNeverMatchesAndEveryRetryRequestsAgain) {
  ASSERT_TRUE(opened);
  sensor.setErrorIndication(true);
  CapturedOutput output;
  EXPECT_FALSE(rig->handler->transitionToConfigState());
  const std::string text = output.take();
  // The sensor reports 0x14, SAFE_OP with bit 0x10 set. Since the whole value is compared with the
  // target 4, it never matches, and it prints unnamed, as 0x12 does at 430.
  EXPECT_EQ(1, countLines(text, "INFO", "Attempt 5/5: target = SAFE_OP (0x0004), current = (0x0014)"));
  EXPECT_EQ(1, countLines(text, "ERROR",
                          "Failed to reach SAFE_OP (0x0004) on slave 1 after 5 retries (final "
                          "state = (0x0014))"));
  EXPECT_EQ(1, countLines(text, "ERROR", "Failed to switch to SAFE_OP state."));
  EXPECT_EQ(std::vector<std::uint16_t>(5, 4), sensor.requestedStates());
}

TEST_F(SlaveStateTest, FailingSecondStepNamesItsState) {
  ASSERT_TRUE(opened);
  sensor.refuseTransition(ethercat_slave::kStatePreOp);
  CapturedOutput output;
  EXPECT_FALSE(rig->handler->transitionToConfigState());
  const std::string text = output.take();
  // The first step succeeds, so the failure names PRE_OP with a final state of SAFE_OP, and the
  // completion line is withheld.
  EXPECT_EQ(1, countLines(text, "INFO", "Reached SAFE_OP (0x0004) on slave 1"));
  EXPECT_EQ(1, countLines(text, "ERROR",
                          "Failed to reach PRE_OP (0x0002) on slave 1 after 5 retries (final "
                          "state = SAFE_OP (0x0004))"));
  EXPECT_EQ(1, countLines(text, "ERROR", "Failed to switch to PRE_OP state."));
  EXPECT_EQ(0, countLines(text, "INFO", "Sensor transitioned to CONFIG state"));
}

TEST_F(SlaveStateTest, CloseCommunicationTwiceClosesThePortOnce) {
  ASSERT_TRUE(opened);
  CapturedOutput output;
  EXPECT_TRUE(rig->handler->closeCommunication());
  EXPECT_TRUE(rig->handler->closeCommunication());
  EXPECT_EQ(2, countLines(output.take(), "INFO",
                          "[EtherCAT Master] EtherCAT interface has been closed successfully "));
  // The second close logs again, but the port closes once.
  EXPECT_EQ(1, network.portsClosed());
}

TEST(EtherCatOpenTest, OpenCommunicationFailsWithoutInterface) {
  ConfigFile config(ethercat_test::kGen0Name, kNoInterface, ethercat_test::gen0Params());
  CapturedOutput output;
  // No network is built, and the Gen0 handler's openCommunication passes on the master's two
  // refusal lines for the missing name.
  HandlerRig<tarvo::CoeGen0CommunicationInterfaceHandler> rig(config.path);
  EXPECT_FALSE(rig.handler->openCommunication());
  const std::string text = output.take();
  EXPECT_EQ(1, countLines(text, "ERROR", initFailed(kNoInterface)));
  EXPECT_EQ(1, countLines(text, "ERROR", checkName(kNoInterface)));
}

}  // namespace
