#pragma once

#include <array>
#include <cstddef>
#include <chrono>
#include <cstdint>
#include <functional>
#include <string>

// Client side of the controller's RTDE interface: input recipe set-up and
// data packages on an already connected, blocking stream socket. Shared by
// both services.
namespace ftbridge {

constexpr const char* kRtdeHost = "127.0.0.1";
constexpr const char* kRtdePort = "30004";
constexpr const char* kRtdeVariables = "external_force_torque";
// The recipe set-up gives up after more than this many whole seconds.
constexpr long kRtdeSetupLimitSeconds = 20;
constexpr std::chrono::seconds kRtdeSetupPause{1};

constexpr std::uint8_t kRtdeSetupInputs = 'I';
constexpr std::uint8_t kRtdeTextMessage = 'M';
constexpr std::uint8_t kRtdeDataPackage = 'U';

constexpr std::size_t kRtdeHeaderSize = 3;
constexpr std::size_t kRtdeDataPackageSize = 52;
// One buffer holds the set-up request and later the reply's payload with a
// terminator after it.
constexpr std::size_t kRtdePackageBufferSize = 200;
constexpr std::size_t kRtdeMaxVariableText = kRtdePackageBufferSize - kRtdeHeaderSize;
constexpr std::size_t kRtdeMaxReplyPayload = kRtdePackageBufferSize - 1;

#pragma pack(push, 1)
struct HEADER {
  std::uint16_t size;  // big-endian on the wire, header included
  std::uint8_t type;
};
#pragma pack(pop)
static_assert(sizeof(HEADER) == kRtdeHeaderSize, "RTDE header is 3 bytes");

// 0 when all `count` bytes went out, 1 as soon as one write fails. Never
// raises SIGPIPE on a socket whose peer has gone; a write interrupted by a
// handled signal is repeated.
int write_all(int fd, const void* bytes, std::size_t count);
// 0 when `count` bytes arrived, 1 at end of stream or on a failed read.
int read_all(int fd, void* buffer, std::size_t count);

void rtde_make_header(HEADER* header, std::uint16_t size, std::uint8_t type);

// Registers the input recipe. True when the controller answered with a
// recipe id other than 0. A reply that cannot be read ends the process with
// status 1 after naming the field being read.
bool rtde_setup_inputs(int socket, const std::string& variables, std::uint8_t& recipeId);

// One connection attempt to the controller at kRtdeHost, port kRtdePort. On
// failure writes "socket: <error>" or "RTDE socket connection failed: <error>"
// to standard error and returns -1.
int rtde_connect();

// Sets up the input recipe, calling `pause` (which should sleep about
// kRtdeSetupPause) between refusals. False once a refusal comes more than
// kRtdeSetupLimitSeconds after the first attempt; every refusal writes
// "Could not yet setup RTDE connection." and the last one also "Setup RTDE
// connection failed!" to standard output.
bool rtde_setup_inputs_with_retry(int socket, std::uint8_t& recipeId,
                                  const std::function<void()>& pause);

// The 52-byte data package; the result of write_all.
int rtde_send_data_package(int socket, std::uint8_t recipeId, const std::array<double, 6>& values);

// The package bytes themselves, for callers that only need the layout.
std::array<std::uint8_t, kRtdeDataPackageSize> rtde_make_data_package(
    std::uint8_t recipeId, const std::array<double, 6>& values);

}  // namespace ftbridge
