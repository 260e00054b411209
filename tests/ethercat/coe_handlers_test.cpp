// Metadata reads, sensor configuration over SDO and the decoding of both
// generations' input images.

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <ostream>
#include <string>
#include <tuple>
#include <vector>

#include "core/sensor_operation_params.hpp"
#include "core/little_endian.hpp"
#include "ethercat_test_support.hpp"

namespace {

using ethercat_slave::Generation;
using ethercat_slave::SimulatedEtherCatNetwork;
using ethercat_slave::SimulatedEtherCatSensor;
using ethercat_test::CapturedOutput;
using ethercat_test::ConfigFile;
using ethercat_test::countLines;
using ethercat_test::HandlerRig;
using ethercat_test::messagesOf;
using tarvo::CoeCommunicationInterfaceHandler;
using tarvo::CoeGen0CommunicationInterfaceHandler;

// Both the simulated network and the configuration file get this interface name, so the handler
// opens the same port the simulated sensor listens on.
constexpr const char* kInterface = "lo";

// A handler of either generation, open and in CONFIG on a one-sensor bus.
template <typename Handler>
class OpenHandler {
 public:
  // Member order matters. The sensor must exist before the network that stores its address, and
  // the configuration file must exist before the rig reads its path. The handler is then opened
  // and moved to CONFIG, and `opened` records whether both steps succeeded, so each test asserts
  // it before using the bus.
  OpenHandler(Generation generation, const std::string& interfaceName, const std::string& params)
      : sensor(generation), network(kInterface, {&sensor}), config(interfaceName, kInterface, params) {
    // Output from opening is captured and dropped, so a test's own capture starts with only the
    // lines of the calls it checks.
    CapturedOutput quiet;
    rig = std::make_unique<HandlerRig<Handler>>(config.path);
    opened = rig->handler->openCommunication() && rig->handler->transitionToConfigState();
  }

  Handler& handler() { return *rig->handler; }

