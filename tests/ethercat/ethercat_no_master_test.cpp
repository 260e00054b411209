// The shipped driver of a build without an EtherCAT master: every EtherCAT
// interface name fails at construction and says why.

#include <gtest/gtest.h>

#include <ostream>
#include <stdexcept>
#include <string>

#include "ethercat_test_log.hpp"
#include "tarvo/tarvo_driver.hpp"

namespace {

using ethercat_test::CapturedOutput;
using ethercat_test::ConfigFile;
using ethercat_test::countLines;

// One row per generation and network interface; the title also names the generated test.
struct NoMasterCase {
  const char* title;
  const char* interfaceName;
  const char* networkInterface;
  std::string params;
};

// Lets googletest print a failing case by its title.
void PrintTo(const NoMasterCase& c, std::ostream* os) { *os << c.title; }

class NoMasterTest : public testing::TestWithParam<NoMasterCase> {};

// Without a master, constructing the driver must throw and log only the missing-master reason,
// whatever interface name is configured.
TEST_P(NoMasterTest, ConstructionFailsNamingTheMissingMasterAndNotTheInterface) {
  const NoMasterCase& c = GetParam();
  ConfigFile config(c.interfaceName, c.networkInterface, c.params);
  CapturedOutput output;
  // The driver is declared inside the macro, so a constructor that throws ends the statement and
  // nothing is left to destroy.
  EXPECT_THROW(tarvo::TarvoDriver driver(config.path), std::runtime_error);
  const std::string text = output.take();
  // Exactly one such line, with its full text, and no partial variants.
  EXPECT_EQ(1, countLines(text, "ERROR",
                          "[EtherCAT_master] This build has no EtherCAT master: install SOEM "
                          "1.4.0, then configure a fresh build directory so that CMake finds it"));
  // The interface is not what failed, valid or not.
  EXPECT_EQ(0, countLines(text, "ERROR", "[EtherCAT_master] EtherCAT initialization failed",
                          false));
  // Nor any hint to check the interface.
  EXPECT_EQ(0, countLines(text, "ERROR", "[EtherCAT_master] Check if", false));
  // And no report of a successful initialization.
  EXPECT_EQ(0, countLines(text, "INFO", "[EtherCAT_master] EtherCAT master initialized", false));
}

// "lo" exists on every host; the other name on none.
INSTANTIATE_TEST_SUITE_P(
    Interfaces, NoMasterTest,
    testing::Values(NoMasterCase{"genAOnLoopback", ethercat_test::kGenAName, "lo",
                                 ethercat_test::genAParams()},
                    NoMasterCase{"genAOnMissingInterface", ethercat_test::kGenAName, "nosuch0",
                                 ethercat_test::genAParams()},
                    NoMasterCase{"gen0OnLoopback", ethercat_test::kGen0Name, "lo",
                                 ethercat_test::gen0Params()},
                    NoMasterCase{"gen0OnMissingInterface", ethercat_test::kGen0Name, "nosuch0",
                                 ethercat_test::gen0Params()}),
    [](const auto& info) { return std::string(info.param.title); });

}  // namespace
