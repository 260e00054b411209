// The simulated newer-protocol sensor with a wrench that steps on request:
// it streams --wrench until it receives SIGUSR1, then --step-wrench, and
// --wrench again after SIGUSR2 (values such as nan are taken too). After
// the driver's software tare the host sees zero, then the step, so a test can
// follow the service's arithmetic from a known input.
//
//   sim_stepping_sensor [--link PATH] [--wrench fx,...,tz] [--step-wrench fx,...,tz]
//                       [--record FILE]
//
// Prints the pseudo-terminal's path, runs until SIGTERM or SIGINT.
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

#include "newer_sensor/pty_newer_sensor.hpp"
#include "newer_sensor/wrench_text.hpp"

namespace {

using newer_sensor::parseWrench;

void usage() {
  std::cerr << "usage: sim_stepping_sensor [--link PATH] [--wrench fx,fy,fz,tx,ty,tz] "
               "[--step-wrench fx,fy,fz,tx,ty,tz] [--record FILE]\n";
}

}  // namespace

int main(int argc, char** argv) {
  std::string link;
  std::string recordFile;
  tarvo::Wrench wrench;
  tarvo::Wrench stepWrench;
  for (int i = 1; i < argc; ++i) {
    const std::string option = argv[i];
    if (i + 1 >= argc) {
      usage();
      return 2;
    }
    const std::string value = argv[++i];
    bool ok = true;
    if (option == "--link") {
      link = value;
    } else if (option == "--wrench") {
      ok = parseWrench(value, wrench);
    } else if (option == "--step-wrench") {
      ok = parseWrench(value, stepWrench);
    } else if (option == "--record") {
      recordFile = value;
    } else {
      ok = false;
    }
    if (!ok) {
      usage();
      return 2;
    }
  }

  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGTERM);
  sigaddset(&signals, SIGINT);
  sigaddset(&signals, SIGUSR1);
  sigaddset(&signals, SIGUSR2);
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);

  try {
    newer_sensor::PtyNewerSensor sensor;
    newer_sensor::FrameContent content = sensor.model().frameContent();
    content.wrench = wrench;
    sensor.model().setFrameContent(content);
    if (!recordFile.empty()) sensor.recordTo(recordFile);
    if (!link.empty()) {
      ::unlink(link.c_str());
      if (::symlink(sensor.slavePath().c_str(), link.c_str()) != 0) {
        std::perror("symlink");
        return 1;
      }
    }
    std::cout << sensor.slavePath() << std::endl;
    for (;;) {
      int received = 0;
      sigwait(&signals, &received);
      if (received != SIGUSR1 && received != SIGUSR2) break;
      content.wrench = received == SIGUSR1 ? stepWrench : wrench;
      sensor.model().setFrameContent(content);
    }
    if (!link.empty()) ::unlink(link.c_str());
  } catch (const std::exception& error) {
    std::cerr << "sim_stepping_sensor: " << error.what() << "\n";
    return 1;
  }
  return 0;
}
