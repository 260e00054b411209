/*
 * Simulates one EtherCAT sensor for tests. An object dictionary keyed by index and subindex
 * answers SDO uploads and downloads. A state machine follows requested states with optional
 * refusals, delays and a ceiling. exchangeProcessData writes the current sample into the input
 * image and returns a working counter. Members behind mutex_ are touched only while it is held,
 * and helpers named ...Locked expect the caller to hold it already. A delayed transition is
 * applied only when readState, waitForState or exchangeProcessData looks at the state.
 * SimulatedEtherCatNetwork registers a bus of sensors under an interface name for as long as it
 * lives.
 */
#include "simulated_ether_cat_sensor.hpp"

#include <cstring>
#include <thread>

namespace ethercat_slave {

namespace {

constexpr auto kStatePollStep = std::chrono::milliseconds(1);
// A flag in a requested state that clears the error indication; plainState drops it from the
// target.
constexpr std::uint16_t kAcknowledge = 0x10;
constexpr std::uint16_t kRxPdoAssign = 0x1C12;
constexpr std::uint16_t kTxPdoAssign = 0x1C13;

// Lowest byte first, keeping only the low size bytes: littleEndian(1000, 2) gives {0xE8, 0x03}.
std::vector<std::uint8_t> littleEndian(std::uint32_t value, std::size_t size) {
  std::vector<std::uint8_t> bytes(size);
  for (std::size_t i = 0; i < size; ++i) {
    bytes[i] = static_cast<std::uint8_t>((value >> (8 * i)) & 0xFF);
  }
  return bytes;
}

// Copies the float's bit pattern unchanged, lowest byte first: 1.0f, whose bits are 0x3F800000,
// gives {0x00, 0x00, 0x80, 0x3F}.
std::vector<std::uint8_t> floatBytes(float value) {
  std::uint32_t raw = 0;
  std::memcpy(&raw, &value, sizeof(raw));
  return littleEndian(raw, 4);
}

void putFloat(std::uint8_t* at, float value) {
  const auto bytes = floatBytes(value);
  std::memcpy(at, bytes.data(), bytes.size());
}

void putUnsigned(std::uint8_t* at, std::uint32_t value, std::size_t size) {
  const auto bytes = littleEndian(value, size);
  std::memcpy(at, bytes.data(), bytes.size());
}

// Keeps the low four bits and drops flags such as kAcknowledge: 0x14 gives 0x04.
std::uint16_t plainState(std::uint16_t state) {
  return static_cast<std::uint16_t>(state & 0x0F);
}

}  // namespace

// The dictionary is built under mutex_ because defineObjectLocked expects the lock. The generation
// decides which objects exist, and both generations get the six writable floats under 0x8000.
SimulatedEtherCatSensor::SimulatedEtherCatSensor(Generation generation) : generation_(generation) {
  std::lock_guard<std::mutex> lock(mutex_);
  auto text = [](const std::string& s) { return std::vector<std::uint8_t>(s.begin(), s.end()); };
  if (generation_ == Generation::gen0) {
    defineObjectLocked({0x1008, 0x00}, text("FTS-Gen0-ECAT"), false);
    defineObjectLocked({0x100A, 0x00}, text("1.4.2"), false);
    defineObjectLocked({0x1018, 0x04}, littleEndian(1234, 4), false);
    defineObjectLocked({0x8006, 0x01}, littleEndian(64, 2), true);
    defineObjectLocked({0x8011, 0x00}, littleEndian(1000, 2), false);
  } else {
    defineObjectLocked({0x2001, 0x01}, text("FTS-A-ECAT"), false);
    defineObjectLocked({0x2001, 0x02}, text("A0012345"), false);
    defineObjectLocked({0x2001, 0x03}, text("3.1.0"), false);
    defineObjectLocked({0x8001, 0x01}, littleEndian(0, 1), true);
    defineObjectLocked({0x8001, 0x02}, littleEndian(0, 1), true);
    defineObjectLocked({0x8001, 0x03}, littleEndian(0, 4), false);
    for (std::uint8_t sub = 1; sub <= 6; ++sub) {
      defineObjectLocked({0x8002, sub}, floatBytes(0.0f), true);
    }
  }
  for (std::uint8_t sub = 1; sub <= 6; ++sub) {
    defineObjectLocked({0x8000, sub}, floatBytes(0.0f), true);
  }
  // One PDO assigned to each sync manager, read by the master's mapping.
  defineObjectLocked({kRxPdoAssign, 0x00}, littleEndian(1, 1), false);
  defineObjectLocked({kTxPdoAssign, 0x00}, littleEndian(1, 1), false);
}

// Creates an entry or replaces its value and writability; a failure or abort set on the key
// earlier stays.
void SimulatedEtherCatSensor::defineObjectLocked(Key key, std::vector<std::uint8_t> value,
                                                 bool writable) {
  ObjectEntry& entry = objects_[key];
  entry.value = std::move(value);
  entry.writable = writable;
}

// Jumps straight to a state with its flags dropped and cancels any pending transition. Unlike
// requestState, it ignores refusals, delays and the ceiling, and it records nothing.
void SimulatedEtherCatSensor::setState(std::uint16_t state) {
  std::lock_guard<std::mutex> lock(mutex_);
  state_ = plainState(state);
  pending_.reset();
}

void SimulatedEtherCatSensor::setErrorIndication(bool on) {
  std::lock_guard<std::mutex> lock(mutex_);
  errorIndication_ = on;
}

// A later call for the same target replaces the delay; a zero delay makes that target immediate
// again.
void SimulatedEtherCatSensor::delayTransition(std::uint16_t target,
                                              std::chrono::milliseconds delay) {
  std::lock_guard<std::mutex> lock(mutex_);
  delays_[target] = delay;
}

void SimulatedEtherCatSensor::refuseTransition(std::uint16_t target, bool refuse) {
  std::lock_guard<std::mutex> lock(mutex_);
  refused_[target] = refuse;
}

// A ceiling of 0 lifts the limit, since requestState checks the ceiling only when it is nonzero.
void SimulatedEtherCatSensor::stayAtMost(std::uint16_t ceiling) {
  std::lock_guard<std::mutex> lock(mutex_);
  ceiling_ = plainState(ceiling);
}

std::vector<std::uint16_t> SimulatedEtherCatSensor::requestedStates() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return requested_;
}

