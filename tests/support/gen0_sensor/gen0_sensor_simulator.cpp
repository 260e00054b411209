/*
 * Simulates a first-generation sensor on a pseudo-terminal. A worker thread polls the master side
 * and a wake pipe, splits incoming bytes into line-feed-ended commands and answers them with
 * "r,0,<letter>,0" acknowledgements shaped by the test's settings. While in RUN it writes compact
 * frames at a rate taken from the sinc length or from a forced rate. Setters and getters share
 * state under one mutex, while running, sentFrames and stopRequested are atomics read without it.
 * The constructor starts the thread only after every descriptor exists, and both the destructor
 * and vanish join it through stopThread before closing anything it polls.
 */
#include "gen0_sensor_simulator.hpp"

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <stdexcept>

#include "core/register_table.hpp"
#include "newer_sensor/newer_sensor_model.hpp"
#include "newer_sensor/stream_clock.hpp"

namespace tarvo_sim {
namespace {

constexpr std::size_t kFrameSize = 37;
// Outside TK7V mode the frame rate is this clock divided by the sinc length, so the default sinc
// length of 256 gives 200 Hz.
constexpr double kSincClockHz = 51200.0;
// This is the longest wait of one poll pass, and also how far the next due time is pushed when
// streaming is off or the rate is zero, so such a sensor rechecks its settings every 10 ms.
constexpr auto kIdlePoll = std::chrono::milliseconds(10);
constexpr auto kSplitPause = std::chrono::milliseconds(50);
// At most this many overdue frames go out in one burst after a stall.
constexpr int kMaxBurst = 20;

// Reads errno at once, so it must be called directly after the failing call.
void throwErrno(const char* what) {
  throw std::runtime_error(std::string(what) + ": " + std::strerror(errno));
}

}  // namespace

Gen0SensorSimulator::Gen0SensorSimulator() {
  char name[256] = {};
  // The slave path is written into name, and devicePath later returns it.
  if (openpty(&master, &slave, name, nullptr, nullptr) != 0) {
    throwErrno("openpty");
  }
  path = name;
  exclusiveUse = std::make_unique<pty_port::ExclusiveUseRelease>(slave, path);
  // Raw from the start, so nothing is echoed or translated before the host
  // sets the line up; the simulator keeps the slave open so the master
  // never sees a hang-up when the host closes its side.
  termios tio{};
  tcgetattr(slave, &tio);
  cfmakeraw(&tio);
  tcsetattr(slave, TCSANOW, &tio);
  // A non-blocking master keeps the worker from ever blocking: handleInput treats an empty read as
  // nothing to do, writeText waits on EAGAIN, and streamDueFrames drops frames instead.
  fcntl(master, F_SETFL, fcntl(master, F_GETFL) | O_NONBLOCK);
  // The pipe lets stopThread wake the worker out of its poll at once instead of waiting out the
  // timeout.
  int pipeFds[2];
  if (pipe(pipeFds) != 0) {
    throwErrno("pipe");
  }
  wakeRead = pipeFds[0];
  wakeWrite = pipeFds[1];
  thread = std::thread(&Gen0SensorSimulator::run, this);
}

// The thread is stopped first so it never polls or writes a descriptor being closed. The master >=
// 0 check skips descriptors that vanish already closed and set to -1.
Gen0SensorSimulator::~Gen0SensorSimulator() {
  stopThread();
  exclusiveUse.reset();
  close(wakeRead);
  close(wakeWrite);
  if (master >= 0) {
    close(master);
    close(slave);
  }
}

void Gen0SensorSimulator::stopThread() {
  // This makes a second call harmless, for example vanish followed by the destructor.
  if (!thread.joinable()) {
    return;
  }
  stopRequested = true;
  const char byte = 0;
  (void)!write(wakeWrite, &byte, 1);
  thread.join();
}

void Gen0SensorSimulator::vanish() {
  // The worker is stopped before the pty closes, so streaming and answering end for good; setters
  // afterwards only change stored values.
  stopThread();
  std::lock_guard<std::mutex> lock(mutex);
  // Both sides go, so the host's descriptor sees the hang-up of an unplugged
  // USB sensor: readable, reads give nothing, writes fail.
  exclusiveUse.reset();
  close(master);
  close(slave);
  master = -1;
  slave = -1;
}

std::vector<std::string> Gen0SensorSimulator::receivedCommands() const {
  std::lock_guard<std::mutex> lock(mutex);
  return commands;
}

std::string Gen0SensorSimulator::pendingInput() const {
  std::lock_guard<std::mutex> lock(mutex);
  return input;
}

void Gen0SensorSimulator::setParameterReply(const std::string& reply) {
  std::lock_guard<std::mutex> lock(mutex);
  parameterReply = reply;
}

// For example, {"42", "0"} gives "p,0,42,0\r\n".
std::string Gen0SensorSimulator::parameterLine(const std::vector<std::string>& fieldsAfterP0) {
  std::string line = "p,0";
  for (const auto& field : fieldsAfterP0) {
    line += "," + field;
  }
  return line + "\r\n";
}

void Gen0SensorSimulator::setSilent(bool value) {
  std::lock_guard<std::mutex> lock(mutex);
  silent = value;
}

void Gen0SensorSimulator::setUnacknowledged(const std::set<char>& letters) {
  std::lock_guard<std::mutex> lock(mutex);
  unacknowledged = letters;
}

void Gen0SensorSimulator::setSplitAcknowledgements(bool value) {
  std::lock_guard<std::mutex> lock(mutex);
  splitAcknowledgements = value;
}

void Gen0SensorSimulator::setEmbeddedAcknowledgements(bool value) {
  std::lock_guard<std::mutex> lock(mutex);
  embeddedAcknowledgements = value;
}

void Gen0SensorSimulator::setTk7v(bool value) {
  std::lock_guard<std::mutex> lock(mutex);
  tk7v = value;
}

void Gen0SensorSimulator::setWrench(const tarvo::Wrench& value) {
  std::lock_guard<std::mutex> lock(mutex);
  wrench = value;
}

void Gen0SensorSimulator::setStreamingEnabled(bool value) {
  std::lock_guard<std::mutex> lock(mutex);
  streamingEnabled = value;
}

void Gen0SensorSimulator::setLeadingGarbage(std::size_t count) {
  std::lock_guard<std::mutex> lock(mutex);
  leadingGarbage = count;
}

void Gen0SensorSimulator::setWrenchNoise(float amplitude) {
  std::lock_guard<std::mutex> lock(mutex);
  noise = newer_sensor::WrenchNoise(amplitude);
}

void Gen0SensorSimulator::setTemperature(float degrees) {
  std::lock_guard<std::mutex> lock(mutex);
  temperature = degrees;
}

void Gen0SensorSimulator::setByteLoss(int every) {
  std::lock_guard<std::mutex> lock(mutex);
  byteLossEvery = every;
}

void Gen0SensorSimulator::setByteInsertion(int every) {
  std::lock_guard<std::mutex> lock(mutex);
  byteInsertionEvery = every;
}

std::uint16_t Gen0SensorSimulator::sincLength() const {
  std::lock_guard<std::mutex> lock(mutex);
  return sinc;
}

double Gen0SensorSimulator::frameRateHz() const {
  std::lock_guard<std::mutex> lock(mutex);
  return frameRateHzLocked();
}

// The caller holds the mutex. In TK7V mode a sinc length missing from the table gives 0, and a
// sinc length of 0 also gives 0 so nothing is divided by it; streamDueFrames treats a rate of 0 as
// "send nothing" unless a stream rate is forced.
double Gen0SensorSimulator::frameRateHzLocked() const {
  if (tk7v) {
    const auto entry = tarvo::tk7vSincLengthRateMap.find(sinc);
    return entry == tarvo::tk7vSincLengthRateMap.end() ? 0.0 : entry->second;
  }
  return sinc == 0 ? 0.0 : kSincClockHz / sinc;
}

// Reads the slave's settings without the mutex; after vanish the slave is -1, so tcgetattr fails
// and the zeroed termios is what gets read.
unsigned long Gen0SensorSimulator::terminalSpeed() const {
  termios tio{};
  tcgetattr(slave, &tio);
  return cfgetospeed(&tio);
}

void Gen0SensorSimulator::run() {
  newer_sensor::keepStreamClock();
  while (!stopRequested) {
    auto timeout = kIdlePoll;
    if (running) {
      // Rounded up: the wait ends at the frame's time, not in a spin before it.
      const auto untilDue = std::chrono::ceil<std::chrono::milliseconds>(
          nextFrameDue - std::chrono::steady_clock::now());
      timeout = std::max(std::chrono::milliseconds(0), std::min(timeout, untilDue));
    }
    pollfd fds[2] = {{master, POLLIN, 0}, {wakeRead, POLLIN, 0}};
    const int ready = poll(fds, 2, static_cast<int>(timeout.count()));
    // An EINTR simply repeats the loop; any other poll error ends the worker silently.
    if (ready < 0 && errno != EINTR) {
      return;
    }
    // Input is handled before streaming, so an 'R' or 'C' read in this pass already decides
    // whether frames go out in it.
    if (ready > 0 && (fds[0].revents & POLLIN)) {
      handleInput();
    }
    if (running) {
      streamDueFrames(std::chrono::steady_clock::now());
    }
  }
}

void Gen0SensorSimulator::handleInput() {
  char buffer[256];
  // Reads at most 256 bytes per pass; longer input is collected over later passes.
  const ssize_t count = read(master, buffer, sizeof buffer);
  if (count <= 0) {
    return;
  }
  std::vector<std::string> complete;
  {
    std::lock_guard<std::mutex> lock(mutex);
    input.append(buffer, static_cast<std::size_t>(count));
    std::size_t end;
    // A command keeps any carriage return that preceded its line feed, so "R\r\n" is stored as
    // "R\r"; only the first letter is used to dispatch it.
    while ((end = input.find('\n')) != std::string::npos) {
      complete.push_back(input.substr(0, end));
      commands.push_back(complete.back());
      input.erase(0, end + 1);
    }
  }
  // Commands run after the lock is released, because handleCommand and answer lock the same
  // non-recursive mutex.
  for (const auto& command : complete) {
    handleCommand(command);
  }
}

void Gen0SensorSimulator::handleCommand(const std::string& command) {
  // A bare line feed is recorded but gets no answer. Unknown letters are also recorded and
  // ignored.
  if (command.empty()) {
    return;
  }
  const char letter = command[0];
  switch (letter) {
    case 'R': {
      {
        std::lock_guard<std::mutex> lock(mutex);
        // Restarting the due time makes the first frame due at once. runSince starts the clock for
        // the failing cable again from this R.
        nextFrameDue = std::chrono::steady_clock::now();
        runSince = nextFrameDue;
      }
      answer(letter, "");
      std::size_t garbage;
      {
        std::lock_guard<std::mutex> lock(mutex);
        garbage = leadingGarbage;
      }
      if (garbage > 0) {
        writeText(std::string(garbage, '\x55'));
      }
      // Frames are only sent by streamDueFrames on this same thread after handleInput returns, so
      // the acknowledgement and the stray bytes always come before the first frame.
      running = true;
      break;
    }
    case 'C':
      running = false;
      answer(letter, "");
      break;
    case 'p': {
      std::string reply;
      {
        std::lock_guard<std::mutex> lock(mutex);
        reply = parameterReply;
      }
      answer(letter, reply);
      break;
    }
    case 'f': {
      // "f,<sinc length>,0,0,1"
      const auto value = std::strtoul(command.c_str() + 2, nullptr, 10);
      {
        std::lock_guard<std::mutex> lock(mutex);
        sinc = static_cast<std::uint16_t>(value);
      }
      answer(letter, "");
      break;
    }
    case 'c':
    case 'b':
    case 's':
      answer(letter, "");
      break;
    default:
      break;
  }
}

void Gen0SensorSimulator::answer(char letter, const std::string& before) {
  // The settings are copied under the lock, because the writes and the split pause below happen
  // without it.
  bool quiet, split, embedded;
  {
    std::lock_guard<std::mutex> lock(mutex);
    quiet = silent || unacknowledged.count(letter) > 0;
    split = splitAcknowledgements;
    embedded = embeddedAcknowledgements;
  }
  if (quiet) {
    return;
  }
  const std::string ack = std::string("r,0,") + letter + ",0";
  const std::string line = embedded ? "ok " + ack + " done\r\n" : ack + "\r\n";
  const std::string text = before + line;
  if (!split) {
    writeText(text);
    return;
  }
  // With nothing before and no embedding, "r,0,R,0\r\n" is cut after 3 characters into "r,0" and
  // ",R,0\r\n". Embedded, the cut falls after "ok r,0". The sleep holds up the worker, so no
  // frames go out during the pause.
  const std::size_t cut = before.size() + (embedded ? 3 : 0) + 3;  // inside "r,0,<letter>,0"
  writeText(text.substr(0, cut));
  std::this_thread::sleep_for(kSplitPause);
  writeText(text.substr(cut));
}

void Gen0SensorSimulator::writeText(const std::string& text) {
  std::size_t done = 0;
  // Partial writes are retried for up to one second, with waits of up to 10 ms for room; a hard
  // error or the deadline drops the rest silently.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(1);
  while (done < text.size() && std::chrono::steady_clock::now() < deadline) {
    const ssize_t count = write(master, text.data() + done, text.size() - done);
    if (count > 0) {
      done += static_cast<std::size_t>(count);
    } else if (count < 0 && errno != EAGAIN && errno != EINTR) {
      return;
    } else {
      pollfd fd{master, POLLOUT, 0};
      poll(&fd, 1, 10);
    }
  }
}

void Gen0SensorSimulator::setStreamRateHz(double hz) {
  std::lock_guard<std::mutex> lock(mutex);
  streamRateHz = hz;
}

void Gen0SensorSimulator::setCableFailsAfter(std::chrono::milliseconds after) {
  std::lock_guard<std::mutex> lock(mutex);
  // The delay counts from runSince, which each 'R' sets again.
  cableFails = true;
  cableFailsAfter = after;
}

void Gen0SensorSimulator::setCableIntact() {
  std::lock_guard<std::mutex> lock(mutex);
  cableFails = false;
}

void Gen0SensorSimulator::streamDueFrames(std::chrono::steady_clock::time_point now) {
  std::vector<std::uint8_t> burst;
  std::vector<std::size_t> frameEnds;
  {
    std::lock_guard<std::mutex> lock(mutex);
    // A positive forced rate overrides the sinc-derived rate.
    const double rate = streamRateHz > 0.0 ? streamRateHz : frameRateHzLocked();
    const bool corrupting = cableFails && now - runSince > cableFailsAfter;
    if (!streamingEnabled || rate <= 0.0) {
      // The due time moves forward so the worker's poll keeps its idle timeout instead of spinning
      // on an overdue frame.
      nextFrameDue = now + kIdlePoll;
      return;
    }
    const auto period = std::chrono::duration_cast<std::chrono::steady_clock::duration>(
        std::chrono::duration<double>(1.0 / rate));
    int count = 0;
    // Every overdue frame is built, at most kMaxBurst per call; at 200 Hz the period is 5 ms, so a
    // 40 ms stall yields 8 frames back to back.
    while (nextFrameDue <= now && count < kMaxBurst) {
      newer_sensor::FrameContent content;
      content.wrench = noise.apply(wrench);
      content.temperature = temperature;
      // The first generation's frame is the newer protocol's compact frame.
      auto bytes = newer_sensor::encodeCompactFrame(timestampUs, content);
      // The counter is raised before the checks, so with every == 3 the 3rd, 6th and later frames
      // are affected.
      ++frameIndex;
      if (byteLossEvery > 0 && frameIndex % static_cast<std::uint64_t>(byteLossEvery) == 0) {
        newer_sensor::dropMiddleByte(bytes);
      }
      if (byteInsertionEvery > 0 && frameIndex % static_cast<std::uint64_t>(byteInsertionEvery) == 0) {
        newer_sensor::insertMiddleByte(bytes, bytes[0]);
      }
      if (corrupting) {
        // Inverting the last byte spoils the frame's check value while its length and sync stay
        // intact.
        bytes.back() ^= 0xFF;
      }
      // The timestamp step is truncated: at 300 Hz it is 3333 µs.
      timestampUs += static_cast<std::uint32_t>(1e6 / rate);
      burst.insert(burst.end(), bytes.begin(), bytes.end());
      frameEnds.push_back(burst.size());
      nextFrameDue += period;
      ++count;
    }
    if (nextFrameDue <= now) {
      nextFrameDue = now + period;  // far behind: skip rather than flood
    }
    // This counts every frame that was built, including those the write loop below drops.
    sentFrames += static_cast<std::uint64_t>(count);
  }
  // A sensor's line does not wait for the host: what does not fit is lost,
  // whole frames at a time.
  std::size_t offset = 0;
  for (std::size_t end : frameEnds) {
    const std::size_t size = end - offset;
    // Each frame gets its own write. A short write, or EAGAIN on a full buffer, ends the loop, and
    // the frames after it are lost.
    const ssize_t count = write(master, burst.data() + offset, size);
    if (count != static_cast<ssize_t>(size)) {
      break;
    }
    offset = end;
  }
}

}  // namespace tarvo_sim
