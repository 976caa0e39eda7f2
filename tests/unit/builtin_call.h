// builtin_call.h - runs a builtin's handler straight through its row, as
// the engine does once the argument count is checked, for the unit tests of
// the builtin groups.
#pragma once

#include <gtest/gtest.h>

#include <cstring>
#include <initializer_list>
#include <vector>

#include "builtins/tables.h"
#include "engine/api.h"

// The row named `name` among the rows of `groups`, or null.
inline const BuiltinEntry* find_row(std::initializer_list<Rows> groups, const char* name) {
  for (Rows rows : groups)
    for (const BuiltinEntry& e : rows)
      if (strcmp(e.name, name) == 0) return &e;
  return nullptr;
}

// Makes `args` the arguments of `ctx`, as a call passes lone variables (by
// reference); `slots` holds them and must live as long as the call.
inline void set_args(CallContext& ctx, std::vector<engine::Value>& slots,
                     const std::vector<Variable*>& args) {
  slots.clear();
  for (Variable* a : args) {
    engine::Value s;
    s.v = a;
    s.tag = engine::S_BORROW;
    slots.push_back(s);
  }
  ctx.argc = static_cast<uint16_t>(args.size());
  ctx.argv = slots.data();
}

// The call's delivered result as a handle the caller owns (a number is given
// one), or null when none was delivered; *by_ref tells a reference result
// (the referenced variable, held once more) from a value.
inline Variable* take_result(CallContext& ctx, bool* by_ref = nullptr) {
  engine::Value r = ctx.result;
  if (by_ref) *by_ref = r.tag == engine::T_OWN_LV;
  switch (r.tag) {
    case engine::T_NONE: return nullptr;
    case engine::T_INT: return var_new_long(static_cast<int32_t>(r.i));
    case engine::T_FLOAT: return var_new_float(r.f);
    case engine::T_BYTE: return var_new_byte(static_cast<uint8_t>(r.i));
    default: return r.v;
  }
}

// Runs builtin `name` of `groups` with `args` (the handles stay the
// caller's).  Answers the result, owned by the caller, or null when none
// was delivered; whether it is a reference through `by_ref` when given.
inline Variable* call_row(std::initializer_list<Rows> groups, const char* name,
                          std::vector<Variable*> args, bool* by_ref = nullptr) {
  const BuiltinEntry* e = find_row(groups, name);
  EXPECT_NE(e, nullptr) << name;
  if (!e) return nullptr;
  CallContext ctx;
  std::vector<engine::Value> slots;
  set_args(ctx, slots, args);
  e->handler(ctx);
  return take_result(ctx, by_ref);
}
