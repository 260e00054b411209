// Test main of the network tests: the binary runs itself again inside a
// private network namespace with loopback up, so that port 23, the UDP ports
// and every 127.0.0.0/8 address belong to the test alone. Without the
// namespace the tests cannot run, and the binary fails. Under an emulator
// (FTBRIDGE_TEST_EMULATOR) the binary runs again through the same emulator.

#include <gtest/gtest.h>
#include <unistd.h>

#include <climits>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

namespace {
const char* const kInsideMarker = "--in-private-network";
}

int main(int argc, char** argv) {
  if (argc > 1 && std::strcmp(argv[argc - 1], kInsideMarker) == 0) {
    argv[--argc] = nullptr;
    testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
  }
  char self[PATH_MAX] = {};
  const ssize_t length = readlink("/proc/self/exe", self, sizeof self - 1);
  if (length <= 0) {
    std::perror("readlink /proc/self/exe");
    return 1;
  }
  std::vector<std::string> arguments = {
      "unshare", "--net", "--", "sh", "-c",
      "ip link set lo up && exec ${FTBRIDGE_TEST_EMULATOR:+\"$FTBRIDGE_TEST_EMULATOR\"} \"$0\" \"$@\"",
      self};
  for (int i = 1; i < argc; ++i) {
    arguments.emplace_back(argv[i]);
  }
  arguments.emplace_back(kInsideMarker);
  std::vector<char*> pointers;
  for (auto& argument : arguments) {
    pointers.push_back(argument.data());
  }
  pointers.push_back(nullptr);
  execvp(pointers[0], pointers.data());
  std::perror("cannot enter a private network namespace (unshare)");
  return 1;
}
