// Standalone RTDE controller double for manual runs, end-to-end tests and
// benchmarks. Serves 127.0.0.1 (or, with --never-accept, only listens) until
// SIGINT or SIGTERM.
#include <signal.h>

#include <cstdlib>
#include <cstring>
#include <iostream>
#include <string>

#include "rtde_controller_double.hpp"

namespace {

// Lists every option. All of them except --never-accept take one value.
void usage() {
  std::cerr << "usage: rtde_controller [--port N] [--refuse-seconds S] "
               "[--reply accept|M|malformed|oversize|close|IN_USE|silent|half] [--recipe-id N] "
               "[--close-after N] [--record FILE] [--accept-unknown-names 0|1] "
               "[--without-variable NAME] "
               "[--messages-before-reply N] [--message-every S] [--stall-after N] "
               "[--stall-seconds S] [--receive-buffer BYTES] [--split-reply N] "
               "[--split-pause S] [--never-accept]\n";
}

}  // namespace

// Parses options into rtde_double::Options, starts the controller double, prints "ready <port>"
// and serves until SIGINT or SIGTERM, then stops it.
int main(int argc, char** argv) {
  rtde_double::Options options;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    // --never-accept is the only flag without a value, so it is handled before the value check.
    if (arg == "--never-accept") {
      options.neverAccept = true;
      continue;
    }
    if (i + 1 >= argc) {
      usage();
      return 2;
    }
    const std::string value = argv[++i];
    if (arg == "--port") {
      // std::stoi throws on a non-number. The result is cast to 16 bits.
      options.port = static_cast<std::uint16_t>(std::stoi(value));
    } else if (arg == "--refuse-seconds") {
      options.refuseSeconds = std::stod(value);
    } else if (arg == "--reply") {
      if (!rtde_double::parseReply(value, options.reply)) {
        usage();
        return 2;
      }
    } else if (arg == "--recipe-id") {
      options.recipeId = static_cast<std::uint8_t>(std::stoi(value));
    } else if (arg == "--close-after") {
      // A negative value here means the double never closes on its own.
      options.closeAfterPackages = std::stol(value);
    } else if (arg == "--record") {
      options.recordPath = value;
    } else if (arg == "--accept-unknown-names") {
      // Only "0" turns refusal off. With refusal on, unknown names get NOT_FOUND; otherwise they
      // are answered as VECTOR6D.
      options.refuseUnknownNames = value == "0";
    } else if (arg == "--without-variable") {
      options.missingVariable = value;
    } else if (arg == "--messages-before-reply") {
      options.messagesBeforeReply = std::stoi(value);
    } else if (arg == "--message-every") {
      options.messageEverySeconds = std::stod(value);
    } else if (arg == "--stall-after") {
      options.stallAfterPackages = std::stol(value);
    } else if (arg == "--stall-seconds") {
      options.stallSeconds = std::stod(value);
    } else if (arg == "--receive-buffer") {
      options.receiveBuffer = std::stoi(value);
    } else if (arg == "--split-reply") {
      // A negative value, or one at least the reply's size, sends the reply whole.
      options.splitAfter = std::stol(value);
    } else if (arg == "--split-pause") {
      options.splitPauseSeconds = std::stod(value);
    } else {
      usage();
      return 2;
    }
  }

  sigset_t stopSignals;
  sigemptyset(&stopSignals);
  sigaddset(&stopSignals, SIGINT);
  sigaddset(&stopSignals, SIGTERM);
  // Blocked before start() creates the worker thread, so the worker inherits the mask and the
  // signals wait for sigwait here.
  pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);

  // Built outside the try block, so a failed start still runs the destructor, whose stop() closes
  // whatever start opened.
  rtde_double::ControllerDouble controller(options);
  try {
    controller.start();
  } catch (const std::exception& error) {
    std::cerr << "rtde_controller: " << error.what() << std::endl;
    return 1;
  }
  // Prints the port actually bound, so with --port 0 it is the one the kernel chose. std::endl
  // flushes the line for a parent that waits on it.
  std::cout << "ready " << controller.port() << std::endl;
  int received = 0;
  sigwait(&stopSignals, &received);
  // Wakes the worker through the stop pipe, joins it, and closes the sockets and the record file.
  controller.stop();
  return 0;
}
