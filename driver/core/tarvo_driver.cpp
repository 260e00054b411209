/*
 * Implements the public driver behind a pimpl: TarvoDriver forwards each call to Impl, which owns
 * the configuration and the Bus and keeps the lifecycle state. Construction opens communication,
 * puts the sensor in its CONFIG state and reads its metadata, ending UNCONFIGURED. configure,
 * tare, activate, deactivate and cleanup each run in one state only, moving the driver through
 * INACTIVE and ACTIVE, and refuse with false elsewhere. Frames are read from the Bus while
 * streaming. A failure that leaves the driver unusable sets ERROR_PROCESSING and throws
 * std::runtime_error.
 */
#include "tarvo/tarvo_driver.hpp"

#include <chrono>
#include <stdexcept>
#include <thread>
#include <utility>

#include "core/base_communication_interface_handler.hpp"
#include "core/bus.hpp"
#include "core/driver_assembly.hpp"
#include "core/driver_configuration.hpp"
#include "core/log.hpp"
#include "core/text_format.hpp"
#include "tarvo_version.hpp"

namespace tarvo {

namespace {

// Activation asks for data up to this many times, sleeping between the questions.
constexpr int ACTIVATION_QUESTIONS = 1001;
// 1001 questions with a pause after each but the last make 1000 pauses of 2 ms, so activation
// waits at least 2 s before it declares that no data came.
constexpr std::chrono::milliseconds ACTIVATION_POLL_INTERVAL{2};
constexpr std::chrono::milliseconds ACTIVATION_SETTLE_TIME{500};

}  // namespace

class TarvoDriver::Impl {
 public:
  // A default-built driver has no configuration or Bus and stays INITIAL: each state-bound call
  // refuses, the frame reads throw because nothing streams, and shutdown and getSamplePeriod check
  // for the missing Bus.
  Impl() { logVersion(); }

  explicit Impl(const std::string& configurationPath) : Impl(configurationPath, nullptr) {}

  // With a maker, the Bus builds the handler with it instead of the factory.
  Impl(const std::string& configurationPath, const HandlerMaker* maker) {
    logVersion();
    configuration = std::make_unique<DriverConfiguration>(configurationPath);
    // A maker is used only when it is given and tests true; otherwise the Bus builds its handler
    // from the configuration alone.
    bus = maker != nullptr && *maker ? std::make_unique<Bus>(*configuration, *maker)
                                     : std::make_unique<Bus>(*configuration);
    BaseCommunicationInterfaceHandler& handler = bus->getHandler();

    // Throwing from here leaves no driver: the members built so far are destroyed, the Bus before
    // the configuration it refers to.
    if (!handler.openCommunication()) {
      throw std::runtime_error("Failed to open communication with the sensor");
    }
    logInfo("Communication with the sensor opened successfully");

    if (!handler.transitionToConfigState()) {
      logError(
          "Although the communication channel was opened, the communication cannot be "
          "established");
      throw std::runtime_error("Failed to establish communication with the sensor");
    }
    logInfo("Sensor in CONFIG state");

    std::string productName;
    std::string serialNumber;
    std::string firmwareVersion;
    if (!handler.readProductName(productName) || !handler.readSerialNumber(serialNumber) ||
        !handler.readFirmwareVersion(firmwareVersion)) {
      logError("Failed to read sensor metadata");
      throw std::runtime_error("Failed to read sensor metadata");
    }
    // Reads that succeed yet return empty text are taken to mean a configuration for the wrong
    // sensor generation, not a broken link.
    if (productName.empty() || serialNumber.empty() || firmwareVersion.empty()) {
      logError("JSON configuration does not match sensor generation");
      throw std::runtime_error("JSON configuration does not match sensor generation");
    }
    logInfo("Sensor model " + productName + " (" + serialNumber + ") with firmware version " +
            firmwareVersion);

    // Kept for the frame reads: a polling interface cannot use the blocking stream read and needs
    // a pollData request before each buffer read.
    pollingInterface = isPolling(configuration->communicationInterface);
    enterState(DriverState::UNCONFIGURED);
  }

  bool configure() {
    if (refusedUnlessIn(DriverState::UNCONFIGURED, "TarvoDriver is not in UNCONFIGURED state")) {
      return false;
    }
    enterState(DriverState::CONFIGURING);
    // enterErrorProcessing throws, so INACTIVE and true are reached only on success;
    // ERROR_PROCESSING is left behind, where every refusedUnlessIn check fails and only shutdown
    // still runs.
    if (!bus->getHandler().configureSensorOperation()) {
      enterErrorProcessing();
    }
    enterState(DriverState::INACTIVE);
    return true;
  }

  bool tare() {
    // Taring neither needs nor changes a state change: the driver stays INACTIVE whether it
    // succeeds or not.
    if (refusedUnlessIn(DriverState::INACTIVE, "Tare can only be called in INACTIVE state")) {
      return false;
    }
    logInfo("Taring the sensor ...");
    // The handler's ERROR line has said what failed; a caller that went on
    // would apply a wrong or stale offset.
    if (!bus->getHandler().tare()) {
      return false;
    }
    logInfo("Taring completed");
    return true;
  }

