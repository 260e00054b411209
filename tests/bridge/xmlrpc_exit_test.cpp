// A service that ends at once (no sensor found) does so while its settings
// server thread may still be setting up the XML-RPC library. Ending must give
// the service's own status: the library's exit-time teardown racing that
// set-up aborts the process instead.
//
// A program of its own, so that every child forks from a process that has
// never started a server: each one starts from the library's start-up state.
#include "bridge/abyss_server.hpp"

#include <gtest/gtest.h>
#include <pthread.h>

#include <cstdlib>

#include "bridge/control_state.hpp"

namespace ftbridge {
namespace {

[[noreturn]] void exitAsTheServerStarts() {
  auto* server = new AbyssServer<ControlState>(new ControlState());
  pthread_t thread;
  if (pthread_create(&thread, nullptr, &server_thread<ControlState>, server) != 0) std::_Exit(3);
  pthread_detach(thread);
  std::exit(1);
}

TEST(XmlRpcServerExitTest, ProcessEndingAsItsServerStartsEndsWithItsOwnStatus) {
  GTEST_FLAG_SET(death_test_style, "fast");
  // The race is narrow: enough starts make a fault show on most runs.
  for (int start = 0; start < 60; ++start) {
    EXPECT_EXIT(exitAsTheServerStarts(), testing::ExitedWithCode(1), "") << "start " << start;
  }
}

}  // namespace
}  // namespace ftbridge
