// varargs.cpp - va_start, va_arg and va_end: reading a script function's
// variable arguments through a va_list record.
#include "builtins/runtime/varargs.h"

#include <cstring>

#include "builtins/tables.h"
#include "data/variable.h"
#include "driver/errors.h"
#include "engine/api.h"

namespace {

// Argument i of the running call `c` as its own handle; message 50 naming
// c's function when there is no such argument.
Variable* call_arg(CallContext* c, long long i) {
  if (i < 0 || i >= c->argc) report_error(MSG_PARAMETER_MISSING, static_cast<int>(i + 1), call_name(*c));
  return arg_get(*c, static_cast<int>(i));
}

// Writes the record (serial of `call`, index) at index 0 of `v`, which is a
// one-dimensional byte array.
void write_record(Variable* v, uint32_t serial, uint16_t index) {
  uint8_t rec[6] = {static_cast<uint8_t>(serial), static_cast<uint8_t>(serial >> 8),
                    static_cast<uint8_t>(serial >> 16), static_cast<uint8_t>(serial >> 24),
                    static_cast<uint8_t>(index), static_cast<uint8_t>(index >> 8)};
  var_put_elems(v, rec, 0, 6);
}

void write_index(Variable* v, uint16_t index) {
  uint8_t rec[2] = {static_cast<uint8_t>(index), static_cast<uint8_t>(index >> 8)};
  var_put_elems(v, rec, 4, 2);
}

// The script function that called this builtin; a va_list needs one.
CallContext* calling_function(CallContext& ctx) {
  if (!ctx.caller) report_error(MSG_VA_LIST_INVALID);
  return ctx.caller;
}

// va_start(v [, last]): starts reading the caller's arguments, after `last`
// when given; the number of arguments left to read.
void bi_va_start(CallContext& ctx) {
  CallContext* f = calling_function(ctx);
  Variable* v = arg_get(ctx, 0);
  int taken = 0;
  if (arg_count(ctx) == 2) {
    Variable* last = arg_get(ctx, 1);
    for (;;) {
      if (taken >= f->argc) report_error(MSG_VA_START_NOT_PARAMETER);
      if (arg_get(*f, taken++) == last) break;
    }
  }
  var_set_shape(v, QEL_BYTE, 1);
  write_record(v, f->serial, static_cast<uint16_t>(taken));
  return_long(ctx, f->argc - taken);
}

// va_arg(v), va_arg(v, k), va_arg(k), va_arg(): see the header of varargs.h.
void bi_va_arg(CallContext& ctx) {
  int n = arg_count(ctx);
  if (n == 0) {
    return_long(ctx, ctx.caller ? ctx.caller->argc : 0);
    return;
  }
  Variable* a = arg_get(ctx, 0);
  if (n == 1 && !va_is_record(a)) {
    int32_t k = arg_long(ctx, 0);
    CallContext* f = ctx.caller;
    if (!f) report_error(MSG_PARAMETER_MISSING, k + 1, call_name(ctx));
    return_var(ctx, call_arg(f, k), RETURN_REF);
    return;
  }
  VaSource src = va_read(a);
  if (n == 2) {
    int32_t k = arg_long(ctx, 1);
    return_var(ctx, call_arg(src.call, static_cast<long long>(src.index) + k), RETURN_REF);
    return;
  }
  Variable* r = call_arg(src.call, src.index);
  write_index(a, static_cast<uint16_t>(src.index + 1));
  return_var(ctx, r, RETURN_REF);
}

// va_end(v): checks the record and makes v undefined.
void bi_va_end(CallContext& ctx) {
  Variable* v = arg_get(ctx, 0);
  if (!va_is_record(v)) report_error(MSG_VA_LIST_INVALID);
  var_undefine(v);
}

const BuiltinEntry kRows[] = {
    {"va_start", bi_va_start, 1, 2},
    {"va_arg", bi_va_arg, 0, 2},
    {"va_end", bi_va_end, 1, 1},
};

}  // namespace

bool va_is_record(Variable* v) {
  if (var_type(v) != QEL_BYTE || var_dims(v) != 1) return false;
  int low = 0;
  int high = var_span(v, &low);
  return low <= 0 && high >= 5 && var_elem_address(v, 0) != nullptr;
}

VaSource va_read(Variable* v) {
  if (!va_is_record(v)) report_error(MSG_VA_LIST_INVALID);
  uint8_t rec[6];
  memcpy(rec, var_elem_address(v, 0), sizeof rec);
  uint32_t serial = rec[0] | (rec[1] << 8) | (rec[2] << 16) | (static_cast<uint32_t>(rec[3]) << 24);
  uint16_t index = static_cast<uint16_t>(rec[4] | (rec[5] << 8));
  // The call is looked up among the running ones, innermost first: a record
  // whose function has returned names no running call.
  for (int d = call_depth() - 1; d >= 0; --d) {
    CallContext* c = call_at(d);
    if (c->serial == serial) return VaSource{c, index};
  }
  report_error(MSG_VA_LIST_INVALID);
}

Variable* va_source_arg(const VaSource& src, int k) {
  return call_arg(src.call, static_cast<long long>(src.index) + k);
}

Rows varargs_rows() { return kRows; }
