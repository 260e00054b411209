// The EtherCAT handlers' process-data images, as the slave maps them: every
// byte pattern decodes, each field from its own bytes, with the first
// generation's units converted.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "ethercat/coe_communication_interface_handler.hpp"
#include "ethercat/coe_gen0_communication_interface_handler.hpp"
#include "fuzz_oracle.hpp"

namespace {

using fuzz::check;
using fuzz::floatAt;
using fuzz::sameBits;

using tarvo::CoeCommunicationInterfaceHandler;
using tarvo::CoeGen0CommunicationInterfaceHandler;

// Six floats at 4-byte steps from at, compared bit for bit, so NaN and negative-zero patterns must
// be copied exactly, not just compare equal.
bool sameWrench(const tarvo::Wrench& w, const std::uint8_t* bytes, std::size_t at) {
  return sameBits(w.fx, floatAt(bytes, at)) && sameBits(w.fy, floatAt(bytes, at + 4)) &&
         sameBits(w.fz, floatAt(bytes, at + 8)) && sameBits(w.tx, floatAt(bytes, at + 12)) &&
         sameBits(w.ty, floatAt(bytes, at + 16)) && sameBits(w.tz, floatAt(bytes, at + 20));
}

// Newer image: status at 0, wrench at 2, timestamp at 26, temperature at 30, then acceleration and
// angular rate from 34; with forcesAndTorquesOnly the last two must read zero.
void checkNewer(const std::uint8_t* image, bool forcesAndTorquesOnly) {
  const tarvo::SensorFrame frame =
      CoeCommunicationInterfaceHandler::decodeInputImage(image, forcesAndTorquesOnly);
  std::uint16_t status;
  std::memcpy(&status, image, sizeof status);
  std::uint32_t timestamp;
  std::memcpy(&timestamp, image + 26, sizeof timestamp);
  check(frame.status == status && frame.timestamp == timestamp);
  check(sameWrench(frame.wrench, image, 2));
  check(sameBits(frame.temperature, floatAt(image, 30)));
  if (forcesAndTorquesOnly) {
    check(frame.acceleration.x == 0 && frame.angularRate.z == 0);
  } else {
    check(sameBits(frame.acceleration.x, floatAt(image, 34)));
    check(sameBits(frame.acceleration.z, floatAt(image, 42)));
    check(sameBits(frame.angularRate.x, floatAt(image, 46)));
    check(sameBits(frame.angularRate.z, floatAt(image, 54)));
  }
}

void checkGen0(const std::uint8_t* image, std::uint32_t timestampUs) {
  const tarvo::SensorFrame frame =
      CoeGen0CommunicationInterfaceHandler::decodeInputImage(image, timestampUs);
  // Only bit 0 of byte 1 becomes status, moved to bit 2: a byte of 0x01 gives status 4, 0xFE gives
  // 0.
  check(frame.status == ((image[1] & 1) << 2));
  // The gen0 timestamp comes from the caller, not from the image.
  check(frame.timestamp == timestampUs);
  check(sameWrench(frame.wrench, image, 5));
  check(sameBits(frame.temperature, floatAt(image, 57)));
  // Gen0 acceleration is taken as g and scaled to metres per second squared in double before
  // narrowing; sameBits demands that exact rounding.
  const auto gravity = static_cast<float>(floatAt(image, 31) * 9.80665);
  check(sameBits(frame.acceleration.x, gravity));
  // Angular rate scaled from degrees to radians, again in double first.
  const auto radians = static_cast<float>(floatAt(image, 52) * 0.01745329251);
  check(sameBits(frame.angularRate.z, radians));
}

}  // namespace

// Feeds the same input bytes as both generations' images and checks each decode field by field.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // Bytes beyond the input stay as the zeroed process image holds them.
  std::uint8_t newer[CoeCommunicationInterfaceHandler::kInputImageSize] = {};
  std::uint8_t gen0[CoeGen0CommunicationInterfaceHandler::kInputImageSize] = {};
  // Short inputs fill only the image's first bytes; longer ones are cut to the image size.
  if (size > 0) {
    std::memcpy(newer, data, size < sizeof newer ? size : sizeof newer);
    std::memcpy(gen0, data, size < sizeof gen0 ? size : sizeof gen0);
  }
  std::uint32_t timestampUs = 0;
  // The gen0 timestamp uses the four bytes just past the gen0 image only when the input reaches
  // that far; otherwise it stays 0.
  if (size >= sizeof gen0 + sizeof timestampUs) {
    std::memcpy(&timestampUs, data + sizeof gen0, sizeof timestampUs);
  }
  // The newer image is checked in both modes, with and without acceleration and angular rate.
  checkNewer(newer, false);
  checkNewer(newer, true);
  checkGen0(gen0, timestampUs);
  return 0;
}
