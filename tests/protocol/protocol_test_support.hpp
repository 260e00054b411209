/*
 * Shared helpers for the protocol tests. plainLines strips ANSI colour sequences from captured
 * stdout and splits it into lines; the tag helpers build the expected log lines; countLines and
 * containsInOrder search them. ScratchDirectory hands out file paths under a fresh temporary
 * directory and removes those files and the directory on destruction. NewerConfig and
 * writeConfigFile turn settings into the JSON driver configuration. BusStorage holds the frame
 * queue, mutex and condition variables that a handler shares with a test, while waitFor and
 * eventually bound how long a test waits.
 */
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "core/driver_configuration.hpp"
#include "core/frame_queue.hpp"
#include "tarvo/sensor_frame.hpp"

namespace protocol_test {

// Log lines without their colour sequences: "[tarvo_INFO] text".
inline std::vector<std::string> plainLines(const std::string& output) {
  std::string plain;
  for (std::size_t i = 0; i < output.size(); ++i) {
    // An escape starts a colour sequence that runs to the next 'm'. Setting i to that 'm' makes
    // the loop's ++i skip it, so "\x1b[31mX" keeps only "X". If no 'm' follows, the rest of the
    // output is dropped.
    if (output[i] == '\x1b') {
      const std::size_t end = output.find('m', i);
      if (end == std::string::npos) {
        break;
      }
      i = end;
      continue;
    }
    plain += output[i];
  }
  std::vector<std::string> lines;
  std::stringstream stream(plain);
  std::string line;
  // getline drops each '\n' and still returns a final line that has no newline. An empty output
  // gives no lines.
  while (std::getline(stream, line)) {
    lines.push_back(line);
  }
  return lines;
}

inline std::string info(const std::string& text) { return "[tarvo_INFO] " + text; }
inline std::string warn(const std::string& text) { return "[tarvo_WARN] " + text; }
inline std::string error(const std::string& text) { return "[tarvo_ERROR] " + text; }
inline std::string driver(const std::string& text) { return "[tarvo_DRIVER] " + text; }

inline std::size_t countLines(const std::vector<std::string>& lines, const std::string& wanted) {
  std::size_t count = 0;
  for (const auto& line : lines) {
    count += line == wanted ? 1 : 0;
  }
  return count;
}

// True when `wanted` appears in `lines` in this order (other lines between).
inline bool containsInOrder(const std::vector<std::string>& lines,
                            const std::vector<std::string>& wanted) {
  // The match is greedy, and each line advances at most one wanted entry. So {A, B} matches the
  // lines A, x, B but not B, A. An empty wanted list always matches.
  std::size_t next = 0;
  for (const auto& line : lines) {
    if (next < wanted.size() && line == wanted[next]) {
      ++next;
    }
  }
  return next == wanted.size();
}

inline std::string joined(const std::vector<std::string>& lines) {
  std::string text;
  for (const auto& line : lines) {
    text += line + "\n";
  }
  return text;
}

// A scratch directory removed with the object.
class ScratchDirectory {
 public:
  ScratchDirectory() {
    std::string pattern = ::testing::TempDir() + "protocol_test_XXXXXX";
    // mkdtemp rewrites the trailing XXXXXX in place, so the pattern is copied into a writable
    // buffer ending in NUL.
    std::vector<char> buffer(pattern.begin(), pattern.end());
    buffer.push_back('\0');
    if (mkdtemp(buffer.data()) == nullptr) {
      throw std::runtime_error("mkdtemp failed");
    }
    path = buffer.data();
  }
  ~ScratchDirectory() {
    // Only paths handed out by file() are unlinked. If anything else was left inside, rmdir fails
    // and the directory stays.
    for (const auto& file : files) {
      ::unlink(file.c_str());
    }
    ::rmdir(path.c_str());
  }
  // Only records and returns a path and never creates the file. Asking for the same name twice
  // records it twice, and the second unlink simply fails.
  std::string file(const std::string& name) {
    files.push_back(path + "/" + name);
    return files.back();
  }
  std::string path;

 private:
  std::vector<std::string> files;
};

struct NewerConfig {
  // Together the defaults give a full configuration, and tests override only the fields they need,
  // such as comPort.
  std::string interfaceName = "Tarvo_Binary";
  std::string comPort = "/dev/null";
  std::int32_t baudrate = 921600;
  int appMode = 0;
  int appSubmode = 8;
  tarvo::Wrench wrenchOffset;
  tarvo::Wrench temperatureCoefficients;
};

inline std::string wrenchJson(const tarvo::Wrench& w) {
  std::ostringstream text;
  // Nine significant digits let any float written here read back unchanged.
  text.precision(9);
  text << "{\"fx\": " << w.fx << ", \"fy\": " << w.fy << ", \"fz\": " << w.fz << ", \"tx\": " << w.tx
       << ", \"ty\": " << w.ty << ", \"tz\": " << w.tz << "}";
  return text.str();
}

inline void writeConfigFile(const std::string& path, const NewerConfig& config) {
  std::ofstream file(path);
  file << "{\"driver_config\": {\n"
       << "  \"product_name\": \"TarvoSim-A\", \"serial_number\": \"SIM00042\",\n"
       << "  \"communication_interface_name\": \"" << config.interfaceName << "\",\n"
       << "  \"communication_interface_params\": {\"com_port\": \"" << config.comPort
       << "\", \"baudrate\": " << config.baudrate << "},\n"
       << "  \"sensor_operation_params\": {\"app_mode\": " << config.appMode
       << ", \"app_submode\": " << config.appSubmode
       << ", \"wrench_offset\": " << wrenchJson(config.wrenchOffset)
       << ", \"temperature_coefficients\": " << wrenchJson(config.temperatureCoefficients) << "},\n"
       << "  \"driver_operation_params\": {\"runtime_verbosity\": true}\n"
       << "}}\n";
}

// The Bus's side of a handler, owned by a test.
struct BusStorage {
  tarvo::FrameQueue frames;
  std::mutex mutex;
  std::uint32_t newFrameCount = 0;
  std::condition_variable checkerCondition;
  std::condition_variable dataCondition;

  // size and snapshot take the mutex so a reader thread can keep queueing frames meanwhile.
  // snapshot copies the frames out so the caller can inspect them without the lock.
  std::size_t size() {
    std::lock_guard<std::mutex> lock(mutex);
    return frames.size();
  }
  std::vector<tarvo::SensorFrame> snapshot() {
    std::lock_guard<std::mutex> lock(mutex);
    std::vector<tarvo::SensorFrame> taken;
    for (const tarvo::QueuedFrame& queued : frames) {
      taken.push_back(queued.frame);
    }
    return taken;
  }
  // Waits until at least `count` frames are queued, at most `limit`.
  bool waitFor(std::size_t count, std::chrono::milliseconds limit = std::chrono::seconds(20)) {
    std::unique_lock<std::mutex> lock(mutex);
    // The predicate is checked under the lock before waiting, so frames queued earlier count. A
    // wakeup comes only when the producer notifies dataCondition. The call returns false if the
    // limit passes with fewer than count frames.
    return dataCondition.wait_for(lock, limit, [&] { return frames.size() >= count; });
  }
};

// Waits for `condition`, polling, at most `limit`.
inline bool eventually(const std::function<bool()>& condition,
                       std::chrono::milliseconds limit = std::chrono::seconds(20)) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    if (condition()) {
      return true;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  // One last check after the deadline means even a zero limit evaluates the condition once.
  return condition();
}

}  // namespace protocol_test
