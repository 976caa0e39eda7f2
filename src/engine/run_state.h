// run_state.h - the engine's state for one run, gathered in one record.
//
// Everything the engine keeps between calls and statements (the chain of
// running calls, the host stack guard, the value stack's free entries and
// spare numbers, the stand-in tokens, the memory the compiled trees live in,
// the debug setting) is a field of the one RunState, g_run.  It is a plain
// global with a constant initializer, so a field costs what a separate
// global would: one direct load or store, no indirection, nothing run at
// start-up but the reading of the debug setting.
//
// Debug setting: TOLVA_ENGINE=walk in the environment at start-up
// (walk_only) keeps every script function off the compiled trees, so that
// the whole run takes the token walk and its output can be compared with a
// normal run's (the two must be identical).
#pragma once

#include <cstddef>
#include <cstdint>

#include "engine/stack.h"
#include "frontend/token.h"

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

  // The value stack's free entries, and the numeric temporaries let go.
  StackEntry* free_entries = nullptr;
  Variable* spare_numbers[kSpareNumbers] = {};
  int spare_count = 0;

  // The shared stand-in for values in skip mode (its variable made with
  // the stack guard at the first call), and the operator token that
  // step_value applies.
  Token skip_token = {TC_VALUE, {nullptr}, nullptr, nullptr, nullptr};
  Token add_assign_token = {TC_ADD_ASSIGN, {nullptr}, nullptr, nullptr, nullptr};

  // The block the compiled trees are being carved from (they live to the
  // end of the run) and the bytes left in it.
  char* tree_block = nullptr;
  size_t tree_left = 0;

  // TOLVA_ENGINE=walk: no function is compiled into a tree.
  bool walk_only = false;
};

extern constinit RunState g_run;

}  // namespace engine
