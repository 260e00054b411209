// A simulated newer-protocol sensor on a pseudo-terminal, as a program:
// prints the slave device path on standard output and runs until SIGTERM or
// SIGINT.
//
//   sim_newer_sensor [--link PATH] [--wrench fx,fy,fz,tx,ty,tz] [--record FILE]
//                    [--product NAME] [--serial TEXT] [--firmware TEXT]
//                    [--noise AMPLITUDE] [--temperature DEGREES] [--reply-delay-ms MS]

#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

#include "pty_newer_sensor.hpp"
#include "wrench_text.hpp"

namespace {

using newer_sensor::parseWrench;

// Printed for any bad, unknown or value-less option, just before main exits with status 2.
void usage() {
  std::cerr << "usage: sim_newer_sensor [--link PATH] [--wrench fx,fy,fz,tx,ty,tz] "
               "[--record FILE] [--product NAME] [--serial TEXT] [--firmware TEXT] "
               "[--noise AMPLITUDE] [--temperature DEGREES] [--reply-delay-ms MS]\n";
}

// Succeeds only when the whole text is one number: "1.5" passes, while "", "1.5x" and " " fail.
// `number` is written even on failure, which does no harm because main exits at once.
bool parseNumber(const std::string& text, double& number) {
  char* end = nullptr;
  number = std::strtod(text.c_str(), &end);
  return !text.empty() && *end == '\0';
}

}  // namespace

// Every option takes exactly one value. Defaults are a zero wrench, no noise, 25 degrees and no
// reply delay.
int main(int argc, char** argv) {
  std::string link;
  std::string recordFile;
  std::string product;
  std::string serial;
  std::string firmware;
  tarvo::Wrench wrench;
  double noise = 0.0;
  double temperature = 25.0;
  double replyDelayMs = 0.0;
  for (int i = 1; i < argc; ++i) {
    const std::string option = argv[i];
    // An option in last place has no value to take, so it counts as a usage error.
    if (i + 1 >= argc) {
      usage();
      return 2;
    }
    // The value is consumed here, so the loop's own increment moves on to the next option.
    const std::string value = argv[++i];
    if (option == "--link") {
      link = value;
    } else if (option == "--wrench") {
      if (!parseWrench(value, wrench)) {
        usage();
        return 2;
      }
    } else if (option == "--record") {
      recordFile = value;
    } else if (option == "--product") {
      product = value;
    } else if (option == "--serial") {
      serial = value;
    } else if (option == "--firmware") {
      firmware = value;
    } else if (option == "--noise" || option == "--temperature" || option == "--reply-delay-ms") {
      // Binds `target` to whichever of the three numbers the option names, so a single parse call
      // serves all three.
      double& target = option == "--noise" ? noise : option == "--temperature" ? temperature : replyDelayMs;
      if (!parseNumber(value, target)) {
        usage();
        return 2;
      }
    } else {
      usage();
      return 2;
    }
  }

  // Block the stop signals before any thread starts, then wait for them.
  sigset_t stopSignals;
  sigemptyset(&stopSignals);
  sigaddset(&stopSignals, SIGTERM);
  sigaddset(&stopSignals, SIGINT);
  // The mask is set before the sensor is built, so the threads the sensor starts inherit the
  // blocked signals. SIGTERM and SIGINT then stay pending for sigwait instead of killing the
  // process by their default action.
  pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);

  try {
    newer_sensor::PtyNewerSensor sensor;
    // Starts from the model's current frame content, so any fields not set here keep their values.
    newer_sensor::FrameContent content = sensor.model().frameContent();
    content.wrench = wrench;
    content.temperature = static_cast<float>(temperature);
    sensor.model().setFrameContent(content);
    newer_sensor::StreamMisbehaviour stream;
    stream.wrenchNoise = static_cast<float>(noise);
    sensor.setStreamMisbehaviour(stream);
    newer_sensor::ReplyTiming timing;
    // Milliseconds become microseconds with the fraction truncated: 2.5 gives 2500 µs, and 0.0004
    // gives 0.
    timing.delay = std::chrono::microseconds(static_cast<long long>(replyDelayMs * 1000.0));
    sensor.setReplyTiming(timing);
    // Each text replaces the model's own only when its option was given.
    if (!product.empty()) sensor.model().setText(23, 1, product);
    if (!serial.empty()) sensor.model().setText(24, 1, serial);
    if (!firmware.empty()) sensor.model().setText(25, 1, firmware);
    if (!recordFile.empty()) sensor.recordTo(recordFile);
    if (!link.empty()) {
      ::unlink(link.c_str());
      if (::symlink(sensor.slavePath().c_str(), link.c_str()) != 0) {
        std::perror("symlink");
        return 1;
      }
    }
    // std::endl flushes, so a parent reading the pipe gets the path at once.
    std::cout << sensor.slavePath() << std::endl;

    int received = 0;
    // Blocks until SIGTERM or SIGINT arrives. Which of the two it was is not used.
    sigwait(&stopSignals, &received);
    // The link goes before the sensor, and with it the pseudo-terminal, is destroyed at the end of
    // the try block.
    if (!link.empty()) {
      ::unlink(link.c_str());
    }
  } catch (const std::exception& error) {
    // Reached, for example, when PtyNewerSensor finds no pseudo-terminal.
    std::cerr << "sim_newer_sensor: " << error.what() << "\n";
    return 1;
  }
  return 0;
}
