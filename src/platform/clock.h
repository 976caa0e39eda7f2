// clock.h - the DOS timer tick on a monotonic clock.
//
// A tick is 1/18.2 s, counted from the program's start.
#pragma once

#include <cstdint>

// Marks the start of the program; called once at start-up.
void clock_start();

// Timer ticks since the start.
int32_t clock_ticks();

// Sleeps until clock_ticks() is greater than `target` (never spins).
void clock_sleep_past(int32_t target);