  bool activate() {
    if (refusedUnlessIn(DriverState::INACTIVE, "TarvoDriver is not in INACTIVE state")) {
      return false;
    }
    enterState(DriverState::ACTIVATING);
    BaseCommunicationInterfaceHandler& handler = bus->getHandler();
    // Frames from before (the tare's last one) are not of this stream: the
    // wait below and the first read after activation see its own only.
    handler.discardFramesFromBefore();
    handler.transitionToRunState();
    handler.startStreaming();

    bool dataArrived = false;
    // Stops at the first question that finds new data; the loop holds no lock and only asks the
    // Bus.
    for (int question = 1; question <= ACTIVATION_QUESTIONS; ++question) {
      if (bus->hasNewData()) {
        dataArrived = true;
        break;
      }
      if (question < ACTIVATION_QUESTIONS) {
        std::this_thread::sleep_for(ACTIVATION_POLL_INTERVAL);
      }
    }
    if (!dataArrived) {
      logError("Sensor data is not updating. Activation failed.");
      // Only the TarvoSocket interface gets the UDP hint, naming the broadcast address and port
      // the handler expects.
      if (configuration->communicationInterface == CommunicationInterface::TarvoSocket) {
        logError("UDP broadcasting not received");
        logError("Check that your machine IP address is configured to " +
                 handler.getUdpBroadcastAddress() + " and the port " +
                 std::to_string(handler.getUdpBroadcastPort()) + " is not used by another process");
      }
      enterErrorProcessing();
    }

    std::this_thread::sleep_for(ACTIVATION_SETTLE_TIME);
    logDriver("Sensor driver activated successfully", false);
    // The checking thread starts before the state reads ACTIVE, so it already runs when callers
    // may begin reading.
    bus->startCheckingThread();
    logInfo("Checking thread started");
    enterState(DriverState::ACTIVE);
    return true;
  }

  SensorFrame readFrameFromStream() {
    if (pollingInterface) {
      const std::string& name = configuration->communicationInterfaceName;
      logError("read from the stream (blocking) is not possible in " + name +
               " communication interface, only reading from buffer (non-blocking) is allowed "
               "as " +
               name + " is a polling communication interface");
      enterErrorProcessing();
    }
    if (!isStreaming()) {
      logError("TarvoDriver in not in streaming data");
      enterErrorProcessing();
    }
    // Checked before the wait, so a stream that has stopped updating ends in ERROR_PROCESSING with
    // its measured rate logged, rather than being waited on.
    if (!bus->isDataUpdating()) {
      reportInterruptedData();
    }
    bus->waitForData();
    return bus->readNextFrame();
  }

  SensorFrame readFrameFromBuffer() {
    if (!isStreaming()) {
      logError("Driver in not in streaming data, no frame can be read");
      throw std::runtime_error("Driver in not in streaming data, no frame can be read");
    }
    if (!bus->isDataUpdating()) {
      reportInterruptedData();
    }
    // The answer is not needed; for a polling interface the question requests a sample.
    (void)bus->hasNewData();
    // A polling interface produces a sample only when asked: pollData requests one and waitForData
    // waits for it before the newest frame is taken.
    if (pollingInterface) {
      bus->getHandler().pollData();
      bus->waitForData();
    }
    return bus->readNewestFrame();
  }

  bool deactivate() {
    if (refusedUnlessIn(DriverState::ACTIVE, "TarvoDriver is not in ACTIVE state")) {
      return false;
    }
    runDeactivation();
    return true;
  }

  bool cleanup() {
    if (refusedUnlessIn(DriverState::INACTIVE, "TarvoDriver is not in INACTIVE state")) {
      return false;
    }
    enterState(DriverState::CLEANING_UP);
    bus->getHandler().closeCommunication();
    enterState(DriverState::UNCONFIGURED);
    return true;
  }

  bool shutdown() {
    // Repeated shutdowns are harmless: the second and later ones only log and return true.
    if (state == DriverState::FINALIZED) {
      logDriver("TarvoDriver already in FINALIZED state", false);
      return true;
    }
    // If the sensor will not return to CONFIG, runDeactivation throws and the shutdown stops in
    // DEACTIVATING with the exception passed on.
    if (state == DriverState::ACTIVE) {
      logWarn("Attempting to shutdown from ACTIVE state. Deactivating first...");
      runDeactivation();
    }
    enterState(DriverState::SHUTTING_DOWN);
    // A default-constructed driver has no handler: nothing to stop or close.
    if (bus) {
      BaseCommunicationInterfaceHandler& handler = bus->getHandler();
      handler.stopStreaming();
      handler.closeCommunication();
    }
    enterState(DriverState::FINALIZED);
    return true;
  }

