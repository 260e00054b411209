/*
 * Implements the register-protocol behaviour shared by the serial and network transports. State
 * changes, configuration and metadata reads are register writes and reads. Each one sends a single
 * command through the transport's sendCommand; awaitAcknowledgement then gathers bytes through
 * readResponseUntil, which runs readUntil over the transport's receiveUntil with a one-second
 * deadline. The constructor fixes the frame layout that checkCrc and publishCurrentFrame decode.
 * Streaming start and stop only run and end the thread; the transport's processFrames does the
 * reading.
 */
#include "protocol/tarvo_protocol_base_communication_interface_handler.hpp"

#include <cstring>
#include <iomanip>
#include <sstream>

#include "core/register_table.hpp"

namespace tarvo {
namespace {

constexpr std::int32_t REQUESTED_STATE_CONFIG = 1;
constexpr std::int32_t REQUESTED_STATE_RUN = 2;
// A reply wait gives up after this; the register layer then retries.
constexpr std::chrono::seconds REPLY_TIMEOUT{1};
constexpr std::size_t REPLY_READ_SIZE = 1024;

}  // namespace

TarvoProtocolBaseCommunicationInterfaceHandler::TarvoProtocolBaseCommunicationInterfaceHandler(
    const DriverConfiguration* configuration, FrameQueue* frames, std::mutex* frameMutex,
    std::uint32_t* newFrameCount, std::condition_variable* checkerCondition,
    std::condition_variable* dataCondition)
    : BaseCommunicationInterfaceHandler(configuration, frames, frameMutex, newFrameCount,
                                        checkerCondition, dataCondition) {
  // The flag is read once here: with it set, the reader sees the compact size, buffer and sync
  // byte, otherwise the extended ones. checkCrc and publishCurrentFrame load it again on every
  // call, so they match this layout only while the flag keeps its value.
  if (forcesAndTorquesOnly.load()) {
    frameSize = static_cast<int>(CompactFrame::SIZE);
    currentFrame = compactFrame.bytes;
    syncByte = CompactFrame::SYNC_BYTE;
  } else {
    frameSize = static_cast<int>(ExtendedFrame::SIZE);
    currentFrame = extendedFrame.bytes;
    syncByte = ExtendedFrame::SYNC_BYTE;
  }
}

// RUN is requested by writing 2 to REQUESTED_STATE; the call is true only once the sensor's "wh"
// acknowledgement carries that same value back.
bool TarvoProtocolBaseCommunicationInterfaceHandler::transitionToRunState() {
  logInfo("Transitioning sensor to RUN state ...");
  return writeRegister(REQUESTED_STATE.id, REQUESTED_STATE.subId, REQUESTED_STATE_RUN);
}

// The same exchange with the value 1 for CONFIG.
bool TarvoProtocolBaseCommunicationInterfaceHandler::transitionToConfigState() {
  logInfo("Transitioning sensor to CONFIG state ...");
  return writeRegister(REQUESTED_STATE.id, REQUESTED_STATE.subId, REQUESTED_STATE_CONFIG);
}

bool TarvoProtocolBaseCommunicationInterfaceHandler::configureSensorOperation() {
  const BaseSensorOperationParams& params = *configuration->sensorOperationParams;
  const std::uint8_t appMode = params.getAppMode();
  const std::uint8_t appSubmode = params.getAppSubmode();
  const Wrench offset = params.getWrenchOffset();
  const Wrench coefficients = params.getTemperatureCoefficients();

  const double rate = static_cast<double>(lookupRate(appSubmodeRateMap, appSubmode));
  std::ostringstream rateText;
  // Two fixed decimals, so a rate of 1000 logs as "1000.00".
  rateText << std::fixed << std::setprecision(2) << rate;
  logInfo("Sensor expected to stream data at " + rateText.str() + " Hz");
  // Set before any write, so it stands even when a write below fails. A
  // sub-mode without a rate (the parser admits none) gives the period 0.
  samplePeriodUs = samplePeriodForRate(rate).count();

  // The && chain writes in order: mode, sub-mode, the six offsets, then the six temperature
  // coefficients. It stops at the first write that fails, so later registers keep their old values
  // on the sensor while earlier ones stay written; the failing write has already logged its own
  // ERROR line.
  const bool written = writeRegister(APP_MODE.id, APP_MODE.subId, appMode) &&
                       writeRegister(APP_SUBMODE.id, APP_SUBMODE.subId, appSubmode) &&
                       writeRegister(WRENCH_OFFSET_FX.id, WRENCH_OFFSET_FX.subId, offset.fx) &&
                       writeRegister(WRENCH_OFFSET_FY.id, WRENCH_OFFSET_FY.subId, offset.fy) &&
                       writeRegister(WRENCH_OFFSET_FZ.id, WRENCH_OFFSET_FZ.subId, offset.fz) &&
                       writeRegister(WRENCH_OFFSET_TX.id, WRENCH_OFFSET_TX.subId, offset.tx) &&
                       writeRegister(WRENCH_OFFSET_TY.id, WRENCH_OFFSET_TY.subId, offset.ty) &&
                       writeRegister(WRENCH_OFFSET_TZ.id, WRENCH_OFFSET_TZ.subId, offset.tz) &&
                       writeRegister(TEMPERATURE_COEFFICIENT_FX.id,
                                     TEMPERATURE_COEFFICIENT_FX.subId, coefficients.fx) &&
                       writeRegister(TEMPERATURE_COEFFICIENT_FY.id,
                                     TEMPERATURE_COEFFICIENT_FY.subId, coefficients.fy) &&
                       writeRegister(TEMPERATURE_COEFFICIENT_FZ.id,
                                     TEMPERATURE_COEFFICIENT_FZ.subId, coefficients.fz) &&
                       writeRegister(TEMPERATURE_COEFFICIENT_TX.id,
                                     TEMPERATURE_COEFFICIENT_TX.subId, coefficients.tx) &&
                       writeRegister(TEMPERATURE_COEFFICIENT_TY.id,
                                     TEMPERATURE_COEFFICIENT_TY.subId, coefficients.ty) &&
                       writeRegister(TEMPERATURE_COEFFICIENT_TZ.id,
                                     TEMPERATURE_COEFFICIENT_TZ.subId, coefficients.tz);
  if (!written) {
    return false;
  }
  logInfo("Sensor operation configured succesfully");
  return true;
}

bool TarvoProtocolBaseCommunicationInterfaceHandler::readTextRegister(int id, int subId,
                                                                      std::string& text) {
  // Zero-filled, so any bytes the read leaves untouched count as the end of the string.
  RegisterText buffer = {};
  if (!readRegister(id, subId, buffer)) {
    return false;
  }
  // The text ends at the first NUL and never runs past REGISTER_TEXT_SIZE - 1 bytes, so a buffer
  // without a terminator still gives bounded text.
  text.assign(buffer, strnlen(buffer, REGISTER_TEXT_SIZE - 1));
  return true;
}

bool TarvoProtocolBaseCommunicationInterfaceHandler::readProductName(std::string& productName) {
  return readTextRegister(PRODUCT_NAME.id, PRODUCT_NAME.subId, productName);
}

bool TarvoProtocolBaseCommunicationInterfaceHandler::readSerialNumber(std::string& serialNumber) {
  return readTextRegister(SERIAL_NUMBER.id, SERIAL_NUMBER.subId, serialNumber);
}

bool TarvoProtocolBaseCommunicationInterfaceHandler::readFirmwareVersion(
    std::string& firmwareVersion) {
  return readTextRegister(FIRMWARE_VERSION.id, FIRMWARE_VERSION.subId, firmwareVersion);
}

void TarvoProtocolBaseCommunicationInterfaceHandler::startStreaming() {
  logInfo("Streaming data ...");
  // Through the virtual slot, so the transport's reader runs.
  startStreamingThread([this] { processFrames(); });
}

void TarvoProtocolBaseCommunicationInterfaceHandler::stopStreaming() {
  // The readers poll the flag within one wait.
  if (stopStreamingThread()) {
    logInfo("Data streaming has been stopped");
  }
}

bool TarvoProtocolBaseCommunicationInterfaceHandler::readResponse(char terminator,
                                                                  std::string& response) {
  // Text held on entry counts; after that only new bytes are searched.
  bool terminated = response.find(terminator) != std::string::npos;
  return readUntil(
      [&terminated, terminator](std::string& text, std::size_t newFrom) {
        // The flag stays true once set, and the search starts at newFrom, so earlier bytes are not
        // scanned again: with "ab" held and "c\n" arriving, newFrom is 2 and the line feed is
        // found at 3.
        terminated = terminated || text.find(terminator, newFrom) != std::string::npos;
        return terminated;
      },
      response);
}

bool TarvoProtocolBaseCommunicationInterfaceHandler::readResponseUntil(
    const ResponseCheck& complete, std::string& response) {
  // The arrival offset is dropped: complete sees the whole text each time and may shorten it.
  return readUntil([&complete](std::string& text, std::size_t) { return complete(text); },
                   response);
}

bool TarvoProtocolBaseCommunicationInterfaceHandler::readUntil(
    const std::function<bool(std::string&, std::size_t)>& done, std::string& response) {
  // One deadline for the whole call: each receiveUntil waits only until it, so a stream of small
  // arrivals never stretches the wait past one second.
  const auto deadline = std::chrono::steady_clock::now() + REPLY_TIMEOUT;
  char buffer[REPLY_READ_SIZE];
  for (;;) {
    const ChannelRead read = receiveUntil(deadline, buffer, sizeof buffer);
    switch (read.result) {
      case ChannelRead::Result::DeadlinePassed:
        // Not an error: the register layer judges what arrived.
        return true;
      // Bytes appended in earlier rounds stay in response even when this returns false.
      case ChannelRead::Result::Closed: return false;
      case ChannelRead::Result::Bytes: break;
    }
    const std::size_t newFrom = response.size();
    response.append(buffer, read.count);
    // Checked after the append, so bytes arriving just before the deadline still reach done; past
    // the deadline the call ends true with whatever is held, complete or not.
    if (done(response, newFrom) || std::chrono::steady_clock::now() >= deadline) {
      return true;
    }
  }
}

bool TarvoProtocolBaseCommunicationInterfaceHandler::checkCrc() {
  const bool matches = forcesAndTorquesOnly.load()
                           ? frameCrcMatches(compactFrame.bytes, CompactFrame::SIZE)
                           : frameCrcMatches(extendedFrame.bytes, ExtendedFrame::SIZE);
  if (!matches) {
    // Counts each mismatching frame; this is the count getCrcErrorCount reports.
    ++crcErrorCount;
  }
  return matches;
}

void TarvoProtocolBaseCommunicationInterfaceHandler::publishCurrentFrame() {
  publishFrame(forcesAndTorquesOnly.load() ? toSensorFrame(compactFrame)
                                           : toSensorFrame(extendedFrame));
}

}  // namespace tarvo
