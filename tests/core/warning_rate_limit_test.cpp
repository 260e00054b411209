#include <gtest/gtest.h>

#include <chrono>
#include <ostream>
#include <string>
#include <vector>

#include "core/warning_rate_limit.hpp"

namespace tarvo {
namespace {

using Clock = WarningRateLimit::Clock;

// What happens at a moment, in milliseconds from the start: an occurrence of
// the warning, a pass of the loop that writes what is held once it is due
// (a reader loop does one after every datagram and every receive time-out),
// or the end of the stream.
enum class Event { Occurrence, Pass, End };

struct Step {
  int ms;
  Event event;
};

struct LimitCase {
  const char* name;
  std::vector<Step> steps;
  // "own" for an occurrence's own line, "held n" for a line that tells n.
  std::vector<std::string> lines;
};

void PrintTo(const LimitCase& c, std::ostream* out) { *out << c.name; }

std::vector<std::string> linesOf(const std::vector<Step>& steps) {
  WarningRateLimit limit;
  const Clock::time_point start{};
  std::vector<std::string> lines;
  for (const Step& step : steps) {
    const Clock::time_point now = start + std::chrono::milliseconds(step.ms);
    std::uint64_t told = 0;
    switch (step.event) {
      case Event::Occurrence:
        if (limit.occurred(now)) {
          lines.push_back("own");
        }
        break;
      case Event::Pass:
        told = limit.holding() ? limit.takeHeld(now) : 0;
        break;
      case Event::End:
        told = limit.takeHeldNow(now);
        break;
    }
    if (told != 0) {
      lines.push_back("held " + std::to_string(told));
    }
  }
  return lines;
}

// Occurrences every `stepMs` from `fromMs` up to `toMs`, each followed by a pass.
std::vector<Step> flood(int fromMs, int toMs, int stepMs) {
  std::vector<Step> steps;
  for (int ms = fromMs; ms <= toMs; ms += stepMs) {
    steps.push_back({ms, Event::Occurrence});
    steps.push_back({ms, Event::Pass});
  }
  return steps;
}

std::vector<Step> operator+(std::vector<Step> a, const std::vector<Step>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

class WarningRateLimitTest : public testing::TestWithParam<LimitCase> {};

TEST_P(WarningRateLimitTest, WritesTheFirstAtOnceAndTellsTheRestAtMostOnceASecond) {
  EXPECT_EQ(linesOf(GetParam().steps), GetParam().lines);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, WarningRateLimitTest,
    testing::Values(
        LimitCase{"single", {{0, Event::Occurrence}, {0, Event::Pass}, {5000, Event::End}},
                  {"own"}},
        LimitCase{"strays_seconds_apart",
                  flood(0, 4000, 2000) + std::vector<Step>{{9000, Event::End}},
                  {"own", "own", "own"}},
        // 26 occurrences 100 ms apart: the first at once, then ten a second.
        LimitCase{"flood",
                  flood(0, 2500, 100) + std::vector<Step>{{2550, Event::End}},
                  {"own", "held 10", "held 10", "held 5"}},
        LimitCase{"flood_then_quiet",
                  flood(0, 500, 100) +
                      std::vector<Step>{{600, Event::Pass}, {999, Event::Pass}, {1000, Event::Pass},
                                        {1500, Event::Occurrence}, {1999, Event::Pass},
                                        {2000, Event::Pass}, {3100, Event::Occurrence},
                                        {9000, Event::End}},
                  {"own", "held 5", "held 1", "own"}},
        LimitCase{"one_more_within_the_second",
                  {{0, Event::Occurrence}, {999, Event::Occurrence}, {999, Event::Pass},
                   {1000, Event::Pass}, {1001, Event::Pass}},
                  {"own", "held 1"}},
        LimitCase{"end_tells_what_is_held_at_once",
                  {{0, Event::Occurrence}, {10, Event::Occurrence}, {20, Event::Occurrence},
                   {30, Event::End}, {40, Event::End}},
                  {"own", "held 2"}},
        LimitCase{"end_with_nothing_held",
                  {{0, Event::Occurrence}, {3000, Event::End}},
                  {"own"}}),
    [](const testing::TestParamInfo<LimitCase>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace tarvo
