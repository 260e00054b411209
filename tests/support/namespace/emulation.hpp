// Tests of a build for another machine (the 32-bit controller) may run under
// an emulator; ctest then names it in FTBRIDGE_TEST_EMULATOR. The cases the
// emulator cannot run are skipped under it, by name and with the reason, and
// run everywhere else.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>

namespace test_emulation {

// The name of the emulator the test runs under, or nullptr when it runs natively.
inline const char* emulator() {
  const char* path = std::getenv("FTBRIDGE_TEST_EMULATOR");
  if (path == nullptr || *path == '\0') return nullptr;
  const char* slash = std::strrchr(path, '/');
  return slash != nullptr ? slash + 1 : path;
}

constexpr const char* kHighBaudRates =
    "the emulator reads back every baud rate above 460800 as 0";

// As SIGNAL_JOIN in emulation.py.
constexpr const char* kSignalJoin =
    "after a signal handler, the thread that ran it goes on with the TLS of the thread started "
    "last, so joining that one fails with EDEADLK";

}  // namespace test_emulation

#define SKIP_UNDER_EMULATOR(reason)                                             \
  if (const char* const skip_emulator_ = test_emulation::emulator())            \
  GTEST_SKIP() << "emulator limit (" << skip_emulator_ << "): " << (reason)
