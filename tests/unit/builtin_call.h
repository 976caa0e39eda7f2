// builtin_call.h - runs a builtin's handler straight through its row, as
// the engine does once the argument count is checked, for the unit tests of
// the builtin groups.
#pragma once

#include <gtest/gtest.h>

#include <cstring>
#include <initializer_list>
#include <vector>

#include "builtins/tables.h"

// The row named `name` among the rows of `groups`, or null.
inline const BuiltinEntry* find_row(std::initializer_list<Rows> groups, const char* name) {
  for (Rows rows : groups)
    for (const BuiltinEntry& e : rows)
      if (strcmp(e.name, name) == 0) return &e;
  return nullptr;
}

// Runs builtin `name` of `groups` with `args` (the handles stay the
// caller's).  Answers the result, owned by the caller, or null when none
// was delivered; its return mode through `mode` when given.
inline Variable* call_row(std::initializer_list<Rows> groups, const char* name,
                          std::vector<Variable*> args, uint16_t* mode = nullptr) {
  const BuiltinEntry* e = find_row(groups, name);
  EXPECT_NE(e, nullptr) << name;
  if (!e) return nullptr;
  CallContext ctx;
  ctx.argc = static_cast<uint16_t>(args.size());
  ctx.args = args.data();
  e->handler(ctx);
  if (mode) *mode = ctx.result_mode;
  return ctx.result;
}
