// api.h - what the engine offers the builtins and the driver: calling a
// function with argument handles, releasing what a call answered, the chain
// of running calls, a call's local variables, preparing a script function
// ahead of its first call, and the profiler.
//
// This is the engine's one public header.  Everything else under engine/
// (the value stack, the evaluator, the statements, the call machinery) is
// the engine's own; a builtin or the driver sees the engine only through
// these functions and the call context of builtins/core/registry.h.
#pragma once

#include <cstdint>
#include <cstring>

#include "data/variable.h"
#include "engine/value.h"

struct FunctionDef;
struct ScriptFunction;
struct Variable;

// ---- a call ----------------------------------------------------------------------

enum ReturnMode : uint16_t {
  RETURN_OWNED = 0,  // the handle is the result; the engine frees it
  RETURN_COPY = 1,   // a new handle is assigned from it; the handler keeps it
  RETURN_REF = 2,    // the handle itself, as an assignable reference
};

// The activation record of one call (script functions and builtins alike).
// Its arguments are slots (engine/value.h): a number, nothing, a handle, or
// the caller's own slot for a variable passed by reference, first argument
// first.  Builtins read them only through the arg_* functions below.
struct CallContext {
  CallContext* caller = nullptr;   // the calling script function's context
  FunctionDef* function = nullptr;
  engine::Value* argv = nullptr;   // the argument slots
  uint16_t argc = 0;
  uint32_t serial = 0;             // identifies this call for va_list records
  engine::Value result = engine::vnone();  // what the call delivered (T_NONE: nothing)
  void* frame = nullptr;           // a script call run from its tree: the callee's frame
};

// ---- the arguments and result of a builtin -------------------------------------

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

inline int arg_count(const CallContext& ctx) { return ctx.argc; }

// Argument i (0 = first) as a handle: a variable passed by reference is the
// caller's own; a number is given a handle, which the argument keeps for
// the rest of the call.  Message 50 when i >= argc.
Variable* arg_get(CallContext& ctx, int i);

// arg_get, then the check; message 105 with the texts 82, 99 to 104.
Variable* arg_get_checked(CallContext& ctx, int i, int check);

// Argument i checked as ARG_NUMBER (message 105 otherwise) and read as an
// integer (a float truncated, as var_get_long reads it) or as a float;
// no handle is made for a number.
int32_t arg_long(CallContext& ctx, int i);
double arg_float(CallContext& ctx, int i);
uint8_t arg_byte(CallContext& ctx, int i);

// The characters of argument i when it is a byte array already marked as
// a string (or, for ARG_CHARS, any byte array) with storage, seen without
// a handle: *p its first element, *avail the elements from there to its
// array's end, *known the length of its text when its body knows it (else
// -1).  False when the argument needs the general rules: arg_get_checked
// then gives its handle (or reports).
inline bool arg_chars(CallContext& ctx, int i, int check, char** p, int* avail, int* known);
// The same for one argument slot (a builtin's fast entry).
inline bool slot_chars(const engine::Value* s, int check, char** p, int* avail, int* known);

// True when argument i is a plain numeric scalar (a number, or a variable
// holding one); makes nothing.
bool arg_is_number(const CallContext& ctx, int i);

// Delivers the call's result (at most one; a second replaces the first).
void return_long(CallContext& ctx, int32_t value);
void return_float(CallContext& ctx, double value);
void return_byte(CallContext& ctx, uint8_t value);
void return_var(CallContext& ctx, Variable* v, ReturnMode mode);

// The name of the function being called (for messages).
const char* call_name(const CallContext& ctx);

// ---- calls made for builtins and the driver -------------------------------------

// Calls fn with the given argument handles (passed by reference, as a script
// call passes a lone variable) and answers its result as a new handle the
// caller owns (a builtin's reference answer excepted: see below), or null
// when it returned nothing.  `caller` is the builtin's own context (may be
// null).
//
// In full:
// - args[0 .. argc-1] (0 <= argc <= 65535; args may be null when argc is
//   0) stay the caller's, who keeps each handle alive until the call
//   returns: the call takes no hold of its own on them.  The callee sees
//   each handle itself as an assignable parameter, so whatever it assigns
//   to or changes in a parameter lands in that handle (a comparison
//   function that changes its parameters changes the very variables it was
//   given).  An argument need not be defined.
// - The callee runs as a call of its own: call_depth() is one more while it
//   runs and call_at(call_depth() - 1) is its context, whose caller is
//   `caller`.  A builtin callee checks its argument count (message 106).
// - The answered handle is the caller's to release, with var_free or
//   release_result.  For a value the callee returned (a script function's
//   return, a builtin's RETURN_OWNED or RETURN_COPY result) it is a handle
//   of its own that no one else holds; its body may be shared as any
//   copy's is (returning an array answers a view on that array's body).
//   For a builtin's RETURN_REF result it is the referenced variable itself,
//   held once more for the caller: reading it reads that variable, writing
//   to it writes there, and releasing it only lets go of the hold.
// - Errors in the callee end the run as everywhere (report_error); nothing
//   returns to the caller then.
Variable* call_function(CallContext* caller, FunctionDef* fn, Variable* const* args, int argc);

