/*
 * Presents the newer sensor on a pseudo-terminal. A background thread polls the master end, feeds
 * host bytes to the model, and writes the replies either at once or on a schedule. It also streams
 * frames while the model is in RUN, or while a queued reply still waits. Stream misbehaviour
 * settings corrupt, group, drop or pad frames, and the thread counts the bytes, whole frames and
 * timestamps of intact frames that were actually written. Shared state sits under `mutex`; model
 * calls made while holding it always nest the model's own lock inside this one.
 */
#include "pty_newer_sensor.hpp"

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <stdexcept>

#include "stream_clock.hpp"

namespace newer_sensor {
namespace {

using Clock = std::chrono::steady_clock;

// Bounds each poll, so stop requests and a change into RUN are noticed within 10 ms even without
// input.
constexpr std::chrono::milliseconds IDLE_POLL{10};
// Limits how long a write that must not drop (replies, injected bytes) keeps retrying a full
// buffer.
constexpr std::chrono::milliseconds REPLY_WRITE_TIMEOUT{1000};
// A stream that fell this far behind (a stalled test machine) restarts its
// schedule instead of sending the backlog at once.
constexpr std::chrono::milliseconds MAX_BACKLOG{200};
constexpr std::size_t READ_CHUNK = 4096;
constexpr std::uint8_t WRONG_SYNC_BYTE = 0x55;

// A deadline already passed yields a negative duration, which is clamped so ppoll returns at once.
timespec toTimespec(Clock::duration duration) {
  if (duration < Clock::duration::zero()) {
    duration = Clock::duration::zero();
  }
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(duration).count();
  timespec ts;
  ts.tv_sec = static_cast<time_t>(ns / 1000000000);
  ts.tv_nsec = static_cast<long>(ns % 1000000000);
  return ts;
}

}  // namespace

PtyNewerSensor::PtyNewerSensor() {
  // Failure throws before any thread exists, and the ptsname_r failure closes both ends first.
  if (openpty(&master, &slave, nullptr, nullptr, nullptr) != 0) {
    throw std::runtime_error("openpty failed");
  }
  char name[128];
  if (ptsname_r(master, name, sizeof name) != 0) {
    ::close(master);
    ::close(slave);
    throw std::runtime_error("ptsname_r failed");
  }
  path = name;
  exclusiveUse = std::make_unique<pty_port::ExclusiveUseRelease>(slave, path);
  // Raw on both ends until the host sets the line up itself: no echo, no
  // line editing, no CR/LF translation.
  termios tty;
  // If tcgetattr fails, the slave keeps its default line settings.
  if (tcgetattr(slave, &tty) == 0) {
    cfmakeraw(&tty);
    tcsetattr(slave, TCSANOW, &tty);
  }
  // A non-blocking master lets read and write return EAGAIN instead of stalling the loop; writeAll
  // relies on this to drop or to wait.
  fcntl(master, F_SETFL, fcntl(master, F_GETFL) | O_NONBLOCK);
  // The thread starts last, after every descriptor and setting it uses is in place.
  thread = std::thread(&PtyNewerSensor::run, this);
}

PtyNewerSensor::~PtyNewerSensor() {
  // The thread is joined before any descriptor closes, so it never touches a closed one; after
  // vanish(), the -1 checks skip a second close.
  stopThread();
  exclusiveUse.reset();
  if (master >= 0) {
    ::close(master);
  }
  if (slave >= 0) {
    ::close(slave);
  }
}

void PtyNewerSensor::stopThread() {
  stopRequested.store(true);
  if (thread.joinable()) {
    thread.join();
  }
}

void PtyNewerSensor::vanish() {
  // Descriptors set to -1 make writeAll's loop end at once, so later inject() calls write nothing.
  stopThread();
  std::lock_guard<std::mutex> lock(mutex);
  exclusiveUse.reset();
  ::close(master);
  ::close(slave);
  master = -1;
  slave = -1;
  gone.store(true);
}

void PtyNewerSensor::setStreamMisbehaviour(const StreamMisbehaviour& newMisbehaviour) {
  std::lock_guard<std::mutex> lock(mutex);
  misbehaviour = newMisbehaviour;
  // A burst of at least one frame keeps each stream pass sending something.
  if (misbehaviour.burstSize < 1) {
    misbehaviour.burstSize = 1;
  }
  // The generator is rebuilt with the default seed only when the amplitude changes, so its noise
  // sequence restarts just then.
  if (noise.getAmplitude() != misbehaviour.wrenchNoise) {
    noise = WrenchNoise(misbehaviour.wrenchNoise);
  }
}

void PtyNewerSensor::setReplyTiming(const ReplyTiming& timing) {
  std::lock_guard<std::mutex> lock(mutex);
  replyTiming = timing;
}

std::uint64_t PtyNewerSensor::frameBytesSentEqualTo(std::uint8_t value) const {
  std::lock_guard<std::mutex> lock(mutex);
  // Counts only frame bytes that writeAll actually wrote; replies and injected bytes are not
  // counted.
  return byteCounts[value];
}

void PtyNewerSensor::setNextTimestamp(std::uint32_t timestamp) {
  std::lock_guard<std::mutex> lock(mutex);
  nextTimestamp = timestamp;
}

void PtyNewerSensor::recordTo(const std::string& file) {
  std::lock_guard<std::mutex> lock(mutex);
  record.open(file, std::ios::app);
}

void PtyNewerSensor::inject(const std::vector<std::uint8_t>& bytes) {
  std::lock_guard<std::mutex> lock(mutex);
  // Waits for buffer room up to the write timeout instead of dropping, and adds nothing to the
  // frame counters.
  writeAll(bytes.data(), bytes.size(), false);
}

void PtyNewerSensor::pauseStream(std::chrono::milliseconds span) {
  std::lock_guard<std::mutex> lock(mutex);
  pausedUntil = Clock::now() + span;
}

std::vector<std::uint32_t> PtyNewerSensor::goodTimestamps() const {
  std::lock_guard<std::mutex> lock(mutex);
  return intactTimestamps;
}

std::uint64_t PtyNewerSensor::framesWrittenWhole() const {
  std::lock_guard<std::mutex> lock(mutex);
  return wholeFrames;
}

bool PtyNewerSensor::replyDue(const PendingReply& reply, Clock::time_point now) const {
  // Both conditions must hold; afterWholeFrames of 0 leaves only the time.
  return reply.due <= now && wholeFrames >= reply.afterWholeFrames;
}

bool PtyNewerSensor::streaming() const {
  std::lock_guard<std::mutex> lock(mutex);
  return running;
}

void PtyNewerSensor::run() {
  keepStreamClock();
  while (!stopRequested.load()) {
    Clock::duration wait = IDLE_POLL;
    {
      std::lock_guard<std::mutex> lock(mutex);
      if (running) {
        // While streaming, the wait shrinks to the next frame's time, clamped to zero once that
        // time has passed.
        wait = std::min<Clock::duration>(wait, nextFrameTime - Clock::now());
      }
      // A reply that waits for frames goes out after one: the frame's time
      // bounds the wait.
      for (const PendingReply& reply : pendingReplies) {
        if (wholeFrames >= reply.afterWholeFrames) {
          wait = std::min<Clock::duration>(wait, reply.due - Clock::now());
        }
      }
    }
    pollfd input{master, POLLIN, 0};
    const timespec timeout = toTimespec(wait);
    // Frames and replies are handled on every pass, whether or not input arrived.
    if (ppoll(&input, 1, &timeout, nullptr) > 0 && (input.revents & POLLIN)) {
      handleInput();
    }
    stream(Clock::now());
    sendDueReplies(Clock::now());
  }
}

void PtyNewerSensor::sendDueReplies(Clock::time_point now) {
  std::lock_guard<std::mutex> lock(mutex);
  // In order: a later reply never overtakes an earlier one.
  std::size_t sent = 0;
  // Stops at the first reply that is not due, and that reply holds back those behind it.
  while (sent < pendingReplies.size() && replyDue(pendingReplies[sent], now)) {
    const std::string& text = pendingReplies[sent].text;
    writeAll(reinterpret_cast<const std::uint8_t*>(text.data()), text.size(), false);
    // True between the two parts of a split reply, which keeps stream() from sending a frame in
    // the gap.
    replyInProgress = pendingReplies[sent].continues;
    ++sent;
  }
  pendingReplies.erase(pendingReplies.begin(), pendingReplies.begin() + static_cast<std::ptrdiff_t>(sent));
  // Once every reply is out, a stream kept alive for them can stop if the model has left RUN.
  if (pendingReplies.empty()) {
    streamUntilReplied = false;
  }
}

void PtyNewerSensor::handleInput() {
  char buffer[READ_CHUNK];
  const ssize_t count = ::read(master, buffer, sizeof buffer);
  if (count <= 0) {
    return;
  }
  // The model is called before `mutex` is taken, so the lock is not held during command handling.
  const std::string replies = sensorModel.receive(std::string(buffer, static_cast<std::size_t>(count)));
  std::lock_guard<std::mutex> lock(mutex);
  // A reply goes out at once only when no delay, split or frame wait applies and nothing is
  // queued, so it never overtakes a queued reply.
  const bool immediate = replyTiming.delay.count() == 0 && replyTiming.splitAt == 0 &&
                         (replyTiming.framesFirst == 0 || !running) && pendingReplies.empty();
  if (immediate) {
    writeAll(reinterpret_cast<const std::uint8_t*>(replies.data()), replies.size(), false);
  } else if (!replies.empty()) {
    const Clock::time_point due = Clock::now() + replyTiming.delay;
    // A sensor that does not stream sends no frame to wait for.
    const std::uint64_t afterFrames = running ? wholeFrames + replyTiming.framesFirst : 0;
    // A split point of 0, or one at or past the end, keeps the reply whole; a 12-byte reply split
    // at 5 goes out as 5 bytes, then 7.
    const std::size_t split = std::min(replyTiming.splitAt, replies.size());
    if (split > 0 && split < replies.size()) {
      pendingReplies.push_back({due, replies.substr(0, split), true, afterFrames});
      // No frame goes out between the parts of a reply.
      pendingReplies.push_back({due + replyTiming.splitDelay, replies.substr(split), false, 0});
    } else {
      pendingReplies.push_back({due, replies, false, afterFrames});
    }
    // A reply queued while streaming keeps frames flowing, even if this command left RUN, until
    // the queue drains.
    streamUntilReplied = streamUntilReplied || running;
  }
  if (record.is_open()) {
    const std::vector<std::string> lines = sensorModel.commands();
    // recordedCommands skips lines already written, so each command reaches the file once.
    for (; recordedCommands < lines.size(); ++recordedCommands) {
      record << lines[recordedCommands] << '\n';
    }
    record.flush();
  }
}

void PtyNewerSensor::stream(Clock::time_point now) {
  // The model's state is read before `mutex` is taken.
  const bool inRun = sensorModel.state() == SensorState::Run;
  std::lock_guard<std::mutex> lock(mutex);
  const bool run = inRun || streamUntilReplied;
  if (!run) {
    // Clearing `running` makes the next start reset the schedule and apply skipFirstBytes again.
    running = false;
    return;
  }
  if (replyInProgress) {
    return;
  }
  const double rate = sensorModel.rateHz();
  if (rate <= 0.0) {
    return;
  }
  // At 100 Hz the period is 10 ms and the timestamp step 10000 µs; at 249.4 Hz the step is
  // llround(4009.6) = 4010.
  const auto period = std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(1.0 / rate));
  const auto timestampStep = static_cast<std::uint32_t>(std::llround(1e6 / rate));
  bool startsMidFrame = false;
  // A fresh stream's first frame is due now, and only that frame can lose its leading bytes.
  if (!running) {
    running = true;
    nextFrameTime = now;
    startsMidFrame = misbehaviour.skipFirstBytes > 0;
  }
  if (now < pausedUntil) {
    // The frames of the pause are never sent; the stream goes on after it.
    nextFrameTime = pausedUntil;
    return;
  }
  // After a 500 ms stall at 100 Hz, the schedule restarts now instead of sending 50 frames at
  // once.
  if (now - nextFrameTime > MAX_BACKLOG) {
    nextFrameTime = now;
  }
  while (now >= nextFrameTime) {
    std::vector<std::uint8_t> out;
    // (end offset in `out`, timestamp) of each intact frame of the burst
    std::vector<std::pair<std::size_t, std::uint32_t>> intactFrames;
    std::vector<std::size_t> frameEnds;
    // A whole burst goes out in one write, and the schedule then advances by burstSize periods.
    for (int i = 0; i < misbehaviour.burstSize; ++i) {
      FrameContent content = sensorModel.frameContent();
      content.wrench = noise.apply(content.wrench);
      std::vector<std::uint8_t> frame = sensorModel.appMode() <= 1
                                            ? encodeCompactFrame(nextTimestamp, content)
                                            : encodeExtendedFrame(nextTimestamp, content);
      ++frameIndex;
      bool intact = true;
      // frameIndex counts every frame built, so with dropByteEvery 4 frames 4, 8, 12… lose a byte;
      // several faults can hit the same frame.
      if (misbehaviour.dropByteEvery > 0 && frameIndex % misbehaviour.dropByteEvery == 0) {
        dropMiddleByte(frame);
        intact = false;
      }
      if (misbehaviour.insertByteEvery > 0 && frameIndex % misbehaviour.insertByteEvery == 0) {
        // The stray byte is a copy of the frame's first byte, placed in the middle.
        insertMiddleByte(frame, frame[0]);
        intact = false;
      }
      if ((misbehaviour.badCrcEvery > 0 && frameIndex % misbehaviour.badCrcEvery == 0) ||
          sensorModel.cableCorruptsNow()) {
        // Flipping the last byte corrupts the stored CRC, which sealFrame put in the final two
        // bytes.
        frame[frame.size() - 1] ^= 0xFF;
        intact = false;
      }
      if (misbehaviour.wrongSyncEvery > 0 && frameIndex % misbehaviour.wrongSyncEvery == 0) {
        frame[0] = WRONG_SYNC_BYTE;
        intact = false;
      }
      if (startsMidFrame) {
        // The skip is clamped to the frame's size, so at most the whole frame disappears.
        const std::size_t skip = std::min(misbehaviour.skipFirstBytes, frame.size());
        frame.erase(frame.begin(), frame.begin() + static_cast<std::ptrdiff_t>(skip));
        intact = false;
        startsMidFrame = false;
      }
      out.insert(out.end(), frame.begin(), frame.end());
      frameEnds.push_back(out.size());
      if (intact) {
        intactFrames.emplace_back(out.size(), nextTimestamp);
      }
      // Garbage follows the frame's recorded end, so it never counts as frame data, though
      // byteCounts includes it.
      if (misbehaviour.garbageEvery > 0 && frameIndex % misbehaviour.garbageEvery == 0) {
        out.insert(out.end(), misbehaviour.garbage.begin(), misbehaviour.garbage.end());
      }
      // The timestamp advances for every frame built, corrupted or later dropped, so the host sees
      // gaps where frames were lost.
      nextTimestamp += timestampStep;
      sentFrames.fetch_add(1);
    }
    // mayDrop ends the write at the first full buffer. wholeFrames and intactTimestamps count only
    // frames that end inside the written bytes.
    const std::size_t written = writeAll(out.data(), out.size(), true);
    for (std::size_t i = 0; i < written; ++i) {
      ++byteCounts[out[i]];
    }
    for (const std::size_t end : frameEnds) {
      wholeFrames += end <= written ? 1 : 0;
    }
    for (const auto& intactFrame : intactFrames) {
      if (intactFrame.first <= written) {
        intactTimestamps.push_back(intactFrame.second);
      }
    }
    nextFrameTime += period * misbehaviour.burstSize;
  }
}

// Returns the bytes written. It stops when the master is closed, on a hard error, at a full buffer
// when dropping is allowed, or after the deadline.
std::size_t PtyNewerSensor::writeAll(const std::uint8_t* bytes, std::size_t size, bool mayDrop) {
  const auto deadline = Clock::now() + REPLY_WRITE_TIMEOUT;
  std::size_t total = 0;
  while (total < size && master >= 0) {
    const ssize_t written = ::write(master, bytes + total, size - total);
    if (written > 0) {
      total += static_cast<std::size_t>(written);
      continue;
    }
    if (written < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) {
      break;
    }
    // The host's input buffer is full: a serial line loses what does not fit.
    if (mayDrop || Clock::now() > deadline) {
      break;
    }
    pollfd output{master, POLLOUT, 0};
    // Waits up to 10 ms for buffer room before trying again.
    poll(&output, 1, 10);
  }
  return total;
}

}  // namespace newer_sensor
