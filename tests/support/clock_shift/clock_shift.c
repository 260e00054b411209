/* A wall-clock step for the program under test, as NTP makes one when it
 * first syncs a controller: preloaded (LD_PRELOAD), this library adds
 * CLOCK_SHIFT_SECONDS (a signed whole number) to every wall-clock reading
 * of the process once CLOCK_SHIFT_AFTER_SECONDS (a decimal number, 0 when
 * unset) have passed on the monotonic clock since it was loaded. Before that,
 * and with CLOCK_SHIFT_SECONDS unset, every reading is the machine's own.
 *
 * Wall-clock readings are time(), gettimeofday() and clock_gettime() on
 * CLOCK_REALTIME and CLOCK_REALTIME_COARSE; std::chrono::system_clock reads
 * the latter. A 32-bit program built with a 64-bit time_t calls glibc's
 * __time64, __gettimeofday64 and __clock_gettime64 instead; a 32-bit library
 * built without it (the 32-bit xmlrpc-c) the plain names. Both sets are
 * shifted there. The monotonic clocks are never touched. */

/* The plain names must keep their own 32-bit layout on i386: with a 64-bit
 * time_t, glibc's headers would give them the time64 symbols. */
#undef _TIME_BITS
#undef _FILE_OFFSET_BITS
#define _GNU_SOURCE

#include <dlfcn.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>
#include <sys/time.h>
#include <time.h>

typedef time_t (*TimeFunction)(time_t*);
typedef int (*GettimeofdayFunction)(struct timeval*, void*);
typedef int (*ClockGettimeFunction)(clockid_t, struct timespec*);

static int64_t shiftSeconds;
static int shiftWanted;
/* Monotonic nanoseconds from which on the shift applies. */
static int64_t shiftFrom;

/* The function this library stands in front of, looked up at its first use:
 * a reading made before this library's constructor has run must work too.
 * Threads that race here store the same address. */
typedef void (*AnyFunction)(void);

static AnyFunction next_function(AnyFunction* slot, const char* name) {
  AnyFunction found = __atomic_load_n(slot, __ATOMIC_ACQUIRE);
  if (found == NULL) {
    void* address = dlsym(RTLD_NEXT, name);
    memcpy(&found, &address, sizeof found);
    __atomic_store_n(slot, found, __ATOMIC_RELEASE);
  }
  return found;
}

static ClockGettimeFunction real_clock_gettime(void) {
  static AnyFunction real;
  return (ClockGettimeFunction)next_function(&real, "clock_gettime");
}

static int64_t monotonic_ns(void) {
  struct timespec now;
  if (real_clock_gettime()(CLOCK_MONOTONIC, &now) != 0) return 0;
  return (int64_t)now.tv_sec * 1000000000 + now.tv_nsec;
}

__attribute__((constructor)) static void read_environment(void) {
  const char* shift = getenv("CLOCK_SHIFT_SECONDS");
  if (shift == NULL || *shift == '\0') return;
  const char* after = getenv("CLOCK_SHIFT_AFTER_SECONDS");
  const double delay = after == NULL ? 0.0 : strtod(after, NULL);
  shiftSeconds = strtoll(shift, NULL, 10);
  shiftFrom = monotonic_ns() + (int64_t)(delay * 1e9);
  __atomic_store_n(&shiftWanted, 1, __ATOMIC_RELEASE);
}

/* The seconds to add to a wall-clock reading now. */
static int64_t current_shift(void) {
  if (!__atomic_load_n(&shiftWanted, __ATOMIC_ACQUIRE)) return 0;
  return monotonic_ns() >= shiftFrom ? shiftSeconds : 0;
}

static int is_wall_clock(clockid_t clock) {
  return clock == CLOCK_REALTIME || clock == CLOCK_REALTIME_COARSE;
}

time_t time(time_t* result) {
  static AnyFunction real;
  const time_t now =
      (time_t)(((TimeFunction)next_function(&real, "time"))(NULL) + current_shift());
  if (result != NULL) *result = now;
  return now;
}

int gettimeofday(struct timeval* restrict now, void* restrict zone) {
  static AnyFunction real;
  const int status = ((GettimeofdayFunction)next_function(&real, "gettimeofday"))(now, zone);
  if (status == 0) now->tv_sec = (time_t)(now->tv_sec + current_shift());
  return status;
}

int clock_gettime(clockid_t clock, struct timespec* now) {
  const int status = real_clock_gettime()(clock, now);
  if (status == 0 && is_wall_clock(clock)) now->tv_sec = (time_t)(now->tv_sec + current_shift());
  return status;
}

#if defined(__i386__)
/* glibc's own time64 layouts (its __timespec64 and __timeval64). */
struct Timespec64 {
  int64_t tv_sec;
  int32_t tv_nsec;
  int32_t padding;
};
struct Timeval64 {
  int64_t tv_sec;
  int64_t tv_usec;
};
typedef int64_t (*Time64Function)(int64_t*);
typedef int (*Gettimeofday64Function)(struct Timeval64*, void*);
typedef int (*ClockGettime64Function)(clockid_t, struct Timespec64*);

int64_t __time64(int64_t* result) {
  static AnyFunction real;
  const int64_t now = ((Time64Function)next_function(&real, "__time64"))(NULL) + current_shift();
  if (result != NULL) *result = now;
  return now;
}

int __gettimeofday64(struct Timeval64* restrict now, void* restrict zone) {
  static AnyFunction real;
  const int status =
      ((Gettimeofday64Function)next_function(&real, "__gettimeofday64"))(now, zone);
  if (status == 0) now->tv_sec += current_shift();
  return status;
}

int __clock_gettime64(clockid_t clock, struct Timespec64* now) {
  static AnyFunction real;
  const int status =
      ((ClockGettime64Function)next_function(&real, "__clock_gettime64"))(clock, now);
  if (status == 0 && is_wall_clock(clock)) now->tv_sec += current_shift();
  return status;
}
#endif
