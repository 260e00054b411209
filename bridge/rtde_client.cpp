#include "bridge/rtde_client.hpp"
#include "bridge/stderr_line.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <iostream>

// The set-up limit is measured with time(), which a 32-bit time_t breaks in
// 2038 (the limit would never expire); both services log past 2 GiB.
static_assert(sizeof(std::time_t) == 8, "build with -D_TIME_BITS=64 -D_FILE_OFFSET_BITS=64");
static_assert(sizeof(off_t) == 8, "build with -D_FILE_OFFSET_BITS=64");

namespace ftbridge {
namespace {

void storeBigEndian16(std::uint8_t* out, std::uint16_t value) {
  out[0] = static_cast<std::uint8_t>(value >> 8);
  out[1] = static_cast<std::uint8_t>(value & 0xFF);
}

void storeBigEndianDouble(std::uint8_t* out, double value) {
  std::uint64_t bits = 0;
  std::memcpy(&bits, &value, sizeof bits);
  for (int i = 0; i < 8; ++i) {
    out[i] = static_cast<std::uint8_t>(bits >> (56 - 8 * i));
  }
}

[[noreturn]] void replyUnreadable(const char* line) {
  std::cout << line << std::endl;
  std::exit(1);
}

// Throws away `count` bytes of a reply that does not fit the package buffer,
// so that the stream stays in step with the controller.
int discard(int fd, std::size_t count) {
  std::uint8_t scrap[256];
  while (count > 0) {
    const std::size_t chunk = count < sizeof scrap ? count : sizeof scrap;
    if (read_all(fd, scrap, chunk) != 0) {
      return 1;
    }
    count -= chunk;
  }
  return 0;
}

}  // namespace

int write_all(int fd, const void* bytes, std::size_t count) {
  const auto* next = static_cast<const std::uint8_t*>(bytes);
  bool isSocket = true;
  while (count > 0) {
    ssize_t written = 0;
    if (isSocket) {
      // MSG_NOSIGNAL: a controller that has closed the connection must not
      // end the process through SIGPIPE.
      written = ::send(fd, next, count, MSG_NOSIGNAL);
      if (written < 0 && errno == ENOTSOCK) {
        isSocket = false;
        continue;
      }
    } else {
      written = ::write(fd, next, count);
    }
    if (written < 0) {
      if (errno == EINTR) {
        continue;
      }
      return 1;
    }
    next += written;
    count -= static_cast<std::size_t>(written);
  }
  return 0;
}

int read_all(int fd, void* buffer, std::size_t count) {
  auto* next = static_cast<std::uint8_t*>(buffer);
  while (count > 0) {
    const ssize_t got = ::read(fd, next, count);
    if (got < 0 && errno == EINTR) {
      continue;
    }
    if (got <= 0) {
      return 1;
    }
    next += got;
    count -= static_cast<std::size_t>(got);
  }
  return 0;
}

void rtde_make_header(HEADER* header, std::uint16_t size, std::uint8_t type) {
  storeBigEndian16(reinterpret_cast<std::uint8_t*>(&header->size), size);
  header->type = type;
}

bool rtde_setup_inputs(int socket, const std::string& variables, std::uint8_t& recipeId) {
  std::uint8_t buffer[kRtdePackageBufferSize] = {};
  // The request must fit the one package buffer.
  const std::size_t textLength =
      variables.size() < kRtdeMaxVariableText ? variables.size() : kRtdeMaxVariableText;
  const auto requestSize = static_cast<std::uint16_t>(textLength + kRtdeHeaderSize);
  HEADER header{};
  rtde_make_header(&header, requestSize, kRtdeSetupInputs);
  std::memcpy(buffer, &header, kRtdeHeaderSize);
  std::memcpy(buffer + kRtdeHeaderSize, variables.data(), textLength);
  // A request that did not go out shows as a failed read below.
  (void)write_all(socket, buffer, requestSize);

  std::uint8_t sizeBytes[2] = {};
  if (read_all(socket, sizeBytes, sizeof sizeBytes) != 0) {
    replyUnreadable("Reading HEADER.size failed!");
  }
  const std::size_t replySize = (static_cast<std::size_t>(sizeBytes[0]) << 8) | sizeBytes[1];
  std::uint8_t type = 0;
  if (read_all(socket, &type, 1) != 0) {
    replyUnreadable("Reading HEADER.type failed!");
  }

  recipeId = 0;
  // A size below the header's own length cannot be a valid reply; there is
  // no payload to read and the set-up does not count.
  if (replySize < kRtdeHeaderSize) {
    std::cout << "Invalid RTDE reply size: " << replySize << std::endl;
    return false;
  }
  const std::size_t payloadSize = replySize - kRtdeHeaderSize;
  if (payloadSize > kRtdeMaxReplyPayload) {
    if (discard(socket, payloadSize) != 0) {
      replyUnreadable("Reading PAYLOAD failed!");
    }
    std::cout << "Invalid RTDE reply size: " << replySize << std::endl;
    return false;
  }
  if (read_all(socket, buffer, payloadSize) != 0) {
    replyUnreadable("Reading PAYLOAD failed!");
  }
  buffer[payloadSize] = 0;

  if (type != kRtdeSetupInputs) {
    if (type == kRtdeTextMessage) {
      std::printf("Message: %s\n", reinterpret_cast<const char*>(buffer));
      std::fflush(stdout);
    }
    return false;
  }

  const std::uint8_t id = payloadSize > 0 ? buffer[0] : 0;
  if (id != 0) {
    std::printf("Successful setup: Recipe id = %u\n", static_cast<unsigned>(id));
    std::fflush(stdout);
  } else {
    std::cout << "Setup failed!" << std::endl;
  }
  std::printf("Type of \"input recipe\": %s\n",
              payloadSize > 0 ? reinterpret_cast<const char*>(buffer + 1) : "");
  std::fflush(stdout);
  recipeId = id;
  return id != 0;
}

std::array<std::uint8_t, kRtdeDataPackageSize> rtde_make_data_package(
    std::uint8_t recipeId, const std::array<double, 6>& values) {
  std::array<std::uint8_t, kRtdeDataPackageSize> package{};
  HEADER header{};
  rtde_make_header(&header, static_cast<std::uint16_t>(kRtdeDataPackageSize), kRtdeDataPackage);
  std::memcpy(package.data(), &header, kRtdeHeaderSize);
  package[kRtdeHeaderSize] = recipeId;
  for (std::size_t i = 0; i < values.size(); ++i) {
    storeBigEndianDouble(package.data() + kRtdeHeaderSize + 1 + 8 * i, values[i]);
  }
  return package;
}

int rtde_send_data_package(int socket, std::uint8_t recipeId, const std::array<double, 6>& values) {
  const auto package = rtde_make_data_package(recipeId, values);
  return write_all(socket, package.data(), package.size());
}

int rtde_connect() {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    stderr_line("socket: ", std::strerror(errno));
    return -1;
  }
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<std::uint16_t>(std::atoi(kRtdePort)));
  ::inet_pton(AF_INET, kRtdeHost, &address.sin_addr);
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
    const int error = errno;
    ::close(fd);
    stderr_line("RTDE socket connection failed: ", std::strerror(error));
    return -1;
  }
  return fd;
}

bool rtde_setup_inputs_with_retry(int socket, std::uint8_t& recipeId,
                                  const std::function<void()>& pause) {
  const std::time_t firstAttempt = std::time(nullptr);
  while (!rtde_setup_inputs(socket, kRtdeVariables, recipeId)) {
    std::cout << "Could not yet setup RTDE connection." << std::endl;
    if (std::time(nullptr) - firstAttempt > kRtdeSetupLimitSeconds) {
      std::cout << "Setup RTDE connection failed!" << std::endl;
      return false;
    }
    pause();
  }
  return true;
}

}  // namespace ftbridge
