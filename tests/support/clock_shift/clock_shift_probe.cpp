// Standalone: what a program sees of the clocks, for the clock-shift
// library's own test.
//
//   clock_shift_probe SECONDS
//
// Prints one line at once and one more after SECONDS on the steady clock:
// "wall <time()> <gettimeofday> <CLOCK_REALTIME> <CLOCK_REALTIME_COARSE>
// <system_clock> <time() without a 64-bit time_t> steady <steady_clock>", all
// in seconds.

#include <sys/time.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <thread>

extern "C" long long legacy_time();

namespace {

double seconds(const timespec& value) {
  return static_cast<double>(value.tv_sec) + static_cast<double>(value.tv_nsec) * 1e-9;
}

void printClocks() {
  timeval dayTime{};
  gettimeofday(&dayTime, nullptr);
  timespec realTime{};
  clock_gettime(CLOCK_REALTIME, &realTime);
  timespec coarse{};
  clock_gettime(CLOCK_REALTIME_COARSE, &coarse);
  using Seconds = std::chrono::duration<double>;
  const double system =
      std::chrono::duration_cast<Seconds>(std::chrono::system_clock::now().time_since_epoch())
          .count();
  const double steady =
      std::chrono::duration_cast<Seconds>(std::chrono::steady_clock::now().time_since_epoch())
          .count();
  std::printf("wall %lld %.6f %.6f %.6f %.6f %lld steady %.6f\n",
              static_cast<long long>(std::time(nullptr)),
              static_cast<double>(dayTime.tv_sec) + static_cast<double>(dayTime.tv_usec) * 1e-6,
              seconds(realTime), seconds(coarse), system, legacy_time(), steady);
  std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fputs("usage: clock_shift_probe SECONDS\n", stderr);
    return 2;
  }
  printClocks();
  std::this_thread::sleep_for(std::chrono::duration<double>(std::atof(argv[1])));
  printClocks();
  return 0;
}
