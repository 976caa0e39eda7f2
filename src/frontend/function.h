// function.h - functions: script functions and builtins behind one interface.
//
// Every callable is a FunctionDef on one run-long list, newest first, with
// names unique without regard to case.  A ScriptFunction owns the token list
// of its definition; a BuiltinFunction wraps a row of a builtin table and is
// created the first time the builtin is looked up.  A later definition of a
// name replaces the earlier one.
#pragma once

#include <cstdint>

#include "frontend/token.h"

struct CallContext;
struct BuiltinEntry;

struct FunctionDef {
  char* name;         // owned copy
  FunctionDef* next;  // the function list
  bool is_script;     // ScriptFunction (true) or BuiltinFunction

  virtual ~FunctionDef();  // the destroy operation: unlinks and frees
  virtual void call(CallContext& ctx) = 0;
};

struct ScriptFunction final : FunctionDef {
  Token* body;            // the body's opening TC_BLOCK_BEGIN
  uint16_t prepared = 0;  // names bound (engine/call.cpp)
  uint16_t local_count = 0;
  uint8_t tree_state = 0;  // engine: 0 not compiled yet, 1 compiled
  void* tree = nullptr;    // engine: the compiled body
  ~ScriptFunction() override;            // frees the whole token list first
  void call(CallContext& ctx) override;  // engine/call.cpp: run_script
};

struct BuiltinFunction final : FunctionDef {
  const BuiltinEntry* entry;
  void call(CallContext& ctx) override;  // builtins/core/registry.cpp
};

// A new unprepared ScriptFunction for `name` whose body starts at `body`,
// replacing any function of that name; it owns body's whole token list.
ScriptFunction* new_script_function(const char* name, Token* body);

// The head of the function list (the newest function); follow `next`.
FunctionDef* first_function();

// The function named `name` (script functions first, then the builtin
// tables, newest first); message 49 when absent and `must_exist` is set,
// else null.
FunctionDef* find_function(const char* name, bool must_exist);
