#pragma once

// Small helpers of the core tests: capturing standard output, reading log
// lines without their colours, and configuration files in a private folder.

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <mutex>
#include <streambuf>
#include <string>
#include <thread>
#include <vector>

namespace tarvo::test {

// Everything written to std::cout between construction and take(). The
// library writes its lines through std::cout, so swapping its buffer catches
// them while GoogleTest's own reports still reach the terminal. Writers on
// other threads are serialised by the buffer's lock.
class StdoutCapture {
 public:
  StdoutCapture() : previous(std::cout.rdbuf(&buffer)) {}
  ~StdoutCapture() { std::cout.rdbuf(previous); }
  StdoutCapture(const StdoutCapture&) = delete;
  StdoutCapture& operator=(const StdoutCapture&) = delete;

  // The text captured so far; capturing goes on.
  std::string take() { return buffer.take(); }

 private:
  class LockedBuffer : public std::streambuf {
   public:
    std::string take() {
      std::lock_guard<std::mutex> lock(mutex);
      std::string out;
      out.swap(text);
      return out;
    }

   protected:
    int_type overflow(int_type c) override {
      if (!traits_type::eq_int_type(c, traits_type::eof())) {
        std::lock_guard<std::mutex> lock(mutex);
        text.push_back(traits_type::to_char_type(c));
      }
      return traits_type::not_eof(c);
    }
    std::streamsize xsputn(const char* s, std::streamsize n) override {
      std::lock_guard<std::mutex> lock(mutex);
      text.append(s, static_cast<std::size_t>(n));
      return n;
    }

   private:
    std::mutex mutex;
    std::string text;
  };

  LockedBuffer buffer;
  std::streambuf* previous;
};

// Waits up to `limit` for `condition`; the limit is generous for slow sanitizer runs.
template <typename Condition>
bool eventually(Condition condition,
                std::chrono::milliseconds limit = std::chrono::milliseconds(10000)) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (!condition()) {
    if (std::chrono::steady_clock::now() > end) {
      return false;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

// The text with every "ESC [ ... m" colour sequence removed.
inline std::string withoutColours(const std::string& text) {
  std::string plain;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\x1b' && i + 1 < text.size() && text[i + 1] == '[') {
      const std::size_t end = text.find('m', i);
      if (end != std::string::npos) {
        i = end;
        continue;
      }
    }
    plain += text[i];
  }
  return plain;
}

// The output split into lines (without their line feeds), colours removed.
inline std::vector<std::string> plainLines(const std::string& output) {
  std::vector<std::string> lines;
  std::string plain = withoutColours(output);
  std::size_t start = 0;
  while (start < plain.size()) {
    const std::size_t end = plain.find('\n', start);
    if (end == std::string::npos) {
      lines.push_back(plain.substr(start));
      break;
    }
    lines.push_back(plain.substr(start, end - start));
    start = end + 1;
  }
  return lines;
}

// A private folder, removed with its content at the end of the test.
class TempDir {
 public:
  TempDir() {
    std::string pattern = (std::filesystem::temp_directory_path() / "tarvo-test-XXXXXX").string();
    if (mkdtemp(pattern.data()) == nullptr) {
      throw std::runtime_error("mkdtemp failed");
    }
    path = pattern;
  }
  ~TempDir() {
    std::error_code ignored;
    std::filesystem::remove_all(path, ignored);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  std::string write(const std::string& name, const std::string& content) const {
    const std::filesystem::path file = path / name;
    std::ofstream out(file, std::ios::binary);
    out << content;
    return file.string();
  }

  std::filesystem::path path;
};

// Whether `text` is `pattern` with each '#' standing for a decimal number
// (one or more digits), or exactly `pattern` when it has none.
inline bool matchesPattern(const std::string& text, const std::string& pattern) {
  std::size_t t = 0;
  for (std::size_t p = 0; p < pattern.size(); ++p) {
    if (pattern[p] != '#') {
      if (t >= text.size() || text[t] != pattern[p]) {
        return false;
      }
      ++t;
      continue;
    }
    const std::size_t digits = text.find_first_not_of("0123456789", t);
    const std::size_t end = digits == std::string::npos ? text.size() : digits;
    if (end == t) {
      return false;
    }
    t = end;
  }
  return t == text.size();
}

// A valid driver-configuration document for one of the five interface names.
inline std::string validConfiguration(const std::string& interfaceName, int appMode = 2) {
  const bool gen0 = interfaceName == "Tarvo_Binary_gen0" ||
                    interfaceName == "CANopen_over_EtherCAT_gen0";
  std::string communication;
  if (interfaceName == "Tarvo_Binary" || interfaceName == "Tarvo_Binary_gen0") {
    communication = R"({"com_port": "/dev/ttyACM0", "baudrate": 460800})";
  } else if (interfaceName == "Tarvo_Socket") {
    communication = R"({"sensor_ip_address": "127.0.0.2"})";
  } else {
    communication = R"({"network_interface": "eth9"})";
  }
  const std::string wrench = R"({"fx": 0, "fy": 0, "fz": 0, "tx": 0, "ty": 0, "tz": 0})";
  std::string sensor;
  if (gen0) {
    sensor = R"({"sinc_length": 64, "wrench_offset": )" + wrench + "}";
  } else {
    sensor = R"({"app_mode": )" + std::to_string(appMode) +
             R"(, "app_submode": 5, "wrench_offset": )" + wrench +
             R"(, "temperature_coefficients": )" + wrench + "}";
  }
  return R"({"driver_config": {"product_name": "FT-SIM", "serial_number": "SN-0001",)"
         R"( "communication_interface_name": ")" +
         interfaceName + R"(", "communication_interface_params": )" + communication +
         R"(, "sensor_operation_params": )" + sensor +
         R"(, "driver_operation_params": {"runtime_verbosity": true}}})";
}

}  // namespace tarvo::test
