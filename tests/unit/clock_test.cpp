// The timer tick: 18.2 ticks per second from the start, and sleeping past a
// tick without spinning.
#include <gtest/gtest.h>

#include <ctime>

#include "platform/clock.h"

namespace {

double seconds(clockid_t id) {
  timespec t{};
  clock_gettime(id, &t);
  return t.tv_sec + t.tv_nsec / 1e9;
}

// Ticks a correct clock may show between two moments measured (in seconds
// of CLOCK_MONOTONIC) around the start and around the reading.
int64_t ticks_at_least(double start_late, double read_early) {
  return (int64_t)((read_early - start_late) * 18.2);
}
int64_t ticks_at_most(double start_early, double read_late) {
  return (int64_t)((read_late - start_early) * 18.2);
}

TEST(Clock, CountsFromTheStart) {
  double s0 = seconds(CLOCK_MONOTONIC);
  clock_start();
  double s1 = seconds(CLOCK_MONOTONIC);
  EXPECT_EQ(clock_ticks(), 0);
  timespec half{0, 500000000};
  nanosleep(&half, nullptr);
  double r0 = seconds(CLOCK_MONOTONIC);
  int32_t t = clock_ticks();
  double r1 = seconds(CLOCK_MONOTONIC);
  EXPECT_GE(t, ticks_at_least(s1, r0));
  EXPECT_LE(t, ticks_at_most(s0, r1));
  EXPECT_GE(t, 9);  // 0.5 s is 9.1 ticks
}

TEST(Clock, SleepPastWakesInTheNextTickWithoutSpinning) {
  double s0 = seconds(CLOCK_MONOTONIC);
  clock_start();
  double cpu0 = seconds(CLOCK_PROCESS_CPUTIME_ID);
  clock_sleep_past(9);  // tick 10 begins at 10 * 5/91 s = 0.5495 s
  double r0 = seconds(CLOCK_MONOTONIC);
  int32_t t = clock_ticks();
  double cpu = seconds(CLOCK_PROCESS_CPUTIME_ID) - cpu0;
  EXPECT_GE(t, 10);
  EXPECT_GE(r0 - s0, 0.549);
  // Woken at the tick, not much later (a loaded machine may be slow).
  EXPECT_LT(r0 - s0, 0.549 + 0.25);
  EXPECT_LT(cpu, 0.05);
}

TEST(Clock, SleepPastAPassedTickReturnsAtOnce) {
  clock_start();
  double wall0 = seconds(CLOCK_MONOTONIC);
  clock_sleep_past(-1);
  clock_sleep_past(-100000);
  EXPECT_LT(seconds(CLOCK_MONOTONIC) - wall0, 0.01);
}

}  // namespace
