/*
 * Tests the serial frame scanner by building a stream of encoded sensor frames, damaging it in set
 * ways, and feeding it to the scanner in pieces of 1, 50 or 4096 bytes. scan() plays the reader:
 * it appends each piece to the unread bytes, calls step() until NeedMore, and erases what was
 * consumed. The timestamps of the published frames are then checked against the numbers of the
 * frames that reached the stream whole. A last test feeds pseudo-random bytes and checks that the
 * steps always end.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "newer_sensor/newer_sensor_model.hpp"
#include "protocol/frame_scanner.hpp"
#include "protocol/wire_frames.hpp"

namespace protocol_test {
namespace {

using Bytes = std::vector<std::uint8_t>;
using tarvo::FrameScanEvent;
using tarvo::SerialHandlerGeneration;

// A sensor at room temperature: 21.25 degrees puts 0xAA, 21.4 puts 0xAB at
// offset 33, the third byte of the temperature; the noisy wrench puts sync
// bytes and line feeds elsewhere.
struct Layout {
  const char* name;
  SerialHandlerGeneration generation;
  bool extended;
  float temperature;
};

// Each temperature is picked so that the frame's byte at SYNC_INSIDE_OFFSET equals that layout's
// sync byte; the test asserts this for every frame before scanning.
const Layout LAYOUTS[] = {
    {"Compact", SerialHandlerGeneration::NewerProtocol, false, 21.25f},
    {"Extended", SerialHandlerGeneration::NewerProtocol, true, 21.4f},
    {"FirstGeneration", SerialHandlerGeneration::FirstGeneration, false, 21.25f},
};

constexpr std::size_t SYNC_INSIDE_OFFSET = 33;

// Compact and first-generation frames are 37 bytes with sync 0xAA; extended frames are 61 bytes
// with sync 0xAB.
std::size_t frameSize(const Layout& layout) { return layout.extended ? 61 : 37; }
std::uint8_t syncByte(const Layout& layout) { return layout.extended ? 0xAB : 0xAA; }

// Frames numbered from 1; each carries its number as timestamp.
std::vector<Bytes> noisyFrames(const Layout& layout, int count) {
  // A fixed seed, so every run builds the same noisy wrenches.
  newer_sensor::WrenchNoise noise(0.5f, 7);
  std::vector<Bytes> result;
  for (int n = 1; n <= count; ++n) {
    newer_sensor::FrameContent content;
    content.wrench = noise.apply(tarvo::Wrench{1.0f, -2.0f, 3.0f, -4.0f, 5.0f, -6.0f});
    content.temperature = layout.temperature;
    // The timestamp is the frame's 1-based number, which is how the test matches published frames
    // to whole ones.
    const auto timestamp = static_cast<std::uint32_t>(n);
    result.push_back(layout.extended ? newer_sensor::encodeExtendedFrame(timestamp, content)
                                     : newer_sensor::encodeCompactFrame(timestamp, content));
  }
  return result;
}

struct Scanned {
  std::vector<std::uint32_t> published;
  int lostSync = 0;
};

// Feeds the stream in pieces of `chunk` bytes, keeping what a step left
// unconsumed, as the reader does with its reads.
Scanned scan(const Layout& layout, const Bytes& stream, std::size_t chunk) {
  bool synced = false;
  std::uint32_t crcErrors = 0;
  tarvo::FrameScanner scanner(layout.generation, frameSize(layout), syncByte(layout), synced,
                              crcErrors);
  Scanned result;
  Bytes unread;
  // 61 bytes holds the larger, extended frame.
  std::uint8_t frame[61];
  for (std::size_t offset = 0; offset < stream.size(); offset += chunk) {
    const std::size_t end = std::min(stream.size(), offset + chunk);
    unread.insert(unread.end(), stream.begin() + static_cast<std::ptrdiff_t>(offset),
                  stream.begin() + static_cast<std::ptrdiff_t>(end));
    std::size_t begin = 0;
    for (;;) {
      // Each step starts at the first byte not yet consumed in this piece and may leave a tail
      // shorter than a frame.
      const tarvo::FrameScanStep step = scanner.step(unread.data() + begin, unread.size() - begin, frame);
      begin += step.consumed;
      if (step.event == FrameScanEvent::NeedMore) {
        break;
      }
      if (step.event == FrameScanEvent::GoodFrame) {
        std::uint32_t timestamp;
        std::memcpy(&timestamp, frame + tarvo::frame_offset::TIMESTAMP, sizeof timestamp);
        result.published.push_back(timestamp);
      }
      if (step.event == FrameScanEvent::LostSync) {
        ++result.lostSync;
      }
    }
    // Only the consumed prefix is dropped; the rest waits for the next piece.
    unread.erase(unread.begin(), unread.begin() + static_cast<std::ptrdiff_t>(begin));
  }
  return result;
}

struct Damage {
  const char* name;
  int frames;
  // Builds the stream from the frames; returns the numbers of the frames
  // that reach the line whole.
  std::function<std::vector<std::uint32_t>(std::vector<Bytes>&, Bytes&)> build;
  // Frames that may be lost beyond the damaged ones (the search's cost).
  std::size_t mayLose;
  bool losesSync;
};

std::vector<std::uint32_t> concatenate(std::vector<Bytes>& frames, Bytes& stream,
                                       const std::function<bool(int n, Bytes& frame)>& damage) {
  std::vector<std::uint32_t> whole;
  for (std::size_t i = 0; i < frames.size(); ++i) {
    const int n = static_cast<int>(i) + 1;
    if (!damage(n, frames[i])) {
      whole.push_back(static_cast<std::uint32_t>(n));
    }
    stream.insert(stream.end(), frames[i].begin(), frames[i].end());
  }
  return whole;
}

const Damage DAMAGES[] = {
    {"Clean", 100,
     [](std::vector<Bytes>& f, Bytes& s) { return concatenate(f, s, [](int, Bytes&) { return false; }); },
     0, false},
    // Five frames, then a third of a frame lost: in sync, every frame
    // boundary now falls on the sync-valued temperature byte.
    {"ShiftedOntoTheTemperature", 105,
     [](std::vector<Bytes>& f, Bytes& s) {
       return concatenate(f, s, [](int n, Bytes& frame) {
         if (n != 6) return false;
         // Only bytes 33 on remain: 4 of 37, or 28 of 61. Boundaries counted on from there land on
         // byte 33 of every later frame, since 4 + 33 = 37 and 28 + 33 = 61.
         frame.erase(frame.begin(), frame.begin() + SYNC_INSIDE_OFFSET);
         return true;
       });
     },
     tarvo::MAX_CONSECUTIVE_CRC_FAILURES + 2, true},
    {"StartsFiveBytesIn", 100,
     [](std::vector<Bytes>& f, Bytes& s) {
       return concatenate(f, s, [](int n, Bytes& frame) {
         if (n != 1) return false;
         // The stream opens in the middle of frame 1.
         frame.erase(frame.begin(), frame.begin() + 5);
         return true;
       });
     },
     2, true},
    {"ByteLostEveryTenth", 100,
     [](std::vector<Bytes>& f, Bytes& s) {
       return concatenate(f, s, [](int n, Bytes& frame) {
         if (n % 10 != 0) return false;
         // Frames 10, 20, ... 100 each lose one byte, a shift by one that the scanner must resync
         // from.
         newer_sensor::dropMiddleByte(frame);
         return true;
       });
     },
     2 * 10, true},
    {"SyncByteInsertedEveryTenth", 100,
     [](std::vector<Bytes>& f, Bytes& s) {
       return concatenate(f, s, [](int n, Bytes& frame) {
         if (n % 10 != 0) return false;
         // The inserted byte is a copy of byte 0, so it looks like a sync byte.
         newer_sensor::insertMiddleByte(frame, frame[0]);
         return true;
       });
     },
     2 * 10, true},
};

struct ScanCase {
  Layout layout;
  Damage damage;
  std::size_t chunk;
};

class FrameScannerTest : public ::testing::TestWithParam<ScanCase> {};

TEST_P(FrameScannerTest, RecoversAndPublishesOnlyWholeFramesInOrder) {
  const ScanCase& c = GetParam();
  std::vector<Bytes> frames = noisyFrames(c.layout, c.damage.frames);
  for (const Bytes& frame : frames) {
    ASSERT_EQ(frame[SYNC_INSIDE_OFFSET], syncByte(c.layout)) << "the temperature must look like a sync byte";
  }
  Bytes stream;
  const std::vector<std::uint32_t> whole = c.damage.build(frames, stream);
  const Scanned scanned = scan(c.layout, stream, c.chunk);

  // Every published frame reached the line whole, once, in order.
  std::size_t next = 0;
  for (std::uint32_t timestamp : scanned.published) {
    // Skips whole frames that were not published. Because next also moves past each match, a frame
    // repeated or published out of order runs off the end.
    while (next < whole.size() && whole[next] != timestamp) {
      ++next;
    }
    ASSERT_LT(next, whole.size()) << "frame " << timestamp << " is not a whole frame, or out of order";
    ++next;
  }
  // At most mayLose whole frames may go unpublished.
  EXPECT_GE(scanned.published.size() + c.damage.mayLose, whole.size())
      << scanned.published.size() << " of " << whole.size() << " whole frames published";
  EXPECT_EQ(scanned.lostSync > 0, c.damage.losesSync);
  if (!scanned.published.empty()) {
    // Whatever the damage, the last whole frame must come out once scanning has published
    // anything.
    EXPECT_EQ(scanned.published.back(), whole.back());
  }
}

std::vector<ScanCase> scanCases() {
  std::vector<ScanCase> cases;
  for (const Layout& layout : LAYOUTS) {
    for (const Damage& damage : DAMAGES) {
      // For compact frames a 4096-byte piece holds the whole 3700-byte stream of 100 frames;
      // extended streams of 6100 bytes come in two pieces; 50 bytes lies between the two frame
      // sizes.
      for (std::size_t chunk : {std::size_t{1}, std::size_t{50}, std::size_t{4096}}) {
        cases.push_back({layout, damage, chunk});
      }
    }
  }
  return cases;
}

INSTANTIATE_TEST_SUITE_P(Streams, FrameScannerTest, ::testing::ValuesIn(scanCases()),
                         [](const auto& info) {
                           return std::string(info.param.layout.name) + info.param.damage.name +
                                  "InPiecesOf" + std::to_string(info.param.chunk);
                         });

TEST(FrameScanner, ArbitraryBytesAlwaysEndTheSteps) {
  // The scanner starts out as if already in sync.
  bool synced = true;
  std::uint32_t crcErrors = 0;
  tarvo::FrameScanner scanner(SerialHandlerGeneration::NewerProtocol, 37, 0xAA, synced, crcErrors);
  Bytes noise(100000);
  std::uint32_t state = 12345;
  for (auto& byte : noise) {
    state = state * 1103515245u + 12345u;
    // About one byte in three is the sync byte, so there are many false frame starts.
    byte = (state >> 24) % 3 == 0 ? 0xAA : static_cast<std::uint8_t>(state >> 16);
  }
  std::uint8_t frame[37];
  std::size_t begin = 0;
  std::size_t steps = 0;
  for (;;) {
    const tarvo::FrameScanStep step = scanner.step(noise.data() + begin, noise.size() - begin, frame);
    begin += step.consumed;
    ++steps;
    ASSERT_LE(begin, noise.size());
    if (step.event == FrameScanEvent::NeedMore) {
      break;
    }
    // Every step other than the last must consume at least one byte, or the loop would never end.
    ASSERT_GT(step.consumed, 0u);
  }
  // At NeedMore, fewer than one frame's bytes are left unconsumed.
  EXPECT_GE(begin + 37, noise.size());
  // Follows from at least one byte per step plus the final NeedMore step.
  EXPECT_LE(steps, noise.size() + 1);
}

}  // namespace
}  // namespace protocol_test
