// profile.h - the profiler (TOLVA_PROFILE): what a run spent in each
// function and on each line, recorded as it runs and written at its end.
//
// This unit owns the setting (on from profile_start, api.h), the records
// (per function, script or builtin: calls, total and own time; per source
// line: the statements run, total and own time; the tree of call paths
// with the own time of each), the two stacks of what is open (calls and
// statements, each with its start time) and the writing of the reports
// (profile_finish, an exit callback: it runs after an error and `exit`
// too, and closes what is still open at that moment).
//
// Nothing of it costs anything while profiling is off: the compiled trees
// are wrapped only when it is on.  A function compiled then has its body
// run through a record of the function (so every call counts, whoever
// makes it, and its arguments are evaluated before its time starts), and
// its statements through records of their lines: an expression statement
// through a K_PROFILED node put over its expression (every form that
// evaluates the expression in place still reaches it), any other statement
// in place (Stmt::real keeps its form; an if that runs its break or return
// in place counts that statement's line by how it ended).  A builtin call
// takes the profiled call form (run_call.cpp), which records only the
// handler's run.
//
// Time comes from a clock thread that publishes the monotonic clock every
// millisecond, so reading the time is one load: a call or statement much
// shorter than the step is timed by how often a step falls into it, which
// is right on average over many of them (a clock read at each call and
// statement would cost more than most of them take).
#pragma once

#include <cstdint>

struct BuiltinEntry;
struct ScriptFunction;

namespace engine {

// True while the run is profiled (from profile_start on).
extern bool g_profiling;

// Wraps the tree just compiled for fn (the end of tree_prepare).
void profile_tree(ScriptFunction* fn);

// The handler of the builtin row e begins or ends its run (the profiled
// call forms and run_call).
void profile_enter_builtin(const BuiltinEntry* e);
void profile_leave_call();

}  // namespace engine