  // The destructor's part: shut down unless already done; never throws.
  void shutdownForDestruction() noexcept {
    // Only a state inside INITIAL..ERROR_PROCESSING that is neither FINALIZED nor TERMINAL leads
    // to a shutdown; any exception is logged and swallowed, as the caller is a destructor.
    const int value = static_cast<int>(state);
    const bool inRange = value >= static_cast<int>(DriverState::INITIAL) &&
                         value <= static_cast<int>(DriverState::ERROR_PROCESSING);
    if (inRange && state != DriverState::FINALIZED && state != DriverState::TERMINAL) {
      try {
        shutdown();
      } catch (const std::exception& error) {
        logError(error.what());
      } catch (...) {
        logError("Unknown error during shutdown");
      }
    }
    logInfo("Driver class destroyed");
  }

  DriverState getState() const { return state; }

  // 0 when the driver has no Bus, as after default construction.
  std::int64_t getSamplePeriod() const { return bus ? bus->getHandler().getSamplePeriodUs() : 0; }

 private:
  static void logVersion() { logInfo("TarvoDriver version: V" + TarvoDriver::getVersion()); }

  // Every state change goes through here, so each one leaves a log line.
  void enterState(DriverState next) {
    state = next;
    logDriver("TarvoDriver in " + driverStateName(next) + " state");
  }

  // Never returns: the state is left in ERROR_PROCESSING and the caller's exception carries the
  // failure.
  [[noreturn]] void enterErrorProcessing() {
    enterState(DriverState::ERROR_PROCESSING);
    logError("TarvoDriver experienced a fatal error that could not be resolved");
    throw std::runtime_error("Driver experienced a fatal error that could not be resolved");
  }

  [[noreturn]] void reportInterruptedData() {
    logError(formatText("Data refresh rate: %f Hz", bus->getDataRate()));
    logError("Communication interrupted");
    enterErrorProcessing();
  }

  bool isStreaming() const { return bus && bus->getHandler().isStreaming(); }

  // A lifecycle call made in another state than `allowed` changes nothing
  // and says so in one ERROR line, `refusal`.
  bool refusedUnlessIn(DriverState allowed, const char* refusal) const {
    if (state == allowed) {
      return false;
    }
    logError(refusal);
    return true;
  }

  // Steps shared by deactivate and a shutdown from ACTIVE.
  void runDeactivation() {
    // The checking thread is stopped first, then the stream, and only then is the sensor sent back
    // to CONFIG.
    enterState(DriverState::DEACTIVATING);
    bus->stopCheckingThread();
    logInfo("Checking thread stopped");
    BaseCommunicationInterfaceHandler& handler = bus->getHandler();
    handler.stopStreaming();
    if (!handler.transitionToConfigState()) {
      throw std::runtime_error("Failed to transition sensor to CONFIG state");
    }
    logInfo("Sensor in CONFIG state");
    enterState(DriverState::INACTIVE);
  }

  // Only enterState changes it, and shutdownForDestruction reads it to decide whether a shutdown
  // is still owed.
  DriverState state = DriverState::INITIAL;
  // Declared before the Bus: the handler points into it, so it goes last.
  std::unique_ptr<DriverConfiguration> configuration;
  // Null only in a driver built with no configuration path.
  std::unique_ptr<Bus> bus;
  bool pollingInterface = false;
};

TarvoDriver::TarvoDriver() : impl(std::make_unique<Impl>()) {}

TarvoDriver::TarvoDriver(const std::string& configurationPath)
    : impl(std::make_unique<Impl>(configurationPath)) {}

// Used by DriverAssembly to wrap an Impl whose handler comes from a maker.
TarvoDriver::TarvoDriver(std::unique_ptr<Impl> implementation) : impl(std::move(implementation)) {}

std::unique_ptr<TarvoDriver> DriverAssembly::aroundHandler(const std::string& configurationPath,
                                                           const HandlerMaker& maker) {
  // Not make_unique: the constructor is private to the library.
  return std::unique_ptr<TarvoDriver>(
      new TarvoDriver(std::make_unique<TarvoDriver::Impl>(configurationPath, &maker)));
}

// Shuts down if still needed and never throws, so destroying a driver in any state is allowed.
TarvoDriver::~TarvoDriver() { impl->shutdownForDestruction(); }

bool TarvoDriver::configure() { return impl->configure(); }
bool TarvoDriver::tare() { return impl->tare(); }
bool TarvoDriver::activate() { return impl->activate(); }
SensorFrame TarvoDriver::readFrameFromStream() { return impl->readFrameFromStream(); }
SensorFrame TarvoDriver::readFrameFromBuffer() { return impl->readFrameFromBuffer(); }
bool TarvoDriver::deactivate() { return impl->deactivate(); }
bool TarvoDriver::cleanup() { return impl->cleanup(); }
bool TarvoDriver::shutdown() { return impl->shutdown(); }
DriverState TarvoDriver::getState() const { return impl->getState(); }
std::int64_t TarvoDriver::getSamplePeriod() const { return impl->getSamplePeriod(); }

std::string TarvoDriver::getVersion() { return VERSION_TEXT; }

int TarvoDriver::getVersionMajor() { return VERSION_MAJOR; }
int TarvoDriver::getVersionMinor() { return VERSION_MINOR; }
int TarvoDriver::getVersionPatch() { return VERSION_PATCH; }

}  // namespace tarvo
