// run_state.cpp - the engine's one RunState.
#include "engine/run_state.h"

namespace engine {

constinit RunState g_run;

}  // namespace engine