void SimulatedEtherCatSensor::clearRequestedStates() {
  std::lock_guard<std::mutex> lock(mutex_);
  requested_.clear();
}

// Drops the output image and the RxPDO assign object. Uploads of that object then fail as missing,
// and exchanges never add the 2 for outputs.
void SimulatedEtherCatSensor::removeOutputs() {
  std::lock_guard<std::mutex> lock(mutex_);
  outputBytes_ = 0;
  objects_.erase({kRxPdoAssign, 0x00});
}

std::uint32_t SimulatedEtherCatSensor::outputBytes() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return outputBytes_;
}

std::uint16_t SimulatedEtherCatSensor::state() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return reportedStateLocked();
}

void SimulatedEtherCatSensor::applyDueTransitionLocked() {
  if (pending_ && Clock::now() >= pending_->second) {
    state_ = pending_->first;
    pending_.reset();
  }
}

std::uint16_t SimulatedEtherCatSensor::reportedStateLocked() const {
  return static_cast<std::uint16_t>(state_ | (errorIndication_ ? kErrorIndication : 0));
}

std::uint16_t SimulatedEtherCatSensor::readState() {
  std::lock_guard<std::mutex> lock(mutex_);
  applyDueTransitionLocked();
  return reportedStateLocked();
}

// Each request is logged raw, flags included, and its acknowledge bit clears the error indication,
// even when the transition is then refused.
void SimulatedEtherCatSensor::requestState(std::uint16_t state) {
  std::lock_guard<std::mutex> lock(mutex_);
  const std::uint16_t target = plainState(state);
  requested_.push_back(state);
  if ((state & kAcknowledge) != 0) {
    errorIndication_ = false;
  }
  auto refused = refused_.find(target);
  if (refused != refused_.end() && refused->second) {
    return;
  }
  // operationalSince_ restarts on each OPERATIONAL request that is not refused, even one the
  // ceiling then blocks or that is delayed; the link-failure timer counts from it.
  if (target == kStateOperational) {
    operationalSince_ = Clock::now();
  }
  // A nonzero ceiling ignores a target above it only when that target is also above the current
  // state, so moving down always follows.
  if (ceiling_ != 0 && target > ceiling_ && target > state_) {
    return;
  }
  auto delay = delays_.find(target);
  if (delay != delays_.end() && delay->second.count() > 0) {
    // Resending the same target keeps the first due time, so retries do not push it back; a
    // different target starts a new wait.
    if (!pending_ || pending_->first != target) {
      pending_ = std::make_pair(target, Clock::now() + delay->second);
    }
    return;
  }
  // An immediate move also cancels any pending transition to another state.
  state_ = target;
  pending_.reset();
}

