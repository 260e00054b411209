#pragma once

#include <sys/socket.h>

#include <cstddef>
#include <string>

namespace tarvo {

// What the network handler does with one received datagram, judged from its
// length and its source address before any byte of it is looked at.
enum class DatagramVerdict {
  TooShort,          // fewer bytes than any reply: dropped silently
  NotIpv4,           // dropped with a warning naming the address family
  AnySource,         // 0.0.0.0: dropped with a warning
  UnexpectedSource,  // not the sensor's address: dropped with a warning
  ShortFrame,        // shorter than a frame: counts as a CRC mismatch unchecked
  CheckFrame,        // from the sensor and long enough: the frame's CRC decides
};

// Shortest datagram that is looked at.
inline constexpr std::size_t MINIMUM_DATAGRAM_SIZE = 4;

// Judges a datagram of `received` bytes from `source` against the sensor's address `expectedSource`
// and the frame size. `sourceText` receives the dotted-decimal source once the address is IPv4.
DatagramVerdict checkDatagram(std::size_t received, const sockaddr_storage& source,
                              const std::string& expectedSource, std::size_t frameSize,
                              std::string& sourceText);

}  // namespace tarvo
