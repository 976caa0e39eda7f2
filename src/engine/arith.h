// arith.h - the integer and float rules of the operators, shared by the
// operator rules on handles (operators.cpp) and the compiled trees
// (tree.cpp).  32-bit integers wrap around; nothing here has undefined
// behaviour.
#pragma once

#include <cstdint>

#include "driver/errors.h"
#include "frontend/token.h"

namespace engine {

inline int32_t wrap_add(int32_t a, int32_t b) { return (int32_t)((uint32_t)a + (uint32_t)b); }
inline int32_t wrap_sub(int32_t a, int32_t b) { return (int32_t)((uint32_t)a - (uint32_t)b); }
inline int32_t wrap_mul(int32_t a, int32_t b) { return (int32_t)((uint32_t)a * (uint32_t)b); }

inline int32_t shift_left(int32_t a, int32_t count) {
  uint32_t c = (uint32_t)count & 0xFF;
  return c >= 32 ? 0 : (int32_t)((uint32_t)a << c);
}

inline int32_t shift_right(int32_t a, int32_t count) {
  uint32_t c = (uint32_t)count & 0xFF;
  if (c >= 32) return a < 0 ? -1 : 0;
  return a >> c;
}

// Signed 32-bit quotient and remainder truncating toward zero; the caller
// has rejected a zero divisor.  The one overflowing case wraps.
inline int32_t int_div(int32_t a, int32_t b) {
  if (b == -1) return (int32_t)(0u - (uint32_t)a);
  return a / b;
}
inline int32_t int_mod(int32_t a, int32_t b) {
  if (b == -1) return 0;
  return a % b;
}

inline bool relation_holds(uint16_t op, int r) {
  switch (op) {
    case TC_EQ: return r == 0;
    case TC_NE: return r != 0;
    case TC_LT: return r < 0;
    case TC_LE: return r <= 0;
    case TC_GT: return r > 0;
    default: return r >= 0;  // TC_GE
  }
}

// Reports a zero divisor (message 54) when called; the callers' own
// kinds set the error position first.
struct ZeroDivisor {
  [[noreturn]] void operator()() const { report_error(MSG_DIVIDE_BY_ZERO); }
};

// a op b for the plain arithmetic, bitwise and comparison operators on two
// integers; `zero` is called for a zero divisor and does not return.  The
// one integer rule of every evaluator.
template <typename Zero>
[[gnu::always_inline]] inline int32_t int_rule(uint16_t op, int32_t a, int32_t b, Zero zero) {
  switch (op) {
    case TC_ADD: return wrap_add(a, b);
    case TC_SUB: return wrap_sub(a, b);
    case TC_MUL: return wrap_mul(a, b);
    case TC_DIV:
      if (b == 0) zero();
      return int_div(a, b);
    case TC_MOD:
      if (b == 0) zero();
      return int_mod(a, b);
    case TC_BIT_AND: return a & b;
    case TC_BIT_XOR: return a ^ b;
    case TC_BIT_OR: return a | b;
    case TC_SHL: return shift_left(a, b);
    case TC_SHR: return shift_right(a, b);
    case TC_EQ: return a == b;
    case TC_NE: return a != b;
    case TC_LT: return a < b;
    case TC_LE: return a <= b;
    case TC_GT: return a > b;
    default: return a >= b;  // TC_GE
  }
}

inline int32_t int_binary(uint16_t op, int32_t a, int32_t b) { return int_rule(op, a, b, ZeroDivisor{}); }

enum FloatRule : int { FLOAT_REFUSED = 0, FLOAT_VALUE = 1, FLOAT_TRUTH = 2 };

// x op y for two floats: the arithmetic operators give a float (*f), the
// comparisons an integer (*i; a NaN compares equal); the other operators
// refuse floats.  `zero` as for int_rule.  The one float rule of every
// evaluator.
template <typename Zero>
[[gnu::always_inline]] inline FloatRule float_rule(uint16_t op, double x, double y, double* f,
                                                   int32_t* i, Zero zero) {
  switch (op) {
    case TC_ADD: *f = x + y; return FLOAT_VALUE;
    case TC_SUB: *f = x - y; return FLOAT_VALUE;
    case TC_MUL: *f = x * y; return FLOAT_VALUE;
    case TC_DIV:
      if (y == 0.0) zero();
      *f = x / y;
      return FLOAT_VALUE;
    case TC_EQ: case TC_NE: case TC_LT: case TC_LE: case TC_GT: case TC_GE:
      *i = relation_holds(op, x < y ? -1 : (x > y ? 1 : 0));
      return FLOAT_TRUTH;
    default:
      return FLOAT_REFUSED;
  }
}

inline bool float_truth(double f) { return f < 0.0 || f > 0.0; }  // a NaN is false

}  // namespace engine
