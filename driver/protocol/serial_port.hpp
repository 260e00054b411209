#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <map>
#include <string>

#include "core/communication_interface_params.hpp"

namespace tarvo {

// The two serial handlers open, set up and close their port the same way,
// except for a few lines; this names which one is asking.
enum class SerialHandlerGeneration { FirstGeneration, NewerProtocol };

// baudRateCodeMap: baud rate to the sensor's code for it; built afresh on
// every call.
std::map<std::int32_t, int> makeBaudRateCodeMap();

// The sensor's code for `baudrate`, looked up in baudRateCodeMap. Throws
// std::invalid_argument "Invalid baud rate" for a rate without a code.
int baudRateCode(std::int32_t baudrate);

// The whole of a serial handler's openCommunication: opens the port named by
// `params` (O_RDWR | O_NOCTTY | O_NONBLOCK), stores the raw result in `fd`,
// takes the port's exclusive lock, sets it up (configureSerialPort: raw 8N1
// at the configured speed, 1 s read time-out, low-latency flag where the
// port supports it) and logs every line. A port that another program holds
// is refused as a busy one (`fd` -1). A refused set-up closes the port again.
// Throws std::invalid_argument "Invalid baud rate" for a rate without a
// sensor code, after closing the port so the descriptor does not leak.
bool openSerialPort(const BaseCommunicationInterfaceParams& params,
                    SerialHandlerGeneration generation, int& fd);

// A serial handler's closeCommunication: closes `fd` if open, logs, sets it
// to -1. Always true.
bool closeSerialPort(int& fd, const BaseCommunicationInterfaceParams& params);

// Both serial handlers' command write: one write call, made again only when
// a signal interrupted it before any byte went out. A short write counts as
// sent. False, with the ERROR line "Failed to send command: " and the
// system's text, when it failed.
bool writeSerialCommand(int fd, const std::string& command);

// Both serial handlers' reply read: the bytes that arrive on `fd` before
// `deadline`, at most `size`; 0 once the deadline has passed without any.
// Throws std::runtime_error "Error using select() on serial port" when the
// wait fails and "Error reading from serial port" when the read does.
std::size_t readSerialReply(int fd, char* buffer, std::size_t size,
                            std::chrono::steady_clock::time_point deadline);

}  // namespace tarvo
