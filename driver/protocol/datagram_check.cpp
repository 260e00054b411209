#include "protocol/datagram_check.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>

namespace tarvo {

DatagramVerdict checkDatagram(std::size_t received, const sockaddr_storage& source,
                              const std::string& expectedSource, std::size_t frameSize,
                              std::string& sourceText) {
  if (received < MINIMUM_DATAGRAM_SIZE) {
    return DatagramVerdict::TooShort;
  }
  if (source.ss_family != AF_INET) {
    return DatagramVerdict::NotIpv4;
  }
  const auto& ipv4 = reinterpret_cast<const sockaddr_in&>(source);
  if (ipv4.sin_addr.s_addr == htonl(INADDR_ANY)) {
    return DatagramVerdict::AnySource;
  }
  char text[INET_ADDRSTRLEN] = {};
  inet_ntop(AF_INET, &ipv4.sin_addr, text, sizeof text);
  sourceText = text;
  if (expectedSource != sourceText) {
    return DatagramVerdict::UnexpectedSource;
  }
  // For a 20-byte frame, a 12-byte datagram from the right source gives ShortFrame.
  return received >= frameSize ? DatagramVerdict::CheckFrame : DatagramVerdict::ShortFrame;
}

}  // namespace tarvo
