/*
 * Serial transport for newer-protocol sensors. The register exchange, configuration and streaming
 * control come from TarvoProtocolBaseCommunicationInterfaceHandler; this class supplies the port
 * through the shared serial helpers, using the NewerProtocol generation. Commands and replies go
 * through sendCommand and receiveUntil, and frames go through the reader member, which
 * processFrames runs on the streaming thread, publishing each frame via publishCurrentFrame.
 */
#include "protocol/tarvo_binary_communication_interface_handler.hpp"

#include <unistd.h>

namespace tarvo {

// The base constructor runs first and picks the frame layout, so currentFrame, frameSize and
// syncByte are already set when reader is built; fd and synced are declared before reader, so they
// are initialised before it too.
TarvoBinaryCommunicationInterfaceHandler::TarvoBinaryCommunicationInterfaceHandler(
    const DriverConfiguration* configuration, FrameQueue* frames, std::mutex* frameMutex,
    std::uint32_t* newFrameCount, std::condition_variable* checkerCondition,
    std::condition_variable* dataCondition)
    : TarvoProtocolBaseCommunicationInterfaceHandler(
          configuration, frames, frameMutex, newFrameCount, checkerCondition, dataCondition),
      reader(SerialHandlerGeneration::NewerProtocol, fd, currentFrame,
             static_cast<std::size_t>(frameSize), syncByte, synced, crcErrorCount) {}

TarvoBinaryCommunicationInterfaceHandler::~TarvoBinaryCommunicationInterfaceHandler() {
  // The driver stops streaming and closes the port first; should an owner
  // not have, the reader must not outlive this object and the descriptor
  // must not leak (a failed driver construction deletes the open handler).
  stopStreamingThread();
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

bool TarvoBinaryCommunicationInterfaceHandler::sendCommand(const std::string& command) {
  return writeSerialCommand(fd, command);
}

TarvoProtocolBaseCommunicationInterfaceHandler::ChannelRead
TarvoBinaryCommunicationInterfaceHandler::receiveUntil(
    std::chrono::steady_clock::time_point deadline, char* buffer, std::size_t size) {
  // A count of 0 means readSerialReply saw the deadline pass, so it maps to DeadlinePassed; this
  // transport never returns Closed.
  const std::size_t count = readSerialReply(fd, buffer, size, deadline);
  return count > 0 ? ChannelRead{ChannelRead::Result::Bytes, count}
                   : ChannelRead{ChannelRead::Result::DeadlinePassed, 0};
}

void TarvoBinaryCommunicationInterfaceHandler::processFrames() {
  reader.processFrames(streaming, [this] { publishCurrentFrame(); });
}

}  // namespace tarvo
