// clock.cpp - the DOS timer tick (18.2 per second) on CLOCK_MONOTONIC.
//
// A tick is 5/91 s.  Ticks are counted from clock_start(); a caller that
// asks before the start has been marked starts the count there.
#include "platform/clock.h"

#include <cerrno>
#include <ctime>

namespace {

constexpr int64_t NS_PER_S = 1000000000;
// 18.2 ticks per second = 91 ticks per 5 seconds.
constexpr int64_t TICKS_NUM = 91;
constexpr int64_t TICKS_DEN = 5 * NS_PER_S;

timespec g_start{};
bool g_started = false;

int64_t monotonic_ns() {
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  return (int64_t)now.tv_sec * NS_PER_S + now.tv_nsec;
}

int64_t start_ns() {
  if (!g_started) clock_start();
  return (int64_t)g_start.tv_sec * NS_PER_S + g_start.tv_nsec;
}

// Whole ticks in `ns` nanoseconds (ns >= 0), without overflow for any
// 64-bit count.
int64_t ticks_in(int64_t ns) {
  return (int64_t)(((unsigned __int128)ns * TICKS_NUM) / TICKS_DEN);
}

}  // namespace

void clock_start() {
  clock_gettime(CLOCK_MONOTONIC, &g_start);
  g_started = true;
}

int32_t clock_ticks() {
  int64_t begin = start_ns();
  int64_t elapsed = monotonic_ns() - begin;
  if (elapsed < 0) elapsed = 0;
  // The DOS counter is a 32-bit value; wrap it the same way.
  return (int32_t)(uint32_t)(uint64_t)ticks_in(elapsed);
}

void clock_sleep_past(int32_t target) {
  int64_t begin = start_ns();
  while (clock_ticks() <= target) {
    // The first nanosecond of tick target+1, as an absolute monotonic time:
    // ceil((target + 1) * 5e9 / 91).
    int64_t tick = (int64_t)target + 1;
    if (tick <= 0) return;  // only after the 32-bit count has wrapped
    unsigned __int128 num = (unsigned __int128)tick * TICKS_DEN + (TICKS_NUM - 1);
    int64_t wake = begin + (int64_t)(num / TICKS_NUM);
    timespec when{};
    when.tv_sec = wake / NS_PER_S;
    when.tv_nsec = wake % NS_PER_S;
    int rc = clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &when, nullptr);
    if (rc != 0 && rc != EINTR) {
      // An absolute sleep that the host refuses: fall back to a relative
      // sleep of the remaining time so the loop still never spins.
      int64_t left = wake - monotonic_ns();
      if (left <= 0) continue;
      timespec rel{left / NS_PER_S, left % NS_PER_S};
      nanosleep(&rel, nullptr);
    }
  }
}