// Polls every millisecond until the reported state, flags included, equals state, the deadline
// passes or nothing is pending, then returns the last state it saw.
std::uint16_t SimulatedEtherCatSensor::waitForState(std::uint16_t state,
                                                     std::chrono::microseconds timeout) {
  const auto deadline = Clock::now() + timeout;
  for (;;) {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      applyDueTransitionLocked();
      const std::uint16_t reported = reportedStateLocked();
      // Nothing pending means nothing will change: answer at once rather
      // than sit out the whole time-out.
      if (reported == state || !pending_ || Clock::now() >= deadline) {
        return reported;
      }
    }
    std::this_thread::sleep_for(kStatePollStep);
  }
}

// Only the value changes; the writable, failure and abort fields keep what they had.
void SimulatedEtherCatSensor::setObject(std::uint16_t index, std::uint8_t subindex,
                                        std::vector<std::uint8_t> value) {
  std::lock_guard<std::mutex> lock(mutex_);
  objects_[{index, subindex}].value = std::move(value);
}

void SimulatedEtherCatSensor::setText(std::uint16_t index, std::uint8_t subindex,
                                      const std::string& text) {
  setObject(index, subindex, std::vector<std::uint8_t>(text.begin(), text.end()));
}

void SimulatedEtherCatSensor::setU16(std::uint16_t index, std::uint8_t subindex,
                                     std::uint16_t value) {
  setObject(index, subindex, littleEndian(value, 2));
}

void SimulatedEtherCatSensor::setU32(std::uint16_t index, std::uint8_t subindex,
                                     std::uint32_t value) {
  setObject(index, subindex, littleEndian(value, 4));
}

std::vector<std::uint8_t> SimulatedEtherCatSensor::object(std::uint16_t index,
                                                          std::uint8_t subindex) const {
  std::lock_guard<std::mutex> lock(mutex_);
  auto found = objects_.find({index, subindex});
  return found != objects_.end() ? found->second.value : std::vector<std::uint8_t>();
}

float SimulatedEtherCatSensor::objectFloat(std::uint16_t index, std::uint8_t subindex) const {
  const std::uint32_t raw = objectUnsigned(index, subindex);
  float value = 0.0f;
  std::memcpy(&value, &raw, sizeof(value));
  return value;
}

// Reads at most the first four bytes, lowest first: {0xE8, 0x03} gives 1000, and a missing object
// gives 0.
std::uint32_t SimulatedEtherCatSensor::objectUnsigned(std::uint16_t index,
                                                      std::uint8_t subindex) const {
  const auto bytes = object(index, subindex);
  std::uint32_t value = 0;
  for (std::size_t i = 0; i < bytes.size() && i < 4; ++i) {
    value |= static_cast<std::uint32_t>(bytes[i]) << (8 * i);
  }
  return value;
}

// Makes uploads and downloads of this key return this counter with no abort, checked before the
// abort code and writability.
void SimulatedEtherCatSensor::failObject(std::uint16_t index, std::uint8_t subindex,
                                         int workingCounter) {
  std::lock_guard<std::mutex> lock(mutex_);
  objects_[{index, subindex}].failWorkingCounter = workingCounter;
}

