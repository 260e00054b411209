/*
 * Plays scripted byte streams to a program under test through a pseudo-terminal in packet mode.
 * One worker thread in run takes queued entries, either single steps or bursts. When nothing is
 * queued, it writes well-formed frames at the configured rate while streaming is on and no 'C'
 * command has stopped it. Reads of the far end happen inside waitUntil and writeBytes. They record
 * what the program sent, count write-side flushes, and track 'C'/'R' commands when told to obey
 * them. Setters and queries share mutex_ and the condition variable changed_, which wakes waitIdle
 * and waitReceived; nextFrame_ and master_ are used by the worker alone while it runs.
 */
#include "legacy_frame_source.hpp"

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <stdexcept>

#include "protocol/crc16_x25.hpp"

namespace legacy_sim {

namespace {

// The CRC takes the last two bytes of each frame.
constexpr std::size_t kCrcOffset = kFrameSize - 2;
// The worker looks at its queue and its stop flag at least this often.
constexpr std::chrono::milliseconds kTick{5};
// How long a frame may wait for room in the terminal's buffer before the rest
// of it is dropped, as a real line drops what nobody reads.
constexpr std::chrono::milliseconds kWriteGrace{50};

// Fields go out little-endian, low byte first.
void putLe16(std::uint8_t* p, std::uint16_t v) {
  p[0] = static_cast<std::uint8_t>(v & 0xFF);
  p[1] = static_cast<std::uint8_t>(v >> 8);
}

void putLe32(std::uint8_t* p, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<std::uint8_t>((v >> (8 * i)) & 0xFF);
}

void putFloat(std::uint8_t* p, float f) {
  std::uint32_t bits;
  // The float's bit pattern is copied unchanged, so the reader gets back the exact value.
  std::memcpy(&bits, &f, sizeof bits);
  putLe32(p, bits);
}

// Bytes that are never the sync byte.
std::vector<std::uint8_t> garbage(std::uint64_t count) {
  std::vector<std::uint8_t> junk(count);
  for (std::size_t i = 0; i < junk.size(); ++i) {
    // The same count always gives the same bytes; any value equal to kSyncByte is replaced with
    // 0x00.
    junk[i] = static_cast<std::uint8_t>((i * 37 + 11) & 0xFF);
    if (junk[i] == kSyncByte) junk[i] = 0x00;
  }
  return junk;
}

// Only BadSync frames get a different first byte.
std::uint8_t syncByteOf(Step::Kind kind) { return kind == Step::Kind::BadSync ? 0x55 : kSyncByte; }

}  // namespace

// The layout is sync byte, status, six wrench floats, timestamp, temperature, then the CRC. The
// CRC covers byte 1 up to the CRC, so the sync byte is outside it and changing it alone leaves the
// CRC valid.
Frame makeFrame(const FrameContent& content, std::uint8_t sync) {
  Frame f{};
  f[0] = sync;
  putLe16(&f[1], content.status);
  for (std::size_t i = 0; i < 6; ++i) putFloat(&f[3 + 4 * i], content.wrench[i]);
  putLe32(&f[27], content.timestamp);
  putFloat(&f[31], content.temperature);
  putLe16(&f[kCrcOffset], tarvo::crc16_x25(&f[1], kCrcOffset - 1));
  return f;
}

LegacyFrameSource::LegacyFrameSource(double rateHz, bool streaming)
    : streaming_(streaming), rateHz_(rateHz) {
  termios raw{};
  cfmakeraw(&raw);
  char name[256] = {};
  // The raw termios passed here puts the slave in raw mode before the program opens it.
  if (openpty(&master_, &slave_, name, &raw, nullptr) != 0) {
    throw std::runtime_error(std::string("openpty: ") + std::strerror(errno));
  }
  slavePath_ = name;
  // Packet mode: each read of the far end is either data or a status byte,
  // which tells when the program flushes the port.
  int packetMode = 1;
  if (ioctl(master_, TIOCPKT, &packetMode) != 0) {
    // errno is saved because the close calls may change it, and both descriptors are closed so a
    // failed construction leaves nothing open.
    const int error = errno;
    close(slave_);
    close(master_);
    throw std::runtime_error(std::string("TIOCPKT: ") + std::strerror(error));
  }
  fcntl(master_, F_SETFL, fcntl(master_, F_GETFL) | O_NONBLOCK);
  content_.wrench = {1.0f, 2.0f, 3.0f, 4.0f, 5.0f, 6.0f};
  // The first streamed frame is due at once.
  nextFrame_ = std::chrono::steady_clock::now();
  worker_ = std::thread([this] { run(); });
}

LegacyFrameSource::~LegacyFrameSource() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // The worker sees stop_ at its next check, which waitUntil makes at least every kTick.
    stop_ = true;
  }
  changed_.notify_all();
  worker_.join();
  close(slave_);
  // The master is closed only if no HangUp step has closed it already.
  if (master_ >= 0) close(master_);
}

