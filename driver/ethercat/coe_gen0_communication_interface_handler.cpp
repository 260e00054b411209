/*
 * Drives the first-generation sensor through CANopen objects and its 77-byte process image.
 * Product name and firmware version are read as texts from standard objects, and the serial number
 * as a 32-bit identity entry. Configuration writes the sinc length, reads back the output rate the
 * sensor reports for it to set the cycle period, then writes the wrench offsets. Streaming waits
 * half a second before the base class starts. Each frame is stamped with host time since
 * streamingLoop began, and its accelerations and rates are converted to SI units.
 */
#include "ethercat/coe_gen0_communication_interface_handler.hpp"

#include <string>
#include <thread>

#include "core/little_endian.hpp"
#include "core/log.hpp"
#include "core/text_format.hpp"
#include "ethercat/coe_object_decoding.hpp"

namespace tarvo {

namespace {

constexpr std::uint16_t kProductNameObject = 0x1008;
constexpr std::uint16_t kFirmwareVersionObject = 0x100A;
constexpr std::uint16_t kIdentityObject = 0x1018;
constexpr std::uint8_t kSerialNumberEntry = 4;
constexpr std::uint16_t kSincLengthObject = 0x8006;
constexpr std::uint16_t kRateObject = 0x8011;
constexpr std::uint16_t kWrenchOffsetObject = 0x8000;
constexpr int kTextSize = 64;

constexpr std::size_t kStatusOffset = 1;
constexpr std::size_t kWrenchOffset = 5;
constexpr std::size_t kAccelerationOffset = 31;
constexpr std::size_t kAngularRateOffset = 44;
constexpr std::size_t kTemperatureOffset = 57;
constexpr std::uint8_t kInvalidBit = 0x01;
constexpr int kStatusInvalidShift = 2;
constexpr double kStandardGravity = 9.80665;
constexpr double kRadiansPerDegree = 0.01745329251;
constexpr std::chrono::milliseconds kSettlingPause{500};

// The sensor's g and degrees per second in SI units; the products are formed
// in double precision, then stored as float.
Vector3 scaled(const Vector3& raw, double factor) {
  Vector3 result;
  // A reading of 1.0 g gives 9.80665 m/s^2, and 90 degrees per second gives about 1.5708 rad/s.
  result.x = static_cast<float>(raw.x * factor);
  result.y = static_cast<float>(raw.y * factor);
  result.z = static_cast<float>(raw.z * factor);
  return result;
}

}  // namespace

CoeGen0CommunicationInterfaceHandler::~CoeGen0CommunicationInterfaceHandler() {
  // The stream thread runs this class's loop: stop it while this part still exists.
  stopStreaming();
}

bool CoeGen0CommunicationInterfaceHandler::readText(std::uint16_t index, std::string& text) {
  // The limit equals the size, so a 64-byte text with no zero byte is kept whole. The newer sensor
  // instead reserves its last byte.
  return uploadText(index, 0, kTextSize, kTextSize, text);
}

bool CoeGen0CommunicationInterfaceHandler::readProductName(std::string& productName) {
  return readText(kProductNameObject, productName);
}

bool CoeGen0CommunicationInterfaceHandler::readFirmwareVersion(std::string& firmwareVersion) {
  std::string text;
  const bool result = readText(kFirmwareVersionObject, text);
  // The prefix is added even when the upload fails, which leaves "V" alone.
  firmwareVersion = "V" + text;
  return result;
}

bool CoeGen0CommunicationInterfaceHandler::readSerialNumber(std::string& serialNumber) {
  // A failed upload leaves the zeroed buffer, so the number reads as 0.
  std::uint8_t buffer[4] = {};
  int size = sizeof(buffer);
  const int wkc = uploadObject(kIdentityObject, kSerialNumberEntry, buffer, &size);
  // The bytes 0x39 0x30 0x00 0x00 read as 12345 and give "SN00012345".
  serialNumber = coeGen0SerialNumber(buffer);
  return wkc >= 0;
}

bool CoeGen0CommunicationInterfaceHandler::configureSensorOperation() {
  logInfo("Configuring device ...");
  const BaseSensorOperationParams& params = *configuration->sensorOperationParams;
  const std::uint16_t sincLength = params.getSincLength();
  const Wrench offset = params.getWrenchOffset();

  int wkcSum = 0;
  std::uint8_t sincBytes[2];
  little_endian::writeU16(sincBytes, sincLength);
  wkcSum += downloadObject(kSincLengthObject, 1, sincBytes, sizeof(sincBytes));

  // Zeroed so that a failed upload reads as rate 0 and takes the error path below.
  std::uint8_t rateBytes[2] = {};
  int rateSize = sizeof(rateBytes);
  uploadObject(kRateObject, 0, rateBytes, &rateSize);
  const std::uint16_t rate = little_endian::readU16(rateBytes);
  logInfo("Sampling data at " + formatText("%.2f", static_cast<double>(rate)) + " Hz");
  if (rate == 0) {
    logError("The sensor reported an output rate of 0 Hz for sinc length " +
             std::to_string(sincLength) + "; no sample period can be derived from it");
    logMasterErrors();
    return false;
  }
  // A rate of 1000 Hz gives a 1000 us sample period and a 10000 us cycle period.
  setCyclePeriodForRate(rate);

  // Offsets are written only once the rate is usable. On a zero rate, only the sinc length has
  // been written.
  wkcSum += downloadWrench(kWrenchOffsetObject, offset);
  logMasterErrors();
  logInfo("EtherCAT device configuration for slave " + std::to_string(slaveIndex));
  return wkcSum >= 0;
}

void CoeGen0CommunicationInterfaceHandler::startStreaming() {
  logInfo("Waiting 0.5s for sensor to stabilize...");
  // This blocks the calling thread before the base class begins streaming.
  std::this_thread::sleep_for(kSettlingPause);
  CoeBaseCommunicationInterfaceHandler::startStreaming();
}

SensorFrame CoeGen0CommunicationInterfaceHandler::decodeInputImage(const std::uint8_t* image,
                                                                   std::uint32_t timestampUs) {
  SensorFrame frame;
  // Bit 0 of byte 1 moves to bit 2 of the status, so a byte of 0x03 gives status 0x0004. No other
  // status bit is ever set.
  frame.status =
      static_cast<std::uint16_t>((image[kStatusOffset] & kInvalidBit) << kStatusInvalidShift);
  // The wrench spans bytes 5 to 28, acceleration 31 to 42, angular rate 44 to 55 and temperature
  // 57 to 60, all inside the 77 bytes.
  frame.wrench = readCoeWrench(image + kWrenchOffset);
  frame.acceleration = scaled(readCoeVector(image + kAccelerationOffset), kStandardGravity);
  frame.angularRate = scaled(readCoeVector(image + kAngularRateOffset), kRadiansPerDegree);
  frame.temperature = little_endian::readFloat(image + kTemperatureOffset);
  frame.timestamp = timestampUs;
  return frame;
}

void CoeGen0CommunicationInterfaceHandler::streamingLoop() {
  // Set on the stream thread as the loop begins, so timestamps count from here and not from
  // startStreaming.
  streamStart = std::chrono::steady_clock::now();
  runStreamingCourse(
      inputImage, kInputImageSize, [] { logWarn("Slave timed out, buffer not updated"); },
      [this] {
        const auto elapsed = std::chrono::duration_cast<std::chrono::microseconds>(
            std::chrono::steady_clock::now() - streamStart);
        // The frame's field is 32 bits wide: it wraps after about 71.6 minutes.
        return decodeInputImage(inputImage, static_cast<std::uint32_t>(elapsed.count()));
      });
}

}  // namespace tarvo
