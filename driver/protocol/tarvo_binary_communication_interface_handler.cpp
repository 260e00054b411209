#include "protocol/tarvo_binary_communication_interface_handler.hpp"

#include <sys/select.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <stdexcept>
#include <thread>

namespace tarvo {
namespace {

constexpr std::chrono::seconds REPLY_TIMEOUT{1};
constexpr suseconds_t REPLY_SELECT_TIMEOUT_US = 10000;
constexpr std::size_t REPLY_READ_SIZE = 1024;

}  // namespace

TarvoBinaryCommunicationInterfaceHandler::TarvoBinaryCommunicationInterfaceHandler(
    const DriverConfiguration* configuration, std::deque<SensorFrame>* frames,
    std::mutex* frameMutex, std::uint32_t* newFrameCount,
    std::condition_variable* checkerCondition, std::condition_variable* dataCondition)
    : TarvoProtocolBaseCommunicationInterfaceHandler(configuration, frames, frameMutex,
                                                     newFrameCount, checkerCondition,
                                                     dataCondition),
      reader(SerialHandlerGeneration::NewerProtocol, fd, currentFrame,
             static_cast<std::size_t>(frameSize), syncByte, synced, crcErrorCount) {}

TarvoBinaryCommunicationInterfaceHandler::~TarvoBinaryCommunicationInterfaceHandler() {
  // The driver stops streaming and closes the port first; should an owner
  // not have, the reader must not outlive this object and the descriptor
  // must not leak (a failed driver construction deletes the open handler).
  if (streamingThread.joinable()) {
    streaming.store(false);
    streamingThread.join();
  }
  if (fd >= 0) {
    ::close(fd);
    fd = -1;
  }
}

bool TarvoBinaryCommunicationInterfaceHandler::openCommunication() {
  return openSerialPort(*configuration->communicationInterfaceParams,
                        SerialHandlerGeneration::NewerProtocol, fd);
}

bool TarvoBinaryCommunicationInterfaceHandler::closeCommunication() {
  return closeSerialPort(fd, *configuration->communicationInterfaceParams);
}

bool TarvoBinaryCommunicationInterfaceHandler::configureSerialPort() {
  return configureSerialPortDescriptor(fd, *configuration->communicationInterfaceParams,
                                       SerialHandlerGeneration::NewerProtocol);
}

bool TarvoBinaryCommunicationInterfaceHandler::sendCommand(const std::string& command) {
  if (::write(fd, command.data(), command.size()) == -1) {
    logError(std::string("Failed to send command: ") + std::strerror(errno));
    return false;
  }
  return true;
}

bool TarvoBinaryCommunicationInterfaceHandler::readResponse(char terminator,
                                                            std::string& response) {
  // Text held on entry counts; after that only new bytes are searched.
  bool terminated = response.find(terminator) != std::string::npos;
  return readUntil(
      [&terminated, terminator](std::string& text, std::size_t newFrom) {
        terminated = terminated || text.find(terminator, newFrom) != std::string::npos;
        return terminated;
      },
      response);
}

bool TarvoBinaryCommunicationInterfaceHandler::readResponseUntil(const ResponseCheck& complete,
                                                                 std::string& response) {
  return readUntil([&complete](std::string& text, std::size_t) { return complete(text); },
                   response);
}

bool TarvoBinaryCommunicationInterfaceHandler::readUntil(
    const std::function<bool(std::string&, std::size_t)>& done, std::string& response) {
  const auto start = std::chrono::steady_clock::now();
  char buffer[REPLY_READ_SIZE];
  for (;;) {
    if (std::chrono::steady_clock::now() - start > REPLY_TIMEOUT) {
      return true;
    }
    fd_set readSet;
    FD_ZERO(&readSet);
    FD_SET(fd, &readSet);
    timeval timeout{0, REPLY_SELECT_TIMEOUT_US};
    const int ready = select(fd + 1, &readSet, nullptr, nullptr, &timeout);
    if (ready < 0) {
      throw std::runtime_error("Error using select() on serial port");
    }
    if (ready == 0) {
      continue;
    }
    const ssize_t count = ::read(fd, buffer, sizeof buffer);
    if (count > 0) {
      const std::size_t newFrom = response.size();
      response.append(buffer, static_cast<std::size_t>(count));
      if (done(response, newFrom)) {
        return true;
      }
    } else if (count == 0) {
      // Readable but empty: the port hung up. Waiting out the attempt
      // instead of spinning; the reply will not come.
      std::this_thread::sleep_for(std::chrono::microseconds(REPLY_SELECT_TIMEOUT_US));
    } else if (errno != EAGAIN && errno != EWOULDBLOCK) {
      // The port is non-blocking: readable-then-empty is no data, not a failure.
      throw std::runtime_error("Error reading from serial port");
    }
  }
}

void TarvoBinaryCommunicationInterfaceHandler::processFrames() {
  reader.processFrames(streaming, [this] { publishCurrentFrame(); });
}

}  // namespace tarvo