void SimulatedEtherCatSensor::abortObject(std::uint16_t index, std::uint8_t subindex,
                                          std::uint32_t abortCode) {
  std::lock_guard<std::mutex> lock(mutex_);
  objects_[{index, subindex}].abortCode = abortCode;
}

std::vector<Download> SimulatedEtherCatSensor::downloads() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return downloads_;
}

std::vector<std::pair<std::uint16_t, std::uint8_t>> SimulatedEtherCatSensor::uploads() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return uploads_;
}

void SimulatedEtherCatSensor::setSample(const Sample& sample) {
  std::lock_guard<std::mutex> lock(mutex_);
  sample_ = sample;
}

void SimulatedEtherCatSensor::setSensorClock(std::uint32_t start, std::uint32_t step) {
  std::lock_guard<std::mutex> lock(mutex_);
  sensorClock_ = start;
  sensorClockStep_ = step;
}

// While this is set, every exchange is counted and returns this value, and no inputs are written.
void SimulatedEtherCatSensor::forceWorkingCounter(int workingCounter) {
  std::lock_guard<std::mutex> lock(mutex_);
  forcedWkc_ = workingCounter;
}

void SimulatedEtherCatSensor::clearForcedWorkingCounter() {
  std::lock_guard<std::mutex> lock(mutex_);
  forcedWkc_.reset();
}

// Once the time since the last OPERATIONAL request exceeds after, exchanges return 0 and write
// nothing.
void SimulatedEtherCatSensor::setLinkFailsAfter(std::chrono::milliseconds after) {
  std::lock_guard<std::mutex> lock(mutex_);
  linkFailsAfter_ = after;
}

void SimulatedEtherCatSensor::setLinkIntact() {
  std::lock_guard<std::mutex> lock(mutex_);
  linkFailsAfter_.reset();
}

// The delay is slept outside mutex_ in exchangeProcessData, so other calls are not blocked
// meanwhile.
void SimulatedEtherCatSensor::setExchangeDelay(std::chrono::milliseconds delay) {
  std::lock_guard<std::mutex> lock(mutex_);
  exchangeDelay_ = delay;
}

int SimulatedEtherCatSensor::exchangeCount() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return exchanges_;
}

std::uint32_t SimulatedEtherCatSensor::inputBytes() const {
  return generation_ == Generation::gen0 ? kGen0InputBytes : kGenAInputBytes;
}

// The caller holds mutex_, and inputs has room for the generation's input size; the image is
// zeroed first, so gaps read as 0.
void SimulatedEtherCatSensor::writeImageLocked(std::uint8_t* inputs) {
  const Sample& s = sample_;
  if (generation_ == Generation::gen0) {
    std::memset(inputs, 0, kGen0InputBytes);
    inputs[1] = static_cast<std::uint8_t>(s.status & 0xFF);
    // gen0 offsets: status low byte at 1, wrench at 5 to 28, acceleration at 31 to 42, angular
    // rate at 44 to 55, temperature at 57 to 60.
    for (int i = 0; i < 6; ++i) putFloat(inputs + 5 + 4 * i, s.wrench[i]);
    for (int i = 0; i < 3; ++i) putFloat(inputs + 31 + 4 * i, s.acceleration[i]);
    for (int i = 0; i < 3; ++i) putFloat(inputs + 44 + 4 * i, s.angularRate[i]);
    putFloat(inputs + 57, s.temperature);
  } else {
    std::memset(inputs, 0, kGenAInputBytes);
    putUnsigned(inputs, s.status, 2);
    // genA offsets: status at 0 to 1, wrench at 2 to 25, clock at 26 to 29, temperature at 30 to
    // 33, acceleration at 34 to 45, angular rate at 46 to 57.
    for (int i = 0; i < 6; ++i) putFloat(inputs + 2 + 4 * i, s.wrench[i]);
    putUnsigned(inputs + 26, sensorClock_, 4);
    putFloat(inputs + 30, s.temperature);
    for (int i = 0; i < 3; ++i) putFloat(inputs + 34 + 4 * i, s.acceleration[i]);
    for (int i = 0; i < 3; ++i) putFloat(inputs + 46 + 4 * i, s.angularRate[i]);
    // The clock advances only when an image is written, by the step set in setSensorClock.
    sensorClock_ += sensorClockStep_;
  }
}

