// registry.h - builtin tables, the call interface of builtins, and the
// predefined constants.
//
// At start-up eleven builtin tables are registered in a fixed order, each
// after defining its predefined constants (macros); lookups search the
// newest table first.  A builtin handler receives the CallContext of its
// call, reads its arguments with arg_get / arg_get_checked and delivers at
// most one result with return_long / return_float / return_var.  A handler
// that delivers nothing makes the call produce no value.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <span>
#include <vector>

#include "data/variable.h"

struct FunctionDef;
struct CallContext;

using BuiltinHandler = void (*)(CallContext& ctx);

// One row of a builtin table.  max_args 255 means no maximum.
struct BuiltinEntry {
  const char* name;
  BuiltinHandler handler;
  uint8_t min_args;
  uint8_t max_args;
};

constexpr uint8_t ARGS_ANY = 255;

enum ReturnMode : uint16_t {
  RETURN_OWNED = 0,  // the handle is the result; the engine frees it
  RETURN_COPY = 1,   // a new handle is assigned from it; the handler keeps it
  RETURN_REF = 2,    // the handle itself, as an assignable reference
};

// The activation record of one call (script functions and builtins alike).
struct CallContext {
  CallContext* caller = nullptr;  // the calling script function's context
  uint16_t argc = 0;
  FunctionDef* function = nullptr;
  Variable* result = nullptr;     // none until delivered
  uint16_t result_mode = RETURN_OWNED;
  Variable** locals = nullptr;    // local slots of a script function call
  Variable** args = nullptr;      // args[i]: argument i's handle on the stack
  uint32_t serial = 0;            // identifies this call for va_list records
  void* frame = nullptr;          // engine: the frame of a call run from its compiled tree
};

enum ArgCheck : int {
  ARG_ANY = 0,
  ARG_WHOLE = 1,    // scalar byte or integer
  ARG_NUMBER = 2,   // scalar number
  ARG_LONG = 4,     // scalar integer
  ARG_STRING = 8,   // non-null byte array; marked as a string
  ARG_CHARS = 16,   // non-null byte array
  ARG_ARRAY = 32,   // defined, dimension >= 1
  ARG_STRUCT = 64,  // scalar structure
};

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

inline int arg_count(const CallContext& ctx) { return ctx.argc; }

// Argument i (0 = first) as it lies on the stack: a variable passed by
// reference is the caller's own.  Message 50 when i >= argc.
Variable* arg_get(CallContext& ctx, int i);

// arg_get, then the check; message 105 with the texts 82, 99 to 104.
Variable* arg_get_checked(CallContext& ctx, int i, int check);

void return_long(CallContext& ctx, int32_t value);
void return_float(CallContext& ctx, double value);
void return_var(CallContext& ctx, Variable* v, ReturnMode mode);

void define_long(const char* name, int32_t value);
void define_float(const char* name, double value);
void define_string(const char* name, const char* text);

// The name of the function being called (for messages).
const char* call_name(const CallContext& ctx);

// The edition text of this build, shown by the usage screen and
// VERSION_STRING.
extern const char* const TOLVA_EDITION;
