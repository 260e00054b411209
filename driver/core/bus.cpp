#include "core/bus.hpp"

#include <algorithm>
#include <limits>
#include <stdexcept>

#include "core/log.hpp"

namespace tarvo {

namespace {

// Below this rate the stream counts as stopped.
constexpr float MINIMUM_DATA_RATE_HZ = 0.5f;
// The rate is measured over this many sample periods, and checked as often.
constexpr int RATE_WINDOW_SAMPLE_PERIODS = 100;
// The rate window never shrinks below this, so a scheduling hiccup shorter
// than half of it leaves frames in the window at every rate: only a stream
// that stays away is declared stopped.
constexpr std::chrono::milliseconds MINIMUM_RATE_WINDOW{1000};
// More queued frames than this and the blocking read skips to the newest.
constexpr std::size_t MAX_QUEUED_FRAMES = 20;

std::unique_ptr<BaseCommunicationInterfaceHandler> checkedHandler(
    std::unique_ptr<BaseCommunicationInterfaceHandler> handler) {
  if (!handler) {
    throw std::invalid_argument("The handler maker built no handler");
  }
  return handler;
}

void subtractOffset(SensorFrame& frame, const Wrench& offset) {
  frame.wrench.fx -= offset.fx;
  frame.wrench.fy -= offset.fy;
  frame.wrench.fz -= offset.fz;
  frame.wrench.tx -= offset.tx;
  frame.wrench.ty -= offset.ty;
  frame.wrench.tz -= offset.tz;
}

// The newest frame minus `offset`, the older ones dropped; the zero frame,
// offset not subtracted, from an empty queue. The caller holds the Bus mutex.
SensorFrame newestLessOffset(FrameQueue& frames, const Wrench& offset) {
  const QueuedFrame* const newest = keepNewestFrame(frames);
  if (newest == nullptr) {
    return SensorFrame();
  }
  SensorFrame frame = newest->frame;
  subtractOffset(frame, offset);
  return frame;
}

}  // namespace

// The handler is built before the members it points to exist; its constructor
// only records their addresses.
Bus::Bus(const DriverConfiguration& configuration)
    : handler(createCommunicationInterfaceHandler(configuration)),
      communicationInterface(configuration.communicationInterface) {}

Bus::Bus(const DriverConfiguration& configuration, const HandlerMaker& maker)
    : handler(checkedHandler(maker(&configuration, &frames, &mutex, &newFrameCount,
                                   &checkerCondition, &dataCondition))),
      communicationInterface(configuration.communicationInterface) {}

Bus::~Bus() {
  stopCheckingThread();
  // The handler, the first member, goes last, but its threads append to the
  // queue under the mutex and wake the conditions, which go before it: its
  // streaming stops here, while all of them still exist. The driver has
  // stopped it before, so normally the handler is not called.
  if (handler->isStreaming()) {
    handler->stopStreaming();
  }
}

bool Bus::startCheckingThread() {
  dataUpdating = true;
  const std::chrono::milliseconds window = std::max(
      MINIMUM_RATE_WINDOW,
      std::chrono::duration_cast<std::chrono::milliseconds>(
          RATE_WINDOW_SAMPLE_PERIODS * std::chrono::microseconds(handler->getSamplePeriodUs())));
  windowMs = checkIntervalMs = window.count();
  {
    std::lock_guard<std::mutex> lock(mutex);
    running = true;
  }
  checkingThread = std::thread(&Bus::checkDataRate, this);
  checkerCondition.notify_all();
  return true;
}

bool Bus::stopCheckingThread() {
  {
    std::lock_guard<std::mutex> lock(mutex);
    running = false;
  }
  checkerCondition.notify_all();
  if (checkingThread.joinable()) {
    checkingThread.join();
  }
  return true;
}

void Bus::checkDataRate() {
  const std::chrono::milliseconds window(windowMs);
  const std::chrono::milliseconds interval(checkIntervalMs);
  const auto trimWindow = [this, window](Clock::time_point now) {
    while (!frameTimestamps.empty() && now - frameTimestamps.front() > window) {
      frameTimestamps.pop_front();
    }
  };

  std::unique_lock<std::mutex> lock(mutex);
  frameTimestamps.clear();
  newFrameCount = 0;
  lastCheck = Clock::now();
  while (running) {
    if (newFrameCount == 0) {
      checkerCondition.wait_until(lock, lastCheck + interval,
                                  [this] { return newFrameCount > 0 || !running; });
      if (!running) {
        break;
      }
    }
    const Clock::time_point now = Clock::now();
    while (newFrameCount > 0) {
      --newFrameCount;
      lock.unlock();
      frameTimestamps.push_back(now);
      trimWindow(now);
      lock.lock();
    }
    trimWindow(now);
    if (now - lastCheck >= interval) {
      lastCheck = now;
      float rate = 0.0f;
      if (frameTimestamps.size() >= 2) {
        const float spanS = static_cast<float>(
            std::chrono::duration<double>(frameTimestamps.back() - frameTimestamps.front())
                .count());
        rate = spanS == 0.0f ? std::numeric_limits<float>::infinity()
                             : static_cast<float>(frameTimestamps.size() - 1) / spanS;
      }
      dataRate = rate;
      if (rate < MINIMUM_DATA_RATE_HZ) {
        dataUpdating = false;
        dataCondition.notify_all();
      }
    }
  }
}

bool Bus::hasNewData() {
  if (isPolling(communicationInterface)) {
    handler->pollData();
  }
  std::lock_guard<std::mutex> lock(mutex);
  return !frames.empty();
}

void Bus::waitForData() {
  std::unique_lock<std::mutex> lock(mutex);
  dataCondition.wait(lock, [this] { return !frames.empty() || !dataUpdating.load(); });
}

SensorFrame Bus::readNextFrame() {
  const Wrench offset = handler->getSoftwareWrenchOffset();
  std::lock_guard<std::mutex> lock(mutex);
  if (frames.size() > MAX_QUEUED_FRAMES) {
    logWarn(
        "Sensor frames being skipped, because reading function called too slow. Control logic "
        "is probably too long");
  } else if (!frames.empty()) {
    SensorFrame frame = frames.front().frame;
    frames.pop_front();
    subtractOffset(frame, offset);
    return frame;
  }
  // A reader too slow skips to the newest; an empty queue gives the zero frame.
  return newestLessOffset(frames, offset);
}

SensorFrame Bus::readNewestFrame() {
  const Wrench offset = handler->getSoftwareWrenchOffset();
  std::lock_guard<std::mutex> lock(mutex);
  return newestLessOffset(frames, offset);
}

}  // namespace tarvo
