#include "link_message.hpp"

#include <algorithm>

namespace ethercat_link {

namespace {

// Tells our frames from anything else a peer might send with the EtherType.
constexpr std::uint16_t kMagic = 0x5456;

// Appends values least significant byte first, so u16(0x5456) pushes 0x56 and then 0x54.
class Writer {
 public:
  explicit Writer(std::vector<std::uint8_t>& out) : out_(out) {}
  void u8(std::uint8_t value) { out_.push_back(value); }
  void u16(std::uint16_t value) { unsignedValue(value, 2); }
  void u32(std::uint32_t value) { unsignedValue(value, 4); }

 private:
  void unsignedValue(std::uint32_t value, int bytes) {
    for (int i = 0; i < bytes; ++i) {
      out_.push_back(static_cast<std::uint8_t>((value >> (8 * i)) & 0xFF));
    }
  }
  std::vector<std::uint8_t>& out_;
};

class Reader {
 public:
  Reader(const std::uint8_t* bytes, std::size_t size) : bytes_(bytes), size_(size) {}
  // Reading methods do no bounds checks of their own, so a caller must call has() for the bytes it
  // is about to read.
  bool has(std::size_t count) const { return size_ - position_ >= count; }
  std::uint8_t u8() { return bytes_[position_++]; }
  std::uint16_t u16() { return static_cast<std::uint16_t>(unsignedValue(2)); }
  std::uint32_t u32() { return unsignedValue(4); }
  const std::uint8_t* here() const { return bytes_ + position_; }

 private:
  std::uint32_t unsignedValue(int bytes) {
    std::uint32_t value = 0;
    for (int i = 0; i < bytes; ++i) {
      value |= static_cast<std::uint32_t>(bytes_[position_++]) << (8 * i);
    }
    return value;
  }
  const std::uint8_t* bytes_;
  std::size_t size_;
  std::size_t position_ = 0;
};

// Relies on the operations being numbered contiguously from scan to download (1 to 6).
bool knownOperation(std::uint8_t value) {
  return value >= static_cast<std::uint8_t>(Operation::scan) &&
         value <= static_cast<std::uint8_t>(Operation::download);
}

}  // namespace

std::vector<std::uint8_t> encode(const Message& message) {
  // Data is cut at kMaxDataBytes (1500 - 38 = 1462), so the payload never exceeds a standard
  // Ethernet payload.
  const std::size_t dataBytes = std::min(message.data.size(), kMaxDataBytes);
  std::vector<std::uint8_t> out;
  out.reserve(kMessageHeaderBytes + dataBytes);
  Writer writer(out);
  writer.u16(kMagic);
  writer.u8(static_cast<std::uint8_t>(message.direction));
  writer.u8(static_cast<std::uint8_t>(message.operation));
  writer.u32(message.session);
  writer.u32(message.sequence);
  writer.u16(message.slave);
  writer.u16(message.state);
  writer.u16(message.index);
  writer.u8(message.subindex);
  // Reserved byte that keeps the header at 38 bytes: 2+1+1+4+4+2+2+2+1+1+4+4+4+4+2; decode reads
  // and discards it.
  writer.u8(0);
  writer.u32(static_cast<std::uint32_t>(message.workingCounter));
  writer.u32(message.abortCode);
  writer.u32(message.outputBytes);
  writer.u32(message.inputBytes);
  // Fits in 16 bits because dataBytes is at most 1462.
  writer.u16(static_cast<std::uint16_t>(dataBytes));
  out.insert(out.end(), message.data.begin(),
             message.data.begin() + static_cast<std::ptrdiff_t>(dataBytes));
  return out;
}

std::optional<Message> decode(const std::uint8_t* bytes, std::size_t size) {
  if (bytes == nullptr) {
    return std::nullopt;
  }
  Reader reader(bytes, size);
  // Checking for the whole 38-byte header up front lets every header field below be read without
  // further checks.
  if (!reader.has(kMessageHeaderBytes) || reader.u16() != kMagic) {
    return std::nullopt;
  }
  Message message;
  const std::uint8_t direction = reader.u8();
  const std::uint8_t operation = reader.u8();
  if ((direction != static_cast<std::uint8_t>(Direction::request) &&
       direction != static_cast<std::uint8_t>(Direction::reply)) ||
      !knownOperation(operation)) {
    return std::nullopt;
  }
  message.direction = static_cast<Direction>(direction);
  message.operation = static_cast<Operation>(operation);
  message.session = reader.u32();
  message.sequence = reader.u32();
  message.slave = reader.u16();
  message.state = reader.u16();
  message.index = reader.u16();
  message.subindex = reader.u8();
  (void)reader.u8();
  message.workingCounter = static_cast<std::int32_t>(reader.u32());
  message.abortCode = reader.u32();
  message.outputBytes = reader.u32();
  message.inputBytes = reader.u32();
  const std::uint16_t dataBytes = reader.u16();
  // Short frames are padded to the Ethernet minimum: bytes beyond the data are ignored.
  if (dataBytes > kMaxDataBytes || !reader.has(dataBytes)) {
    return std::nullopt;
  }
  message.data.assign(reader.here(), reader.here() + dataBytes);
  return message;
}

// Copies only the fields answers() and the caller use to identify the request; state, counters,
// sizes and data stay zero for the responder to fill.
Message replyTo(const Message& request) {
  Message reply;
  reply.direction = Direction::reply;
  reply.operation = request.operation;
  reply.session = request.session;
  reply.sequence = request.sequence;
  reply.slave = request.slave;
  reply.index = request.index;
  reply.subindex = request.subindex;
  return reply;
}

// Index and subindex are not compared: session and sequence alone tell a late reply to an earlier
// request from the current one.
bool answers(const Message& reply, const Message& request) {
  return reply.direction == Direction::reply && reply.operation == request.operation &&
         reply.session == request.session && reply.sequence == request.sequence &&
         reply.slave == request.slave;
}

}  // namespace ethercat_link