void LegacyFrameSource::setStreaming(bool streaming) {
  std::lock_guard<std::mutex> lock(mutex_);
  streaming_ = streaming;
}

// period() treats a rate of zero or below as 1 Hz.
void LegacyFrameSource::setRate(double rateHz) {
  std::lock_guard<std::mutex> lock(mutex_);
  rateHz_ = rateHz;
}

// A step of 0 derives the timestamp step from the rate, for example 1000 µs at 1000 Hz.
void LegacyFrameSource::setTimestampStep(std::uint32_t stepUs) {
  std::lock_guard<std::mutex> lock(mutex_);
  timestampStep_ = stepUs;
}

void LegacyFrameSource::setNextTimestamp(std::uint32_t timestamp) {
  std::lock_guard<std::mutex> lock(mutex_);
  content_.timestamp = timestamp;
}

void LegacyFrameSource::setStatus(std::uint16_t status) {
  std::lock_guard<std::mutex> lock(mutex_);
  content_.status = status;
}

void LegacyFrameSource::setWrench(const std::array<float, 6>& wrench) {
  std::lock_guard<std::mutex> lock(mutex_);
  content_.wrench = wrench;
}

void LegacyFrameSource::setObeyCommands(bool obey) {
  std::lock_guard<std::mutex> lock(mutex_);
  obeyCommands_ = obey;
}

// A single step keeps its own timing; enqueueBurst collects frames, garbage and raw bytes back to
// back into few writes.
void LegacyFrameSource::enqueue(const Step& step) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    steps_.push_back({{step}, false});
  }
  changed_.notify_all();
}

void LegacyFrameSource::enqueueBurst(const std::vector<Step>& steps) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    steps_.push_back({steps, true});
  }
  changed_.notify_all();
}

bool LegacyFrameSource::waitIdle(std::chrono::milliseconds timeout) {
  std::unique_lock<std::mutex> lock(mutex_);
  // busy_ stays set while an entry runs, so this returns true only after the last queued entry has
  // finished, not merely been taken.
  return changed_.wait_for(lock, timeout, [this] { return steps_.empty() && !busy_; });
}

std::vector<std::string> LegacyFrameSource::marks() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return marks_;
}

std::vector<std::uint8_t> LegacyFrameSource::received() const {
  std::lock_guard<std::mutex> lock(mutex_);
  std::vector<std::uint8_t> all;
  // Each chunk holds one packet-mode read with its header byte removed.
  for (const auto& chunk : received_) all.insert(all.end(), chunk.bytes.begin(), chunk.bytes.end());
  return all;
}

std::vector<ReceivedChunk> LegacyFrameSource::receivedChunks() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return received_;
}

bool LegacyFrameSource::waitReceived(const std::string& needle,
                                     std::chrono::milliseconds timeout) const {
  std::unique_lock<std::mutex> lock(mutex_);
  // The concatenation is searched again on every wake, so a needle split across two reads is still
  // found.
  return changed_.wait_for(lock, timeout, [&] {
    std::string all;
    for (const auto& chunk : received_) all.append(chunk.bytes.begin(), chunk.bytes.end());
    return all.find(needle) != std::string::npos;
  });
}

std::uint64_t LegacyFrameSource::framesWritten() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return framesWritten_;
}

std::chrono::microseconds LegacyFrameSource::period() const {
  // The caller holds mutex_. At 300 Hz the period is llround(3333.3) = 3333 µs.
  const double rate = rateHz_ > 0.0 ? rateHz_ : 1.0;
  return std::chrono::microseconds(static_cast<long long>(std::llround(1e6 / rate)));
}

