// The network handler's datagram checks: only a datagram from the sensor's
// own address, long enough and with a matching CRC, becomes a frame, and that
// frame holds the datagram's bytes.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <fuzzer/FuzzedDataProvider.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "protocol/datagram_check.hpp"
#include "protocol/wire_frames.hpp"
#include "fuzz_oracle.hpp"

namespace {

using fuzz::check;
using fuzz::floatAt;
using fuzz::sameBits;

using tarvo::DatagramVerdict;

// Reads the status and timestamp with memcpy, so any offset works without alignment, and compares
// each float by its bits, so a NaN in the datagram must come through with the same payload.
void checkDecoded(const tarvo::SensorFrame& frame, const std::uint8_t* bytes) {
  namespace offset = tarvo::frame_offset;
  std::uint16_t status;
  std::memcpy(&status, bytes + offset::STATUS, sizeof status);
  std::uint32_t timestamp;
  std::memcpy(&timestamp, bytes + offset::TIMESTAMP, sizeof timestamp);
  check(frame.status == status && frame.timestamp == timestamp);
  check(sameBits(frame.wrench.fx, floatAt(bytes, offset::FX)));
  check(sameBits(frame.wrench.fy, floatAt(bytes, offset::FY)));
  check(sameBits(frame.wrench.fz, floatAt(bytes, offset::FZ)));
  check(sameBits(frame.wrench.tx, floatAt(bytes, offset::TX)));
  check(sameBits(frame.wrench.ty, floatAt(bytes, offset::TY)));
  check(sameBits(frame.wrench.tz, floatAt(bytes, offset::TZ)));
  check(sameBits(frame.temperature, floatAt(bytes, offset::TEMPERATURE)));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  FuzzedDataProvider input(data, size);
  sockaddr_storage source{};
  // Values 0 and 1 give IPv6 and Unix sources, while 2 and 3 both give IPv4, so half the inputs
  // come from an IPv4 sender.
  const auto family = input.ConsumeIntegralInRange<int>(0, 3);
  source.ss_family = family == 0 ? AF_INET6 : (family == 1 ? AF_UNIX : AF_INET);
  // The address is written through the IPv4 view whatever the family, so a non-IPv4 source still
  // carries an address the check has to ignore.
  auto& ipv4 = reinterpret_cast<sockaddr_in&>(source);
  ipv4.sin_addr.s_addr = input.ConsumeIntegral<std::uint32_t>();
  const bool extended = input.ConsumeBool();
  const std::size_t frameSize = extended ? tarvo::ExtendedFrame::SIZE : tarvo::CompactFrame::SIZE;
  char dotted[INET_ADDRSTRLEN] = {};
  // `dotted` is the sender's address as text, the only text for `expected` that can match it.
  inet_ntop(AF_INET, &ipv4.sin_addr, dotted, sizeof dotted);
  std::string expected;
  // Case 0 matches the sender, case 1 matches only when the fuzzed address is that loopback
  // address, and case 2 is any short string.
  switch (input.ConsumeIntegralInRange<int>(0, 2)) {
    case 0:
      expected = dotted;
      break;
    case 1:
      expected = "127.0.0.2";
      break;
    default:
      expected = input.ConsumeRandomLengthString(20);
      break;
  }
  const std::vector<std::uint8_t> datagram = input.ConsumeRemainingBytes<std::uint8_t>();

  std::string sourceText;
  const DatagramVerdict verdict =
      tarvo::checkDatagram(datagram.size(), source, expected, frameSize, sourceText);

  // The oracle's view of the sensor: an IPv4 sender with a nonzero address equal to the expected
  // text, so a zero address is never the sensor even when `expected` spells it.
  const bool fromSensor = source.ss_family == AF_INET && ipv4.sin_addr.s_addr != 0 &&
                          expected == dotted;
  // Length is judged before the source, so a short datagram is TooShort from any sender.
  if (datagram.size() < tarvo::MINIMUM_DATAGRAM_SIZE) {
    check(verdict == DatagramVerdict::TooShort);
    return 0;
  }
  // A datagram is accepted as CheckFrame or ShortFrame exactly when it comes from the sensor.
  check((verdict == DatagramVerdict::CheckFrame || verdict == DatagramVerdict::ShortFrame) ==
        fromSensor);
  if (verdict == DatagramVerdict::UnexpectedSource) {
    // A rejected sender's address is handed back as dotted text.
    check(sourceText == dotted);
  }
  if (verdict != DatagramVerdict::CheckFrame) {
    // ShortFrame means the datagram is shorter than the chosen frame size, for example a
    // compact-sized datagram when the extended frame is expected.
    check(verdict != DatagramVerdict::ShortFrame || datagram.size() < frameSize);
    return 0;
  }
  check(datagram.size() >= frameSize);
  // What the handler does with it next: the CRC over the frame's bytes.
  if (!tarvo::frameCrcMatches(datagram.data(), frameSize)) {
    return 0;
  }
  tarvo::SensorFrame frame;
  // Only the first frameSize bytes are copied into the wire type of the chosen size, and any bytes
  // after them are ignored.
  if (extended) {
    tarvo::ExtendedFrame bytes;
    std::memcpy(bytes.bytes, datagram.data(), frameSize);
    frame = tarvo::toSensorFrame(bytes);
  } else {
    tarvo::CompactFrame bytes;
    std::memcpy(bytes.bytes, datagram.data(), frameSize);
    frame = tarvo::toSensorFrame(bytes);
  }
  checkDecoded(frame, datagram.data());
  return 0;
}
