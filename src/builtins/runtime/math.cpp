// math.cpp - the math builtins.
//
// Each builtin reads its numbers as doubles, runs the C library function
// and returns a float.  A mathematical error does not stop the script: as
// the DOS math library did, the builtin writes "<name>: <kind> error" to
// standard error, sets errno (ERANGE for an overflow, EDOM otherwise) and
// returns the library's result.  Errors are read from the floating-point
// exception flags and errno the library leaves behind:
//   invalid operation / EDOM  -> DOMAIN
//   division by zero (pole)   -> SING
//   overflow                  -> OVERFLOW
//   underflow                 -> silently 0
// errno is left as it was when nothing is reported.
#include <cerrno>
#include <cfenv>
#include <cmath>
#include <cstdint>
#include <cstdio>

#include "builtins/tables.h"

namespace {

using Fn1 = double (*)(double);
using Fn2 = double (*)(double, double);

double number_arg(CallContext& ctx, int i) {
  return arg_float(ctx, i);
}

// The error state of the math library around one call.
struct MathCall {
  int saved_errno;

  MathCall() : saved_errno(errno) {
    errno = 0;
    std::feclearexcept(FE_ALL_EXCEPT);
  }

  // Inspects what the call raised and reports it under `name`; returns the
  // result the script sees.
  double finish(const char* name, double r) {
    int raised = std::fetestexcept(FE_INVALID | FE_DIVBYZERO | FE_OVERFLOW | FE_UNDERFLOW);
    int err = errno;
    const char* kind = nullptr;
    int code = EDOM;
    if ((raised & FE_INVALID) || err == EDOM) {
      kind = "DOMAIN";
    } else if (raised & FE_DIVBYZERO) {
      kind = "SING";
    } else if ((raised & FE_OVERFLOW) || (err == ERANGE && std::isinf(r))) {
      kind = "OVERFLOW";
      code = ERANGE;
    } else if ((raised & FE_UNDERFLOW) || err == ERANGE) {
      errno = saved_errno;
      return 0.0;
    }
    if (!kind) {
      errno = saved_errno;
      return r;
    }
    std::fflush(stdout);
    std::fprintf(stderr, "%s: %s error\n", name, kind);
    errno = code;
    return r;
  }
};

double call1(const char* name, Fn1 fn, double x) {
  MathCall guard;
  volatile double in = x;  // keeps the computation after the flags are cleared
  volatile double r = fn(in);
  return guard.finish(name, r);
}

double call2(const char* name, Fn2 fn, double x, double y) {
  MathCall guard;
  volatile double in_x = x;
  volatile double in_y = y;
  volatile double r = fn(in_x, in_y);
  return guard.finish(name, r);
}

#define UNARY(name)                                                  \
  void bi_##name(CallContext& ctx) {                                 \
    double x = number_arg(ctx, 0);                                   \
    return_float(ctx, call1(#name, static_cast<Fn1>(std::name), x)); \
  }

// The second argument is checked before the first.
#define BINARY(name)                                                    \
  void bi_##name(CallContext& ctx) {                                    \
    double y = number_arg(ctx, 1);                                      \
    double x = number_arg(ctx, 0);                                      \
    return_float(ctx, call2(#name, static_cast<Fn2>(std::name), x, y)); \
  }

UNARY(acos)
UNARY(asin)
UNARY(atan)
BINARY(atan2)
UNARY(cos)
UNARY(sin)
UNARY(tan)
UNARY(cosh)
UNARY(sinh)
UNARY(tanh)
UNARY(exp)
UNARY(log)
UNARY(log10)
BINARY(pow)
UNARY(sqrt)
UNARY(ceil)
UNARY(fabs)
UNARY(floor)
BINARY(fmod)

#undef UNARY
#undef BINARY

// Makes `v` a numeric scalar (of type `kind` when it is not one) so that a
// second result can be written into it with the usual conversions.
void make_numeric_scalar(Variable* v, VarType kind) {
  if (var_dims(v) != 0 || !var_is_numeric(v)) var_set_shape(v, kind, 0);
}

void bi_frexp(CallContext& ctx) {
  Variable* exp_var = arg_get(ctx, 1);
  double x = number_arg(ctx, 0);
  int e = 0;
  double m = std::frexp(x, &e);
  make_numeric_scalar(exp_var, QEL_INT);
  var_set_long(exp_var, (int16_t)e);
  return_float(ctx, m);
}

void bi_modf(CallContext& ctx) {
  Variable* whole_var = arg_get(ctx, 1);
  double x = number_arg(ctx, 0);
  double whole = 0.0;
  double frac = std::modf(x, &whole);
  make_numeric_scalar(whole_var, QEL_FLOAT);
  var_set_float(whole_var, whole);
  return_float(ctx, frac);
}

// The exponent is an integer used as a 16-bit value.
void bi_ldexp(CallContext& ctx) {
  int16_t n = (int16_t)(uint16_t)(uint32_t)arg_long(ctx, 1);
  double x = number_arg(ctx, 0);
  MathCall guard;
  volatile double in = x;
  volatile int in_n = n;
  volatile double r = std::ldexp(in, in_n);
  return_float(ctx, guard.finish("ldexp", r));
}

const BuiltinEntry MATH_ROWS[] = {
    {"acos", bi_acos, 1, 1},   {"asin", bi_asin, 1, 1},   {"atan", bi_atan, 1, 1},
    {"atan2", bi_atan2, 2, 2}, {"cos", bi_cos, 1, 1},     {"sin", bi_sin, 1, 1},
    {"tan", bi_tan, 1, 1},     {"cosh", bi_cosh, 1, 1},   {"sinh", bi_sinh, 1, 1},
    {"tanh", bi_tanh, 1, 1},   {"exp", bi_exp, 1, 1},     {"frexp", bi_frexp, 2, 2},
    {"ldexp", bi_ldexp, 2, 2}, {"log", bi_log, 1, 1},     {"log10", bi_log10, 1, 1},
    {"modf", bi_modf, 2, 2},   {"pow", bi_pow, 2, 2},     {"sqrt", bi_sqrt, 1, 1},
    {"ceil", bi_ceil, 1, 1},   {"fabs", bi_fabs, 1, 1},   {"floor", bi_floor, 1, 1},
    {"fmod", bi_fmod, 2, 2},
};

}  // namespace

Rows math_rows() { return MATH_ROWS; }