void LegacyFrameSource::drainInput() {
  std::uint8_t buf[512];
  for (;;) {
    // The loop reads until the master is empty (EAGAIN) or gone.
    const ssize_t n = read(master_, buf, sizeof buf);
    if (n <= 0) return;
    std::lock_guard<std::mutex> lock(mutex_);
    // In packet mode a first byte other than TIOCPKT_DATA is a status byte. Only a flush of the
    // write side is counted.
    if (buf[0] != TIOCPKT_DATA) {
      if ((buf[0] & TIOCPKT_FLUSHWRITE) != 0) ++portFlushes_;
      changed_.notify_all();
      continue;
    }
    if (n == 1) continue;
    received_.push_back({std::chrono::steady_clock::now(), {buf + 1, buf + n}});
    if (obeyCommands_) {
      // Every 'C' or 'R' byte counts, wherever it stands, and the last one in a read decides.
      for (ssize_t i = 1; i < n; ++i) {
        if (buf[i] == 'C') stoppedByCommand_ = true;
        if (buf[i] == 'R') stoppedByCommand_ = false;
      }
    }
    changed_.notify_all();
  }
}

// Returns false only when stop_ is set. It returns true at the deadline, or once the total
// portFlushes_ since construction reaches flushes, so an AwaitFlush count is a running total.
bool LegacyFrameSource::waitUntil(std::chrono::steady_clock::time_point deadline,
                                  std::optional<std::uint64_t> flushes) {
  for (;;) {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      if (stop_) return false;
      if (flushes && portFlushes_ >= *flushes) return true;
    }
    const auto now = std::chrono::steady_clock::now();
    if (now >= deadline) return true;
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now);
    pollfd p{master_, POLLIN, 0};
    // Each pass waits at most one tick and drains input, so the program's writes are recorded and
    // stop_ is checked while the worker waits.
    poll(&p, 1, static_cast<int>(std::min(left, kTick).count()));
    drainInput();
  }
}

void LegacyFrameSource::writeBytes(const std::uint8_t* data, std::size_t size) {
  const auto giveUp = std::chrono::steady_clock::now() + kWriteGrace;
  std::size_t done = 0;
  while (done < size) {
    const ssize_t n = write(master_, data + done, size - done);
    if (n > 0) {
      done += static_cast<std::size_t>(n);
      continue;
    }
    // A hard write error drops the rest.
    if (n < 0 && errno != EAGAIN && errno != EINTR) return;
    // Nothing of it went out and nobody reads: drop it whole.
    if (done == 0 || std::chrono::steady_clock::now() >= giveUp) return;
    // Once part of the data is out, the rest may wait up to kWriteGrace; input is drained in
    // between.
    pollfd p{master_, POLLOUT, 0};
    poll(&p, 1, 1);
    drainInput();
  }
}

Frame LegacyFrameSource::nextFrame(std::uint8_t sync, bool badCrc) {
  Frame f;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // The frame carries the current timestamp, and the stored value then moves on by the step,
    // wrapping at 2^32.
    f = makeFrame(content_, sync);
    const std::uint32_t step =
        timestampStep_ != 0 ? timestampStep_
                            : static_cast<std::uint32_t>(std::llround(1e6 / rateHz_));
    content_.timestamp += step;  // wraps around like the sensor's counter
    ++framesWritten_;
  }
  // BadSync frames arrive here with badCrc set too, so they carry a wrong sync byte and a wrong
  // CRC. Only the low CRC byte is changed.
  if (badCrc) f[kCrcOffset] ^= 0x5A;
  return f;
}

// Returns false only when a wait saw stop_.
bool LegacyFrameSource::runStep(const Step& step) {
  using clock = std::chrono::steady_clock;
  switch (step.kind) {
    case Step::Kind::Good:
    case Step::Kind::BadCrc:
    case Step::Kind::BadSync: {
      std::chrono::microseconds per;
      {
        std::lock_guard<std::mutex> lock(mutex_);
        // The period is read once per step, so a rate change takes effect with the next step.
        per = period();
      }
      for (std::uint64_t i = 0; i < step.count; ++i) {
        if (!waitUntil(nextFrame_)) return false;
        const Frame f = nextFrame(syncByteOf(step.kind), step.kind != Step::Kind::Good);
        writeBytes(f.data(), f.size());
        nextFrame_ += per;
      }
      break;
    }
    case Step::Kind::Garbage: {
      const std::vector<std::uint8_t> junk = garbage(step.count);
      writeBytes(junk.data(), junk.size());
      break;
    }
    case Step::Kind::Raw:
      writeBytes(step.bytes.data(), step.bytes.size());
      break;
    case Step::Kind::Pause:
      if (!waitUntil(clock::now() + std::chrono::microseconds(
                                        static_cast<long long>(step.seconds * 1e6)))) {
        return false;
      }
      // The due time restarts at now, so frames after a pause do not rush out to catch up.
      nextFrame_ = clock::now();
      break;
    case Step::Kind::AwaitFlush:
      // The step continues whether the flush count was reached or the time ran out.
      if (!waitUntil(clock::now() + std::chrono::microseconds(
                                        static_cast<long long>(step.seconds * 1e6)),
                     step.count)) {
        return false;
      }
      nextFrame_ = clock::now();
      break;
    case Step::Kind::Status:
      setStatus(static_cast<std::uint16_t>(step.count));
      break;
    case Step::Kind::Timestamp:
      setNextTimestamp(static_cast<std::uint32_t>(step.count));
      break;
    case Step::Kind::HangUp:
      // Only this thread uses the far end; after it, writes and reads of
      // it fail and the stream is gone.
      if (master_ >= 0) close(master_);
      master_ = -1;
      break;
    case Step::Kind::Mark: {
      std::lock_guard<std::mutex> lock(mutex_);
      marks_.push_back(step.text);
      break;
    }
  }
  return true;
}

