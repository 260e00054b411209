#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <type_traits>

#include "core/base_communication_interface_handler.hpp"
#include "core/log.hpp"
#include "protocol/register_protocol.hpp"
#include "protocol/register_reply.hpp"
#include "protocol/wire_frames.hpp"

namespace tarvo {

// The handler base of sensors that speak the newer register protocol, shared
// by the serial and the network transport: frame layout, RUN and CONFIG,
// sensor configuration, metadata reads, reader thread start and stop, and
// the register command exchange over the transport's sendCommand and
// readResponse.
class TarvoProtocolBaseCommunicationInterfaceHandler : public BaseCommunicationInterfaceHandler {
 public:
  TarvoProtocolBaseCommunicationInterfaceHandler(const DriverConfiguration* configuration,
                                                 std::deque<SensorFrame>* frames,
                                                 std::mutex* frameMutex,
                                                 std::uint32_t* newFrameCount,
                                                 std::condition_variable* checkerCondition,
                                                 std::condition_variable* dataCondition);
  ~TarvoProtocolBaseCommunicationInterfaceHandler() override = default;

  bool transitionToRunState() override;
  bool transitionToConfigState() override;
  bool configureSensorOperation() override;
  bool readProductName(std::string& productName) override;
  bool readSerialNumber(std::string& serialNumber) override;
  bool readFirmwareVersion(std::string& firmwareVersion) override;
  void startStreaming() override;
  void stopStreaming() override;

  // The transport: the whole command line (line feed included); text until
  // `terminator` has arrived or the transport gives up; the reader thread.
  virtual bool sendCommand(const std::string& command) = 0;
  virtual bool readResponse(char terminator, std::string& response) = 0;
  // As readResponse, but the wait ends when `complete` holds for the
  // response (checked after each arrival; it may drop leading text that
  // can hold no reply) instead of at any terminator. The default makes one
  // readResponse call; transports that share their line with other bytes
  // override it so those bytes neither end nor hide a reply.
  using ResponseCheck = std::function<bool(std::string& response)>;
  virtual bool readResponseUntil(const ResponseCheck& complete, std::string& response);
  virtual void processFrames() = 0;

  // Register exchange; T is std::uint8_t, std::uint16_t, a 32-bit integer,
  // float, or RegisterText for reads of text registers.
  template <typename T>
  bool readRegister(int id, int subId, T& value);
  template <typename T>
  bool writeRegister(int id, int subId, const T& value);
  template <typename T>
  bool awaitAcknowledgement(const std::string& command, T& value);

  // CRC check of the buffer in use; a mismatch counts in crcErrorCount.
  bool checkCrc();

  int getFrameSize() const { return frameSize; }
  std::uint8_t getSyncByte() const { return syncByte; }
  std::uint32_t getCrcErrorCount() const { return crcErrorCount; }

 protected:
  // Converts the frame in currentFrame into a SensorFrame.
  SensorFrame currentSensorFrame() const;
  // Converts the frame in currentFrame and hands it to the Bus.
  void publishCurrentFrame();

  CompactFrame compactFrame;
  ExtendedFrame extendedFrame;
  int frameSize;
  std::uint8_t* currentFrame;
  std::uint8_t syncByte;
  RegisterReply replyMatch;
  std::uint32_t crcErrorCount = 0;

 private:
  bool readTextRegister(int id, int subId, std::string& text);
};

template <typename T>
bool TarvoProtocolBaseCommunicationInterfaceHandler::readRegister(int id, int subId, T& value) {
  const std::string command = makeReadCommand(id, subId, registerReadPlaceholder<T>());
  if (!sendCommand(command)) {
    logError("Failed to send command to sensor");
    return false;
  }
  if (!awaitAcknowledgement(std::string("rh"), value)) {
    logError("Reading from sensor failed");
    return false;
  }
  return true;
}

template <typename T>
bool TarvoProtocolBaseCommunicationInterfaceHandler::writeRegister(int id, int subId,
                                                                   const T& value) {
  std::uint32_t rawValue = rawRegisterValue(value);
  if (!sendCommand(makeWriteCommand(id, subId, rawValue))) {
    logError("Failed to send command to sensor");
    return false;
  }
  if (!awaitAcknowledgement(std::string("wh"), rawValue)) {
    logError("Writing to sensor failed");
    return false;
  }
  return true;
}

template <typename T>
bool TarvoProtocolBaseCommunicationInterfaceHandler::awaitAcknowledgement(
    const std::string& command, T& value) {
  // Everything received for this command: an attempt that ends without the
  // reply leaves what it read to the next one, so a reply split across
  // reads or behind other bytes is still found.
  std::string response;
  const ResponseCheck replyArrived = [this, &command](std::string& text) {
    replyMatch = findRegisterReply(text, command);
    if (replyMatch.found) {
      return true;
    }
    text.erase(0, replyMatch.consumed);
    return false;
  };
  for (int attempt = 0;;) {
    if (!readResponseUntil(replyArrived, response)) {
      return false;
    }
    if (replyArrived(response)) {
      const int code = parseRegisterStatus(replyMatch.status(response));
      const std::string valueText(replyMatch.value(response));
      response.erase(0, replyMatch.consumed);
      if (const char* statusText = registerStatusText(code)) {
        logError(statusText);
        return false;
      }
      if (code == 0) {
        if (command == "wh") {
          if constexpr (!isRegisterText<T>) {
            if (parseRegisterHex(valueText) == rawRegisterValue(value)) {
              return true;
            }
          }
        } else if (command == "rh") {
          decodeRegisterValue(valueText, value);
          return true;
        }
      }
    }
    ++attempt;
    logWarn("Retrying to read response from sensor (attempt " + std::to_string(attempt) + "/" +
            std::to_string(REGISTER_REPLY_ATTEMPTS) + ")");
    if (attempt == REGISTER_REPLY_ATTEMPTS) {
      logError("Sensor acknowledgment not received");
      logError("Check that the sensor is connected and powered on");
      return false;
    }
  }
}

}  // namespace tarvo
