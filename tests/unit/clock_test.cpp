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

TEST(Clock, CountsFromTheStart) {
  clock_start();
  EXPECT_EQ(clock_ticks(), 0);
  timespec half{0, 500000000};
  nanosleep(&half, nullptr);
  int32_t t = clock_ticks();
  // 0.5 s is 9.1 ticks; allow a slow machine a little more.
  EXPECT_GE(t, 9);
  EXPECT_LE(t, 12);
}

TEST(Clock, SleepPastWakesInTheNextTickWithoutSpinning) {
  clock_start();
  double wall0 = seconds(CLOCK_MONOTONIC);
  double cpu0 = seconds(CLOCK_PROCESS_CPUTIME_ID);
  clock_sleep_past(9);  // tick 10 begins at 10 * 5/91 s = 0.5495 s
  double wall = seconds(CLOCK_MONOTONIC) - wall0;
  double cpu = seconds(CLOCK_PROCESS_CPUTIME_ID) - cpu0;
  int32_t t = clock_ticks();
  EXPECT_GE(t, 10);
  EXPECT_LE(t, 11);
  EXPECT_GE(wall, 0.549);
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
