/*
 * Simulates the command channel of a newer-protocol sensor and encodes its wire frames. Host text
 * builds up in `pending`, and each complete line goes through handleLocked. That method parses
 * "rh"/"wh" commands and checks the address, the state and the value range. It answers through
 * reply(), where the misbehaviour settings (forced status, prefix, line ending, echo override)
 * take effect. Every public member takes the model's mutex, so a transport thread and a test can
 * share one model; handleLocked and reply expect the caller to hold it. Frames carry their fields
 * low byte first at tarvo::frame_offset positions and are sealed with a CRC stored in their last
 * two bytes.
 */
#include "newer_sensor_model.hpp"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <sstream>

#include "protocol/crc16_x25.hpp"
#include "protocol/wire_frames.hpp"

namespace newer_sensor {
namespace {

// Codes placed in the second field of every reply; 0 means the command was accepted.
constexpr int STATUS_OK = 0;
constexpr int STATUS_WRONG_STATE = 1;
constexpr int STATUS_SYNTAX_ERROR = 2;
constexpr int STATUS_READ_ONLY = 3;
constexpr int STATUS_INVALID_VALUE = 16;
constexpr int STATUS_INVALID_ID = 18;
constexpr int STATUS_INVALID_SUB_ID = 19;

// A register address is an (id, sub-id) pair, the key of both the numeric and the text map.
constexpr std::pair<int, int> STATE_REGISTER{1, 2};
constexpr std::pair<int, int> APP_MODE_REGISTER{3, 1};
constexpr std::pair<int, int> APP_SUBMODE_REGISTER{4, 1};
constexpr int WRENCH_OFFSET_ID = 2;
constexpr int TEMPERATURE_COEFFICIENT_ID = 5;
constexpr int PRODUCT_NAME_ID = 23;
constexpr int SERIAL_NUMBER_ID = 24;
constexpr int FIRMWARE_VERSION_ID = 25;
constexpr int UDP_ADDRESS_ID = 30;
constexpr int UDP_PORT_ID = 31;
constexpr std::uint32_t MAX_APP_MODE = 3;
constexpr std::uint32_t MAX_APP_SUBMODE = 31;
constexpr std::uint32_t DEFAULT_APP_SUBMODE = 9;
constexpr std::uint32_t DEFAULT_UDP_PORT = 49152;

// Output rate of sub-modes 0..15; submodeRateHz folds 16..31 onto these entries with `% 16`.
constexpr double SUBMODE_RATES_HZ[16] = {10,  20,  25,  50,   100,  200,  249.4, 270.1,
                                         400, 505.3, 800, 1011, 1600, 2133, 3200,  3840};

// Lower-case hexadecimal without prefix or padding, e.g. 255 gives "ff"; read and write replies
// carry values in this form.
std::string hex(std::uint32_t value) {
  std::ostringstream text;
  text << std::hex << value;
  return text.str();
}

// Fails on empty text, on any character strtol leaves unparsed, and outside 0..1000; `value` is
// written only on success.
bool parseDecimal(const std::string& text, int& value) {
  if (text.empty()) {
    return false;
  }
  char* end = nullptr;
  errno = 0;
  const long parsed = std::strtol(text.c_str(), &end, 10);
  // errno reports overflow of long, and `*end` proves the whole string was consumed.
  if (errno != 0 || *end != '\0' || parsed < 0 || parsed > 1000) {
    return false;
  }
  value = static_cast<int>(parsed);
  return true;
}

// The same check in base 16, bounded to 32 bits: "ffffffff" passes, "100000000" fails.
bool parseHex(const std::string& text, std::uint32_t& value) {
  if (text.empty()) {
    return false;
  }
  char* end = nullptr;
  errno = 0;
  const unsigned long long parsed = std::strtoull(text.c_str(), &end, 16);
  // strtoull turns "-1" into its maximum without setting errno, so the range check also rejects
  // that input.
  if (errno != 0 || *end != '\0' || parsed > 0xFFFFFFFFULL) {
    return false;
  }
  value = static_cast<std::uint32_t>(parsed);
  return true;
}

// Reads of these ids hex-encode the stored text, and writes to them are refused as read-only.
bool isTextRegister(int id) {
  return id == PRODUCT_NAME_ID || id == SERIAL_NUMBER_ID || id == FIRMWARE_VERSION_ID;
}

// Registers that only CONFIG accepts writes to.
bool isConfigurationRegister(const std::pair<int, int>& address) {
  // Mode and sub-mode match by exact address, but offsets and temperature coefficients match by id
  // alone, so any of their sub-ids counts.
  return address == APP_MODE_REGISTER || address == APP_SUBMODE_REGISTER ||
         address.first == WRENCH_OFFSET_ID || address.first == TEMPERATURE_COEFFICIENT_ID;
}

// Low byte first: 0x1234 is stored as 0x34, then 0x12.
void putU16(std::vector<std::uint8_t>& frame, std::size_t offset, std::uint16_t value) {
  frame[offset] = static_cast<std::uint8_t>(value & 0xFF);
  frame[offset + 1] = static_cast<std::uint8_t>(value >> 8);
}

void putU32(std::vector<std::uint8_t>& frame, std::size_t offset, std::uint32_t value) {
  for (std::size_t i = 0; i < 4; ++i) {
    frame[offset + i] = static_cast<std::uint8_t>((value >> (8 * i)) & 0xFF);
  }
}

// The float's bit pattern is copied with memcpy and stored low byte first, like any 32-bit value.
void putF32(std::vector<std::uint8_t>& frame, std::size_t offset, float value) {
  std::uint32_t bits;
  std::memcpy(&bits, &value, sizeof bits);
  putU32(frame, offset, bits);
}

// The frame starts zero-filled, so fields written by neither this function nor the caller, and the
// CRC slot, stay zero until sealFrame.
std::vector<std::uint8_t> encodeCommon(std::size_t size, std::uint8_t sync, std::uint32_t timestamp,
                                       const FrameContent& content) {
  namespace offset = tarvo::frame_offset;
  std::vector<std::uint8_t> frame(size, 0);
  frame[offset::SYNC] = sync;
  putU16(frame, offset::STATUS, content.status);
  putF32(frame, offset::FX, content.wrench.fx);
  putF32(frame, offset::FY, content.wrench.fy);
  putF32(frame, offset::FZ, content.wrench.fz);
  putF32(frame, offset::TX, content.wrench.tx);
  putF32(frame, offset::TY, content.wrench.ty);
  putF32(frame, offset::TZ, content.wrench.tz);
  putU32(frame, offset::TIMESTAMP, timestamp);
  putF32(frame, offset::TEMPERATURE, content.temperature);
  return frame;
}

// The CRC skips byte 0 and stops before the last two bytes, where it is stored. For a 10-byte
// frame it covers bytes 1..7 and lands in bytes 8 and 9.
void sealFrame(std::vector<std::uint8_t>& frame) {
  putU16(frame, frame.size() - 2, tarvo::crc16_x25(frame.data() + 1, frame.size() - 3));
}

}  // namespace

// Out-of-range sub-modes give 0 Hz, which PtyNewerSensor::stream treats as sending no frames.
// Sub-mode 20 maps to entry 4 (100 Hz); 22 gives 250 instead of entry 6's 249.4.
double submodeRateHz(int submode) {
  if (submode < 0 || submode > static_cast<int>(MAX_APP_SUBMODE)) {
    return 0.0;
  }
  if (submode == 22) {
    return 250.0;  // the upper half repeats the lower one, except here
  }
  return SUBMODE_RATES_HZ[submode % 16];
}

std::vector<std::uint8_t> encodeCompactFrame(std::uint32_t timestamp, const FrameContent& content) {
  std::vector<std::uint8_t> frame =
      encodeCommon(tarvo::CompactFrame::SIZE, tarvo::CompactFrame::SYNC_BYTE, timestamp, content);
  // Sealing comes last, so the CRC covers every field written before it.
  sealFrame(frame);
  return frame;
}

std::vector<std::uint8_t> encodeExtendedFrame(std::uint32_t timestamp, const FrameContent& content) {
  namespace offset = tarvo::frame_offset;
  std::vector<std::uint8_t> frame =
      encodeCommon(tarvo::ExtendedFrame::SIZE, tarvo::ExtendedFrame::SYNC_BYTE, timestamp, content);
  // The extended frame adds the motion fields before sealing, so its CRC covers them too.
  putF32(frame, offset::ACC_X, content.acceleration.x);
  putF32(frame, offset::ACC_Y, content.acceleration.y);
  putF32(frame, offset::ACC_Z, content.acceleration.z);
  putF32(frame, offset::ANG_X, content.angularRate.x);
  putF32(frame, offset::ANG_Y, content.angularRate.y);
  putF32(frame, offset::ANG_Z, content.angularRate.z);
  sealFrame(frame);
  return frame;
}

// A zero or negative amplitude returns the wrench untouched without drawing from the generator.
// Otherwise each call draws six values, in the order fx..tz, so a seed's sequence advances by six
// per noisy frame.
tarvo::Wrench WrenchNoise::apply(const tarvo::Wrench& wrench) {
  if (amplitude <= 0.0f) {
    return wrench;
  }
  std::uniform_real_distribution<float> noise(-amplitude, amplitude);
  tarvo::Wrench noisy = wrench;
  for (float* value : {&noisy.fx, &noisy.fy, &noisy.fz, &noisy.tx, &noisy.ty, &noisy.tz}) {
    *value += noise(generator);
  }
  return noisy;
}

void dropMiddleByte(std::vector<std::uint8_t>& frame) {
  // Removes the byte at index size/2: a 10-byte frame loses index 5 and becomes 9 bytes long.
  frame.erase(frame.begin() + static_cast<std::ptrdiff_t>(frame.size() / 2));
}

void insertMiddleByte(std::vector<std::uint8_t>& frame, std::uint8_t stray) {
  // Inserts before index size/2, so in a 10-byte frame the stray byte sits at index 5 and the old
  // byte 5 moves to index 6.
  frame.insert(frame.begin() + static_cast<std::ptrdiff_t>(frame.size() / 2), stray);
}

NewerSensorModel::NewerSensorModel() {
  // The keys created here are the addresses commands can reach, because handleLocked rejects any
  // address found in neither map.
  registers[STATE_REGISTER] = static_cast<std::uint32_t>(SensorState::Config);
  registers[APP_MODE_REGISTER] = 0;
  registers[APP_SUBMODE_REGISTER] = DEFAULT_APP_SUBMODE;
  for (int sub = 1; sub <= 6; ++sub) {
    registers[{WRENCH_OFFSET_ID, sub}] = 0;
    registers[{TEMPERATURE_COEFFICIENT_ID, sub}] = 0;
  }
  const std::uint32_t loopback[4] = {127, 0, 0, 1};
  for (int part = 1; part <= 4; ++part) {
    registers[{UDP_ADDRESS_ID, part}] = loopback[part - 1];
  }
  registers[{UDP_PORT_ID, 1}] = DEFAULT_UDP_PORT;
  texts[{PRODUCT_NAME_ID, 1}] = "TarvoSim-A";
  texts[{SERIAL_NUMBER_ID, 1}] = "SIM00042";
  texts[{FIRMWARE_VERSION_ID, 1}] = "2.4.1";
}

// An unfinished tail stays in `pending` for the next call. Only '\n' splits lines, so a "\r"
// before it stays part of the line. Replies for several lines come back concatenated in order.
std::string NewerSensorModel::receive(const std::string& bytes) {
  std::lock_guard<std::mutex> lock(mutex);
  pending += bytes;
  std::string replies;
  std::size_t end;
  while ((end = pending.find('\n')) != std::string::npos) {
    const std::string line = pending.substr(0, end);
    pending.erase(0, end + 1);
    replies += handleLocked(line);
  }
  return replies;
}

// Takes no part in `pending`: the line is handled as given, even if earlier bytes are still
// waiting for their line feed.
std::string NewerSensorModel::handleCommand(const std::string& line) {
  std::lock_guard<std::mutex> lock(mutex);
  return handleLocked(line);
}

// A non-zero forcedStatus replaces both status and value. For example, a read with forced status 5
// answers prefix + "rh,5,0" + ending.
std::string NewerSensorModel::reply(const std::string& command, int status,
                                    const std::string& value) const {
  if (forcedStatus != 0) {
    return replyPrefix + command + "," + std::to_string(forcedStatus) + ",0" + lineEnding;
  }
  return replyPrefix + command + "," + std::to_string(status) + "," + value + lineEnding;
}

std::string NewerSensorModel::handleLocked(const std::string& line) {
  // The line is recorded before the silent check, so commands() lists unanswered lines too.
  received.push_back(line);
  if (silent) {
    return std::string();
  }
  // "rh,<id>,<sub>,<value>" or "wh,<id>,<sub>,<hex>": the value is the rest.
  std::vector<std::string> fields;
  // Splits at the first three commas only, and everything after the third is the value. "wh,3,1,2"
  // gives fields "wh", "3", "1" and value "2". "rh,1,2" has only two commas, so it yields two
  // fields and gets a syntax error.
  std::size_t start = 0;
  for (int i = 0; i < 3; ++i) {
    const std::size_t comma = line.find(',', start);
    if (comma == std::string::npos) {
      break;
    }
    fields.push_back(line.substr(start, comma - start));
    start = comma + 1;
  }
  // A line without a comma, or with another verb, gets no reply at all.
  if (fields.empty() || (fields[0] != "rh" && fields[0] != "wh")) {
    return std::string();  // not a register command: the sensor ignores it
  }
  const std::string& command = fields[0];
  int id = 0;
  int subId = 0;
  if (fields.size() < 3 || !parseDecimal(fields[1], id) || !parseDecimal(fields[2], subId)) {
    return reply(command, STATUS_SYNTAX_ERROR, "0");
  }
  const std::string value = line.substr(start);
  const std::pair<int, int> address{id, subId};

  // An unknown address answers "invalid sub-id" when some register shares its id, else "invalid
  // id". (30,5) gives the sub-id error because (30,1..4) exist; (99,1) gives the id error.
  const bool known = registers.count(address) != 0 || texts.count(address) != 0;
  if (!known) {
    bool idKnown = false;
    for (const auto& entry : registers) {
      idKnown = idKnown || entry.first.first == id;
    }
    for (const auto& entry : texts) {
      idKnown = idKnown || entry.first.first == id;
    }
    return reply(command, idKnown ? STATUS_INVALID_SUB_ID : STATUS_INVALID_ID, "0");
  }

  // Reads ignore the value field entirely.
  if (command == "rh") {
    if (isTextRegister(id)) {
      std::string encoded;
      // Each byte becomes two lower-case hex digits, high nibble first; "AB" reads as "4142".
      for (unsigned char c : texts[address]) {
        static const char digits[] = "0123456789abcdef";
        encoded += digits[c >> 4];
        encoded += digits[c & 0x0F];
      }
      return reply(command, STATUS_OK, encoded);
    }
    return reply(command, STATUS_OK, hex(registers[address]));
  }

  // This check comes before hex parsing, so a write to a text register answers read-only even when
  // its value is malformed.
  if (isTextRegister(id)) {
    return reply(command, STATUS_READ_ONLY, "0");
  }
  std::uint32_t written = 0;
  if (!parseHex(value, written)) {
    return reply(command, STATUS_SYNTAX_ERROR, "0");
  }
  // The state check comes before the range check, so in RUN a configuration write answers
  // wrong-state even when its value is out of range.
  const bool running = registers[STATE_REGISTER] == static_cast<std::uint32_t>(SensorState::Run);
  if (running && isConfigurationRegister(address)) {
    return reply(command, STATUS_WRONG_STATE, "0");
  }
  // Only these three addresses have a range check; every other numeric register accepts any 32-bit
  // value.
  if ((address == STATE_REGISTER && written > static_cast<std::uint32_t>(SensorState::Run)) ||
      (address == APP_MODE_REGISTER && written > MAX_APP_MODE) ||
      (address == APP_SUBMODE_REGISTER && written > MAX_APP_SUBMODE)) {
    return reply(command, STATUS_INVALID_VALUE, "0");
  }
  // runSince moves only on entering Run from another state. Writing Run while already running
  // leaves it alone, so the cable-failure clock keeps counting from the first entry.
  if (address == STATE_REGISTER && !running &&
      written == static_cast<std::uint32_t>(SensorState::Run)) {
    runSince = std::chrono::steady_clock::now();
  }
  registers[address] = written;
  // The echo override changes only the value of successful writes, and a forced status still takes
  // precedence inside reply().
  return reply(command, STATUS_OK, echoOverride ? echoValue : hex(written));
}

std::vector<std::string> NewerSensorModel::commands() const {
  std::lock_guard<std::mutex> lock(mutex);
  return received;
}

void NewerSensorModel::clearCommands() {
  std::lock_guard<std::mutex> lock(mutex);
  received.clear();
}

SensorState NewerSensorModel::state() const {
  std::lock_guard<std::mutex> lock(mutex);
  return static_cast<SensorState>(registers.at(STATE_REGISTER));
}

std::uint8_t NewerSensorModel::appMode() const {
  std::lock_guard<std::mutex> lock(mutex);
  return static_cast<std::uint8_t>(registers.at(APP_MODE_REGISTER));
}

std::uint8_t NewerSensorModel::appSubmode() const {
  std::lock_guard<std::mutex> lock(mutex);
  return static_cast<std::uint8_t>(registers.at(APP_SUBMODE_REGISTER));
}

double NewerSensorModel::rateHz() const {
  {
    // The lock is released before appSubmode(), which takes the same non-recursive mutex again.
    std::lock_guard<std::mutex> lock(mutex);
    if (streamRateHz > 0.0) {
      return streamRateHz;
    }
  }
  return submodeRateHz(appSubmode());
}

void NewerSensorModel::setStreamRateHz(double hz) {
  std::lock_guard<std::mutex> lock(mutex);
  streamRateHz = hz;
}

void NewerSensorModel::setCableFailsAfter(std::chrono::milliseconds after) {
  std::lock_guard<std::mutex> lock(mutex);
  cableFails = true;
  cableFailsAfter = after;
}

void NewerSensorModel::setCableIntact() {
  std::lock_guard<std::mutex> lock(mutex);
  cableFails = false;
}

bool NewerSensorModel::cableCorruptsNow() const {
  std::lock_guard<std::mutex> lock(mutex);
  return cableFails && std::chrono::steady_clock::now() - runSince > cableFailsAfter;
}

std::size_t NewerSensorModel::frameSize() const {
  // Modes 0 and 1 use the compact frame, and higher modes the extended one; makeFrame applies the
  // same rule.
  return appMode() <= 1 ? tarvo::CompactFrame::SIZE : tarvo::ExtendedFrame::SIZE;
}

std::uint32_t NewerSensorModel::registerValue(int id, int subId) const {
  std::lock_guard<std::mutex> lock(mutex);
  const auto entry = registers.find({id, subId});
  // An unknown address reads as 0 rather than failing.
  return entry == registers.end() ? 0 : entry->second;
}

void NewerSensorModel::setRegister(int id, int subId, std::uint32_t value) {
  std::lock_guard<std::mutex> lock(mutex);
  // A new address created here becomes known to commands as well.
  registers[{id, subId}] = value;
}

void NewerSensorModel::setText(int id, int subId, const std::string& text) {
  std::lock_guard<std::mutex> lock(mutex);
  texts[{id, subId}] = text;
}

void NewerSensorModel::setFrameContent(const FrameContent& newContent) {
  std::lock_guard<std::mutex> lock(mutex);
  content = newContent;
}

FrameContent NewerSensorModel::frameContent() const {
  std::lock_guard<std::mutex> lock(mutex);
  return content;
}

std::vector<std::uint8_t> NewerSensorModel::makeFrame(std::uint32_t timestamp) const {
  // Content and mode are read under two separate locks, so a change between the two calls can pair
  // new content with the old mode.
  const FrameContent current = frameContent();
  return appMode() <= 1 ? encodeCompactFrame(timestamp, current)
                        : encodeExtendedFrame(timestamp, current);
}

void NewerSensorModel::setSilent(bool value) {
  std::lock_guard<std::mutex> lock(mutex);
  silent = value;
}

void NewerSensorModel::setLineEnding(const std::string& ending) {
  std::lock_guard<std::mutex> lock(mutex);
  lineEnding = ending;
}

void NewerSensorModel::setForcedStatus(int status) {
  std::lock_guard<std::mutex> lock(mutex);
  forcedStatus = status;
}

void NewerSensorModel::setReplyPrefix(const std::string& prefix) {
  std::lock_guard<std::mutex> lock(mutex);
  replyPrefix = prefix;
}

void NewerSensorModel::setEchoOverride(bool enabled, const std::string& value) {
  std::lock_guard<std::mutex> lock(mutex);
  echoOverride = enabled;
  echoValue = value;
}

}  // namespace newer_sensor
