#pragma once

// A force-torque sensor slave on the stand-in master's simulated bus, in
// either generation: EtherCAT state machine, CANopen objects and the cyclic
// input image. Every odd behaviour a test needs can be asked for: delayed or
// refused transitions, an error indication, aborted or short transfers,
// short working counters.

#include <chrono>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "simulated_bus.hpp"

namespace ethercat_slave {

enum class Generation { gen0, genA };

constexpr std::uint16_t kStateInit = 0x01;
constexpr std::uint16_t kStatePreOp = 0x02;
constexpr std::uint16_t kStateSafeOp = 0x04;
constexpr std::uint16_t kStateOperational = 0x08;
constexpr std::uint16_t kErrorIndication = 0x10;

constexpr std::uint32_t kAbortObjectMissing = 0x06020000;
constexpr std::uint32_t kAbortLengthMismatch = 0x06070010;
constexpr std::uint32_t kAbortReadOnly = 0x06010002;

// The measured values the sensor puts into its input image, in its own units
// (first generation: g and degrees per second).
struct Sample {
  std::uint16_t status = 0;  // first generation: only the low byte is sent
  float wrench[6] = {0, 0, 0, 0, 0, 0};
  float temperature = 0.0f;
  float acceleration[3] = {0, 0, 0};
  float angularRate[3] = {0, 0, 0};
};

struct Download {
  std::uint16_t index;
  std::uint8_t subindex;
  std::vector<std::uint8_t> value;
};

class SimulatedEtherCatSensor : public soem_standin::SimulatedSlave {
 public:
  static constexpr std::uint32_t kGen0InputBytes = 77;
  static constexpr std::uint32_t kGenAInputBytes = 58;
  static constexpr std::uint32_t kOutputBytes = 8;

  explicit SimulatedEtherCatSensor(Generation generation);

  Generation generation() const { return generation_; }

  // State machine. The sensor powers up in INIT. A request with the
  // error-acknowledge bit clears the error indication.
  void setState(std::uint16_t state);
  void setErrorIndication(bool on);
  // Requests for `target` take effect only after `delay`.
  void delayTransition(std::uint16_t target, std::chrono::milliseconds delay);
  // Requests for `target` are ignored: the sensor stays where it is.
  void refuseTransition(std::uint16_t target, bool refuse = true);
  // Requests that would take the sensor above `ceiling` are ignored, as a
  // slave that cannot go on stays in PRE_OP or SAFE_OP; going down is always
  // followed. 0 lifts the ceiling.
  void stayAtMost(std::uint16_t ceiling);
  // Every state request as written (acknowledge bit included), oldest first.
  std::vector<std::uint16_t> requestedStates() const;
  void clearRequestedStates();
  std::uint16_t state() const;
  // No output process data, and so no RxPDO assignment object (0x1C12) for the
  // master's mapping to read. Call before the bus is scanned.
  void removeOutputs();

  // CANopen objects.
  void setObject(std::uint16_t index, std::uint8_t subindex, std::vector<std::uint8_t> value);
  void setText(std::uint16_t index, std::uint8_t subindex, const std::string& text);
  void setU16(std::uint16_t index, std::uint8_t subindex, std::uint16_t value);
  void setU32(std::uint16_t index, std::uint8_t subindex, std::uint32_t value);
  std::vector<std::uint8_t> object(std::uint16_t index, std::uint8_t subindex) const;
  float objectFloat(std::uint16_t index, std::uint8_t subindex) const;
  std::uint32_t objectUnsigned(std::uint16_t index, std::uint8_t subindex) const;
  // Every transfer of this object returns `workingCounter` (0 or negative) and does nothing.
  void failObject(std::uint16_t index, std::uint8_t subindex, int workingCounter);
  // Every transfer of this object is aborted with `abortCode` (working counter 0).
  void abortObject(std::uint16_t index, std::uint8_t subindex, std::uint32_t abortCode);
  std::vector<Download> downloads() const;
  std::vector<std::pair<std::uint16_t, std::uint8_t>> uploads() const;

