#pragma once

#include <chrono>
#include <cstddef>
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
                                                 FrameQueue* frames, std::mutex* frameMutex,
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

  // What one wait of the transport's command channel brought.
  struct ChannelRead {
    enum class Result {
      Bytes,           // `count` bytes arrived
      DeadlinePassed,  // none arrived in time
      Closed,          // none can come any more
    };
    Result result;
    std::size_t count;
  };

  // The transport: sends the whole command line (line feed included).
  virtual bool sendCommand(const std::string& command) = 0;
  // Appends what the sensor sends to `response` until it holds `terminator`
  // (text held on entry counts) or one second has passed, then true; false
  // when the transport reports that no reply can come.
  virtual bool readResponse(char terminator, std::string& response);
  // As readResponse, but the wait ends when `complete` holds for the
  // response (checked after each arrival; it may drop leading text that can
  // hold no reply), so bytes that share the line neither end nor hide a reply.
  using ResponseCheck = std::function<bool(std::string& response)>;
  bool readResponseUntil(const ResponseCheck& complete, std::string& response);
  // The transport's one receive, under both reads above: waits until
  // `deadline` and reads what is there, at most `size` bytes. Signals are
  // the transport's to retry; what a hang-up means is its to decide.
  virtual ChannelRead receiveUntil(std::chrono::steady_clock::time_point deadline, char* buffer,
                                   std::size_t size) = 0;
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
  // Both readers, serial and UDP, check a frame in place in currentFrame and
  // publish it from there, so the layout chosen at construction decides its
  // decoding in this one place (a compact frame has no accelerations or
  // angular rates: they stay zero).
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
  // Receives for one second until `done` (given the text and where the new
  // bytes begin) holds: true then or at the deadline, false when closed.
  bool readUntil(const std::function<bool(std::string&, std::size_t)>& done, std::string& response);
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
