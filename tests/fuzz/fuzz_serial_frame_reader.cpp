// The serial frame reader over a byte stream of either frame size and of the
// first generation: frames whose payload holds any bytes (sync-valued ones
// and line feeds included), some with a broken CRC, optionally after the tail
// of a frame. Cut into chunks of any size for the scanner, and through a real
// pipe for the reader. Every frame published is a whole frame of the stream
// with a valid CRC, in order; from a frame boundary, every good frame is
// published unless five bad ones in a row made the reader search again.

#include <unistd.h>

#include <fuzzer/FuzzedDataProvider.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "protocol/crc16_x25.hpp"
#include "protocol/frame_scanner.hpp"
#include "protocol/serial_frame_reader.hpp"
#include "protocol/wire_frames.hpp"
#include "fuzz_oracle.hpp"

namespace {

using fuzz::check;

using tarvo::FrameScanEvent;
using tarvo::SerialHandlerGeneration;
using Bytes = std::vector<std::uint8_t>;

constexpr std::size_t kMaxFrames = 64;

struct Kind {
  SerialHandlerGeneration generation;
  std::size_t size;
  std::uint8_t sync;
};

const Kind kKinds[] = {
    {SerialHandlerGeneration::NewerProtocol, tarvo::CompactFrame::SIZE, 0xAA},
    {SerialHandlerGeneration::NewerProtocol, tarvo::ExtendedFrame::SIZE, 0xAB},
    {SerialHandlerGeneration::FirstGeneration, tarvo::CompactFrame::SIZE, 0xAA},
};

Bytes makeFrame(const Kind& kind, FuzzedDataProvider& input, bool corrupt) {
  Bytes frame(kind.size, 0);
  frame[0] = kind.sync;
  const Bytes payload = input.ConsumeBytes<std::uint8_t>(kind.size - 3);
  std::copy(payload.begin(), payload.end(), frame.begin() + 1);
  std::uint16_t crc = tarvo::crc16_x25(frame.data() + 1, kind.size - 3);
  if (corrupt) {
    crc ^= 0x0100;
  }
  frame[kind.size - 2] = static_cast<std::uint8_t>(crc & 0xFF);
  frame[kind.size - 1] = static_cast<std::uint8_t>(crc >> 8);
  return frame;
}

// Each published frame is a later whole, valid frame of the stream.
void checkWithin(const std::vector<Bytes>& published, const Bytes& stream, const Kind& kind) {
  std::size_t next = 0;
  for (const Bytes& frame : published) {
    check(frame.size() == kind.size && frame[0] == kind.sync);
    check(tarvo::frameCrcMatches(frame.data(), kind.size));
    bool found = false;
    for (; next + kind.size <= stream.size(); ++next) {
      if (std::memcmp(stream.data() + next, frame.data(), kind.size) == 0) {
        next += kind.size;
        found = true;
        break;
      }
    }
    check(found);
  }
}

std::vector<Bytes> scanInChunks(const Kind& kind, const Bytes& stream, const Bytes& chunks) {
  bool synced = false;
  std::uint32_t crcErrors = 0;
  tarvo::FrameScanner scanner(kind.generation, kind.size, kind.sync, synced, crcErrors);
  std::vector<Bytes> published;
  Bytes pending;
  Bytes frame(kind.size);
  std::size_t at = 0;
  std::size_t chunk = 0;
  while (at < stream.size()) {
    const std::size_t length = chunk < chunks.size() ? 1 + chunks[chunk++] : stream.size() - at;
    const std::size_t take = length < stream.size() - at ? length : stream.size() - at;
    pending.insert(pending.end(), stream.begin() + at, stream.begin() + at + take);
    at += take;
    // Steps until the bytes need more; each consumes or waits, so this ends.
    for (;;) {
      const tarvo::FrameScanStep step = scanner.step(pending.data(), pending.size(), frame.data());
      check(step.consumed <= pending.size());
      pending.erase(pending.begin(), pending.begin() + step.consumed);
      if (step.event == FrameScanEvent::GoodFrame) {
        published.push_back(frame);
      }
      if (step.event == FrameScanEvent::NeedMore) {
        break;
      }
      check(step.consumed > 0);
    }
  }
  return published;
}

std::vector<Bytes> readThroughPipe(const Kind& kind, const Bytes& stream) {
  int pipeEnds[2];
  check(pipe(pipeEnds) == 0);
  check(stream.empty() ||
        write(pipeEnds[1], stream.data(), stream.size()) == static_cast<ssize_t>(stream.size()));
  close(pipeEnds[1]);
  const int fd = pipeEnds[0];
  bool synced = false;
  std::uint32_t crcErrors = 0;
  Bytes buffer(kind.size);
  tarvo::SerialFrameReader reader(kind.generation, fd, buffer.data(), kind.size, kind.sync,
                                  synced, crcErrors);
  std::vector<Bytes> published;
  const std::atomic<bool> streaming{true};
  // Returns when the pipe hangs up after the last byte.
  reader.processFrames(streaming, [&] { published.push_back(buffer); });
  close(fd);
  return published;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  FuzzedDataProvider input(data, size);
  const Kind& kind = kKinds[input.ConsumeIntegralInRange<int>(0, 2)];
  const std::size_t tail = input.ConsumeIntegralInRange<std::size_t>(0, kind.size - 1);
  const std::size_t frameCount = input.ConsumeIntegralInRange<std::size_t>(1, kMaxFrames);
  const std::uint64_t corruptMask = input.ConsumeIntegral<std::uint64_t>();
  const bool anyCorrupt = input.ConsumeIntegralInRange<int>(0, 3) == 0;

  Bytes stream;
  if (tail > 0) {
    const Bytes before = makeFrame(kind, input, false);
    stream.insert(stream.end(), before.end() - static_cast<std::ptrdiff_t>(tail), before.end());
  }
  std::vector<Bytes> good;
  std::size_t badRun = 0;
  bool longBadRun = false;
  bool firstBad = false;
  for (std::size_t i = 0; i < frameCount && input.remaining_bytes() > 0; ++i) {
    const bool corrupt = anyCorrupt && ((corruptMask >> i) & 1) != 0;
    const Bytes frame = makeFrame(kind, input, corrupt);
    stream.insert(stream.end(), frame.begin(), frame.end());
    if (corrupt) {
      firstBad = firstBad || i == 0;
      longBadRun = longBadRun || ++badRun >= tarvo::MAX_CONSECUTIVE_CRC_FAILURES;
    } else {
      badRun = 0;
      good.push_back(frame);
    }
  }
  const Bytes chunks = input.ConsumeRemainingBytes<std::uint8_t>();
  const bool fromBoundary = tail == 0 && !firstBad && !longBadRun;

  const std::vector<Bytes> scanned = scanInChunks(kind, stream, chunks);
  checkWithin(scanned, stream, kind);
  const std::vector<Bytes> read = readThroughPipe(kind, stream);
  checkWithin(read, stream, kind);
  if (fromBoundary) {
    check(scanned == good);
    check(read == good);
  }
  return 0;
}