int SimulatedEtherCatSensor::exchangeProcessData(const std::uint8_t* /*outputs*/,
                                                 std::uint8_t* inputs) {
  std::chrono::milliseconds delay{0};
  {
    std::lock_guard<std::mutex> lock(mutex_);
    delay = exchangeDelay_;
  }
  if (delay.count() > 0) {
    std::this_thread::sleep_for(delay);
  }
  // Checks run in this order: forced counter, then link failure, then state. Both early returns
  // leave inputs untouched.
  std::lock_guard<std::mutex> lock(mutex_);
  applyDueTransitionLocked();
  ++exchanges_;
  if (forcedWkc_) {
    return *forcedWkc_;
  }
  if (linkFailsAfter_ && Clock::now() - operationalSince_ > *linkFailsAfter_) {
    return 0;
  }
  // Inputs are served from SAFE_OP on, outputs taken only in OPERATIONAL.
  int wkc = 0;
  // OPERATIONAL with outputs gives 3, SAFE_OP gives 1, and PRE_OP gives 0.
  if (state_ == kStateSafeOp || state_ == kStateOperational) {
    writeImageLocked(inputs);
    wkc += 1;
  }
  if (state_ == kStateOperational && outputBytes_ > 0) {
    wkc += 2;
  }
  return wkc;
}

soem_standin::SdoOutcome SimulatedEtherCatSensor::upload(std::uint16_t index,
                                                         std::uint8_t subindex,
                                                         std::vector<std::uint8_t>& value) {
  std::lock_guard<std::mutex> lock(mutex_);
  // Every upload is logged, even one that then fails; downloads are logged only when they succeed.
  uploads_.emplace_back(index, subindex);
  auto found = objects_.find({index, subindex});
  if (found == objects_.end()) {
    return {0, kAbortObjectMissing};
  }
  const ObjectEntry& entry = found->second;
  if (entry.failWorkingCounter) {
    return {*entry.failWorkingCounter, 0};
  }
  if (entry.abortCode != 0) {
    return {0, entry.abortCode};
  }
  value = entry.value;
  return {1, 0};
}

soem_standin::SdoOutcome SimulatedEtherCatSensor::download(std::uint16_t index,
                                                           std::uint8_t subindex,
                                                           const std::vector<std::uint8_t>& value) {
  std::lock_guard<std::mutex> lock(mutex_);
  auto found = objects_.find({index, subindex});
  if (found == objects_.end()) {
    return {0, kAbortObjectMissing};
  }
  ObjectEntry& entry = found->second;
  if (entry.failWorkingCounter) {
    return {*entry.failWorkingCounter, 0};
  }
  if (entry.abortCode != 0) {
    return {0, entry.abortCode};
  }
  if (!entry.writable) {
    return {0, kAbortReadOnly};
  }
  // An empty stored value accepts any length; otherwise the size must match exactly, so a 2-byte
  // object rejects a 4-byte write.
  if (!entry.value.empty() && entry.value.size() != value.size()) {
    return {0, kAbortLengthMismatch};
  }
  entry.value = value;
  downloads_.push_back({index, subindex, value});
  return {1, 0};
}

// The sensors are not owned; the bus keeps their pointers until the destructor detaches it.
SimulatedEtherCatNetwork::SimulatedEtherCatNetwork(std::string interfaceName,
                                                   std::vector<SimulatedEtherCatSensor*> sensors)
    : interfaceName_(std::move(interfaceName)) {
  for (SimulatedEtherCatSensor* sensor : sensors) {
    bus_.slaves.push_back(sensor);
  }
  // bus_ is registered by address, so the network must stay in place until its destructor detaches
  // it by name.
  soem_standin::attachSimulatedBus(interfaceName_, &bus_);
}

SimulatedEtherCatNetwork::~SimulatedEtherCatNetwork() {
  soem_standin::detachSimulatedBus(interfaceName_);
}

}  // namespace ethercat_slave
