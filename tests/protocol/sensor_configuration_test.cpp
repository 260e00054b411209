/*
 * Drives configureSensorOperation of the newer-protocol handler, either against a sensor model or
 * against scripted replies. It checks the sample period and log lines that follow from the
 * application submode, the text and order of the register writes, stopping at the first refused
 * write, and the frame size and sync byte chosen by the application mode. Each test builds a
 * parsed configuration, a BusStorage and a ScriptedProtocolHandler. Stdout is captured around the
 * handler's construction so that its output stays out of the lines compared later.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <sstream>

#include "newer_sensor/newer_sensor_model.hpp"
#include "scripted_protocol_handler.hpp"

namespace protocol_test {
namespace {

// A submode, the rate text the handler logs for it, and the period in microseconds it must report.
struct PeriodCase {
  int submode;
  const char* rateText;
  std::int64_t periodUs;
};

class SamplePeriodTest : public ::testing::TestWithParam<PeriodCase> {};

// The sensor model keeps what was written, so the last check confirms that the submode actually
// reached the sensor.
TEST_P(SamplePeriodTest, FollowsTheSubmodesRate) {
  NewerConfig values;
  values.appSubmode = GetParam().submode;
  ParsedConfig config(values);
  BusStorage bus;
  newer_sensor::NewerSensorModel sensor;
  testing::internal::CaptureStdout();
  ScriptedProtocolHandler handler(config.get(), bus);
  handler.sensor = &sensor;
  testing::internal::GetCapturedStdout();

  testing::internal::CaptureStdout();
  const bool configured = handler.configureSensorOperation();
  const auto lines = plainLines(testing::internal::GetCapturedStdout());
  EXPECT_TRUE(configured) << joined(lines);
  EXPECT_EQ(handler.getSamplePeriodUs(), GetParam().periodUs);
  EXPECT_EQ(lines, (std::vector<std::string>{
                       info(std::string("Sensor expected to stream data at ") + GetParam().rateText + " Hz"),
                       info("Sensor operation configured succesfully")}));
  EXPECT_EQ(sensor.appSubmode(), GetParam().submode);
}

// The period is one million divided by the rate, rounded to the nearest microsecond. For example,
// 249.40 Hz gives 4009.6, so 4010; 3200 Hz gives 312.5, so 313; and 2133 Hz gives 468.8, so 469.
// Submode 22 maps to 250 Hz and submode 31 to the same 3840 Hz as submode 15.
INSTANTIATE_TEST_SUITE_P(
    Submodes, SamplePeriodTest,
    ::testing::Values(PeriodCase{0, "10.00", 100000}, PeriodCase{1, "20.00", 50000},
                      PeriodCase{2, "25.00", 40000}, PeriodCase{3, "50.00", 20000},
                      PeriodCase{4, "100.00", 10000}, PeriodCase{5, "200.00", 5000},
                      PeriodCase{6, "249.40", 4010}, PeriodCase{22, "250.00", 4000},
                      PeriodCase{7, "270.10", 3702}, PeriodCase{8, "400.00", 2500},
                      PeriodCase{9, "505.30", 1979}, PeriodCase{10, "800.00", 1250},
                      PeriodCase{11, "1011.00", 989}, PeriodCase{12, "1600.00", 625},
                      PeriodCase{13, "2133.00", 469}, PeriodCase{14, "3200.00", 313},
                      PeriodCase{15, "3840.00", 260}, PeriodCase{31, "3840.00", 260}),
    [](const auto& info) { return "Submode" + std::to_string(info.param.submode); });

// Copies the float's bits into a 32-bit integer and prints them as lowercase hex, with no prefix
// and no leading zeros. For example, 1.5f gives "3fc00000", 100.0f gives "42c80000" and 0.0f gives
// "0".
std::string hexOf(float value) {
  std::uint32_t bits;
  std::memcpy(&bits, &value, sizeof bits);
  std::ostringstream text;
  text << std::hex << bits;
  return text.str();
}

// The expected order is mode to register 3, submode to register 4, six offsets to register 2 and
// six coefficients to register 5. All values are in hex: submode 9 is "9" here, and 14 is "e" in
// the next test.
TEST(SensorConfigurationTest, WritesTheFourteenRegistersInOrder) {
  NewerConfig values;
  values.appMode = 2;
  values.appSubmode = 9;
  values.wrenchOffset = tarvo::Wrench{1.5f, -2.0f, 0.25f, 0.0f, -3.0f, 100.0f};
  values.temperatureCoefficients = tarvo::Wrench{0.001f, 0.002f, 0.003f, -0.004f, 0.005f, 0.006f};
  ParsedConfig config(values);
  BusStorage bus;
  newer_sensor::NewerSensorModel sensor;
  testing::internal::CaptureStdout();
  ScriptedProtocolHandler handler(config.get(), bus);
  handler.sensor = &sensor;
  EXPECT_TRUE(handler.configureSensorOperation());
  testing::internal::GetCapturedStdout();

  std::vector<std::string> expected = {"wh,3,1,2\n", "wh,4,1,9\n"};
  const tarvo::Wrench& o = values.wrenchOffset;
  for (float v : {o.fx, o.fy, o.fz, o.tx, o.ty, o.tz}) {
    // The index comes from the vector's size. The first offset is pushed when the size is 2,
    // giving index 1, and the last when it is 7, giving index 6.
    expected.push_back("wh,2," + std::to_string(expected.size() - 1) + "," + hexOf(v) + "\n");
  }
  const tarvo::Wrench& c = values.temperatureCoefficients;
  for (float v : {c.fx, c.fy, c.fz, c.tx, c.ty, c.tz}) {
    // The coefficients start when the size is 8, so 8 - 7 restarts the indices at 1.
    expected.push_back("wh,5," + std::to_string(expected.size() - 7) + "," + hexOf(v) + "\n");
  }
  EXPECT_EQ(handler.sent, expected);
  // Index 1 of register 2 holds the bits of fx (1.5f), and index 6 holds tz (100.0f).
  EXPECT_EQ(sensor.registerValue(2, 1), 0x3fc00000u);
  EXPECT_EQ(sensor.registerValue(2, 6), 0x42c80000u);
}

// With no sensor model, the two scripted replies are handed out in turn. The first write is
// accepted, and the reply carrying 16 refuses the second.
TEST(SensorConfigurationTest, StopsAtTheFirstFailedWrite) {
  NewerConfig values;
  values.appSubmode = 14;
  ParsedConfig config(values);
  BusStorage bus;
  testing::internal::CaptureStdout();
  ScriptedProtocolHandler handler(config.get(), bus);
  testing::internal::GetCapturedStdout();
  handler.replies = {"wh,0,0\n", "wh,16,0\n"};

  testing::internal::CaptureStdout();
  EXPECT_FALSE(handler.configureSensorOperation());
  const auto lines = plainLines(testing::internal::GetCapturedStdout());
  // Only two commands go out, so nothing is written after the refusal.
  EXPECT_EQ(handler.sent, (std::vector<std::string>{"wh,3,1,0\n", "wh,4,1,e\n"}));
  // The period for submode 14 is already set even though configuration fails; the rate line is
  // logged before the errors.
  EXPECT_EQ(handler.getSamplePeriodUs(), 313);
  EXPECT_EQ(lines, (std::vector<std::string>{info("Sensor expected to stream data at 3200.00 Hz"),
                                             error("Invalid value (out of bounds)"),
                                             error("Writing to sensor failed")}));
}

// An application mode with the frame size and sync byte the handler must pick for it.
struct LayoutCase {
  int appMode;
  int frameSize;
  std::uint8_t syncByte;
};

class FrameLayoutTest : public ::testing::TestWithParam<LayoutCase> {};

// The layout is fixed at construction from the configuration alone, with no exchange with a
// sensor.
TEST_P(FrameLayoutTest, FollowsTheAppMode) {
  NewerConfig values;
  values.appMode = GetParam().appMode;
  ParsedConfig config(values);
  BusStorage bus;
  testing::internal::CaptureStdout();
  ScriptedProtocolHandler handler(config.get(), bus);
  testing::internal::GetCapturedStdout();
  EXPECT_EQ(handler.getFrameSize(), GetParam().frameSize);
  EXPECT_EQ(handler.getSyncByte(), GetParam().syncByte);
}

// Modes 0 and 1 share the 37-byte layout with sync byte 0xAA, while mode 2 uses 61 bytes with sync
// byte 0xAB.
INSTANTIATE_TEST_SUITE_P(Modes, FrameLayoutTest,
                         ::testing::Values(LayoutCase{0, 37, 0xAA}, LayoutCase{1, 37, 0xAA},
                                           LayoutCase{2, 61, 0xAB}),
                         [](const auto& info) { return "AppMode" + std::to_string(info.param.appMode); });

}  // namespace
}  // namespace protocol_test
