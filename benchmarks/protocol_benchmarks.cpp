// The serial frame reader: how many frames processFrames decodes and
// publishes per second from a pseudo-terminal that carries a continuous
// stream, and how much CPU time the reader thread spends per frame.

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <pty.h>
#include <stdlib.h>
#include <termios.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <fstream>
#include <iostream>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <streambuf>
#include <string>
#include <thread>
#include <vector>

#include "core/driver_configuration.hpp"
#include "protocol/crc16_x25.hpp"
#include "protocol/tarvo_binary_communication_interface_handler.hpp"

namespace {

using namespace std::chrono_literals;

// Frames in the cyclic buffer the writer repeats: one pass is 3700 bytes with 37-byte frames and
// 6100 with 61-byte frames.
constexpr int FRAMES_PER_WRITE = 100;
// Wall time of one benchmark iteration.
constexpr std::chrono::milliseconds MEASURE_WINDOW{20};

// Discards the library's log lines while the benchmark sets up.
class NullBuffer : public std::streambuf {
 protected:
  // Reports every character as written and keeps none.
  int overflow(int c) override { return c; }
  std::streamsize xsputn(const char*, std::streamsize n) override { return n; }
};

// Scoped: swaps std::cout's buffer for the null one and restores the saved one on destruction, so
// only its block is silenced.
class QuietOutput {
 public:
  QuietOutput() : saved(std::cout.rdbuf(&null)) {}
  ~QuietOutput() { std::cout.rdbuf(saved); }

