#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

#include "core/driver_configuration.hpp"
#include "tarvo/sensor_frame.hpp"

namespace tarvo {

// The interface of every sensor transport. The five pointers lead into the
// handler's Bus; producers publish under the Bus's contract: append and count
// under *frameMutex, release it, then wake one waiter on *checkerCondition and
// one on *dataCondition.
class BaseCommunicationInterfaceHandler {
 public:
  // Throws std::invalid_argument for an unsupported app mode.
  BaseCommunicationInterfaceHandler(const DriverConfiguration* configuration,
                                    std::deque<SensorFrame>* frames, std::mutex* frameMutex,
                                    std::uint32_t* newFrameCount,
                                    std::condition_variable* checkerCondition,
                                    std::condition_variable* dataCondition);
  // Finds the stream thread stopped: the most-derived destructor stops it
  // while the parts its body runs in still exist.
  virtual ~BaseCommunicationInterfaceHandler();

  BaseCommunicationInterfaceHandler(const BaseCommunicationInterfaceHandler&) = delete;
  BaseCommunicationInterfaceHandler& operator=(const BaseCommunicationInterfaceHandler&) = delete;

  virtual bool openCommunication() = 0;
  virtual bool closeCommunication() = 0;
  virtual bool transitionToRunState() = 0;
  virtual bool transitionToConfigState() = 0;
  virtual bool configureSensorOperation() = 0;
  virtual bool readProductName(std::string& productName) = 0;
  virtual bool readSerialNumber(std::string& serialNumber) = 0;
  virtual bool readFirmwareVersion(std::string& firmwareVersion) = 0;
  virtual void startStreaming() = 0;
  virtual void stopStreaming() = 0;
  // Software tare: the mean of the measured finite frames among the later 80
  // of 100 raw reads becomes softwareWrenchOffset. False when RUN or CONFIG
  // was refused or fewer than 40 such frames were measured (the offset then
  // stays as it was).
  virtual bool tare();
  virtual void pollData() {}
  virtual std::uint16_t getUdpBroadcastPort() { return 0; }
  virtual std::string getUdpBroadcastAddress() { return std::string(); }

  // The raw newest frame (no offset); older frames are dropped, the newest
  // stays queued. An empty queue gives the zero frame and a WARN line.
  SensorFrame readNewestFrame();

  bool isStreaming() const { return streaming.load(); }
  bool isForcesAndTorquesOnly() const { return forcesAndTorquesOnly.load(); }
  std::int64_t getSamplePeriodUs() const { return samplePeriodUs; }
  std::int64_t getCyclePeriodUs() const { return cyclePeriodUs; }
  Wrench getSoftwareWrenchOffset() const { return softwareWrenchOffset; }

 protected:
  // The one place the stream thread starts: sets `streaming` and runs `body`
  // on `streamingThread`. False, with nothing started, when already streaming.
  bool startStreamingThread(std::function<void()> body);
  // The one place it stops and is joined: clears `streaming` and joins the
  // thread; false when it was not streaming. A thread that sleeps on a
  // condition instead of polling the flag passes that condition and its
  // mutex: the flag is cleared under the mutex and one waiter is woken, so
  // the thread either sees the flag before it waits or is woken.
  bool stopStreamingThread(std::mutex* flagGuard = nullptr, std::condition_variable* wake = nullptr);

  const DriverConfiguration* configuration;
  std::deque<SensorFrame>* frames;
  std::mutex* frameMutex;
  std::uint32_t* newFrameCount;
  std::condition_variable* checkerCondition;
  std::condition_variable* dataCondition;
  std::atomic<bool> forcesAndTorquesOnly{false};
  std::thread streamingThread;
  std::atomic<bool> streaming{false};
  std::int64_t samplePeriodUs = 0;
  std::int64_t cyclePeriodUs = 0;
  Wrench softwareWrenchOffset;

 private:
  // As readNewestFrame, into `frame`; false, with `frame` untouched, when the
  // queue was empty.
  bool takeNewestFrame(SensorFrame& frame);
};

}  // namespace tarvo
