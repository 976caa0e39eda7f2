// registry.h - builtin tables, the call interface of builtins, and the
// predefined constants.
//
// At start-up eleven builtin tables are registered in a fixed order, each
// after defining its predefined constants (macros); lookups search the
// newest table first.  A builtin handler receives the CallContext of its
// call (engine/api.h), reads its arguments with arg_get / arg_get_checked /
// arg_long / arg_float and delivers at most one result with return_long /
// return_float / return_var.  A handler that delivers nothing makes the
// call produce no value.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <span>
#include <vector>

#include "data/variable.h"
#include "engine/api.h"

struct FunctionDef;
struct CallContext;

using BuiltinHandler = void (*)(CallContext& ctx);

// A builtin's fast entry (optional): the whole call done on the argument
// slots themselves (argc of them, within the row's bounds) when they allow
// it, answering true with the result in *out (a number; T_NONE for none);
// false, having changed and reported nothing, when they do not, and the
// handler then runs with the same slots.  A fast entry reads only its
// slots (engine/api.h: slot_chars, slot_long), never reports an error and
// never calls back into the script, so the engine may skip what a call
// needs otherwise (its context and its place on the chain of calls).
using BuiltinFast = bool (*)(const engine::Value* argv, int argc, engine::Value* out);

// One row of a builtin table.  max_args 255 means no maximum.
struct BuiltinEntry {
  const char* name;
  BuiltinHandler handler;
  uint8_t min_args;
  uint8_t max_args;
  BuiltinFast fast = nullptr;
};

constexpr uint8_t ARGS_ANY = 255;

// Puts a table (given as segments of rows, concatenated in order) at the
// head of the registration list, with its exit callback (or null).
void register_builtins(std::initializer_list<std::span<const BuiltinEntry>> rows,
                       void (*exit_callback)());

// Defines the macro `_DOS_`, every predefined constant and registers the
// eleven tables in their order.
void register_all_builtins();

// The registered tables, the first registered first, each as its rows in
// order (rows without a name left out).  For listings such as the builtin
// reference; lookups use builtin_lookup.
std::vector<std::vector<const BuiltinEntry*>> registered_tables();

// The first row named `name` (without regard to case), newest table first.
const BuiltinEntry* builtin_lookup(const char* name);

void define_long(const char* name, int32_t value);
void define_float(const char* name, double value);
void define_string(const char* name, const char* text);

// The edition text of this build, shown by the usage screen and
// VERSION_STRING.
extern const char* const TOLVA_EDITION;
