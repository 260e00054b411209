/*
 * Drives a force-torque sensor as an EtherCAT slave through SOEM. Opening maps the process image
 * and computes the working counter that a complete exchange must reach; state changes always pass
 * through SAFE_OP on the way to PRE_OP or OPERATIONAL; mailbox (SDO) transfers read and write the
 * sensor's objects. While streaming, runStreamingCourse waits for sample requests, exchanges
 * process data and queues a frame built by the concrete handler, while a monitoring thread
 * exchanges data every cycle and counts complete exchanges for the checker. etherCatMutex keeps
 * the two threads' exchanges apart, and frameMutex guards the shared queue and counter.
 */
#include "ethercat/coe_base_communication_interface_handler.hpp"

#include <chrono>
#include <cstring>
#include <thread>
#include <utility>

#include "core/little_endian.hpp"
#include "core/log.hpp"
#include "core/register_table.hpp"
#include "core/text_format.hpp"
#include "ethercat/coe_object_decoding.hpp"

namespace tarvo {

namespace {

using namespace std::chrono_literals;

// Time-outs for the state check after each state write, the exchange in a switch attempt, a
// streamed sample, a monitoring cycle and an SDO transfer.
constexpr std::chrono::microseconds kStateCheckTimeout = 2s;
constexpr std::chrono::microseconds kSwitchExchangeTimeout = 2ms;
constexpr std::chrono::microseconds kStreamExchangeTimeout = 20ms;
constexpr std::chrono::microseconds kMonitorExchangeTimeout = 2ms;
constexpr std::chrono::microseconds kMailboxTimeout = 700ms;
constexpr std::chrono::milliseconds kStateSwitchPause = 5ms;
constexpr int kSamplePeriodsPerCycle = 10;

// SOEM takes its time-outs as a plain int of microseconds.
int soemTimeout(std::chrono::microseconds timeout) { return static_cast<int>(timeout.count()); }

}  // namespace

// context points into the master this handler now owns, so it stays valid for the handler's
// lifetime.
CoeBaseCommunicationInterfaceHandler::CoeBaseCommunicationInterfaceHandler(
    const DriverConfiguration* configuration, FrameQueue* frames, std::mutex* frameMutex,
    std::uint32_t* newFrameCount, std::condition_variable* checkerCondition,
    std::condition_variable* dataCondition, std::unique_ptr<EtherCatMaster> master)
    : BaseCommunicationInterfaceHandler(configuration, frames, frameMutex, newFrameCount,
                                        checkerCondition, dataCondition),
      master(std::move(master)),
      context(&this->master->context) {}

CoeBaseCommunicationInterfaceHandler::~CoeBaseCommunicationInterfaceHandler() {
  // The concrete handler's destructor has stopped streaming while its
  // stream loop still existed; this one finds it stopped.
  stopStreaming();
  master->close();
}

bool CoeBaseCommunicationInterfaceHandler::openCommunication() {
  const std::string networkInterface =
      configuration->communicationInterfaceParams->getNetworkInterface();
  if (!master->init(networkInterface.c_str())) {
    return false;
  }
  // Maps the slaves' process data into ioMap and sets up distributed clocks, both needed before
  // any process-data exchange.
  ecx_config_map_group(context, ioMap, group);
  ecx_configdc(context);
  // Each output counts twice in the working counter and each input once; one slave with both gives
  // 2 * 1 + 1 = 3.
  expectedWkc = 2 * master->groupList[0].outputsWKC + master->groupList[0].inputsWKC;
  return true;
}

bool CoeBaseCommunicationInterfaceHandler::closeCommunication() {
  master->close();
  return true;
}

bool CoeBaseCommunicationInterfaceHandler::transitionToRunState() {
  return transitionThroughSafeOp("RUN", kStateOperational, "OPERATIONAL");
}

bool CoeBaseCommunicationInterfaceHandler::transitionToConfigState() {
  return transitionThroughSafeOp("CONFIG", kStatePreOp, "PRE_OP");
}

bool CoeBaseCommunicationInterfaceHandler::transitionThroughSafeOp(const std::string& sensorState,
                                                                   std::uint16_t target,
                                                                   const std::string& targetName) {
  logInfo("Transitioning sensor to " + sensorState + " state ...");
  // A failure at either step logs which one and returns false, leaving the slave wherever it
  // stopped.
  if (!switchSlaveState(context, slaveIndex, kStateSafeOp, kStateSwitchAttempts)) {
    logError("Failed to switch to SAFE_OP state.");
    return false;
  }
  if (!switchSlaveState(context, slaveIndex, target, kStateSwitchAttempts)) {
    logError("Failed to switch to " + targetName + " state.");
    return false;
  }
  logInfo("Sensor transitioned to " + sensorState + " state");
  return true;
}

bool CoeBaseCommunicationInterfaceHandler::readProductName(std::string& productName) {
  productName = "TODO";
  return true;
}

bool CoeBaseCommunicationInterfaceHandler::readSerialNumber(std::string& serialNumber) {
  serialNumber = "TODO";
  return true;
}

bool CoeBaseCommunicationInterfaceHandler::readFirmwareVersion(std::string& firmwareVersion) {
  firmwareVersion = "TODO";
  return true;
}

bool CoeBaseCommunicationInterfaceHandler::switchSlaveState(ecx_contextt* context, int slave,
                                                            std::uint16_t target, int maxAttempts) {
  const auto slaveNumber = static_cast<uint16>(slave);
  ec_slavet& entry = context->slavelist[slaveNumber];
  logInfo("Switching slave " + std::to_string(slave) + " from " + formatSlaveState(entry.state) +
          " to " + formatSlaveState(target));
  for (int attempt = 1;; ++attempt) {
    // Each attempt writes the wanted state, runs one process-data exchange, waits up to 2 s in the
    // state check and reads the states back.
    entry.state = target;
    ecx_writestate(context, slaveNumber);
    ecx_send_processdata(context);
    ecx_receive_processdata(context, soemTimeout(kSwitchExchangeTimeout));
    ecx_statecheck(context, slaveNumber, target, soemTimeout(kStateCheckTimeout));
    ecx_readstate(context);
    if (entry.state != target) {
      logInfo("Attempt " + std::to_string(attempt) + "/" + std::to_string(maxAttempts) +
              ": target = " + formatSlaveState(target) +
              ", current = " + formatSlaveState(entry.state));
    }
    // The pause follows every attempt, the successful one too.
    std::this_thread::sleep_for(kStateSwitchPause);
    const std::uint16_t state = entry.state;
    if (state == target) {
      logInfo("Reached " + formatSlaveState(target) + " on slave " + std::to_string(slave));
      return true;
    }
    // At least one attempt is always made, even when maxAttempts is 0.
    if (attempt >= maxAttempts) {
      logError("Failed to reach " + formatSlaveState(target) + " on slave " +
               std::to_string(slave) + " after " + std::to_string(maxAttempts) +
               " retries (final state = " + formatSlaveState(state) + ")");
      return false;
    }
  }
}

// A known state gives its name followed by the hex form; any other value gives only the four-digit
// hex form in parentheses.
std::string CoeBaseCommunicationInterfaceHandler::formatSlaveState(std::uint16_t state) {
  const char* name = nullptr;
  switch (state) {
    case kStateInit: name = "INIT"; break;
    case kStatePreOp: name = "PRE_OP"; break;
    case kStateSafeOp: name = "SAFE_OP"; break;
    case kStateOperational: name = "OPERATIONAL"; break;
    default: break;
  }
  const std::string hex = formatText("(0x%04X)", static_cast<unsigned>(state));
  return name != nullptr ? std::string(name) + " " + hex : hex;
}

void CoeBaseCommunicationInterfaceHandler::pollData() {
  dataCondition->notify_one();
  // The flag is set under sampleMutex, so a stream thread between its predicate check and its wait
  // cannot miss the request.
  std::lock_guard<std::mutex> lock(sampleMutex);
  sampleRequested = true;
  sampleCondition.notify_one();
}

void CoeBaseCommunicationInterfaceHandler::startStreaming() {
  logInfo("Streaming data ...");
  startStreamingThread([this] { streamingLoop(); });
}

void CoeBaseCommunicationInterfaceHandler::stopStreaming() {
  // The stream thread sleeps on sampleCondition between requests.
  if (stopStreamingThread(&sampleMutex, &sampleCondition)) {
    logInfo("Data streaming has been stopped");
  }
}

void CoeBaseCommunicationInterfaceHandler::runStreamingCourse(
    std::uint8_t* inputImage, std::size_t imageSize, const std::function<void()>& warnShort,
    const std::function<SensorFrame()>& buildFrame) {
  // Outside OPERATIONAL nothing streams and no monitoring thread starts.
  if (context->slavelist[slaveIndex].state != kStateOperational) {
    return;
  }
  dataCondition->notify_one();
  // Exits when streaming turns false and is joined before this returns.
  std::thread monitoringThread([this] { monitoringLoop(); });
  while (streaming) {
    std::unique_lock<std::mutex> requestLock(sampleMutex);
    sampleCondition.wait(requestLock, [this] { return sampleRequested || !streaming; });
    if (!streaming) {
      break;  // a pending request is left for the next stream thread
    }
    // Clearing the flag makes several requests made before the wake-up yield one sample; a request
    // arriving after this point is kept for the next pass.
    sampleRequested.exchange(false);
    requestLock.unlock();

    {
      std::lock_guard<std::mutex> busLock(etherCatMutex);
      ecx_send_processdata(context);
      lastWkc = ecx_receive_processdata(context, soemTimeout(kStreamExchangeTimeout));
      const std::uint8_t* inputs = context->slavelist[slaveIndex].inputs;
      if (lastWkc >= expectedWkc && inputs != nullptr) {
        // Never read past the process image, whatever the slave's mapping.
        const std::uint8_t* end = ioMap + kIoMapSize;
        std::size_t count = imageSize;
        // Inputs 10 bytes before the end of ioMap with a 24-byte image copy only those 10 bytes.
        if (inputs >= ioMap && inputs < end && static_cast<std::size_t>(end - inputs) < count) {
          count = static_cast<std::size_t>(end - inputs);
        }
        std::memcpy(inputImage, inputs, count);
      }
    }
    std::this_thread::yield();

    // An incomplete exchange queues no frame, so a frame is built only from a complete exchange.
    if (lastWkc < expectedWkc) {
      warnShort();
    } else {
      {
        std::lock_guard<std::mutex> frameLock(*frameMutex);
        queueFrame(*frames, buildFrame());
      }
      std::this_thread::yield();
    }
    // Readers are woken after every request, whether or not it queued a frame.
    dataCondition->notify_one();
  }
  monitoringThread.join();
}

void CoeBaseCommunicationInterfaceHandler::monitoringLoop() {
  logInfo("Starting EtherCAT monitoring thread...");
  auto next = std::chrono::steady_clock::now();
  while (streaming) {
    // The deadline advances from the last deadline, not from now: after an overrun the sleep is
    // skipped and the next cycles run back to back until the schedule is caught up.
    next += std::chrono::microseconds(cyclePeriodUs);
    int wkc = 0;
    {
      std::lock_guard<std::mutex> busLock(etherCatMutex);
      ecx_send_processdata(context);
      wkc = ecx_receive_processdata(context, soemTimeout(kMonitorExchangeTimeout));
    }
    std::this_thread::yield();
    // Only complete exchanges count, so the checker sees the rate of good cycles.
    if (wkc >= expectedWkc) {
      {
        std::lock_guard<std::mutex> frameLock(*frameMutex);
        ++*newFrameCount;
      }
      checkerCondition->notify_one();
    }
    if (std::chrono::steady_clock::now() < next) {
      std::this_thread::sleep_until(next);
    }
  }
}

void CoeBaseCommunicationInterfaceHandler::logMasterErrors() {
  // Each ecx_elist2string call takes one entry off SOEM's error list, so the loop ends once every
  // error has been logged.
  while (*context->ecaterror) {
    // The library's text ends with a newline of its own.
    std::string text = ecx_elist2string(context);
    if (!text.empty() && text.back() == '\n') {
      text.pop_back();
    }
    logError(text);
  }
}

int CoeBaseCommunicationInterfaceHandler::uploadObject(std::uint16_t index, std::uint8_t subindex,
                                                       void* buffer, int* size) {
  // Returns SOEM's working counter; size carries the buffer's length in and the length read out.
  return ecx_SDOread(context, static_cast<uint16>(slaveIndex), index, subindex, FALSE, size, buffer,
                     soemTimeout(kMailboxTimeout));
}

int CoeBaseCommunicationInterfaceHandler::downloadObject(std::uint16_t index, std::uint8_t subindex,
                                                         void* value, int size) {
  return ecx_SDOwrite(context, static_cast<uint16>(slaveIndex), index, subindex, FALSE, size, value,
                      soemTimeout(kMailboxTimeout));
}

bool CoeBaseCommunicationInterfaceHandler::uploadText(std::uint16_t index, std::uint8_t subindex,
                                                      int size, std::size_t limit,
                                                      std::string& text) {
  // The buffer is zero-filled, and coeObjectText reads at most limit bytes of it.
  std::string buffer(static_cast<std::size_t>(size), '\0');
  int uploaded = size;
  const int wkc = uploadObject(index, subindex, buffer.data(), &uploaded);
  text = coeObjectText(buffer.data(), limit);
  return wkc >= 0;
}

int CoeBaseCommunicationInterfaceHandler::downloadWrench(std::uint16_t object,
                                                         const Wrench& values) {
  // Components go to subindices 1 to 6 in fx, fy, fz, tx, ty, tz order, each as a 4-byte
  // little-endian float; the result is the sum of the six working counters.
  const float components[6] = {values.fx, values.fy, values.fz, values.tx, values.ty, values.tz};
  int wkcSum = 0;
  for (std::uint8_t i = 0; i < 6; ++i) {
    std::uint8_t bytes[4];
    little_endian::writeFloat(bytes, components[i]);
    wkcSum += downloadObject(object, static_cast<std::uint8_t>(i + 1), bytes, sizeof(bytes));
  }
  return wkcSum;
}

void CoeBaseCommunicationInterfaceHandler::setCyclePeriodForRate(double rateHz) {
  // Both fields get the cycle: at 3200 Hz a sample is 313 us, so the cycle is 3130 us; a rate not
  // above zero gives 0 and the monitoring loop then runs without pausing.
  samplePeriodUs = cyclePeriodUs = (kSamplePeriodsPerCycle * samplePeriodForRate(rateHz)).count();
}

}  // namespace tarvo
