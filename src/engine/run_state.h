// run_state.h - the engine's state for one run, gathered in one record.
//
// Everything the engine keeps between calls and statements (the chain of
// running calls, the host stack guard, the spare numbers, the memory the
// compiled trees live in) is a field of the one RunState, g_run.  It is a
// plain global with a constant initializer, so a field costs what a
// separate global would: one direct load or store, no indirection, nothing
// run at start-up.
#pragma once

#include <cstddef>
#include <cstdint>

struct CallContext;
struct Variable;

namespace engine {

// Numeric scalar temporaries kept for reuse (see release_temporary).
constexpr int kSpareNumbers = 16;

struct RunState {
  // The chain of running calls, outermost first (call_depth, call_at), and
  // the serial number of the newest call.
  CallContext** chain = nullptr;
  int depth = 0;
  int chain_size = 0;
  uint32_t serial = 0;

  // The host stack guard: the lowest frame address the engine lets the
  // stack reach (0 until the first call records the base), the base, and
  // the part of the limit kept in reserve below the floor.
  uintptr_t stack_floor = 0;
  uintptr_t stack_base = 0;
  uintptr_t stack_margin = 0;

  // The numeric temporaries let go (see temporaries.h).
  Variable* spare_numbers[kSpareNumbers] = {};
  int spare_count = 0;

  // The block the compiled trees are being carved from (they live to the
  // end of the run) and the bytes left in it.
  char* tree_block = nullptr;
  size_t tree_left = 0;
};

extern constinit RunState g_run;

}  // namespace engine
