/*
 * Answers one simulated slave's requests over a raw packet socket. serve waits in short slices so
 * that it sees the stop flag, then decodes each frame and draws a fate for it. It acts on the
 * request through answer and sends the encoded reply unless the fate drops it. Setters running on
 * other threads share mutex_ with serve, and lastReply_ lets a resent request be answered again
 * without acting on it twice.
 */
#include "slave_endpoint.hpp"

#include <algorithm>
#include <chrono>
#include <utility>
#include <vector>

namespace ethercat_link {

namespace {

constexpr MacAddress kSlaveAddress = {0x02, 0x00, 0x00, 0x00, 0x00, 0x01};
// Bounds each receive in serve, so a set stop flag ends the loop within about this long.
constexpr auto kStopCheckInterval = std::chrono::milliseconds(100);

}  // namespace

SlaveEndpoint::SlaveEndpoint(const std::string& interfaceName, soem_standin::SimulatedSlave& slave)
    : socket_(interfaceName), slave_(slave), random_(std::random_device{}()) {}

void SlaveEndpoint::setLossShare(double share) {
  std::lock_guard<std::mutex> lock(mutex_);
  // Shares outside 0 to 1 are pinned: 1.5 becomes 1.0, and then every frame is lost.
  lossShare_ = std::clamp(share, 0.0, 1.0);
}

void SlaveEndpoint::onStateChange(std::function<void(std::uint16_t)> report) {
  std::lock_guard<std::mutex> lock(mutex_);
  report_ = std::move(report);
}

SlaveEndpoint::Fate SlaveEndpoint::fate() {
  std::lock_guard<std::mutex> lock(mutex_);
  std::uniform_real_distribution<double> draw(0.0, 1.0);
  // With a share of 0.25, a first draw of 0.3 delivers the frame and a draw of 0.1 loses it; a
  // second draw splits the losses evenly between the two ways.
  if (draw(random_) >= lossShare_) {
    return Fate::delivered;
  }
  return draw(random_) < 0.5 ? Fate::lostOnTheWayIn : Fate::lostOnTheWayBack;
}

void SlaveEndpoint::reportState() {
  // The state is read before taking mutex_, so the slave is never called with it held. The
  // callback runs with mutex_ held, on the first call and on each change.
  const std::uint16_t state = slave_.readState();
  std::lock_guard<std::mutex> lock(mutex_);
  if (reportedState_ != state) {
    reportedState_ = state;
    if (report_) {
      report_(state);
    }
  }
}

Message SlaveEndpoint::answer(const Message& request) {
  Message reply = replyTo(request);
  switch (request.operation) {
    case Operation::scan:
      reply.outputBytes = slave_.outputBytes();
      reply.inputBytes = slave_.inputBytes();
      break;
    case Operation::readState:
      reply.state = slave_.readState();
      break;
    case Operation::writeState:
      slave_.requestState(request.state);
      reply.state = slave_.readState();
      break;
    case Operation::processData: {
      const std::size_t outputs = slave_.outputBytes();
      const std::size_t inputs = slave_.inputBytes();
      reply.data = request.data;
      // Sized to outputs plus inputs, padded with zeros or cut: 2 outputs and 8 inputs give 10
      // bytes, with the inputs starting at offset 2.
      reply.data.resize(outputs + inputs);
      reply.workingCounter = slave_.exchangeProcessData(reply.data.data(),
                                                        reply.data.data() + outputs);
      break;
    }
    case Operation::upload: {
      std::vector<std::uint8_t> value;
      const soem_standin::SdoOutcome outcome = slave_.upload(request.index, request.subindex, value);
      reply.workingCounter = outcome.workingCounter;
      reply.abortCode = outcome.abortCode;
      reply.data = std::move(value);
      break;
    }
    case Operation::download: {
      const soem_standin::SdoOutcome outcome =
          slave_.download(request.index, request.subindex, request.data);
      reply.workingCounter = outcome.workingCounter;
      reply.abortCode = outcome.abortCode;
      break;
    }
  }
  return reply;
}

void SlaveEndpoint::serve(const std::atomic<bool>& stop) {
  while (!stop) {
    const auto payload = socket_.receive(std::chrono::steady_clock::now() + kStopCheckInterval);
    if (!payload) {
      continue;
    }
    const auto request = decode(payload->data(), payload->size());
    // Our own replies come back on a loopback link.
    if (!request || request->direction != Direction::request || !answering_) {
      continue;
    }
    // The fate is drawn before acting: a frame lost on the way in never reaches the slave, while
    // one lost on the way back still changes it.
    const Fate fateOfFrame = fate();
    if (fateOfFrame == Fate::lostOnTheWayIn) {
      continue;
    }
    // A resent request reuses the stored reply, so a repeated writeState is not applied twice and
    // no state is reported again.
    if (!lastReply_ || !answers(*lastReply_, *request)) {
      lastReply_ = answer(*request);
      reportState();
    }
    if (fateOfFrame == Fate::delivered) {
      (void)socket_.send(encode(*lastReply_), kSlaveAddress);
    }
  }
}

}  // namespace ethercat_link
