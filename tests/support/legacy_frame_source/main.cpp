// Standalone simulated first-generation-style sensor on a pseudo-terminal.
//
//   legacy_frame_source [--rate HZ] [--silent] [--obey-commands]
//                       [--timestamp N] [--timestamp-step US] [--status N]
//                       [--record FILE]
//
// Prints "pty <slave path>" once the terminal exists. Then reads one command
// per line on standard input. Queued and run in order:
//   good N | bad N | badsync N | garbage N | raw HEX | pause SECONDS | mark TEXT
//   status N | timestamp N | hangup
//   awaitflush N SECONDS (until the port has been flushed N times in all)
// The queued commands between "burst" and "end" go out back to back in one
// write, as the sensor's UART sends them.
// Taking effect at once:
//   stream | silent | rate HZ | step US | wrench FX FY FZ TX TY TZ | quit
// Reports "mark TEXT" when a mark is reached and "rx HEX" for every chunk the
// program under test writes to the port (also appended raw to --record FILE).
// Runs until "quit", SIGINT or SIGTERM.

#include <signal.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "legacy_frame_source.hpp"

namespace {

std::vector<std::uint8_t> parseHex(const std::string& hex) {
  std::vector<std::uint8_t> out;
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2) {
    out.push_back(static_cast<std::uint8_t>(std::stoul(hex.substr(i, 2), nullptr, 16)));
  }
  return out;
}

std::string toHex(const std::vector<std::uint8_t>& bytes) {
  static const char* digits = "0123456789abcdef";
  std::string s;
  for (auto b : bytes) {
    s += digits[b >> 4];
    s += digits[b & 0xF];
  }
  return s;
}

// The steps of a burst being given, while one is.
using Burst = std::optional<std::vector<legacy_sim::Step>>;

bool handleCommand(legacy_sim::LegacyFrameSource& src, Burst& burst, const std::string& line) {
  using legacy_sim::Step;
  std::istringstream in(line);
  std::string cmd;
  in >> cmd;
  if (cmd.empty()) return true;
  Step step;
  auto queue = [&] {
    if (burst) {
      burst->push_back(step);
    } else {
      src.enqueue(step);
    }
  };
  auto queueCount = [&](Step::Kind kind) {
    step.kind = kind;
    in >> step.count;
    queue();
  };
  if (cmd == "good") {
    queueCount(Step::Kind::Good);
  } else if (cmd == "bad") {
    queueCount(Step::Kind::BadCrc);
  } else if (cmd == "badsync") {
    queueCount(Step::Kind::BadSync);
  } else if (cmd == "garbage") {
    queueCount(Step::Kind::Garbage);
  } else if (cmd == "raw") {
    std::string hex;
    in >> hex;
    step.kind = Step::Kind::Raw;
    step.bytes = parseHex(hex);
    queue();
  } else if (cmd == "pause") {
    step.kind = Step::Kind::Pause;
    in >> step.seconds;
    queue();
  } else if (cmd == "mark") {
    step.kind = Step::Kind::Mark;
    std::getline(in >> std::ws, step.text);
    queue();
  } else if (cmd == "hangup") {
    step.kind = Step::Kind::HangUp;
    queue();
  } else if (cmd == "awaitflush") {
    step.kind = Step::Kind::AwaitFlush;
    in >> step.count >> step.seconds;
    queue();
  } else if (cmd == "burst") {
    burst.emplace();
  } else if (cmd == "end") {
    if (burst) src.enqueueBurst(*burst);
    burst.reset();
  } else if (cmd == "stream") {
    src.setStreaming(true);
  } else if (cmd == "silent") {
    src.setStreaming(false);
  } else if (cmd == "rate") {
    double r = 0;
    in >> r;
    src.setRate(r);
  } else if (cmd == "timestamp") {
    queueCount(Step::Kind::Timestamp);
  } else if (cmd == "step") {
    unsigned long v = 0;
    in >> v;
    src.setTimestampStep(static_cast<std::uint32_t>(v));
  } else if (cmd == "status") {
    queueCount(Step::Kind::Status);
  } else if (cmd == "wrench") {
    // Read as text so that nan and inf are taken as well.
    std::array<float, 6> w{};
    for (auto& x : w) {
      std::string word;
      in >> word;
      x = std::strtof(word.c_str(), nullptr);
    }
    src.setWrench(w);
  } else if (cmd == "quit") {
    return false;
  } else {
    std::cerr << "unknown command: " << cmd << std::endl;
  }
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  double rate = 500.0;
  bool streaming = true;
  bool obey = false;
  long long timestamp = -1;
  long long step = -1;
  long long status = -1;
  std::string recordPath;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    auto next = [&]() -> std::string {
      if (i + 1 >= argc) {
        std::cerr << "missing value after " << a << std::endl;
        std::exit(2);
      }
      return argv[++i];
    };
    if (a == "--rate") rate = std::stod(next());
    else if (a == "--silent") streaming = false;
    else if (a == "--obey-commands") obey = true;
    else if (a == "--timestamp") timestamp = std::stoll(next());
    else if (a == "--timestamp-step") step = std::stoll(next());
    else if (a == "--status") status = std::stoll(next());
    else if (a == "--record") recordPath = next();
    else {
      std::cerr << "unknown option " << a << std::endl;
      return 2;
    }
  }

  // Stop signals are taken by a waiting thread, so the source closes cleanly.
  sigset_t stopSignals;
  sigemptyset(&stopSignals);
  sigaddset(&stopSignals, SIGINT);
  sigaddset(&stopSignals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);

  legacy_sim::LegacyFrameSource src(rate, false);
  if (timestamp >= 0) src.setNextTimestamp(static_cast<std::uint32_t>(timestamp));
  if (step >= 0) src.setTimestampStep(static_cast<std::uint32_t>(step));
  if (status >= 0) src.setStatus(static_cast<std::uint16_t>(status));
  src.setObeyCommands(obey);
  src.setStreaming(streaming);
  std::cout << "pty " << src.slavePath() << std::endl;

  std::atomic<bool> done{false};
  std::thread reporter([&] {
    std::FILE* record = recordPath.empty() ? nullptr : std::fopen(recordPath.c_str(), "wb");
    std::size_t chunksSeen = 0;
    std::size_t marksSeen = 0;
    while (!done) {
      const auto chunks = src.receivedChunks();
      for (; chunksSeen < chunks.size(); ++chunksSeen) {
        const auto& bytes = chunks[chunksSeen].bytes;
        std::cout << "rx " << toHex(bytes) << std::endl;
        if (record) {
          std::fwrite(bytes.data(), 1, bytes.size(), record);
          std::fflush(record);
        }
      }
      const auto marks = src.marks();
      for (; marksSeen < marks.size(); ++marksSeen) {
        std::cout << "mark " << marks[marksSeen] << std::endl;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    if (record) std::fclose(record);
  });

  std::thread commands([&] {
    std::string line;
    Burst burst;
    while (std::getline(std::cin, line)) {
      if (!handleCommand(src, burst, line)) break;
    }
    if (!std::cin) return;  // end of input: keep running until a signal
    kill(getpid(), SIGTERM);
  });
  commands.detach();

  int sig = 0;
  sigwait(&stopSignals, &sig);
  done = true;
  reporter.join();
  std::_Exit(0);
}
