#include "packet_link.hpp"

#include <algorithm>
#include <cstring>
#include <random>
#include <thread>

namespace ethercat_link {

namespace {

using Clock = std::chrono::steady_clock;

// SOEM's own source address for its primary port.
constexpr MacAddress kMasterAddress = {0x01, 0x01, 0x01, 0x01, 0x01, 0x01};
// A request without reply is sent again after this long, within its limit,
// as SOEM repeats its non-cyclic datagrams.
constexpr auto kResendInterval = std::chrono::milliseconds(10);
// Limits of the non-cyclic requests. A real slave answers within
// microseconds; these leave a slave double on a loaded machine time to answer.
constexpr auto kScanLimit = std::chrono::milliseconds(1000);
constexpr auto kRegisterLimit = std::chrono::milliseconds(100);
constexpr auto kMailboxLimit = std::chrono::microseconds(EC_TIMEOUTRXM);
// ecx_statecheck reads the state about once a millisecond.
constexpr auto kStatePollPause = std::chrono::milliseconds(1);
constexpr std::uint16_t kStateMask = 0x0F;

// Slave 1 on the link, as the master's calls see it.
class RemoteSlave : public soem_standin::SimulatedSlave {
 public:
  RemoteSlave(PacketLink& link, std::uint32_t outputs, std::uint32_t inputs)
      : link_(link), outputs_(outputs), inputs_(inputs) {}

  std::uint32_t outputBytes() const override { return outputs_; }
  std::uint32_t inputBytes() const override { return inputs_; }

  // Unanswered, the state reads as 0, as in SOEM.
  std::uint16_t readState() override {
    const auto reply = link_.transact(request(Operation::readState), kRegisterLimit);
    return reply ? reply->state : 0;
  }

  void requestState(std::uint16_t state) override {
    Message message = request(Operation::writeState);
    message.state = state;
    (void)link_.transact(std::move(message), kRegisterLimit);
  }

  // As ecx_statecheck: reads until the state (error bit aside) is the one
  // asked for or the time-out has passed, and reports the last read.
  std::uint16_t waitForState(std::uint16_t state, std::chrono::microseconds timeout) override {
    const auto deadline = Clock::now() + timeout;
    for (;;) {
      const std::uint16_t reported = readState();
      if ((reported & kStateMask) == state || Clock::now() >= deadline) {
        return reported;
      }
      std::this_thread::sleep_for(kStatePollPause);
    }
  }

  // The master's exchanges on a link go through PacketLink::exchangeProcessData,
  // which carries the caller's time-out.
  int exchangeProcessData(const std::uint8_t* /*outputs*/, std::uint8_t* /*inputs*/) override {
    return EC_NOFRAME;
  }

  soem_standin::SdoOutcome upload(std::uint16_t index, std::uint8_t subindex,
                                  std::vector<std::uint8_t>& value) override {
    Message message = request(Operation::upload);
    message.index = index;
    message.subindex = subindex;
    const auto reply = link_.transact(std::move(message), kMailboxLimit);
    if (!reply) {
      return {0, 0};
    }
    value = reply->data;
    return {reply->workingCounter, reply->abortCode};
  }

  soem_standin::SdoOutcome download(std::uint16_t index, std::uint8_t subindex,
                                    const std::vector<std::uint8_t>& value) override {
    Message message = request(Operation::download);
    message.index = index;
    message.subindex = subindex;
    message.data = value;
    const auto reply = link_.transact(std::move(message), kMailboxLimit);
    if (!reply) {
      return {0, 0};
    }
    return {reply->workingCounter, reply->abortCode};
  }

 private:
  static Message request(Operation operation) {
    Message message;
    message.operation = operation;
    message.slave = 1;
    return message;
  }

  PacketLink& link_;
  const std::uint32_t outputs_;
  const std::uint32_t inputs_;
};

}  // namespace

std::unique_ptr<PacketLink> PacketLink::open(const std::string& interfaceName) {
  std::unique_ptr<PacketLink> link(new PacketLink(interfaceName));
  if (!link->socket_.isOpen()) {
    return nullptr;
  }
  return link;
}

PacketLink::PacketLink(const std::string& interfaceName)
    : socket_(interfaceName, ChildAccess::InheritedAsSoemOpensIt) {
  std::random_device entropy;
  session_ = entropy();
}

PacketLink::~PacketLink() = default;

void PacketLink::stampLocked(Message& request) {
  request.direction = Direction::request;
  request.session = session_;
  request.sequence = ++sequence_;
}

std::optional<Message> PacketLink::awaitLocked(const Message& request, Clock::time_point deadline) {
  while (const auto payload = socket_.receive(deadline)) {
    auto reply = decode(payload->data(), payload->size());
    // Our own requests come back on a loopback link; late replies to earlier
    // requests are dropped.
    if (reply && answers(*reply, request)) {
      return reply;
    }
  }
  return std::nullopt;
}

std::optional<Message> PacketLink::transact(Message request, std::chrono::microseconds limit) {
  std::lock_guard<std::mutex> lock(mutex_);
  stampLocked(request);
  const std::vector<std::uint8_t> payload = encode(request);
  const auto deadline = Clock::now() + limit;
  for (;;) {
    (void)socket_.send(payload, kMasterAddress);
    const auto resendAt = std::min(deadline, Clock::now() + kResendInterval);
    if (auto reply = awaitLocked(request, resendAt)) {
      return reply;
    }
    if (Clock::now() >= deadline) {
      return std::nullopt;
    }
  }
}

void PacketLink::scan() {
  bus_.slaves.clear();
  slaves_.clear();
  Message request;
  request.operation = Operation::scan;
  request.slave = 1;
  const auto reply = transact(std::move(request), kScanLimit);
  if (!reply) {
    return;
  }
  slaves_.push_back(std::make_unique<RemoteSlave>(*this, reply->outputBytes, reply->inputBytes));
  bus_.slaves.push_back(slaves_.back().get());
}

int PacketLink::exchangeProcessData(ecx_contextt& context, int timeoutUs) {
  if (slaves_.empty() || context.slavecount == nullptr || *context.slavecount < 1) {
    return EC_NOFRAME;
  }
  ec_slavet& slave = context.slavelist[1];
  // The frame carries the slave's part of the image through it: outputs,
  // then the inputs as the master holds them, which the slave overwrites.
  Message request;
  request.operation = Operation::processData;
  request.slave = 1;
  if (slave.outputs != nullptr) {
    request.data.insert(request.data.end(), slave.outputs, slave.outputs + slave.Obytes);
  } else {
    request.data.resize(slave.Obytes);
  }
  if (slave.inputs != nullptr) {
    request.data.insert(request.data.end(), slave.inputs, slave.inputs + slave.Ibytes);
  } else {
    request.data.resize(request.data.size() + slave.Ibytes);
  }
  std::lock_guard<std::mutex> lock(mutex_);
  stampLocked(request);
  const auto deadline = Clock::now() + std::chrono::microseconds(timeoutUs);
  // A frame the link refuses is lost like any other: SOEM waits out the time-out.
  (void)socket_.send(encode(request), kMasterAddress);
  const auto reply = awaitLocked(request, deadline);
  if (!reply) {
    return EC_NOFRAME;
  }
  if (slave.inputs != nullptr && reply->data.size() == request.data.size()) {
    std::memcpy(slave.inputs, reply->data.data() + slave.Obytes, slave.Ibytes);
  }
  return reply->workingCounter;
}

}  // namespace ethercat_link