 private:
  NullBuffer null;
  std::streambuf* saved;
};

// Builds FRAMES_PER_WRITE frames back to back. Each is zero-filled apart from its first byte, two
// 4-byte values that change per frame, and a trailing checksum.
std::vector<std::uint8_t> frameStream(bool extended) {
  const std::size_t size = extended ? 61 : 37;
  std::vector<std::uint8_t> stream;
  for (int n = 0; n < FRAMES_PER_WRITE; ++n) {
    std::vector<std::uint8_t> frame(size, 0);
    frame[0] = extended ? 0xAB : 0xAA;
    const float fz = 10.0f + static_cast<float>(n);
    std::memcpy(&frame[11], &fz, 4);
    // Rises by 260 per frame: 1000, 1260, 1520 and so on.
    const std::uint32_t timestamp = 1000u + 260u * static_cast<std::uint32_t>(n);
    std::memcpy(&frame[27], &timestamp, 4);
    // CRC-16/X-25 over bytes 1 to size-3, which skips the first byte and the two checksum bytes.
    // For a 37-byte frame that is bytes 1 to 34, stored low byte first in bytes 35 and 36.
    const std::uint16_t crc = tarvo::crc16_x25(frame.data() + 1, size - 3);
    frame[size - 2] = static_cast<std::uint8_t>(crc & 0xFF);
    frame[size - 1] = static_cast<std::uint8_t>(crc >> 8);
    stream.insert(stream.end(), frame.begin(), frame.end());
  }
  return stream;
}

class ReaderUnderTest : public tarvo::TarvoBinaryCommunicationInterfaceHandler {
 public:
  using TarvoBinaryCommunicationInterfaceHandler::TarvoBinaryCommunicationInterfaceHandler;
  // Exposes the handler's reading thread so its CPU clock can be sampled.
  std::thread& readerThread() { return streamingThread; }
};

// Nanoseconds of CPU time the thread has used so far, or 0 when its clock cannot be obtained.
std::int64_t threadCpuNs(std::thread& thread) {
  clockid_t clock;
  if (pthread_getcpuclockid(thread.native_handle(), &clock) != 0) {
    return 0;
  }
  timespec now;
  clock_gettime(clock, &now);
  return static_cast<std::int64_t>(now.tv_sec) * 1000000000 + now.tv_nsec;
}

void BM_SerialFrameReader(benchmark::State& state) {
  // A nonzero first argument picks 61-byte frames; 0 picks 37-byte ones.
  const bool extended = state.range(0) != 0;
  int master = -1;
  int slave = -1;
  // The writer thread feeds the master side, and the driver opens the slave by the name read
  // below.
  if (openpty(&master, &slave, nullptr, nullptr, nullptr) != 0) {
    state.SkipWithError("no pseudo-terminal");
    return;
  }
  char name[128];
  ptsname_r(master, name, sizeof name);
  termios tty;
  tcgetattr(slave, &tty);
  // Raw mode, so the terminal passes bytes through unchanged instead of editing lines or echoing.
  cfmakeraw(&tty);
  tcsetattr(slave, TCSANOW, &tty);
  // Non-blocking master: a full terminal makes write fail at once instead of stalling, so the
  // writer keeps checking its stop flag.
  fcntl(master, F_SETFL, fcntl(master, F_GETFL) | O_NONBLOCK);

  char directory[] = "/tmp/protocol_benchmark_XXXXXX";
  if (mkdtemp(directory) == nullptr) {
    state.SkipWithError("no scratch directory");
    return;
  }
  const std::string configPath = std::string(directory) + "/driver.json";
  std::ofstream(configPath) << "{\"driver_config\": {\"product_name\": \"\", \"serial_number\": \"\","
                            << "\"communication_interface_name\": \"Tarvo_Binary\","
                            << "\"communication_interface_params\": {\"com_port\": \"" << name
                            << "\", \"baudrate\": 2000000},"
                            << "\"sensor_operation_params\": {\"app_mode\": " << (extended ? 2 : 0)
                            << ", \"app_submode\": 15}, \"driver_operation_params\": {}}}";

  // The state a driver would share with its handler, owned here so drain can reach it directly.
  tarvo::FrameQueue frames;
  std::mutex mutex;
  std::uint32_t newFrameCount = 0;
  std::condition_variable checkerCondition;
  std::condition_variable dataCondition;
  std::unique_ptr<tarvo::DriverConfiguration> configuration;
  std::unique_ptr<ReaderUnderTest> reader;
  {
    QuietOutput quiet;
    configuration = std::make_unique<tarvo::DriverConfiguration>(configPath);
    reader = std::make_unique<ReaderUnderTest>(configuration.get(), &frames, &mutex, &newFrameCount,
                                               &checkerCondition, &dataCondition);
    if (!reader->openCommunication()) {
      state.SkipWithError("cannot open the pseudo-terminal");
      return;
    }
  }

  // The sensor side: offers `offered` frames per second in 1 ms steps, or,
  // with 0, as many as the terminal takes.
  const double offered = static_cast<double>(state.range(1));
  const std::size_t frameSize = extended ? 61 : 37;
  std::atomic<bool> writing{true};
  std::atomic<std::uint64_t> bytesOffered{0};
  const std::vector<std::uint8_t> stream = frameStream(extended);
  std::thread writer([&] {
    std::size_t offset = 0;
    std::uint64_t written = 0;
    const auto start = std::chrono::steady_clock::now();
    while (writing.load()) {
      // By default, the rest of the cyclic buffer from where the last write stopped.
      std::size_t due = stream.size() - offset;
      if (offered > 0) {
        const double elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        // Whole frames due so far, in bytes. At 384000 per second after 1 ms that is 384 frames,
        // or 14208 bytes of 37-byte frames.
        const auto owed = static_cast<std::uint64_t>(elapsed * offered) * frameSize;
        if (owed <= written) {
          std::this_thread::sleep_for(1ms);
          continue;
        }
        due = std::min<std::size_t>(due, static_cast<std::size_t>(owed - written));
      }
      // Writes may be partial, and the offset then resumes mid-frame, so the byte stream stays
      // continuous across writes.
      const ssize_t count = ::write(master, stream.data() + offset, due);
      if (count > 0) {
        written += static_cast<std::uint64_t>(count);
        offset = (offset + static_cast<std::size_t>(count)) % stream.size();
      } else {
        // Nothing was taken: waits up to 10 ms for room before trying again.
        pollfd output{master, POLLOUT, 0};
        poll(&output, 1, 10);
      }
    }
    bytesOffered.store(written);
  });

  // The driver side: takes the published frames every few milliseconds,
  // as the service's control loop does, without waiting on the Bus.
  auto drain = [&] {
    // Runs under the handler's mutex. The count is zeroed as the queue is cleared, so each
    // published frame is counted once.
    std::lock_guard<std::mutex> lock(mutex);
    const std::uint32_t count = newFrameCount;
    newFrameCount = 0;
    frames.clear();
    return count;
  };

  {
    QuietOutput quiet;
    reader->startStreaming();
  }
  // Lets the stream settle, then discards what was published during start-up.
  std::this_thread::sleep_for(100ms);
  drain();

  std::uint64_t published = 0;
  const auto wallStart = std::chrono::steady_clock::now();
  // CPU time is sampled once around all iterations, not per iteration.
  const std::int64_t cpuStart = threadCpuNs(reader->readerThread());
  for (auto _ : state) {
    const auto end = std::chrono::steady_clock::now() + MEASURE_WINDOW;
    while (std::chrono::steady_clock::now() < end) {
      std::this_thread::sleep_for(1ms);
      published += drain();
    }
  }
  const std::int64_t cpuUsed = threadCpuNs(reader->readerThread()) - cpuStart;
  // Frames left since the last drain are added after the CPU reading.
  published += drain();
  const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - wallStart).count();

  {
    QuietOutput quiet;
    // The reader's thread stops before the writer does, and both stop before the terminal's
    // descriptors are closed.
    reader->stopStreaming();
    writing.store(false);
    writer.join();
    reader->closeCommunication();
    reader.reset();
  }
  ::close(master);
  ::close(slave);
  ::unlink(configPath.c_str());
  ::rmdir(directory);

  state.SetItemsProcessed(static_cast<std::int64_t>(published));
  state.counters["frames_per_s"] = benchmark::Counter(static_cast<double>(published), benchmark::Counter::kIsRate);
  state.counters["reader_cpu_ns_per_frame"] =
      published > 0 ? static_cast<double>(cpuUsed) / static_cast<double>(published) : 0.0;
  // How many times the fastest sensor rate (3840 Hz) the reader keeps up with.
  state.counters["x_3840Hz"] = static_cast<double>(published) / seconds / 3840.0;
}

// Offered rates: 100 times the fastest sensor (3840 Hz), and unlimited (the
// terminal stays full, so every read also restarts the kernel's input worker).
BENCHMARK(BM_SerialFrameReader)
    ->ArgNames({"extended", "offered_per_s"})
    ->Args({0, 384000})
    ->Args({1, 384000})
    ->Args({0, 0})
    ->Args({1, 0})
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond)
    ->MinTime(2.0);

}  // namespace

BENCHMARK_MAIN();