// call_function with the result as the call delivered it: a number
// (T_INT, T_FLOAT, T_BYTE), nothing (T_NONE), or a handle as call_function
// would answer it (T_OWN: the callee's value; T_OWN_LV: a referenced
// variable, held for the caller), which the caller lets go with
// release_value.  No handle is made for a number.
engine::Value call_value(CallContext* caller, FunctionDef* fn, Variable* const* args, int argc);
void release_value(const engine::Value& v);
// The handle call_function would answer for the result v of call_value.
Variable* call_function_result(const engine::Value& v);

// Releases a handle that call_function answered (null: nothing), as
// var_free does; a plain number that nothing else refers to is kept by the
// engine to serve as the next number it makes (cheaper for callers that
// call once per element).
void release_result(Variable* v);

// The chain of running calls (script functions and builtins), outermost
// first: call_at(0) .. call_at(call_depth() - 1), the innermost last; null
// for a depth outside that.  Every call gets a serial number of its own
// (CallContext::serial, never reused in a run), so a record that names a
// call by depth and serial can tell whether that call is still running.
int call_depth();
CallContext* call_at(int depth);

// Binds the names of fn once (parameters, locals, globals, environment),
// as its first call does; a prepared function is left as it is.  Gives
// fn->local_count its final value.
void prepare_function(ScriptFunction* fn);

// ---- the profiler ----------------------------------------------------------------

// Profiles the rest of the run (TOLVA_PROFILE; engine/profile.h): the report
// goes to the file `path`, the folded call stacks to `path` + ".folded".
// Both files are made now (message 114 when one cannot be); they are
// written by profile_finish.  Call once, before any script function runs.
void profile_start(const char* path);

// Writes the profile of the run that profile_start began (nothing when it
// was not begun), closing the calls and statements still open: an exit
// callback, registered ahead of the builtins' own so that it runs after
// them (the script's atexit functions are profiled too).  Message 114 when
// a file cannot be written.
void profile_finish();

// ---- inline parts of the above ----------------------------------------------------

[[gnu::always_inline]] inline bool slot_chars(const engine::Value* s, int check, char** p, int* avail,
                                              int* known) {
  using namespace engine;
  if (s->tag == S_ALIAS) s = s->s;
  VarData* b;
  int at;
  bool row;
  if (s->tag == S_ELEM) {
    b = selem_body(*s);
    at = selem_index(*s);
    row = true;
  } else if (s->tag == S_HANDLE || s->tag == S_BORROW) {
    b = s->v->body;
    at = s->v->index;
    row = s->v->is_element;
  } else {
    return false;
  }
  if (b->type != QEL_BYTE || (check == ARG_STRING && !b->is_string)) return false;
  if (row) {
    // An element that is a row: the row body from its offset.
    unsigned k = (unsigned)(at - b->low);
    if (b->dims < 2 || k >= b->count) return false;
    const RowSlot& r = b->u.rows[k];
    b = r.body;
    at = r.offset;
  }
  unsigned k = (unsigned)(at - b->low);
  if (b->dims != 1 || !b->u.storage || k >= b->count) return false;
  *p = reinterpret_cast<char*>(b->u.storage) + k;
  *avail = (int)(b->count - k);
  *known = body_known_text_len(b, k);
  if (*known < 0) {
    const void* z = memchr(*p, 0, (size_t)*avail);
    if (z) {
      *known = (int)(static_cast<const char*>(z) - *p);
      body_note_text_len(b, k, *known);  // the next look needs no scan
    }
  }
  return true;
}

[[gnu::always_inline]] inline bool arg_chars(CallContext& ctx, int i, int check, char** p, int* avail,
                                             int* known) {
  if (i < 0 || i >= ctx.argc) return false;
  return slot_chars(&ctx.argv[i], check, p, avail, known);
}

// The integer an argument slot holds when it is a plain integer or byte (a
// number, or a variable holding one); false otherwise.
[[gnu::always_inline]] inline bool slot_long(const engine::Value* s, int32_t* x) {
  using namespace engine;
  if (s->tag == S_ALIAS) s = s->s;
  if (s->tag == T_INT || s->tag == T_BYTE) {
    *x = (int32_t)s->i;
    return true;
  }
  if (s->tag != S_HANDLE && s->tag != S_BORROW) return false;
  const Variable* v = s->v;
  const VarData* b = v->body;
  if (v->is_element || b->dims != 0) return false;
  if (b->type == QEL_INT) *x = b->u.l;
  else if (b->type == QEL_BYTE) *x = b->u.b;
  else return false;
  return true;
}