  SimulatedEtherCatSensor sensor;
  SimulatedEtherCatNetwork network;
  ConfigFile config;
  // Held by pointer so it can be built in the constructor body once the configuration file exists.
  std::unique_ptr<HandlerRig<Handler>> rig;
  bool opened = false;
};

using Gen0Handler = OpenHandler<CoeGen0CommunicationInterfaceHandler>;
using GenAHandler = OpenHandler<CoeCommunicationInterfaceHandler>;

// Uses the default sinc length of gen0Params(), which the zero-rate error message shows as 64.
Gen0Handler makeGen0(const std::string& params = ethercat_test::gen0Params()) {
  return Gen0Handler(Generation::gen0, ethercat_test::kGen0Name, params);
}

// --- metadata -------------------------------------------------------------

struct Gen0TextCase {
  // Each row stores `name` in object 0x1008:00. Unless `failWkc` is 1, that object's upload
  // instead returns `failWkc` as its working counter: 0 means unanswered and a negative value
  // means a mailbox failure. `result` and `expected` are what readProductName must return and
  // leave in the string.
  const char* title;
  std::string name;
  int failWkc;  // 1: no failure
  bool result;
  std::string expected;
};

// Lets gtest name a failing case by its title instead of dumping the struct's bytes.
void PrintTo(const Gen0TextCase& c, std::ostream* os) { *os << c.title; }

class Gen0ProductNameTest : public testing::TestWithParam<Gen0TextCase> {};

TEST_P(Gen0ProductNameTest, UploadsTheDeviceNameObject) {
  Gen0Handler fixture(Generation::gen0, ethercat_test::kGen0Name, ethercat_test::gen0Params());
  ASSERT_TRUE(fixture.opened);
  // The text is stored before any failure is injected, so the failing cases show that nothing of
  // it leaks through a failed upload.
  fixture.sensor.setText(0x1008, 0, GetParam().name);
  if (GetParam().failWkc != 1) {
    fixture.sensor.failObject(0x1008, 0, GetParam().failWkc);
  }
  // Starting from "stale" proves every path overwrites the output: even the failing rows expect ""
  // rather than the old text.
  std::string text = "stale";
  CapturedOutput quiet;
  EXPECT_EQ(GetParam().result, fixture.handler().readProductName(text));
  EXPECT_EQ(GetParam().expected, text);
}

// Limits traced: 64 characters come back whole, while 65 give an empty string and the call still
// returns true. An unanswered upload (working counter 0) also returns true with an empty text.
// Only the negative counter returns false.
INSTANTIATE_TEST_SUITE_P(
    Cases, Gen0ProductNameTest,
    testing::Values(Gen0TextCase{"plain", "FTS-Gen0", 1, true, "FTS-Gen0"},
                    Gen0TextCase{"exactly64", std::string(64, 'N'), 1, true, std::string(64, 'N')},
                    Gen0TextCase{"longer", std::string(65, 'N'), 1, true, ""},
                    Gen0TextCase{"unanswered", "FTS-Gen0", 0, true, ""},
                    Gen0TextCase{"mailboxFailure", "FTS-Gen0", -1, false, ""}),
    [](const auto& info) { return std::string(info.param.title); });

TEST(Gen0MetadataTest, FirmwareVersionIsPrefixedWithV) {
  Gen0Handler fixture = makeGen0();
  ASSERT_TRUE(fixture.opened);
  std::string text;
  CapturedOutput quiet;
  // The version is "V" followed by the object's text, so "2.7.1" reads as "V2.7.1".
  fixture.sensor.setText(0x100A, 0, "2.7.1");
  EXPECT_TRUE(fixture.handler().readFirmwareVersion(text));
  EXPECT_EQ("V2.7.1", text);
  // Making the object unanswered after the first read shows the text is uploaded again on each
  // call. The call still returns true and leaves only the prefix "V".
  fixture.sensor.failObject(0x100A, 0, 0);
  EXPECT_TRUE(fixture.handler().readFirmwareVersion(text));
  EXPECT_EQ("V", text);
}

struct SerialCase {
  const char* title;
  std::uint32_t value;
  int failWkc;
  bool result;
  const char* expected;
};

void PrintTo(const SerialCase& c, std::ostream* os) { *os << c.title; }

class Gen0SerialNumberTest : public testing::TestWithParam<SerialCase> {};

TEST_P(Gen0SerialNumberTest, PrefixedDecimal) {
  Gen0Handler fixture = makeGen0();
  ASSERT_TRUE(fixture.opened);
  // Subindex 4 of 0x1018 holds the number as a 32-bit value. It is formatted as "SN000" followed
  // by its decimal digits: 1234 gives "SN0001234", and the largest value, 4294967295, gives
  // "SN0004294967295".
  fixture.sensor.setU32(0x1018, 4, GetParam().value);
  if (GetParam().failWkc != 1) {
    fixture.sensor.failObject(0x1018, 4, GetParam().failWkc);
  }
  std::string text;
  CapturedOutput quiet;
  // A negative working counter makes the call return false, yet the string is still filled with
  // the number formatted from the zeroed buffer.
  EXPECT_EQ(GetParam().result, fixture.handler().readSerialNumber(text));
  EXPECT_EQ(GetParam().expected, text);
}

// A failed upload leaves the zeroed buffer, so the number reads as 0.
INSTANTIATE_TEST_SUITE_P(
    Cases, Gen0SerialNumberTest,
    testing::Values(SerialCase{"value", 1234, 1, true, "SN0001234"},
                    SerialCase{"zero", 0, 1, true, "SN0000"},
                    SerialCase{"large", 4294967295u, 1, true, "SN0004294967295"},
                    SerialCase{"unanswered", 1234, 0, true, "SN0000"},
                    SerialCase{"mailboxFailure", 1234, -2, false, "SN0000"}),
    [](const auto& info) { return std::string(info.param.title); });

struct GenATextCase {
  const char* title;
  // Subindex of object 0x2001 that the case stores its text in. It also selects the method the
  // test calls: 1 reads the product name, 2 the serial number, and any other value the firmware
  // version.
  std::uint8_t subindex;
  std::string object;
  int failWkc;
  bool result;
  std::string expected;
};

void PrintTo(const GenATextCase& c, std::ostream* os) { *os << c.title; }

class GenAMetadataTest : public testing::TestWithParam<GenATextCase> {};

TEST_P(GenAMetadataTest, SeventeenByteBufferGivesAtMostSixteenCharacters) {
  GenAHandler fixture(Generation::genA, ethercat_test::kGenAName, ethercat_test::genAParams());
  ASSERT_TRUE(fixture.opened);
  const GenATextCase& c = GetParam();
  // Generation A keeps all three texts under one object; unlike generation 0, they come back
  // without an added prefix.
  fixture.sensor.setText(0x2001, c.subindex, c.object);
  if (c.failWkc != 1) {
    fixture.sensor.failObject(0x2001, c.subindex, c.failWkc);
  }
  // As in the generation 0 cases, "stale" must be replaced on every path, including the failing
  // ones.
  std::string text = "stale";
  CapturedOutput quiet;
  bool result = false;
  switch (c.subindex) {
    case 1:
      result = fixture.handler().readProductName(text);
      break;
    case 2:
      result = fixture.handler().readSerialNumber(text);
      break;
    default:
      result = fixture.handler().readFirmwareVersion(text);
      break;
  }
  EXPECT_EQ(c.result, result);
  EXPECT_EQ(c.expected, text);
}

// Limit traced: the 17-character "ABCDEFGHIJKLMNOPQ" fills the 17-byte buffer and comes back as
// its first 16 characters. An 18-character object yields an empty string while the call still
// returns true.
INSTANTIATE_TEST_SUITE_P(
    Cases, GenAMetadataTest,
    testing::Values(GenATextCase{"name", 1, "FTS-A-ECAT", 1, true, "FTS-A-ECAT"},
                    GenATextCase{"serial", 2, "A0012345", 1, true, "A0012345"},
                    GenATextCase{"firmware", 3, "3.1.0", 1, true, "3.1.0"},
                    GenATextCase{"exactly17", 1, "ABCDEFGHIJKLMNOPQ", 1, true, "ABCDEFGHIJKLMNOP"},
                    GenATextCase{"longer", 1, std::string(18, 'X'), 1, true, ""},
                    GenATextCase{"unanswered", 2, "A0012345", 0, true, ""},
                    GenATextCase{"mailboxFailure", 3, "3.1.0", -1, false, ""}),
    [](const auto& info) { return std::string(info.param.title); });

TEST(CoeBaseMetadataTest, BaseDefaultsAreTodo) {
  GenAHandler fixture(Generation::genA, ethercat_test::kGenAName, ethercat_test::genAParams());
  tarvo::CoeBaseCommunicationInterfaceHandler& base = fixture.handler();
  std::string text;
  EXPECT_TRUE(base.CoeBaseCommunicationInterfaceHandler::readProductName(text));
  EXPECT_EQ("TODO", text);
}

// --- configuration ----------------------------------------------------------

std::vector<std::uint8_t> floatBytes(float value) {
  // A float download's expected payload is four little-endian bytes. It is built with the same
  // helper that encodes the images, so downloads compare byte for byte.
  std::vector<std::uint8_t> bytes(4);
  tarvo::little_endian::writeFloat(bytes.data(), value);
  return bytes;
}

TEST(Gen0ConfigureTest, WritesSincLengthAndOffsetsAndSetsTenSamplePeriods) {
  // gen0Params(200) configures a sinc length of 200, which must appear as the first download.
  Gen0Handler fixture = makeGen0(ethercat_test::gen0Params(200));
  ASSERT_TRUE(fixture.opened);
  // Object 0x8011:00 is the rate that configuration uploads after writing the sinc length. At 1000
  // Hz one sample lasts 1000 µs, and ten samples give the 10000 µs expected for both periods.
  fixture.sensor.setU16(0x8011, 0, 1000);
  CapturedOutput output;
  EXPECT_TRUE(fixture.handler().configureSensorOperation());
  const std::string text = output.take();

  const auto downloads = fixture.sensor.downloads();
  // Seven downloads in this order: the sinc length to 0x8006:01 as a little-endian u16 (200 gives
  // {200, 0}), then the six offsets as floats to 0x8000:01 through 0x8000:06.
  ASSERT_EQ(7u, downloads.size());
  EXPECT_EQ(0x8006, downloads[0].index);
  EXPECT_EQ(1, downloads[0].subindex);
  EXPECT_EQ((std::vector<std::uint8_t>{200, 0}), downloads[0].value);
  // The offsets the parameter helpers put into the configuration file; both generations' tests
  // expect the same six values.
  const float offsets[6] = {1.5f, -2.0f, 3.25f, 0.5f, -0.125f, 4.0f};
  for (int i = 0; i < 6; ++i) {
    EXPECT_EQ(0x8000, downloads[1 + i].index);
    EXPECT_EQ(i + 1, downloads[1 + i].subindex);
    EXPECT_EQ(floatBytes(offsets[i]), downloads[1 + i].value);
  }
  // Exactly these three INFO lines, in this order, and no others at that level.
  const std::vector<std::string> info = messagesOf(text, "INFO");
  const std::vector<std::string> expected = {"Configuring device ...",
                                             "Sampling data at 1000.00 Hz",
                                             "EtherCAT device configuration for slave 1"};
  EXPECT_EQ(expected, info);
  EXPECT_TRUE(messagesOf(text, "ERROR").empty());
  // For generation 0 the cycle period is set to the same value as the sample period.
  EXPECT_EQ(10000, fixture.handler().getSamplePeriodUs());
  EXPECT_EQ(10000, fixture.handler().getCyclePeriodUs());
}

// `rate` is what the sensor reports, `line` is the INFO text with two decimals, and `period` is
// the expected sample and cycle period in microseconds.
struct RateCase {
  std::uint16_t rate;
  const char* line;
  std::int64_t period;
};

void PrintTo(const RateCase& c, std::ostream* os) { *os << c.rate; }

class Gen0RateTest : public testing::TestWithParam<RateCase> {};

TEST_P(Gen0RateTest, RateLineAndPeriods) {
  Gen0Handler fixture = makeGen0();
  ASSERT_TRUE(fixture.opened);
  fixture.sensor.setU16(0x8011, 0, GetParam().rate);
  CapturedOutput output;
  EXPECT_TRUE(fixture.handler().configureSensorOperation());
  EXPECT_EQ(1, countLines(output.take(), "INFO", GetParam().line));
  EXPECT_EQ(GetParam().period, fixture.handler().getSamplePeriodUs());
  EXPECT_EQ(GetParam().period, fixture.handler().getCyclePeriodUs());
}

// Each expected period equals ten per-sample periods, with the per-sample period rounded to whole
// microseconds. 800 Hz gives 1250 µs and so 12500. 3 Hz gives 333333.3, which rounds to 333333, so
// 3333330. 3200 Hz gives 312.5, which rounds to 313, so 3130.
INSTANTIATE_TEST_SUITE_P(Rates, Gen0RateTest,
                         testing::Values(RateCase{800, "Sampling data at 800.00 Hz", 12500},
                                         RateCase{1000, "Sampling data at 1000.00 Hz", 10000},
                                         RateCase{3, "Sampling data at 3.00 Hz", 3333330},
                                         RateCase{1600, "Sampling data at 1600.00 Hz", 6250},
                                         RateCase{3200, "Sampling data at 3200.00 Hz", 3130}));

TEST(Gen0ConfigureTest, ZeroRateFailsWithoutDividing) {
  Gen0Handler fixture = makeGen0();
  ASSERT_TRUE(fixture.opened);
  // A reported rate of 0 Hz must not be divided by.
  fixture.sensor.setU16(0x8011, 0, 0);
  CapturedOutput output;
  EXPECT_FALSE(fixture.handler().configureSensorOperation());
  const std::string text = output.take();
  // The rate line is still logged as "0.00 Hz" before the error. The error names the configured
  // sinc length and the call returns false.
  EXPECT_EQ(1, countLines(text, "INFO", "Sampling data at 0.00 Hz"));
  EXPECT_EQ(1, countLines(text, "ERROR",
                          "The sensor reported an output rate of 0 Hz for sinc length 64; no "
                          "sample period can be derived from it"));
  // The periods keep their value of 0. Only the sinc length download, made before the rate upload,
  // has happened.
  EXPECT_EQ(0, fixture.handler().getSamplePeriodUs());
  EXPECT_EQ(1u, fixture.sensor.downloads().size());  // no offsets written
}

TEST(Gen0ConfigureTest, UnansweredRateUploadFailsAndReportsTheAbort) {
  Gen0Handler fixture = makeGen0();
  ASSERT_TRUE(fixture.opened);
  // The rate upload is answered with an SDO abort carrying this code, rather than returning a
  // negative working counter.
  fixture.sensor.abortObject(0x8011, 0, 0x08000020);
  CapturedOutput output;
  EXPECT_FALSE(fixture.handler().configureSensorOperation());
  const std::vector<std::string> errors = messagesOf(output.take(), "ERROR");
  // Three ERROR lines. The second names the object as "0x8011:00" and the abort code in eight hex
  // digits, and the last is an empty message that closes the list.
  ASSERT_EQ(3u, errors.size());
  EXPECT_NE(std::string::npos, errors[1].find("0x8011:00"));
  EXPECT_NE(std::string::npos, errors[1].find("0x08000020"));
  EXPECT_EQ("", errors[2]);
}

TEST(Gen0ConfigureTest, AbortedDownloadsAreListedThenAnEmptyLine) {
  Gen0Handler fixture = makeGen0();
  ASSERT_TRUE(fixture.opened);
  // Two offset downloads are aborted. They count as unanswered, with working counter 0, so
  // configuration still succeeds.
  fixture.sensor.abortObject(0x8000, 2, 0x06090030);
  fixture.sensor.abortObject(0x8000, 5, 0x06090030);
  CapturedOutput output;
  EXPECT_TRUE(fixture.handler().configureSensorOperation());  // working counter 0 is no failure
  const std::vector<std::string> errors = messagesOf(output.take(), "ERROR");
  // Each aborted download gets its own line, in the order written (subindex 2 before 5), followed
  // by one empty ERROR message.
  ASSERT_EQ(3u, errors.size());
  EXPECT_NE(std::string::npos, errors[0].find("0x8000:02"));
  EXPECT_NE(std::string::npos, errors[1].find("0x8000:05"));
  EXPECT_EQ("", errors[2]);
  // After the list has been logged, the first entry of the context's `ecaterror` array reads
  // false.
  EXPECT_FALSE(fixture.rig->handler->getContext()->ecaterror[0]);
}

// The library's error text ends with a newline; the log must not get a blank line from it.
int blankLines(const std::string& text) {
  // Counts lines of the whole captured output that are empty, whatever their level.
  int count = 0;
  for (const std::string& line : ethercat_test::linesOf(text)) {
    count += line.empty() ? 1 : 0;
  }
  return count;
}

TEST(Gen0ConfigureTest, ErrorLinesCarryNoNewlineOfTheLibrary) {
  Gen0Handler fixture = makeGen0();
  ASSERT_TRUE(fixture.opened);
  fixture.sensor.abortObject(0x8000, 1, 0x06090030);
  CapturedOutput output;
  EXPECT_TRUE(fixture.handler().configureSensorOperation());
  const std::string text = output.take();
  const std::vector<std::string> errors = messagesOf(text, "ERROR");
  // One aborted offset gives its line plus the closing empty message.
  ASSERT_EQ(2u, errors.size());
  // The abort message must not contain the newline that the library's error text ends with, and
  // the output as a whole must contain no blank line.
  EXPECT_EQ(std::string::npos, errors[0].find('\n'));
  EXPECT_EQ(0, blankLines(text));
}

TEST(Gen0ConfigureTest, NegativeWorkingCounterFails) {
  Gen0Handler fixture = makeGen0();
  ASSERT_TRUE(fixture.opened);
  fixture.sensor.failObject(0x8000, 3, -10);  // outweighs the six good transfers
  CapturedOutput output;
  EXPECT_FALSE(fixture.handler().configureSensorOperation());
  // Six transfers with a working counter of 1 plus one with -10 sum to -4, which is below zero and
  // so fails the call. The closing configuration line is still logged.
  EXPECT_EQ(1, countLines(output.take(), "INFO", "EtherCAT device configuration for slave 1"));
}

// Each tuple holds the app sub-mode, the expected INFO line and the expected sample and cycle
// period in microseconds.
class GenARateTest : public testing::TestWithParam<std::tuple<int, const char*, std::int64_t>> {};

TEST_P(GenARateTest, SubmodeGivesRateLineAndPeriods) {
  const auto [submode, line, period] = GetParam();
  // The first argument is the mode downloaded to 0x8001:01 and the second the sub-mode downloaded
  // to 0x8001:02.
  GenAHandler fixture(Generation::genA, ethercat_test::kGenAName,
                      ethercat_test::genAParams(1, submode));
  ASSERT_TRUE(fixture.opened);
  CapturedOutput output;
  EXPECT_TRUE(fixture.handler().configureSensorOperation());
  EXPECT_EQ(1, countLines(output.take(), "INFO", line));
  EXPECT_EQ(period, fixture.handler().getSamplePeriodUs());
  EXPECT_EQ(period, fixture.handler().getCyclePeriodUs());
}

// The table maps sub-modes to rates, and several share one rate (0 and 16 both give 10 Hz).
// Traced: sub-mode 6 gives 249.40 Hz, which is 4009.6 µs per sample, rounded to 4010, times ten
// 40100. Sub-mode 15 gives 3840 Hz, which is 260.4 µs, rounded to 260, so 2600.
INSTANTIATE_TEST_SUITE_P(
    Submodes, GenARateTest,
    testing::Values(std::make_tuple(0, "Sensor expected to stream data at 10.00 Hz", 1000000),
                    std::make_tuple(16, "Sensor expected to stream data at 10.00 Hz", 1000000),
                    std::make_tuple(20, "Sensor expected to stream data at 100.00 Hz", 100000),
                    std::make_tuple(6, "Sensor expected to stream data at 249.40 Hz", 40100),
                    std::make_tuple(22, "Sensor expected to stream data at 250.00 Hz", 40000),
                    std::make_tuple(12, "Sensor expected to stream data at 1600.00 Hz", 6250),
                    std::make_tuple(30, "Sensor expected to stream data at 3200.00 Hz", 3130),
                    std::make_tuple(15, "Sensor expected to stream data at 3840.00 Hz", 2600)));

TEST(GenAConfigureTest, WritesModesOffsetsAndCoefficientsInOrder) {
  GenAHandler fixture(Generation::genA, ethercat_test::kGenAName, ethercat_test::genAParams(2, 6));
  ASSERT_TRUE(fixture.opened);
  CapturedOutput output;
  EXPECT_TRUE(fixture.handler().configureSensorOperation());
  const std::string text = output.take();
  const auto downloads = fixture.sensor.downloads();
  // Fourteen downloads: the mode and the sub-mode as one byte each to 0x8001:01 and 0x8001:02, six
  // offsets to 0x8000:01 through 0x8000:06, then six coefficients to 0x8002:01 through 0x8002:06.
  ASSERT_EQ(14u, downloads.size());
  EXPECT_EQ(0x8001, downloads[0].index);
  EXPECT_EQ(1, downloads[0].subindex);
  EXPECT_EQ(std::vector<std::uint8_t>{2}, downloads[0].value);
  EXPECT_EQ(0x8001, downloads[1].index);
  EXPECT_EQ(2, downloads[1].subindex);
  EXPECT_EQ(std::vector<std::uint8_t>{6}, downloads[1].value);
  const float offsets[6] = {1.5f, -2.0f, 3.25f, 0.5f, -0.125f, 4.0f};
  const float coefficients[6] = {0.1f, 0.2f, 0.3f, 0.4f, 0.5f, 0.6f};
  for (int i = 0; i < 6; ++i) {
    EXPECT_EQ(0x8000, downloads[2 + i].index);
    EXPECT_EQ(i + 1, downloads[2 + i].subindex);
    EXPECT_EQ(floatBytes(offsets[i]), downloads[2 + i].value);
    EXPECT_EQ(0x8002, downloads[8 + i].index);
    EXPECT_EQ(i + 1, downloads[8 + i].subindex);
    EXPECT_EQ(floatBytes(coefficients[i]), downloads[8 + i].value);
  }
  // The mode read-back comes after both mode downloads.
  const auto uploads = fixture.sensor.uploads();
  EXPECT_NE(uploads.end(), std::find(uploads.begin(), uploads.end(),
                                     std::make_pair(std::uint16_t{0x8001}, std::uint8_t{3})));
  const std::vector<std::string> expected = {"Configuring device ...",
                                             "Sensor expected to stream data at 249.40 Hz",
                                             "EtherCAT device configuration for slave 1"};
  EXPECT_EQ(expected, messagesOf(text, "INFO"));
  // Sub-mode 6 gives 249.40 Hz and so 40100 µs, as traced in the sub-mode table.
  EXPECT_EQ(40100, fixture.handler().getSamplePeriodUs());
}

TEST(GenAConfigureTest, ErrorListLinesEndWithAnEmptyOne) {
  GenAHandler fixture(Generation::genA, ethercat_test::kGenAName, ethercat_test::genAParams());
  ASSERT_TRUE(fixture.opened);
  // Aborting the last coefficient download lists just that object, "0x8002:06", and then the empty
  // closing message. The call still succeeds, as it does for generation 0.
  fixture.sensor.abortObject(0x8002, 6, 0x06090030);
  CapturedOutput output;
  EXPECT_TRUE(fixture.handler().configureSensorOperation());
  const std::vector<std::string> errors = messagesOf(output.take(), "ERROR");
  ASSERT_EQ(2u, errors.size());
  EXPECT_NE(std::string::npos, errors[0].find("0x8002:06"));
  EXPECT_EQ("", errors[1]);
}

TEST(GenAConfigureTest, NegativeWorkingCounterFails) {
  GenAHandler fixture(Generation::genA, ethercat_test::kGenAName, ethercat_test::genAParams());
  ASSERT_TRUE(fixture.opened);
  fixture.sensor.failObject(0x8001, 2, -20);  // outweighs the thirteen good transfers
  CapturedOutput quiet;
  // Thirteen transfers with a counter of 1 plus -20 sum to -7, so the call returns false.
  EXPECT_FALSE(fixture.handler().configureSensorOperation());
}

TEST(GenAConfigureTest, SubmodeWithoutRateFailsWithoutDividing) {
  GenAHandler fixture(Generation::genA, ethercat_test::kGenAName, ethercat_test::genAParams());
  ASSERT_TRUE(fixture.opened);
  // The parser admits only sub-modes the rate table holds; set one it lacks behind its back.
  auto* params = dynamic_cast<tarvo::GenASensorOperationParams*>(
      fixture.rig->configuration.sensorOperationParams.get());
  ASSERT_NE(nullptr, params);
  // Writing the parsed parameters directly bypasses the parser's check that the sub-mode is in the
  // table.
  params->appSubmode = 40;
  CapturedOutput output;
  EXPECT_FALSE(fixture.handler().configureSensorOperation());
  const std::string text = output.take();
  // The missing rate is logged as 0.00 Hz and reported as an error naming the sub-mode. The call
  // fails before any division and leaves the period at 0.
  EXPECT_EQ(1, countLines(text, "INFO", "Sensor expected to stream data at 0.00 Hz"));
  EXPECT_EQ(1, countLines(text, "ERROR",
                          "No output rate is known for app_submode 40; no sample period can be "
                          "derived from it"));
  EXPECT_EQ(0, fixture.handler().getSamplePeriodUs());
}

// An input-only slave: 1.4.0's mapping asks for the RxPDO assignment anyway;
// the refusal waits in the error list until the configuration lists it.
TEST(GenAConfigureTest, InputOnlySlaveExpectsOneAndListsTheMappingAbortAtConfiguration) {
  SimulatedEtherCatSensor sensor(Generation::genA);
  // Without outputs, only the inputs add to the working counter, so the expected working counter
  // drops to 1.
  sensor.removeOutputs();
  SimulatedEtherCatNetwork network(kInterface, {&sensor});
  ConfigFile config(ethercat_test::kGenAName, kInterface, ethercat_test::genAParams());
  CapturedOutput opening;
  HandlerRig<CoeCommunicationInterfaceHandler> rig(config.path);
  ASSERT_TRUE(rig.handler->openCommunication());
  ASSERT_TRUE(rig.handler->transitionToConfigState());
  EXPECT_EQ(1, rig.handler->getExpectedWkc());
  // Opening logs no error. The refused RxPDO assignment upload stays in the context's error list
  // until configuration logs it.
  EXPECT_TRUE(messagesOf(opening.take(), "ERROR").empty());

  CapturedOutput output;
  EXPECT_TRUE(rig.handler->configureSensorOperation());
  const std::string text = output.take();
  const std::vector<std::string> errors = messagesOf(text, "ERROR");
  ASSERT_EQ(2u, errors.size());
  // The held entry names "0x1C12:00" with its abort code. It is followed by the empty closing
  // message, and no blank line appears in the output.
  EXPECT_NE(std::string::npos, errors[0].find("0x1C12:00"));
  EXPECT_NE(std::string::npos, errors[0].find("0x06020000"));
  EXPECT_EQ("", errors[1]);
  EXPECT_EQ(0, blankLines(text));
}

// Every mailbox transfer of the handlers: slave 1, the 700 ms mailbox time-out.
struct SdoTimeoutCase {
  const char* title;
  Generation generation;
  const char* interfaceName;
  std::string params;
  // Expected counts of uploads and downloads for one full pass of readAllAndConfigure.
  std::size_t uploads;
  std::size_t downloads;
};

void PrintTo(const SdoTimeoutCase& c, std::ostream* os) { *os << c.title; }

class SdoTimeoutTest : public testing::TestWithParam<SdoTimeoutCase> {};

template <typename Handler>
void readAllAndConfigure(OpenHandler<Handler>& fixture) {
  std::string text;
  CapturedOutput quiet;
  EXPECT_TRUE(fixture.handler().readProductName(text));
  EXPECT_TRUE(fixture.handler().readSerialNumber(text));
  EXPECT_TRUE(fixture.handler().readFirmwareVersion(text));
  EXPECT_TRUE(fixture.handler().configureSensorOperation());
}

TEST_P(SdoTimeoutTest, EveryTransferGoesToSlaveOneWithTheMailboxTimeOut) {
  const SdoTimeoutCase& c = GetParam();
  std::vector<soem_standin::TimedCall> calls;
  if (c.generation == Generation::gen0) {
    Gen0Handler fixture(c.generation, c.interfaceName, c.params);
    ASSERT_TRUE(fixture.opened);
    // Clearing after opening leaves only the transfers of the reads and of configuration.
    fixture.network.clearTimedCalls();
    readAllAndConfigure(fixture);
    calls = fixture.network.timedCalls();
  } else {
    GenAHandler fixture(c.generation, c.interfaceName, c.params);
    ASSERT_TRUE(fixture.opened);
    fixture.network.clearTimedCalls();
    readAllAndConfigure(fixture);
    calls = fixture.network.timedCalls();
  }
  std::size_t uploads = 0;
  std::size_t downloads = 0;
  for (const soem_standin::TimedCall& call : calls) {
    uploads += call.function == "ecx_SDOread" ? 1 : 0;
    downloads += call.function == "ecx_SDOwrite" ? 1 : 0;
    // Every transfer must go to slave 1 and wait 700000 µs. The message names the function and the
    // object that broke the rule.
    EXPECT_EQ(700000, call.timeoutUs) << call.function << " " << call.index;
    EXPECT_EQ(1, call.slave) << call.function << " " << call.index;
  }
  EXPECT_EQ(c.uploads, uploads);
  EXPECT_EQ(c.downloads, downloads);
  // The sum check rejects any timed call that is neither an SDO read nor an SDO write.
  EXPECT_EQ(c.uploads + c.downloads, calls.size());
}

// Generation 0 uploads the name, the serial, the firmware and the rate object (4 uploads) and
// downloads the sinc length plus six offsets (7). Generation A uploads the three texts and the
// mode read-back (4) and downloads two modes, six offsets and six coefficients (14).
INSTANTIATE_TEST_SUITE_P(
    Generations, SdoTimeoutTest,
    testing::Values(SdoTimeoutCase{"gen0", Generation::gen0, ethercat_test::kGen0Name,
                                   ethercat_test::gen0Params(), 4, 7},
                    SdoTimeoutCase{"genA", Generation::genA, ethercat_test::kGenAName,
                                   ethercat_test::genAParams(), 4, 14}),
    [](const auto& info) { return std::string(info.param.title); });

// --- process images ---------------------------------------------------------

std::vector<std::uint8_t> gen0Image(std::uint8_t status, const float wrench[6], const float acc[3],
                                    const float rate[3], float temperature) {
  std::vector<std::uint8_t> image(77, 0xEE);  // the unread bytes carry garbage
  // Layout read by the decoder: the status byte at offset 1, six wrench floats from 5,
  // acceleration from 31, angular rate from 44 and temperature at 57. Any other byte stays 0xEE,
  // so a decoder reading the wrong bytes shows up.
  image[1] = status;
  for (int i = 0; i < 6; ++i) tarvo::little_endian::writeFloat(&image[5 + 4 * i], wrench[i]);
  for (int i = 0; i < 3; ++i) tarvo::little_endian::writeFloat(&image[31 + 4 * i], acc[i]);
  for (int i = 0; i < 3; ++i) tarvo::little_endian::writeFloat(&image[44 + 4 * i], rate[i]);
  tarvo::little_endian::writeFloat(&image[57], temperature);
  return image;
}

TEST(Gen0DecodeTest, ConvertsUnitsAndKeepsOnlyTheInvalidBit) {
  const float wrench[6] = {1.0f, -2.0f, 3.0f, -4.0f, 5.0f, -6.0f};
  const float acc[3] = {1.0f, -0.5f, 2.0f};
  const float rate[3] = {180.0f, -90.0f, 0.0f};
  struct {
    std::uint8_t statusByte;
    std::uint16_t status;
  } cases[] = {{0x01, 4}, {0xFE, 0}, {0xFF, 4}, {0x00, 0}};
  for (const auto& c : cases) {
    const auto image = gen0Image(c.statusByte, wrench, acc, rate, 31.5f);
    const tarvo::SensorFrame frame =
        CoeGen0CommunicationInterfaceHandler::decodeInputImage(image.data(), 4242);
    EXPECT_EQ(c.status, frame.status) << int(c.statusByte);
    EXPECT_FLOAT_EQ(1.0f, frame.wrench.fx);
    EXPECT_FLOAT_EQ(-2.0f, frame.wrench.fy);
    EXPECT_FLOAT_EQ(3.0f, frame.wrench.fz);
    EXPECT_FLOAT_EQ(-4.0f, frame.wrench.tx);
    EXPECT_FLOAT_EQ(5.0f, frame.wrench.ty);
    EXPECT_FLOAT_EQ(-6.0f, frame.wrench.tz);
    // Acceleration is scaled by 9.80665, so 1 becomes 9.80665 and -0.5 becomes -4.903325.
    EXPECT_FLOAT_EQ(9.80665f, frame.acceleration.x);
    EXPECT_FLOAT_EQ(-4.903325f, frame.acceleration.y);
    EXPECT_FLOAT_EQ(19.6133f, frame.acceleration.z);
    // Angular rate goes from degrees to radians: 180 becomes π and -90 becomes -π/2. EXPECT_NEAR
    // allows for float rounding.
    EXPECT_NEAR(3.14159, frame.angularRate.x, 1e-5);
    EXPECT_NEAR(-1.570796, frame.angularRate.y, 1e-5);
    EXPECT_FLOAT_EQ(0.0f, frame.angularRate.z);
    EXPECT_FLOAT_EQ(31.5f, frame.temperature);
    // The timestamp is the caller's second argument, not anything in the image.
    EXPECT_EQ(4242u, frame.timestamp);
  }
}

std::vector<std::uint8_t> genAImage() {
  // Layout: the u16 status at offset 0, six wrench floats from 2, the u32 timestamp at 26,
  // temperature at 30, acceleration from 34 and angular rate from 46, ending at byte 58.
  std::vector<std::uint8_t> image(58, 0);
  tarvo::little_endian::writeU16(&image[0], 0x8421);
  const float wrench[6] = {0.5f, 1.5f, -2.5f, 3.5f, -4.5f, 5.5f};
  for (int i = 0; i < 6; ++i) tarvo::little_endian::writeFloat(&image[2 + 4 * i], wrench[i]);
  tarvo::little_endian::writeU32(&image[26], 0xDEADBEEF);
  tarvo::little_endian::writeFloat(&image[30], 22.25f);
  for (int i = 0; i < 3; ++i) tarvo::little_endian::writeFloat(&image[34 + 4 * i], 0.1f * (i + 1));
  for (int i = 0; i < 3; ++i) tarvo::little_endian::writeFloat(&image[46 + 4 * i], -1.0f * (i + 1));
  return image;
}

TEST(GenADecodeTest, CopiesFieldsAndTheSensorTimestamp) {
  const auto image = genAImage();
  const tarvo::SensorFrame frame =
      CoeCommunicationInterfaceHandler::decodeInputImage(image.data(), false);
  EXPECT_EQ(0x8421, frame.status);
  EXPECT_FLOAT_EQ(0.5f, frame.wrench.fx);
  EXPECT_FLOAT_EQ(1.5f, frame.wrench.fy);
  EXPECT_FLOAT_EQ(-2.5f, frame.wrench.fz);
  EXPECT_FLOAT_EQ(3.5f, frame.wrench.tx);
  EXPECT_FLOAT_EQ(-4.5f, frame.wrench.ty);
  EXPECT_FLOAT_EQ(5.5f, frame.wrench.tz);
  EXPECT_EQ(0xDEADBEEFu, frame.timestamp);
  EXPECT_FLOAT_EQ(22.25f, frame.temperature);
  EXPECT_FLOAT_EQ(0.1f, frame.acceleration.x);
  EXPECT_FLOAT_EQ(0.2f, frame.acceleration.y);
  EXPECT_FLOAT_EQ(0.3f, frame.acceleration.z);
  EXPECT_FLOAT_EQ(-1.0f, frame.angularRate.x);
  EXPECT_FLOAT_EQ(-2.0f, frame.angularRate.y);
  EXPECT_FLOAT_EQ(-3.0f, frame.angularRate.z);
}

TEST(GenADecodeTest, ForcesAndTorquesOnlyZeroesTheMotionFields) {
  const auto image = genAImage();
  const tarvo::SensorFrame frame =
      CoeCommunicationInterfaceHandler::decodeInputImage(image.data(), true);
  EXPECT_FLOAT_EQ(0.5f, frame.wrench.fx);
  EXPECT_EQ(0xDEADBEEFu, frame.timestamp);
  EXPECT_FLOAT_EQ(0.0f, frame.acceleration.x);
  EXPECT_FLOAT_EQ(0.0f, frame.acceleration.z);
  EXPECT_FLOAT_EQ(0.0f, frame.angularRate.x);
  EXPECT_FLOAT_EQ(0.0f, frame.angularRate.z);
}

}  // namespace