  // Cyclic data.
  void setSample(const Sample& sample);
  // The newer generation's own clock: `start` at the first exchange, `step` per exchange.
  void setSensorClock(std::uint32_t start, std::uint32_t step);
  // Every exchange returns `workingCounter` and leaves the inputs untouched.
  void forceWorkingCounter(int workingCounter);
  void clearForcedWorkingCounter();
  // A cable that fails while the slave runs: exchanges made more than
  // `after` after it was last asked for OPERATIONAL get working counter 0.
  void setLinkFailsAfter(std::chrono::milliseconds after);
  void setLinkIntact();
  // Every exchange takes this long, as a slow link would.
  void setExchangeDelay(std::chrono::milliseconds delay);
  int exchangeCount() const;

  // soem_standin::SimulatedSlave
  std::uint32_t outputBytes() const override;
  std::uint32_t inputBytes() const override;
  std::uint16_t readState() override;
  void requestState(std::uint16_t state) override;
  std::uint16_t waitForState(std::uint16_t state, std::chrono::microseconds timeout) override;
  int exchangeProcessData(const std::uint8_t* outputs, std::uint8_t* inputs) override;
  soem_standin::SdoOutcome upload(std::uint16_t index, std::uint8_t subindex,
                                  std::vector<std::uint8_t>& value) override;
  soem_standin::SdoOutcome download(std::uint16_t index, std::uint8_t subindex,
                                    const std::vector<std::uint8_t>& value) override;

 private:
  using Clock = std::chrono::steady_clock;
  using Key = std::pair<std::uint16_t, std::uint8_t>;

  struct ObjectEntry {
    std::vector<std::uint8_t> value;
    bool writable = true;
    std::optional<int> failWorkingCounter;
    std::uint32_t abortCode = 0;
  };

  void applyDueTransitionLocked();
  std::uint16_t reportedStateLocked() const;
  void defineObjectLocked(Key key, std::vector<std::uint8_t> value, bool writable);
  void writeImageLocked(std::uint8_t* inputs);

  const Generation generation_;
  mutable std::mutex mutex_;
  std::uint32_t outputBytes_ = kOutputBytes;
  std::uint16_t state_ = kStateInit;
  bool errorIndication_ = false;
  std::map<std::uint16_t, std::chrono::milliseconds> delays_;
  std::map<std::uint16_t, bool> refused_;
  std::uint16_t ceiling_ = 0;
  std::optional<std::pair<std::uint16_t, Clock::time_point>> pending_;
  std::vector<std::uint16_t> requested_;
  std::map<Key, ObjectEntry> objects_;
  std::vector<Download> downloads_;
  std::vector<Key> uploads_;
  Sample sample_;
  std::uint32_t sensorClock_ = 0;
  std::uint32_t sensorClockStep_ = 100;
  std::optional<int> forcedWkc_;
  std::chrono::milliseconds exchangeDelay_{0};
  std::optional<std::chrono::milliseconds> linkFailsAfter_;
  Clock::time_point operationalSince_{};
  int exchanges_ = 0;
};

// Attaches sensors to the stand-in master under an interface name for the
// lifetime of the object. The handlers accept only names of the host's
// interfaces, so tests use "lo".
class SimulatedEtherCatNetwork {
 public:
  SimulatedEtherCatNetwork(std::string interfaceName,
                           std::vector<SimulatedEtherCatSensor*> sensors);
  ~SimulatedEtherCatNetwork();
  SimulatedEtherCatNetwork(const SimulatedEtherCatNetwork&) = delete;
  SimulatedEtherCatNetwork& operator=(const SimulatedEtherCatNetwork&) = delete;

  int portsOpened() const { return bus_.portsOpened.load(); }
  int portsClosed() const { return bus_.portsClosed.load(); }
  // The master's calls with a time-out, as the handlers made them.
  std::vector<soem_standin::TimedCall> timedCalls() const { return bus_.timedCalls(); }
  void clearTimedCalls() { bus_.clearTimedCalls(); }

 private:
  std::string interfaceName_;
  soem_standin::SimulatedBus bus_;
};

}  // namespace ethercat_slave
