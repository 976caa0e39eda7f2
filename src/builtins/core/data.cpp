// data.cpp - data and type builtins: numeric conversions, type and shape
// queries, undefine, array spans, calls by name and Suspend.
#include <cstring>
#include <vector>

#include "builtins/tables.h"
#include "data/memory.h"
#include "data/variable.h"
#include "driver/errors.h"
#include "engine/api.h"
#include "frontend/function.h"
#include "platform/clock.h"

namespace {

// A 32-bit argument value cut to signed 16 bits.
inline int cut16(int32_t v) { return (int16_t)(uint16_t)(uint32_t)v; }

void bi_byte(CallContext& ctx) { return_byte(ctx, arg_byte(ctx, 0)); }

void bi_integer(CallContext& ctx) { return_long(ctx, arg_long(ctx, 0)); }

void bi_float(CallContext& ctx) { return_float(ctx, arg_float(ctx, 0)); }

void bi_DataType(CallContext& ctx) { return_long(ctx, var_type(arg_get(ctx, 0))); }

void bi_DataDimension(CallContext& ctx) { return_long(ctx, var_dims(arg_get(ctx, 0))); }

void bi_defined(CallContext& ctx) { return_long(ctx, var_type(arg_get(ctx, 0)) != QEL_UNKNOWN ? 1 : 0); }

void bi_undefine(CallContext& ctx) { var_undefine(arg_get(ctx, 0)); }

void bi_GetArraySpan(CallContext& ctx) {
  Variable* a = arg_get_checked(ctx, 0, ARG_ARRAY);
  int low = 0;
  int high = var_span(a, &low);
  if (arg_count(ctx) == 2) {
    Variable* out = arg_get(ctx, 1);
    if (!var_is_numeric(out) || var_dims(out) != 0) var_set_shape(out, QEL_INT, 0);
    var_set_long(out, low);
  }
  return_long(ctx, high);
}

void bi_SetArraySpan(CallContext& ctx) {
  Variable* a = arg_get_checked(ctx, 0, ARG_ARRAY);
  int last = arg_count(ctx) - 1;
  int high = cut16(arg_long(ctx, last));
  int low = last == 2 ? cut16(arg_long(ctx, 1)) : 0;
  if (high < 0) report_error(MSG_SPAN_MAXIMUM);
  if (low > 0) report_error(MSG_SPAN_MINIMUM);
  var_set_span(a, low, high);
}

// A copy of the characters of a string argument up to its first zero byte
// (or the end of its span).  Released with mem_free.
char* string_copy(Variable* s) {
  int high = var_span(s);
  if (high < 0) return text_dup("");
  const char* chars = (const char*)var_elem_address(s, 0);
  const void* zero = memchr(chars, 0, (size_t)high + 1);
  size_t n = zero ? (size_t)((const char*)zero - chars) : (size_t)high + 1;
  return text_dup_n(chars, n);
}

void bi_function(CallContext& ctx) {
  char* name = string_copy(arg_get_checked(ctx, 0, ARG_STRING));
  FunctionDef* fn = find_function(name, true);
  mem_free(name);
  // The remaining arguments are passed on as they came, by reference.
  int n = arg_count(ctx) - 1;
  std::vector<Variable*> args((size_t)(n > 0 ? n : 0));
  for (int i = 0; i < n; i++) args[(size_t)i] = arg_get(ctx, i + 1);
  if (Variable* r = call_function(&ctx, fn, args.data(), n)) {
    return_var(ctx, r, RETURN_COPY);
    var_free(r);
  }
}

void bi_Suspend(CallContext& ctx) {
  uint16_t ms = (uint16_t)(uint32_t)arg_long(ctx, 0);
  int32_t ticks = (int32_t)(ms * 18.2 / 1000);
  clock_sleep_past(clock_ticks() + ticks);
}

const BuiltinEntry rows[] = {
    {"byte", bi_byte, 1, 1},
    {"integer", bi_integer, 1, 1},
    {"float", bi_float, 1, 1},
    {"defined", bi_defined, 1, 1},
    {"function", bi_function, 1, ARGS_ANY},
    {"DataType", bi_DataType, 1, 1},
    {"DataDimension", bi_DataDimension, 1, 1},
    {"undefine", bi_undefine, 1, 1},
    {"GetArraySpan", bi_GetArraySpan, 1, 2},
    {"SetArraySpan", bi_SetArraySpan, 2, 3},
    {"Suspend", bi_Suspend, 1, 1},
};

}  // namespace

Rows core_data_rows() { return rows; }
