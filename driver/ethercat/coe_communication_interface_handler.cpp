#include "ethercat/coe_communication_interface_handler.hpp"

#include <cstring>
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
  char buffer[kTextSize] = {};
  int size = kTextSize;
  const int wkc = uploadObject(kIdentityTextObject, subindex, buffer, &size);
  // The last byte is the terminator whatever the slave sent.
  text = coeObjectText(buffer, kTextSize - 1);
  return wkc >= 0;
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
  wkcSum += downloadObject(kAppModeObject, kAppModeEntry, &appMode, sizeof(appMode));
  wkcSum += downloadObject(kAppModeObject, kAppSubmodeEntry, &appSubmode, sizeof(appSubmode));
  std::uint8_t readBack[4] = {};
  int readBackSize = sizeof(readBack);
  uploadObject(kAppModeObject, kModeReadBackEntry, readBack, &readBackSize);

  const float rate = lookupRate(appSubmodeRateMap, appSubmode);
  logInfo("Sensor expected to stream data at " + formatText("%.2f", rate) + " Hz");
  if (!(rate > 0.0f)) {
    logError("No output rate is known for app_submode " + std::to_string(appSubmode) +
             "; no sample period can be derived from it");
    logMasterErrors();
    return false;
  }
  samplePeriodUs = cyclePeriodUs = tenSamplePeriodsUs(rate);

  const float offsets[6] = {offset.fx, offset.fy, offset.fz, offset.tx, offset.ty, offset.tz};
  const float temperature[6] = {coefficients.fx, coefficients.fy, coefficients.fz,
                                coefficients.tx, coefficients.ty, coefficients.tz};
  const auto downloadSix = [this, &wkcSum](std::uint16_t object, const float* values) {
    for (std::uint8_t i = 0; i < 6; ++i) {
      std::uint8_t bytes[4];
      little_endian::writeFloat(bytes, values[i]);
      wkcSum += downloadObject(object, static_cast<std::uint8_t>(i + 1), bytes, sizeof(bytes));
    }
  };
  downloadSix(kWrenchOffsetObject, offsets);
  downloadSix(kTemperatureCoefficientObject, temperature);
  logMasterErrors();
  logInfo("EtherCAT device configuration for slave " + std::to_string(slaveIndex));
  return wkcSum >= 0;
}

SensorFrame CoeCommunicationInterfaceHandler::decodeInputImage(const std::uint8_t* image,
                                                               bool forcesAndTorquesOnly) {
  using little_endian::readFloat;
  SensorFrame frame;
  frame.status = little_endian::readU16(image + kStatusOffset);
  const std::uint8_t* wrench = image + kWrenchOffset;
  frame.wrench.fx = readFloat(wrench);
  frame.wrench.fy = readFloat(wrench + 4);
  frame.wrench.fz = readFloat(wrench + 8);
  frame.wrench.tx = readFloat(wrench + 12);
  frame.wrench.ty = readFloat(wrench + 16);
  frame.wrench.tz = readFloat(wrench + 20);
  frame.timestamp = little_endian::readU32(image + kTimestampOffset);
  frame.temperature = readFloat(image + kTemperatureOffset);
  if (!forcesAndTorquesOnly) {
    const std::uint8_t* acceleration = image + kAccelerationOffset;
    frame.acceleration.x = readFloat(acceleration);
    frame.acceleration.y = readFloat(acceleration + 4);
    frame.acceleration.z = readFloat(acceleration + 8);
    const std::uint8_t* angularRate = image + kAngularRateOffset;
    frame.angularRate.x = readFloat(angularRate);
    frame.angularRate.y = readFloat(angularRate + 4);
    frame.angularRate.z = readFloat(angularRate + 8);
  }
  return frame;
}

void CoeCommunicationInterfaceHandler::streamingLoop() {
  runStreamingCourse(
      inputImage, kInputImageSize,
      [this] {
        logWarn("Slave timed out, buffer not updated (wkc: " + std::to_string(lastWkc) +
                ", expectedWKC: " + std::to_string(expectedWkc) + ")");
      },
      [this] { return decodeInputImage(inputImage, forcesAndTorquesOnly); });
}

}  // namespace tarvo
