// The driver's per-cycle read and the producer's publish step, against a
// handler that publishes frames at the sensor's rate.

#include <benchmark/benchmark.h>
#include <stdlib.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <memory>
#include <stdexcept>
#include <streambuf>
#include <string>
#include <thread>

#include "core/base_communication_interface_handler.hpp"
#include "core/driver_assembly.hpp"
#include "tarvo/tarvo_driver.hpp"

namespace {

using namespace std::chrono_literals;

constexpr std::chrono::microseconds SENSOR_PERIOD{250};  // 4 kHz
constexpr std::chrono::milliseconds CONTROL_CYCLE{2};    // the service's 500 Hz loop
// The service's 500 Hz figure: the watchdog's window is then its minimum,
// 1 s, which keeps a loaded machine from tripping it while the benchmark runs.
constexpr std::int64_t WATCHDOG_SAMPLE_PERIOD_US = 2000;

// Publishes one frame per `period` from its own thread under the Bus's
// contract; a zero period publishes only the first frame.
class BenchmarkHandler : public tarvo::BaseCommunicationInterfaceHandler {
 public:
  BenchmarkHandler(std::chrono::microseconds period, const tarvo::DriverConfiguration* c,
                   tarvo::FrameQueue* f, std::mutex* m, std::uint32_t* n,
                   std::condition_variable* checker, std::condition_variable* data)
      : BaseCommunicationInterfaceHandler(c, f, m, n, checker, data), period(period) {}
  ~BenchmarkHandler() override { stopStreaming(); }

  bool openCommunication() override { return true; }
  bool closeCommunication() override { return true; }
  bool transitionToRunState() override { return true; }
  bool transitionToConfigState() override { return true; }
  bool configureSensorOperation() override {
    samplePeriodUs = WATCHDOG_SAMPLE_PERIOD_US;
    return true;
  }
  bool readProductName(std::string& s) override { s = "FT-BENCH"; return true; }
  bool readSerialNumber(std::string& s) override { s = "SN-1"; return true; }
  bool readFirmwareVersion(std::string& s) override { s = "1.0"; return true; }

  void startStreaming() override {
    streaming = true;
    publish(frame);
    if (period.count() > 0) {
      producer = std::thread([this] {
        auto next = std::chrono::steady_clock::now();
        while (streaming.load()) {
          next += period;
          std::this_thread::sleep_until(next);
          ++frame.timestamp;
          publish(frame);
        }
      });
    }
  }
  void stopStreaming() override {
    streaming = false;
    if (producer.joinable()) {
      producer.join();
    }
  }

  // The producer's publish step, the handlers' own.
  void publish(const tarvo::SensorFrame& f) { publishFrame(f); }

 private:
  std::chrono::microseconds period;
  tarvo::SensorFrame frame{};
  std::thread producer;
};

// Keeps the driver's log lines out of the benchmark report.
class QuietStdout {
 public:
  QuietStdout() : previous(std::cout.rdbuf(&sink)) {}
  ~QuietStdout() { std::cout.rdbuf(previous); }

 private:
  struct Sink : std::streambuf {
    int_type overflow(int_type c) override { return traits_type::not_eof(c); }
    std::streamsize xsputn(const char*, std::streamsize n) override { return n; }
  } sink;
  std::streambuf* previous;
};

std::string writeConfiguration() {
  const std::string path =
      (std::filesystem::temp_directory_path() / ("tarvo-bench-" + std::to_string(getpid()) + ".json"))
          .string();
  std::ofstream(path) << R"({"driver_config": {"product_name": "FT-BENCH", "serial_number": "SN-1",)"
                         R"( "communication_interface_name": "Tarvo_Binary",)"
                         R"( "communication_interface_params": {"com_port": "/dev/null", "baudrate": 460800},)"
                         R"( "sensor_operation_params": {"app_mode": 2, "app_submode": 14},)"
                         R"( "driver_operation_params": {"runtime_verbosity": false}}})";
  return path;
}

// An ACTIVE driver whose handler publishes at `period`.
struct ActiveDriver {
  explicit ActiveDriver(std::chrono::microseconds period) {
    QuietStdout quiet;
    const std::string path = writeConfiguration();
    driver = tarvo::DriverAssembly::aroundHandler(
        path, [this, period](auto c, auto f, auto m, auto n, auto checker, auto data) {
          auto built = std::make_unique<BenchmarkHandler>(period, c, f, m, n, checker, data);
          handler = built.get();
          return std::unique_ptr<tarvo::BaseCommunicationInterfaceHandler>(std::move(built));
        });
    std::filesystem::remove(path);
    if (!driver->configure() || !driver->activate()) {
      throw std::runtime_error("benchmark driver did not activate");
    }
  }
  ~ActiveDriver() {
    QuietStdout quiet;
    driver.reset();
  }

  std::unique_ptr<tarvo::TarvoDriver> driver;
  BenchmarkHandler* handler = nullptr;
};

// One control cycle's read while the sensor streams at 4 kHz.
void BM_ReadFrameFromBuffer(benchmark::State& state) {
  ActiveDriver active(SENSOR_PERIOD);
  try {
    for (auto _ : state) {
      benchmark::DoNotOptimize(active.driver->readFrameFromBuffer());
    }
  } catch (const std::exception& e) {
    state.SkipWithError(e.what());
  }
}
BENCHMARK(BM_ReadFrameFromBuffer);

// The producer's publish step alone, with the checking thread stamping the
// frames and a reader draining the queue once per control cycle.
void BM_PublishFrame(benchmark::State& state) {
  ActiveDriver active(std::chrono::microseconds(0));
  std::atomic<bool> reading{true};
  std::atomic<bool> failed{false};
  std::thread reader([&] {
    try {
      while (reading.load()) {
        std::this_thread::sleep_for(CONTROL_CYCLE);
        benchmark::DoNotOptimize(active.driver->readFrameFromBuffer());
      }
    } catch (const std::exception&) {
      failed = true;
    }
  });
  tarvo::SensorFrame frame{};
  for (auto _ : state) {
    ++frame.timestamp;
    active.handler->publish(frame);
  }
  reading = false;
  reader.join();
  if (failed.load()) {
    state.SkipWithError("the watchdog declared the data stopped");
  }
}
BENCHMARK(BM_PublishFrame);

}  // namespace

BENCHMARK_MAIN();
