// bound_reader_fuzz.cpp - fuzz target for the reader of bound programs.
//
// Each input is the data a bind appends to the interpreter (what follows
// the copied program file).  The reader must answer every input with "read",
// "ends early" or "damaged" - never crash, never read outside the input -
// and what it reads must keep the promises the engine relies on: each list
// opens with '{' whose partner closes it, partners point at each other and
// have matching kinds ('?' and ':' too), local slots lie below the local count, names are all
// bound.  Broken promises trap, so the fuzzer reports them as crashes.
// Built with libFuzzer (build.sh) or, with replay.cpp, as a program that
// runs the kept corpus.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "data/environment.h"
#include "data/memory.h"
#include "data/scope.h"
#include "driver/bound_program.h"
#include "frontend/token.h"

namespace {

bool partners(uint16_t open, uint16_t close) {
  return (open == TC_GROUP_BEGIN && close == TC_GROUP_END) ||
         (open == TC_INDEX_BEGIN && close == TC_INDEX_END) ||
         (open == TC_BLOCK_BEGIN && close == TC_BLOCK_END) ||
         (open == TC_CALL_BEGIN && close == TC_CALL_END) ||
         (open == TC_QUESTION && close == TC_COND_COLON);
}

void check(const BoundFunction& f) {
  Token* first = f.body;
  if (!first || first->prev || first->code != TC_BLOCK_BEGIN || !first->match || first->match->next)
    __builtin_trap();
  for (Token* t = first; t; t = t->next) {
    if (t->code < TC_EMPTY || t->code == TC_NAME || t->code == TC_CALL_BOUND) __builtin_trap();
    if (t->next && t->next->prev != t) __builtin_trap();
    if (t->code == TC_LOCAL && t->data.slot >= 0 && t->data.slot >= f.local_count) __builtin_trap();
    if (t->code == TC_VALUE && !t->data.var) __builtin_trap();
    if (t->code == TC_CALL_BEGIN && !t->data.text) __builtin_trap();
    if (t->match) {
      if (t->match->match != t) __builtin_trap();
      if (!partners(t->code, t->match->code) && !partners(t->match->code, t->code)) __builtin_trap();
    } else if (t->code == TC_GROUP_BEGIN || t->code == TC_INDEX_BEGIN || t->code == TC_BLOCK_BEGIN ||
               t->code == TC_CALL_BEGIN) {
      __builtin_trap();
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static bool ready = false;
  if (!ready) {
    mem_install_failure_handler();
    env_init();
    ready = true;
  }
  std::vector<BoundFunction> fns;
  if (parse_bound_data(data, size, &fns) == BoundDataFault::none)
    for (const BoundFunction& f : fns) check(f);
  free_bound_functions(&fns);
  // Globals and environment variables named by the input go again, so that
  // a long run does not pile them up.
  varlist_release(global_list());
  varlist_release(env_list());
  return 0;
}
