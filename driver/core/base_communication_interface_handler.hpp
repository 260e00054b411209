#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

#include "core/driver_configuration.hpp"
#include "core/frame_queue.hpp"
#include "tarvo/sensor_frame.hpp"

namespace tarvo {

// The interface of every sensor transport. The five pointers lead into the
// handler's Bus; producers publish under the Bus's contract: append under
// *frameMutex and wake one waiter on *dataCondition; the frames are counted
// into *newFrameCount, with one waiter on *checkerCondition woken, per frame
// by the serial and network streams and per complete exchange by the EtherCAT
// monitoring thread, whose cycles the data-rate watchdog watches.
class BaseCommunicationInterfaceHandler {
 public:
  // Throws std::invalid_argument for an unsupported app mode.
  BaseCommunicationInterfaceHandler(const DriverConfiguration* configuration, FrameQueue* frames,
                                    std::mutex* frameMutex, std::uint32_t* newFrameCount,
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
  // of 100 raw reads becomes softwareWrenchOffset. A read is measured when
  // the frame it takes arrived at most FRESH_FRAME_AGE before it. False when
  // RUN was refused or fewer than 40 such frames were measured (the offset
  // then stays as it was), or when CONFIG was refused afterwards (the new
  // offset is then in force).
  virtual bool tare();
  virtual void pollData() {}
  virtual std::uint16_t getUdpBroadcastPort() { return 0; }
  virtual std::string getUdpBroadcastAddress() { return std::string(); }

  // The raw newest frame (no offset), after one pollData request whose
  // sample it does not wait for; older frames are dropped, the newest stays
  // queued. An empty queue gives the zero frame and a WARN line.
  SensorFrame readNewestFrame();

  // Called before the RUN transition that begins a stream (the tare's or an
  // activation's): what the transport received and the queue still holds
  // came before it, so it is dropped, and every frame queued afterwards is
  // this stream's own. Streaming must be stopped.
  void discardFramesFromBefore();

  // A frame the tare reads counts as measured only when it arrived at most
  // this long before the read: a sensor at 10 Hz or faster always has one,
  // and a stream that stopped stops counting after about 15 reads.
  static constexpr std::chrono::milliseconds FRESH_FRAME_AGE{150};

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
  bool stopStreamingThread(std::mutex* flagGuard = nullptr,
                           std::condition_variable* wake = nullptr);

  // The transport's part of discardFramesFromBefore: drops what it received
  // and has not read yet. Runs before RUN, so none of it is of the new stream.
  virtual void flushQueuedInput() {}

  // Queues `frame` under the Bus's producers' contract: append and count
  // under the mutex, release it, then wake one checker and one data waiter.
  void publishFrame(const SensorFrame& frame);

  const DriverConfiguration* configuration;
  FrameQueue* frames;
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
  enum class NewestFrame { None, Stale, Fresh };
  // As readNewestFrame, into `frame` (untouched when the queue is empty); says
  // whether there was one and whether it arrived within FRESH_FRAME_AGE.
  NewestFrame takeNewestFrame(SensorFrame& frame);
};

}  // namespace tarvo
