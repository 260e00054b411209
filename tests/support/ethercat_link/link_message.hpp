#pragma once

// The request/reply encoding that the stand-in master and the slave double
// speak over a packet socket. It is our own, not EtherCAT's datagram format:
// one request per frame, one reply per request, both carrying the master's
// session and sequence numbers so that a reply is matched to its request and a
// repeated request is recognised.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

namespace ethercat_link {

// EtherCAT's own EtherType, as the real master opens its socket with.
constexpr std::uint16_t kEtherType = 0x88A4;
constexpr std::size_t kEthernetHeaderBytes = 14;
// Payload of a standard Ethernet frame.
constexpr std::size_t kMaxPayloadBytes = 1500;

enum class Direction : std::uint8_t { request = 1, reply = 2 };

enum class Operation : std::uint8_t {
  scan = 1,         // reply: the slave's output and input sizes
  readState = 2,    // reply: state
  writeState = 3,   // request: state
  processData = 4,  // request and reply: data = outputs, then inputs; reply: workingCounter
  upload = 5,       // request: index, subindex; reply: workingCounter, abortCode, data
  download = 6,     // request: index, subindex, data; reply: workingCounter, abortCode
};

struct Message {
  Direction direction = Direction::request;
  Operation operation = Operation::scan;
  std::uint32_t session = 0;
  std::uint32_t sequence = 0;
  std::uint16_t slave = 0;
  std::uint16_t state = 0;
  std::uint16_t index = 0;
  std::uint8_t subindex = 0;
  std::int32_t workingCounter = 0;
  std::uint32_t abortCode = 0;
  std::uint32_t outputBytes = 0;
  std::uint32_t inputBytes = 0;
  std::vector<std::uint8_t> data;
};

// Fixed part of an encoded message; `data` follows it.
constexpr std::size_t kMessageHeaderBytes = 38;
constexpr std::size_t kMaxDataBytes = kMaxPayloadBytes - kMessageHeaderBytes;

// The payload that follows the Ethernet header. Data beyond kMaxDataBytes is
// not sent.
std::vector<std::uint8_t> encode(const Message& message);
// Any bytes: a message only when they hold a whole one of ours.
std::optional<Message> decode(const std::uint8_t* bytes, std::size_t size);

// The reply to `request` with nothing filled in yet.
Message replyTo(const Message& request);
// Whether `reply` answers `request`.
bool answers(const Message& reply, const Message& request);

}  // namespace ethercat_link
