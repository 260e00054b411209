#include "core/base_communication_interface_handler.hpp"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <iterator>
#include <stdexcept>
#include <utility>
#include <vector>

#include "core/log.hpp"
#include "core/text_format.hpp"

namespace tarvo {

namespace {

constexpr int TARE_FRAME_COUNT = 100;
// The first frames (about 200 ms) let the sensor settle and stay out of the mean.
constexpr int TARE_SKIPPED_FRAMES = 20;
constexpr std::chrono::milliseconds TARE_READ_INTERVAL{10};
constexpr int TARE_USED_FRAMES = TARE_FRAME_COUNT - TARE_SKIPPED_FRAMES;
// An offset from fewer measured finite frames than half the window rests on
// too little of it: a sensor that sends more broken frames than good ones,
// or too few frames at all.
constexpr int TARE_MINIMUM_FINITE_FRAMES = TARE_USED_FRAMES / 2;

}  // namespace

BaseCommunicationInterfaceHandler::BaseCommunicationInterfaceHandler(
    const DriverConfiguration* configuration, FrameQueue* frames, std::mutex* frameMutex,
    std::uint32_t* newFrameCount, std::condition_variable* checkerCondition,
    std::condition_variable* dataCondition)
    : configuration(configuration),
      frames(frames),
      frameMutex(frameMutex),
      newFrameCount(newFrameCount),
      checkerCondition(checkerCondition),
      dataCondition(dataCondition) {
  const CommunicationInterface communicationInterface = configuration->communicationInterface;
  bool onlyForcesAndTorques = false;
  if (isFirstGeneration(communicationInterface)) {
    // The first-generation serial sensor sends compact frames only; on
    // EtherCAT it delivers everything.
    onlyForcesAndTorques = communicationInterface == CommunicationInterface::TarvoBinaryGen0;
  } else {
    const unsigned appMode = configuration->sensorOperationParams->getAppMode();
    if (appMode == 0 || appMode == 1) {
      onlyForcesAndTorques = true;
    } else if (appMode == 2 || appMode == 3) {
      onlyForcesAndTorques = false;
    } else {
      throw std::invalid_argument("Unsupported app mode: " + std::to_string(appMode));
    }
  }
  forcesAndTorquesOnly = onlyForcesAndTorques;

  if (onlyForcesAndTorques) {
    logInfo("Only forces and torques will be measured");
    logWarn("The acceleration and angular rates fields in the returned frame will be set to zero");
  } else {
    logInfo("Forces, torques, accelerations and angular rates will be measured");
  }
  if (communicationInterface == CommunicationInterface::CanOpenOverEtherCatGen0) {
    logWarn("In " + configuration->communicationInterfaceName +
            ", only the 'invalid' bit of the status field is supported, the rest of the bits "
            "will be set to 0");
  }
}

BaseCommunicationInterfaceHandler::~BaseCommunicationInterfaceHandler() {
  // A most-derived destructor that did not stop the thread is a fault; a
  // joinable std::thread would end the process here, so stop and wait.
  stopStreamingThread();
}

bool BaseCommunicationInterfaceHandler::startStreamingThread(std::function<void()> body) {
  if (streaming.exchange(true)) {
    return false;
  }
  try {
    streamingThread = std::thread(std::move(body));
  } catch (...) {
    streaming.exchange(false);
    throw;
  }
  return true;
}

bool BaseCommunicationInterfaceHandler::stopStreamingThread(std::mutex* flagGuard,
                                                            std::condition_variable* wake) {
  bool wasStreaming = false;
  if (flagGuard != nullptr) {
    std::lock_guard<std::mutex> lock(*flagGuard);
    wasStreaming = streaming.exchange(false);
  } else {
    wasStreaming = streaming.exchange(false);
  }
  if (wake != nullptr) {
    wake->notify_one();
  }
  if (streamingThread.joinable()) {
    streamingThread.join();
  }
  return wasStreaming;
}

SensorFrame BaseCommunicationInterfaceHandler::readNewestFrame() {
  SensorFrame frame;
  (void)takeNewestFrame(frame);
  return frame;
}

BaseCommunicationInterfaceHandler::NewestFrame BaseCommunicationInterfaceHandler::takeNewestFrame(
    SensorFrame& frame) {
  pollData();
  std::lock_guard<std::mutex> lock(*frameMutex);
  const QueuedFrame* const newest = keepNewestFrame(*frames);
  if (newest == nullptr) {
    return NewestFrame::None;
  }
  frame = newest->frame;
  const bool fresh = std::chrono::steady_clock::now() - newest->arrival <= FRESH_FRAME_AGE;
  return fresh ? NewestFrame::Fresh : NewestFrame::Stale;
}

void BaseCommunicationInterfaceHandler::discardFramesFromBefore() {
  flushQueuedInput();
  // Nothing streams now, so no producer appends meanwhile.
  std::lock_guard<std::mutex> lock(*frameMutex);
  frames->clear();
}

void BaseCommunicationInterfaceHandler::publishFrame(const SensorFrame& frame) {
  {
    std::lock_guard<std::mutex> lock(*frameMutex);
    queueFrame(*frames, frame);
    ++*newFrameCount;
  }
  checkerCondition->notify_one();
  dataCondition->notify_one();
}

bool BaseCommunicationInterfaceHandler::tare() {
  logWarn(
      "This communication interface does not support hardware tare, a software tare will be "
      "performed instead");
  discardFramesFromBefore();
  if (!transitionToRunState()) {
    logError("Failed to transition sensor to RUN state");
    return false;
  }
  startStreaming();

  // A read of an empty queue, or of a frame that stopped arriving, measured
  // nothing and stays out of the mean; the same newest frame read twice
  // while it is fresh (a slow sensor) counts twice.
  std::vector<SensorFrame> collected(TARE_FRAME_COUNT);
  std::vector<bool> measured(TARE_FRAME_COUNT, false);
  for (std::size_t i = 0; i < collected.size(); ++i) {
    measured[i] = takeNewestFrame(collected[i]) == NewestFrame::Fresh;
    std::this_thread::sleep_for(TARE_READ_INTERVAL);
  }

  // A non-finite frame (a corrupted sample) stays out of the mean: one NaN
  // would make the offset, and every frame read after it, NaN for good.
  double sum[6] = {0, 0, 0, 0, 0, 0};
  int measuredFrames = 0;
  int finiteFrames = 0;
  for (int i = TARE_SKIPPED_FRAMES; i < TARE_FRAME_COUNT; ++i) {
    if (!measured[static_cast<std::size_t>(i)]) {
      continue;
    }
    ++measuredFrames;
    const Wrench& w = collected[static_cast<std::size_t>(i)].wrench;
    const float values[6] = {w.fx, w.fy, w.fz, w.tx, w.ty, w.tz};
    if (!std::all_of(std::begin(values), std::end(values),
                     [](float value) { return std::isfinite(value); })) {
      continue;
    }
    for (int k = 0; k < 6; ++k) {
      sum[k] += values[k];
    }
    ++finiteFrames;
  }

  stopStreaming();

  bool result = true;
  if (finiteFrames < TARE_MINIMUM_FINITE_FRAMES) {
    logError("Software tare failed: " + std::to_string(measuredFrames) + " of " +
             std::to_string(TARE_USED_FRAMES) + " frames were measured and only " +
             std::to_string(finiteFrames) + " of them had a finite wrench (" +
             std::to_string(TARE_MINIMUM_FINITE_FRAMES) + " needed), the offset is left unchanged");
    result = false;
  } else {
    const double used = finiteFrames;
    softwareWrenchOffset.fx = static_cast<float>(sum[0] / used);
    softwareWrenchOffset.fy = static_cast<float>(sum[1] / used);
    softwareWrenchOffset.fz = static_cast<float>(sum[2] / used);
    softwareWrenchOffset.tx = static_cast<float>(sum[3] / used);
    softwareWrenchOffset.ty = static_cast<float>(sum[4] / used);
    softwareWrenchOffset.tz = static_cast<float>(sum[5] / used);
    const Wrench& o = softwareWrenchOffset;
    logInfo(formatText("Software wrench offset: force [%f, %f, %f], torque [%f, %f, %f]", o.fx,
                       o.fy, o.fz, o.tx, o.ty, o.tz));
  }

  if (staysInRunAfterTare(configuration->communicationInterface)) {
    return result;
  }
  if (!transitionToConfigState()) {
    logError("Failed to transition sensor to CONFIG state");
    return false;
  }
  return result;
}

}  // namespace tarvo
