// GoogleTest main of the tests that need a network of their own (fixed
// ports, packet sockets): they run in a private network namespace with
// loopback up, so that nothing they send leaves it. Listing the tests needs no
// namespace.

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
