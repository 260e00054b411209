#pragma once

// The stand-in master's seam: a test attaches a simulated bus under a network
// interface name, and every ecx_ call on a context that ecx_init opened on that
// name reaches the bus's slaves. Nothing here exists in a real SOEM install.

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

namespace soem_standin {

// What a slave answers to one mailbox (SDO) transfer.
struct SdoOutcome {
  // Returned by ecx_SDOread / ecx_SDOwrite as it is: 1 for a transfer done,
  // 0 for one refused or unanswered, negative for a mailbox failure.
  int workingCounter = 1;
  // Non-zero: the transfer was aborted with this CANopen abort code, which the
  // master adds to its error list.
  std::uint32_t abortCode = 0;
};

// A slave on the simulated bus. The master calls it from several threads; an
// implementation guards its own state.
class SimulatedSlave {
 public:
  virtual ~SimulatedSlave() = default;

  virtual std::uint32_t outputBytes() const = 0;
  virtual std::uint32_t inputBytes() const = 0;

  // The state the slave reports now (AL status, error indication included).
  virtual std::uint16_t readState() = 0;
  // A write of the AL control register: the state, possibly with the
  // error-acknowledge bit (0x10).
  virtual void requestState(std::uint16_t state) = 0;
  // Waits at most `timeout` for the slave to report `state`; returns what it reports then.
  virtual std::uint16_t waitForState(std::uint16_t state, std::chrono::microseconds timeout) = 0;

  // One cyclic exchange: the slave takes its outputs and writes its inputs
  // (or leaves them when it does not answer fully). Returns the working
  // counter this slave adds: 1 for inputs read, 2 for outputs written.
  virtual int exchangeProcessData(const std::uint8_t* outputs, std::uint8_t* inputs) = 0;

  // Upload: the slave fills `value` with the object's bytes.
  virtual SdoOutcome upload(std::uint16_t index, std::uint8_t subindex,
                            std::vector<std::uint8_t>& value) = 0;
  virtual SdoOutcome download(std::uint16_t index, std::uint8_t subindex,
                              const std::vector<std::uint8_t>& value) = 0;
};

// A call of the master's API that takes a time-out, as the caller made it.
struct TimedCall {
  std::string function;  // e.g. "ecx_receive_processdata", "ecx_statecheck", "ecx_SDOread"
  int timeoutUs = 0;
  std::uint16_t slave = 0;     // ecx_statecheck and the SDO transfers
  std::uint16_t index = 0;     // SDO transfers
  std::uint8_t subindex = 0;   // SDO transfers
};

// The slaves behind one network interface, slave 1 first. Not owned.
class SimulatedBus {
 public:
  std::vector<SimulatedSlave*> slaves;
  std::atomic<int> portsOpened{0};
  std::atomic<int> portsClosed{0};

  // Every call made with a time-out on a port opened on this bus, oldest
  // first (at most kMaxTimedCalls; later ones are not kept).
  std::vector<TimedCall> timedCalls() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return calls_;
  }
  void clearTimedCalls() {
    std::lock_guard<std::mutex> lock(mutex_);
    calls_.clear();
  }
  void recordCall(TimedCall call) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (calls_.size() < kMaxTimedCalls) {
      calls_.push_back(std::move(call));
    }
  }

  static constexpr std::size_t kMaxTimedCalls = 200000;

 private:
  mutable std::mutex mutex_;
  std::vector<TimedCall> calls_;
};

// Attaching a bus under a name already used replaces it. The bus must outlive
// every master context opened on it. The name should be one the host has
// (for example "lo"): the handlers refuse a name that is no network interface.
void attachSimulatedBus(const std::string& interfaceName, SimulatedBus* bus);
void detachSimulatedBus(const std::string& interfaceName);

}  // namespace soem_standin