// Frames are built as their steps are reached but written only when the burst flushes. Marks are
// published after the bytes before them have been written, so a test that sees a mark knows those
// bytes were handed to the terminal.
bool LegacyFrameSource::runBurst(const std::vector<Step>& steps) {
  std::vector<std::uint8_t> bytes;
  std::vector<std::string> reached;
  const auto writeOut = [&] {
    writeBytes(bytes.data(), bytes.size());
    bytes.clear();
    std::lock_guard<std::mutex> lock(mutex_);
    marks_.insert(marks_.end(), reached.begin(), reached.end());
    reached.clear();
  };
  for (const Step& step : steps) {
    switch (step.kind) {
      case Step::Kind::Good:
      case Step::Kind::BadCrc:
      case Step::Kind::BadSync:
        for (std::uint64_t i = 0; i < step.count; ++i) {
          const Frame f = nextFrame(syncByteOf(step.kind), step.kind != Step::Kind::Good);
          bytes.insert(bytes.end(), f.begin(), f.end());
        }
        break;
      case Step::Kind::Garbage: {
        const std::vector<std::uint8_t> junk = garbage(step.count);
        bytes.insert(bytes.end(), junk.begin(), junk.end());
        break;
      }
      case Step::Kind::Raw:
        bytes.insert(bytes.end(), step.bytes.begin(), step.bytes.end());
        break;
      case Step::Kind::Mark:
        reached.push_back(step.text);
        break;
      // These apply at once, so they change only frames built after them in the burst.
      case Step::Kind::Status:
      case Step::Kind::Timestamp:
        runStep(step);
        break;
      case Step::Kind::Pause:
      case Step::Kind::AwaitFlush:
      case Step::Kind::HangUp:
        // Bytes collected so far go out before the wait or hang-up, keeping the order of the
        // script.
        writeOut();
        if (!runStep(step)) return false;
        break;
    }
  }
  writeOut();
  return true;
}

void LegacyFrameSource::run() {
  using clock = std::chrono::steady_clock;
  for (;;) {
    Entry entry;
    bool haveEntry = false;
    bool stream = false;
    std::chrono::microseconds per;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      // A queued entry is taken under the lock together with busy_, so waitIdle cannot see an
      // empty queue with the entry still pending.
      if (stop_) return;
      if (!steps_.empty()) {
        entry = std::move(steps_.front());
        steps_.pop_front();
        haveEntry = true;
        busy_ = true;
      }
      stream = streaming_ && !stoppedByCommand_;
      per = period();
    }
    const auto now = clock::now();
    // After a pause the stream resumes at its rate instead of catching up.
    if (nextFrame_ + per < now) nextFrame_ = now;

    if (haveEntry) {
      const bool more = entry.burst ? runBurst(entry.steps) : runStep(entry.steps.front());
      // On stop the worker returns at once.
      if (!more) return;
      {
        std::lock_guard<std::mutex> lock(mutex_);
        busy_ = false;
      }
      changed_.notify_all();
      continue;
    }

    if (stream) {
      if (!waitUntil(nextFrame_)) return;
      bool stillStreaming;
      {
        std::lock_guard<std::mutex> lock(mutex_);
        stillStreaming = streaming_ && !stoppedByCommand_ && steps_.empty();
      }
      if (stillStreaming) {
        const Frame f = nextFrame(kSyncByte, false);
        writeBytes(f.data(), f.size());
        nextFrame_ += per;
      }
    } else {
      if (!waitUntil(clock::now() + kTick)) return;
      // While idle the due time stays at now, so turning streaming on sends a frame at once.
      nextFrame_ = clock::now();
    }
  }
}

}  // namespace legacy_sim
