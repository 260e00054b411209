/*
 * Drives a first-generation sensor over a serial port with text command lines. Open, close and
 * writes go through the shared serial helpers with the FirstGeneration generation; after each
 * command, readResponse gathers bytes for up to two seconds looking for its acknowledgement, but
 * lets the caller go on either way. Metadata comes from fields of the "p?" parameter reply, and
 * readProductName stores the name that configureSensorOperation uses to tell a TK7V from a
 * standard sensor. Streaming flushes pending input and runs a thread whose SerialFrameReader fills
 * frameBuffer and publishes each compact frame.
 */
#include "protocol/tarvo_binary_gen0_communication_interface_handler.hpp"

#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <thread>

#include "core/log.hpp"
#include "core/register_table.hpp"
#include "core/text_format.hpp"
#include "protocol/gen0_reply.hpp"
#include "protocol/serial_frame_reader.hpp"
#include "protocol/serial_port.hpp"

namespace tarvo {
namespace {

using namespace std::chrono_literals;

// Bounds each readResponse call in total, however many bytes keep arriving.
constexpr auto kAcknowledgementTimeout = 2s;
constexpr std::size_t kAcknowledgementReadSize = 64;
constexpr auto kSettlingTime = 500ms;

// When the configuration does not say, a product name containing this text counts as a TK7V
// sensor.
const char* const kTk7vProductMarker = "HGN-TK7V-USB-UB";

// A standard sensor streams at this clock divided by the sinc length: 51200 / 512 gives 100 Hz.
constexpr float kSincClockHz = 51200.0f;
// With the clock above, the accepted range [64, 2048] spans 800 Hz down to 25 Hz.
constexpr int kStandardSincMin = 64;
constexpr int kStandardSincMax = 2048;

}  // namespace

TarvoBinaryGen0CommunicationInterfaceHandler::~TarvoBinaryGen0CommunicationInterfaceHandler() {
  // The owner stops streaming and closes the port first. A driver whose
  // construction failed after the open never does: end the reader rather
  // than let it outlive the handler, and give the port back.
  stopStreamingThread();
  if (fd >= 0) {
    close(fd);
  }
}

bool TarvoBinaryGen0CommunicationInterfaceHandler::openCommunication() {
  return openSerialPort(*configuration->communicationInterfaceParams,
                        SerialHandlerGeneration::FirstGeneration, fd);
}

bool TarvoBinaryGen0CommunicationInterfaceHandler::closeCommunication() {
  return closeSerialPort(fd, *configuration->communicationInterfaceParams);
}

bool TarvoBinaryGen0CommunicationInterfaceHandler::sendCommand(const std::string& command) {
  return writeSerialCommand(fd, command);
}

bool TarvoBinaryGen0CommunicationInterfaceHandler::readResponse(const std::string& expected,
                                                                std::string& response) {
  response.clear();
  const auto deadline = std::chrono::steady_clock::now() + kAcknowledgementTimeout;
  char buffer[kAcknowledgementReadSize];
  // Bytes that keep coming (frames of a sensor in RUN) do not stretch the wait.
  do {
    // Returns as soon as any bytes arrive, so one reply may take several rounds; searched marks
    // where this round's bytes begin in response.
    const std::size_t count = readSerialReply(fd, buffer, sizeof buffer, deadline);
    const std::size_t searched = response.size();
    response.append(buffer, count);
    if (count > 0 && gen0AcknowledgementReceived(response, searched, expected)) {
      return true;
    }
  } while (std::chrono::steady_clock::now() < deadline);
  logWarn("Timeout while reading from serial port");
  // True even without the acknowledgement, so transition, queryParameterField and
  // configureSensorOperation go on after a timeout.
  return true;
}

bool TarvoBinaryGen0CommunicationInterfaceHandler::transition(const std::string& command,
                                                              const std::string& acknowledgement,
                                                              const std::string& startLine,
                                                              const std::string& doneLine) {
  logInfo(startLine);
  // Only a failed write gives false; a missing acknowledgement still ends with the done line.
  if (!sendCommand(command)) {
    return false;
  }
  std::string response;
  readResponse(acknowledgement, response);
  logInfo(doneLine);
  return true;
}

bool TarvoBinaryGen0CommunicationInterfaceHandler::transitionToRunState() {
  return transition("R\n", "r,0,R,0", "Transitioning sensor to RUN state ...",
                    "Sensor transitioned to RUN state");
}

bool TarvoBinaryGen0CommunicationInterfaceHandler::transitionToConfigState() {
  return transition("C\n", "r,0,C,0", "Transitioning sensor to CONFIG state ...",
                    "Sensor transitioned to CONFIG state");
}

bool TarvoBinaryGen0CommunicationInterfaceHandler::queryParameterField(std::size_t index,
                                                                       std::string& field) {
  if (!sendCommand("p?\n")) {
    return false;
  }
  std::string reply;
  readResponse("r,0,p,0", reply);
  // False when findGen0ParameterField finds no field at index in what arrived.
  return findGen0ParameterField(reply, index, field);
}

bool TarvoBinaryGen0CommunicationInterfaceHandler::readSerialNumber(std::string& serialNumber) {
  std::string field;
  if (!queryParameterField(GEN0_SERIAL_NUMBER_FIELD, field)) {
    return false;
  }
  // A field "1234" gives "SN0001234".
  serialNumber = "SN000" + field;
  return true;
}

bool TarvoBinaryGen0CommunicationInterfaceHandler::readProductName(std::string& name) {
  std::string field;
  if (!queryParameterField(GEN0_PRODUCT_NAME_FIELD, field)) {
    return false;
  }
  name = field;
  // Kept for the TK7V auto-detection in configureSensorOperation, so this read must come first
  // when isTk7v is not configured.
  productName = field;
  return true;
}

bool TarvoBinaryGen0CommunicationInterfaceHandler::readFirmwareVersion(
    std::string& firmwareVersion) {
  // Sends nothing and always reports "x.x.x".
  firmwareVersion = "x.x.x";
  return true;
}

bool TarvoBinaryGen0CommunicationInterfaceHandler::configureSensorOperation() {
  logInfo("Configuring sensor ...");
  const auto& operation = *configuration->sensorOperationParams;
  const int sincLength = operation.getSincLength();
  const int baudrate = configuration->communicationInterfaceParams->getBaudrate();
  const Wrench offset = operation.getWrenchOffset();

  // A configured isTk7v wins over detection; without it, productName decides, and an empty name
  // (readProductName never ran) means a standard sensor.
  const bool fromConfig = configuration->isTk7v.has_value();
  const bool tk7v = fromConfig ? *configuration->isTk7v
                               : productName.find(kTk7vProductMarker) != std::string::npos;
  const std::string source = fromConfig ? " (from config)" : " (auto-detected)";
  logInfo(std::string(tk7v ? "Sensor is TK7V model" : "Sensor is standard Tarvo FT Sensor model") +
          source);

  float rate = 0.0f;
  if (tk7v) {
    // TK7V rates come only from the table; a sinc length without an entry ends configuration
    // before any command is sent.
    const auto entry = tk7vSincLengthRateMap.find(sincLength);
    if (entry == tk7vSincLengthRateMap.end()) {
      logError("Invalid sinc length for TK7V: " + std::to_string(sincLength) +
               ". Valid values are 2 to 8");
      return false;
    }
    rate = entry->second;
  } else {
    rate = kSincClockHz / static_cast<float>(sincLength);
  }
  logInfo("Sensor expected to stream data at " + formatText("%.2f", rate) + " Hz");
  // Set before the first command, so it stands even if a later step fails.
  samplePeriodUs = samplePeriodForRate(rate).count();

  // baudRateCode throws std::invalid_argument for a rate with no code, before anything is sent.
  const auto baudCode = static_cast<std::uint8_t>(baudRateCode(baudrate));

  std::string response;
  if (!sendCommand("c,0,1,0," + std::to_string(baudCode) + "\n")) {
    return false;
  }
  readResponse("r,0,c,0", response);

  // A standard sensor's length outside [64, 2048] ends configuration before the filter line; a
  // TK7V length was already checked against the table.
  if (!tk7v && (sincLength < kStandardSincMin || sincLength > kStandardSincMax)) {
    logError("Invalid sinc length for standard Tarvo FT Sensor: " + std::to_string(sincLength) +
             ". Valid range is [64, 2048]");
    return false;
  }

  if (!sendCommand("f," + std::to_string(sincLength) + ",0,0,1\n")) {
    return false;
  }
  readResponse("r,0,f,0", response);

  // Each offset is formatted with "%f", six decimals, in the order fx, fy, fz, tx, ty, tz; an
  // all-zero offset gives "b,0.000000,0.000000,...".
  const float components[] = {offset.fx, offset.fy, offset.fz, offset.tx, offset.ty, offset.tz};
  std::string bias = "b";
  for (const float component : components) {
    bias += "," + formatText("%f", component);
  }
  if (!sendCommand(bias + "\n")) {
    return false;
  }
  readResponse("r,0,b,0", response);

  // Sent last, once the baud, filter and bias lines are acknowledged or timed out.
  if (!sendCommand("s\n")) {
    return false;
  }
  readResponse("r,0,s,0", response);

  logInfo("Sensor operational parameters have been succesfully applied");
  return true;
}

void TarvoBinaryGen0CommunicationInterfaceHandler::startStreaming() {
  logInfo("Waiting 0.5s for sensor to stabilize...");
  std::this_thread::sleep_for(kSettlingTime);
  if (isStreaming()) {
    return;
  }
  // Discards bytes received but not yet read, such as acknowledgements, so the reader starts on
  // fresh input.
  tcflush(fd, TCIFLUSH);
  startStreamingThread([this] { processFrames(); });
  logInfo("Streaming data ...");
}

void TarvoBinaryGen0CommunicationInterfaceHandler::processFrames() {
  // A new reader is built for each streaming thread, over frameBuffer with the compact frame size
  // and sync byte.
  SerialFrameReader reader(SerialHandlerGeneration::FirstGeneration, fd, frameBuffer.bytes,
                           CompactFrame::SIZE, CompactFrame::SYNC_BYTE, synced, crcErrorCount);
  reader.processFrames(streaming, [this] { publishFrame(toSensorFrame(frameBuffer)); });
}

void TarvoBinaryGen0CommunicationInterfaceHandler::stopStreaming() {
  // The reader polls the flag within one wait.
  if (stopStreamingThread()) {
    logInfo("Data streaming has been stopped");
  }
}

}  // namespace tarvo
