// Test main of the EtherCAT tests whose master opens real packet sockets (on
// an interface without a simulated bus): they run in a network namespace of
// their own with loopback up, so that no frame leaves it. Listing the tests
// needs no namespace.

#include <gtest/gtest.h>

#include <exception>
#include <iostream>

#include "private_network.hpp"

int main(int argc, char** argv) {
  testing::InitGoogleTest(&argc, argv);
  if (!GTEST_FLAG_GET(list_tests)) {
    try {
      test_namespace::enterPrivateNetwork();
    } catch (const std::exception& error) {
      std::cerr << "cannot enter a private network namespace: " << error.what() << std::endl;
      return 1;
    }
  }
  return RUN_ALL_TESTS();
}
