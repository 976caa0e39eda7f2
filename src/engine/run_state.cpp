// run_state.cpp - the engine's one RunState, and the debug setting read
// into it at start-up.
#include "engine/run_state.h"

#include <cstdlib>
#include <cstring>

namespace engine {

constinit RunState g_run;

namespace {

// Read before main, as the environment was given to the program; a script
// that changes its environment does not change how it is run.
const bool walk_read = [] {
  const char* e = std::getenv("TOLVA_ENGINE");
  g_run.walk_only = e && std::strcmp(e, "walk") == 0;
  return true;
}();

}  // namespace

}  // namespace engine
