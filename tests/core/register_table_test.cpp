/*
 * Checks the rate tables, the sample period derived from a rate, and a few register descriptions.
 * Each submode or sinc-length key maps to a fixed rate, and an absent key reads as zero without
 * growing its table. A rate becomes a period in whole microseconds, rounded to the nearest. The
 * wrench-related registers share one id, with sub-ids 1 to 6 in fx, fy, fz, tx, ty, tz order.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <vector>

#include "core/register_table.hpp"

namespace tarvo {
namespace {

TEST(RateMapsTest, SubmodeRates) {
  // The table holds 32 submodes; the missing-key test shows that 32 and -1 are absent, so the keys
  // are 0 to 31.
  EXPECT_EQ(appSubmodeRateMap.size(), 32u);
  // EXPECT_EQ compares the floats with ==, so each literal must equal the stored rate exactly.
  const std::vector<std::pair<int, float>> expected = {
      {0, 10.0f},    {6, 249.4f},   {7, 270.1f},   {9, 505.3f},  {11, 1011.0f},
      {13, 2133.0f}, {15, 3840.0f}, {16, 10.0f},   {22, 250.0f}, {23, 270.1f},
      {31, 3840.0f}};
  for (const auto& [submode, rate] : expected) {
    EXPECT_EQ(lookupRate(appSubmodeRateMap, submode), rate) << submode;
  }
  // The two halves agree except at 6 and 22.
  for (int submode = 0; submode < 16; ++submode) {
    // Skipping 6 skips the pair 6 and 22, whose rates differ (249.4 against 250.0). Every other
    // submode n shares its rate with n+16, for example 7 and 23 at 270.1.
    if (submode != 6) {
      EXPECT_EQ(appSubmodeRateMap.at(submode), appSubmodeRateMap.at(submode + 16)) << submode;
    }
  }
}

TEST(RateMapsTest, Tk7vSincLengthRates) {
  const std::vector<std::pair<int, float>> expected = {
      {2, 396.0f}, {3, 276.0f}, {4, 212.0f}, {5, 172.0f}, {6, 125.0f}, {7, 125.0f}, {8, 110.0f}};
  // The size is checked so that a key the loop does not list still fails the test.
  EXPECT_EQ(tk7vSincLengthRateMap.size(), expected.size());
  for (const auto& [sinc, rate] : expected) {
    EXPECT_EQ(lookupRate(tk7vSincLengthRateMap, sinc), rate) << sinc;
  }
}

TEST(RateMapsTest, MissingKeyGivesZeroAndAddsNothing) {
  EXPECT_EQ(lookupRate(tk7vSincLengthRateMap, 1), 0.0f);
  EXPECT_EQ(lookupRate(tk7vSincLengthRateMap, 9), 0.0f);
  EXPECT_EQ(lookupRate(appSubmodeRateMap, 32), 0.0f);
  EXPECT_EQ(lookupRate(appSubmodeRateMap, -1), 0.0f);
  // The sizes are checked after the lookups, so a lookup that inserted the key it missed would
  // show up here.
  EXPECT_EQ(tk7vSincLengthRateMap.size(), 7u);
  EXPECT_EQ(appSubmodeRateMap.size(), 32u);
}

TEST(RateMapsTest, SamplePeriodIsTheNearestMicrosecondAndZeroWithoutARate) {
  // Period = 1e6 / rate, rounded to the nearest microsecond. 3200 Hz gives 312.5, which becomes
  // 313, so a half rounds up. 51200/300 ≈ 170.67 Hz gives 5859.4, which becomes 5859. A zero or
  // negative rate gives no period at all.
  const struct {
    double rateHz;
    std::int64_t periodUs;
  } cases[] = {
      {10.0, 100000}, {249.4f, 4010}, {250.0, 4000}, {505.3f, 1979}, {3200.0, 313},
      {3840.0, 260},  {51200.0f / 300.0f, 5859},     {0.0, 0},       {-100.0, 0},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(samplePeriodForRate(c.rateHz), std::chrono::microseconds(c.periodUs)) << c.rateHz;
  }
}

TEST(RegisterTableTest, RegistersTakeTheirValuesInWrenchOrder) {
  const std::vector<const RegisterDescription*> offsets = {
      &WRENCH_OFFSET_FX, &WRENCH_OFFSET_FY, &WRENCH_OFFSET_FZ,
      &WRENCH_OFFSET_TX, &WRENCH_OFFSET_TY, &WRENCH_OFFSET_TZ};
  const std::vector<const RegisterDescription*> coefficients = {
      &TEMPERATURE_COEFFICIENT_FX, &TEMPERATURE_COEFFICIENT_FY, &TEMPERATURE_COEFFICIENT_FZ,
      &TEMPERATURE_COEFFICIENT_TX, &TEMPERATURE_COEFFICIENT_TY, &TEMPERATURE_COEFFICIENT_TZ};
  for (int i = 0; i < 6; ++i) {
    // Offsets all use id 2 and coefficients id 5, and the sub-id follows the position in the list,
    // from fx = 1 to tz = 6.
    EXPECT_EQ(offsets[i]->id, 2);
    EXPECT_EQ(offsets[i]->subId, i + 1);
    EXPECT_EQ(coefficients[i]->id, 5);
    EXPECT_EQ(coefficients[i]->subId, i + 1);
  }
  EXPECT_EQ(REQUESTED_STATE.id, 1);
  EXPECT_EQ(REQUESTED_STATE.subId, 2);
  // The description is compared as exact text.
  EXPECT_EQ(REQUESTED_STATE.description, "Requested state (0= Init, 1=Config, 2=Run)");
  EXPECT_EQ(UDP_BROADCAST_IP_PART4.id, 30);
  EXPECT_EQ(UDP_BROADCAST_IP_PART4.subId, 4);
  EXPECT_EQ(UDP_BROADCAST_PORT.id, 31);
  EXPECT_EQ(FIRMWARE_VERSION.id, 25);
  EXPECT_EQ(BAUD_RATE.id, 14);
}

}  // namespace
}  // namespace tarvo
