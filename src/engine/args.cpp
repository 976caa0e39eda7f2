// args.cpp - what a builtin sees of its call: its arguments, read as
// handles (made for a number only when asked) or as numbers, with the
// checks of the builtin tables, and the result it delivers.
#include <cstdio>

#include "data/numeric.h"
#include "data/value.h"
#include "data/variable.h"
#include "driver/errors.h"
#include "engine/api.h"
#include "engine/run.h"
#include "frontend/function.h"

using namespace engine;

namespace {

[[noreturn]] void check_failed(CallContext& ctx, int i, unsigned text) {
  report_error(MSG_PARAMETER_ERROR, i + 1, call_name(ctx), message_text(text));
}

inline Value* arg_slot(CallContext& ctx, int i) {
  if (i < 0 || i >= ctx.argc) report_error(MSG_PARAMETER_MISSING, i + 1, call_name(ctx));
  return resolve(&ctx.argv[i]);
}

// Replaces the call's result; an earlier owned one is let go, not lost.
inline void deliver(CallContext& ctx, Value v) {
  if (ctx.result.tag == T_OWN || ctx.result.tag == T_OWN_LV) [[unlikely]] release(ctx.result);
  ctx.result = v;
}

}  // namespace

Variable* arg_get(CallContext& ctx, int i) { return slot_handle(arg_slot(ctx, i)); }

Variable* arg_get_checked(CallContext& ctx, int i, int check) {
  Variable* v = arg_get(ctx, i);
  if (check == ARG_STRING || check == ARG_CHARS) {
    // A byte array whose view needs no growth to resolve holds storage, so
    // it passes; a body already marked needs no mark.
    int avail;
    if (var_type(v) == QEL_BYTE && var_view_fast(v, &avail)) {
      if (check == ARG_STRING && !var_is_string(v)) var_mark_string(v);
      return v;
    }
  }
  int dims = var_dims(v);
  VarType t = var_type(v);
  switch (check) {
    case ARG_WHOLE:
      if (dims != 0) check_failed(ctx, i, MSG_WORD_NOT_ARRAY);
      if (t != QEL_BYTE && t != QEL_INT) check_failed(ctx, i, MSG_WORD_WHOLE_NUMBER);
      break;
    case ARG_NUMBER:
      if (dims != 0) check_failed(ctx, i, MSG_WORD_NOT_ARRAY);
      if (!var_is_numeric(v)) check_failed(ctx, i, MSG_WORD_NUMERIC);
      break;
    case ARG_LONG:
      if (dims != 0) check_failed(ctx, i, MSG_WORD_NOT_ARRAY);
      if (t != QEL_INT) check_failed(ctx, i, MSG_WORD_LONG);
      break;
    case ARG_STRING:
    case ARG_CHARS:
      if (t != QEL_BYTE || dims != 1 || var_is_null(v)) check_failed(ctx, i, MSG_WORD_CHAR_ARRAY);
      if (check == ARG_STRING) var_mark_string(v);
      break;
    case ARG_ARRAY:
      if (t == QEL_UNKNOWN || dims < 1) check_failed(ctx, i, MSG_WORD_ARRAY_NEEDED);
      break;
    case ARG_STRUCT:
      if (dims != 0) check_failed(ctx, i, MSG_WORD_NOT_ARRAY);
      if (t != QEL_STRUCT) check_failed(ctx, i, MSG_WORD_STRUCTURE);
      break;
    default:
      break;
  }
  return v;
}

int32_t arg_long(CallContext& ctx, int i) {
  Value* s = arg_slot(ctx, i);
  switch (s->tag) {
    case T_INT:
    case T_BYTE: return (int32_t)s->i;
    case T_FLOAT: return num::float_to_int(s->f);
    default: return var_get_long(arg_get_checked(ctx, i, ARG_NUMBER));
  }
}

double arg_float(CallContext& ctx, int i) {
  Value* s = arg_slot(ctx, i);
  switch (s->tag) {
    case T_INT:
    case T_BYTE: return (double)(int32_t)s->i;
    case T_FLOAT: return s->f;
    default: return var_get_float(arg_get_checked(ctx, i, ARG_NUMBER));
  }
}

uint8_t arg_byte(CallContext& ctx, int i) {
  Value* s = arg_slot(ctx, i);
  switch (s->tag) {
    case T_INT:
    case T_BYTE: return num::int_to_byte((int32_t)s->i);
    case T_FLOAT: return num::float_to_byte(s->f);
    default: return var_get_byte(arg_get_checked(ctx, i, ARG_NUMBER));
  }
}

bool arg_is_number(const CallContext& ctx, int i) {
  if (i < 0 || i >= ctx.argc) return false;
  const Value* s = resolve(&ctx.argv[i]);
  if (s->tag <= T_BYTE) return true;
  if (s->tag != S_HANDLE && s->tag != S_BORROW) return false;
  return var_is_plain_scalar(s->v) && var_is_numeric(s->v);
}

void return_long(CallContext& ctx, int32_t value) { deliver(ctx, vint(value)); }

void return_float(CallContext& ctx, double value) { deliver(ctx, vfloat(value)); }

void return_byte(CallContext& ctx, uint8_t value) { deliver(ctx, vbyte(value)); }

void return_var(CallContext& ctx, Variable* v, ReturnMode mode) {
  switch (mode) {
    case RETURN_OWNED:
      deliver(ctx, vvar(v, T_OWN));
      return;
    case RETURN_REF:
      var_retain(v);  // the receiver's hold
      deliver(ctx, vvar(v, T_OWN_LV));
      return;
    default: {
      int avail;
      if (var_view_fast(v, &avail)) {
        // A plain view that resolves without growing: its copy is a new
        // handle on the same body at the same position, as assigning it
        // would give.
        deliver(ctx, vvar(var_share(v), T_OWN));
        return;
      }
      Variable* copy = var_new(nullptr, QEL_UNKNOWN, 0);
      var_assign(copy, v);
      deliver(ctx, vvar(copy, T_OWN));
      return;
    }
  }
}

const char* call_name(const CallContext& ctx) {
  return ctx.function && ctx.function->name ? ctx.function->name : "";
}
