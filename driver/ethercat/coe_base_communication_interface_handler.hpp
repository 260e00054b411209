#pragma once

#include <ethercat.h>

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "core/base_communication_interface_handler.hpp"
#include "ethercat/ether_cat_master.hpp"

namespace tarvo {

// What both CANopen-over-EtherCAT sensor handlers share: the master, the
// slave state switching behind RUN and CONFIG, and the request-driven stream
// thread with its monitoring thread. The sensor is slave 1, its process data
// in group 0.
class CoeBaseCommunicationInterfaceHandler : public BaseCommunicationInterfaceHandler {
 public:
  static constexpr std::uint16_t kStateInit = 0x01;
  static constexpr std::uint16_t kStatePreOp = 0x02;
  static constexpr std::uint16_t kStateSafeOp = 0x04;
  static constexpr std::uint16_t kStateOperational = 0x08;
  static constexpr std::size_t kIoMapSize = 4096;
  static constexpr int kStateSwitchAttempts = 5;

  CoeBaseCommunicationInterfaceHandler(const DriverConfiguration* configuration, FrameQueue* frames,
                                       std::mutex* frameMutex, std::uint32_t* newFrameCount,
                                       std::condition_variable* checkerCondition,
                                       std::condition_variable* dataCondition,
                                       std::unique_ptr<EtherCatMaster> master);
  ~CoeBaseCommunicationInterfaceHandler() override;

  bool openCommunication() override;
  bool closeCommunication() override;
  bool transitionToRunState() override;
  bool transitionToConfigState() override;
  bool readProductName(std::string& productName) override;
  bool readSerialNumber(std::string& serialNumber) override;
  bool readFirmwareVersion(std::string& firmwareVersion) override;
  void startStreaming() override;
  void stopStreaming() override;
  void pollData() override;
  // Body of the stream thread; each sensor decodes its own process image.
  virtual void streamingLoop() = 0;

  // Requests `target` on `slave` up to `maxAttempts` times; true once reached.
  // Makes process-data exchanges without etherCatMutex: never while streaming.
  bool switchSlaveState(ecx_contextt* context, int slave, std::uint16_t target, int maxAttempts);
  // "SAFE_OP (0x0004)"; a value without a name gives "(0x0012)" alone.
  static std::string formatSlaveState(std::uint16_t state);

  int getExpectedWkc() const { return expectedWkc; }
  ecx_contextt* getContext() const { return context; }

 protected:
  // The monitoring thread's body: exchanges once every cyclePeriodUs whether
  // or not a frame is requested, so the Bus watchdog sees the link alive
  // while the driver reads nothing.
  void monitoringLoop();
  // The course every streamingLoop follows: one exchange and at most one frame
  // per request. `warnShort` writes the sensor's WARN line for a short working
  // counter; `buildFrame` decodes `inputImage` and runs under frameMutex.
  void runStreamingCourse(std::uint8_t* inputImage, std::size_t imageSize,
                          const std::function<void()>& warnShort,
                          const std::function<SensorFrame()>& buildFrame);
  // Writes one ERROR line per entry of the master's error list, and the final
  // empty one that clears the error flag.
  void logMasterErrors();
  // Upload/download with complete access off and the mailbox time-out.
  int uploadObject(std::uint16_t index, std::uint8_t subindex, void* buffer, int* size);
  int downloadObject(std::uint16_t index, std::uint8_t subindex, void* value, int size);
  // A text object of at most `size` bytes, uploaded into a zeroed buffer so
  // that a failed upload gives the empty text: its bytes up to the first
  // zero byte, at most `limit`. True when the working counter is not negative.
  bool uploadText(std::uint16_t index, std::uint8_t subindex, int size, std::size_t limit,
                  std::string& text);
  // Downloads fx to tz to subindices 1 to 6 of `object` as float32, in that
  // order; the sum of the six working counters.
  int downloadWrench(std::uint16_t object, const Wrench& values);
  // Sets samplePeriodUs and cyclePeriodUs to ten sample periods at `rateHz`:
  // the monitoring thread exchanges once per ten frames, and the Bus
  // watchdog expects the count that thread makes, not the sensor's rate.
  void setCyclePeriodForRate(double rateHz);

  std::unique_ptr<EtherCatMaster> master;
  ecx_contextt* context;
  int slaveIndex = 1;
  int expectedWkc = 0;
  int lastWkc = 0;
  std::uint8_t group = 0;
  std::uint8_t ioMap[kIoMapSize]{};
  std::condition_variable sampleCondition;
  std::mutex sampleMutex;
  std::atomic<bool> sampleRequested{false};
  std::mutex etherCatMutex;

 private:
  // RUN (OPERATIONAL) and CONFIG (PRE_OP) are both reached through SAFE_OP,
  // the state between them.
  bool transitionThroughSafeOp(const std::string& sensorState, std::uint16_t target,
                               const std::string& targetName);
};

}  // namespace tarvo
