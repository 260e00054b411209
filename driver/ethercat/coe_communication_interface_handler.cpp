/*
 * Drives the newer sensor generation through CANopen objects and its 58-byte process image. The
 * three identity texts come from three subindices of one text object. Configuration writes app
 * mode and sub-mode, then takes the output rate for that sub-mode from a host-side table to set
 * the cycle period, and only then writes offsets and temperature coefficients. The base class
 * starts the stream thread, which runs streamingLoop; that loop gives the shared streaming course
 * a warning and a decoder for inputImage.
 */
#include "ethercat/coe_communication_interface_handler.hpp"

#include <string>

#include "core/little_endian.hpp"
#include "core/log.hpp"
#include "core/register_table.hpp"
#include "core/text_format.hpp"
#include "ethercat/coe_object_decoding.hpp"

namespace tarvo {

namespace {

constexpr std::uint16_t kIdentityTextObject = 0x2001;
constexpr std::uint8_t kProductNameEntry = 1;
constexpr std::uint8_t kSerialNumberEntry = 2;
constexpr std::uint8_t kFirmwareVersionEntry = 3;
constexpr std::uint16_t kAppModeObject = 0x8001;
constexpr std::uint8_t kAppModeEntry = 1;
constexpr std::uint8_t kAppSubmodeEntry = 2;
constexpr std::uint8_t kModeReadBackEntry = 3;
constexpr std::uint16_t kWrenchOffsetObject = 0x8000;
constexpr std::uint16_t kTemperatureCoefficientObject = 0x8002;
constexpr int kTextSize = 17;

constexpr std::size_t kStatusOffset = 0;
constexpr std::size_t kWrenchOffset = 2;
constexpr std::size_t kTimestampOffset = 26;
constexpr std::size_t kTemperatureOffset = 30;
constexpr std::size_t kAccelerationOffset = 34;
constexpr std::size_t kAngularRateOffset = 46;

}  // namespace

CoeCommunicationInterfaceHandler::~CoeCommunicationInterfaceHandler() {
  // The stream thread runs this class's loop: stop it while this part still exists.
  stopStreaming();
}

bool CoeCommunicationInterfaceHandler::readText(std::uint8_t subindex, std::string& text) {
  // The last byte is the terminator whatever the slave sent.
  return uploadText(kIdentityTextObject, subindex, kTextSize, kTextSize - 1, text);
}

bool CoeCommunicationInterfaceHandler::readProductName(std::string& productName) {
  return readText(kProductNameEntry, productName);
}

bool CoeCommunicationInterfaceHandler::readSerialNumber(std::string& serialNumber) {
  return readText(kSerialNumberEntry, serialNumber);
}

bool CoeCommunicationInterfaceHandler::readFirmwareVersion(std::string& firmwareVersion) {
  return readText(kFirmwareVersionEntry, firmwareVersion);
}

bool CoeCommunicationInterfaceHandler::configureSensorOperation() {
  logInfo("Configuring device ...");
  const BaseSensorOperationParams& params = *configuration->sensorOperationParams;
  std::uint8_t appMode = params.getAppMode();
  std::uint8_t appSubmode = params.getAppSubmode();
  const Wrench offset = params.getWrenchOffset();
  const Wrench coefficients = params.getTemperatureCoefficients();

  int wkcSum = 0;
  // Mode is written before sub-mode. The rate below is looked up on the host from the sub-mode
  // alone, not taken from the sensor.
  wkcSum += downloadObject(kAppModeObject, kAppModeEntry, &appMode, sizeof(appMode));
  wkcSum += downloadObject(kAppModeObject, kAppSubmodeEntry, &appSubmode, sizeof(appSubmode));
  std::uint8_t readBack[4] = {};
  int readBackSize = sizeof(readBack);
  uploadObject(kAppModeObject, kModeReadBackEntry, readBack, &readBackSize);

  const float rate = lookupRate(appSubmodeRateMap, appSubmode);
  logInfo("Sensor expected to stream data at " + formatText("%.2f", rate) + " Hz");
  // The negated comparison rejects zero, negative and NaN rates alike, since none of them gives a
  // sample period. In that case offsets and coefficients are never written.
  if (!(rate > 0.0f)) {
    logError("No output rate is known for app_submode " + std::to_string(appSubmode) +
             "; no sample period can be derived from it");
    logMasterErrors();
    return false;
  }
  // At 500 Hz, for example, the sample period is 2000 us and the cycle period is ten of them,
  // 20000 us.
  setCyclePeriodForRate(rate);

  wkcSum += downloadWrench(kWrenchOffsetObject, offset);
  wkcSum += downloadWrench(kTemperatureCoefficientObject, coefficients);
  logMasterErrors();
  logInfo("EtherCAT device configuration for slave " + std::to_string(slaveIndex));
  // True unless the summed working counters of the mode, sub-mode and two wrench downloads come
  // out negative.
  return wkcSum >= 0;
}

SensorFrame CoeCommunicationInterfaceHandler::decodeInputImage(const std::uint8_t* image,
                                                               bool forcesAndTorquesOnly) {
  SensorFrame frame;
  // Layout: a u16 status at 0, six wrench floats over bytes 2 to 25, a u32 timestamp at 26,
  // temperature at 30, acceleration over 34 to 45 and angular rate over 46 to 57. The last field
  // ends exactly at kInputImageSize, 58.
  frame.status = little_endian::readU16(image + kStatusOffset);
  frame.wrench = readCoeWrench(image + kWrenchOffset);
  frame.timestamp = little_endian::readU32(image + kTimestampOffset);
  frame.temperature = little_endian::readFloat(image + kTemperatureOffset);
  if (!forcesAndTorquesOnly) {
    frame.acceleration = readCoeVector(image + kAccelerationOffset);
    frame.angularRate = readCoeVector(image + kAngularRateOffset);
  }
  return frame;
}

void CoeCommunicationInterfaceHandler::streamingLoop() {
  // Both callbacks run on the stream thread. The decoder reads the same inputImage that the course
  // fills, so both arguments must name one buffer.
  runStreamingCourse(
      inputImage, kInputImageSize,
      [this] {
        logWarn("Slave timed out, buffer not updated (wkc: " + std::to_string(lastWkc) +
                ", expectedWKC: " + std::to_string(expectedWkc) + ")");
      },
      [this] { return decodeInputImage(inputImage, forcesAndTorquesOnly); });
}

}  // namespace tarvo
