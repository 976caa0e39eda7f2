// numeric.h - the one place of the numeric rules: how bytes, integers and
// floats convert into each other, what every arithmetic, bitwise and
// comparison operator gives for them, and how numbers compare and count as
// true.  The data model (var_compare, element reads and writes), the
// operator rules on handles and every compiled node use these and nothing
// else, so the rules cannot drift apart.
//
// Types are ordered byte < integer < float; two numbers are combined in the
// greater of their types.  Bytes are unsigned 8-bit values and wrap modulo
// 256; integers are 32-bit two's complement and wrap; nothing here has
// undefined behaviour (a float too large for 64 bits, or a NaN, converts to
// the integer 0x8000000000000000 before its low bits are taken).
//
// The operators are named by NumOp, whose values are the operators' token
// codes (the engine checks that they agree), so a compiled node hands its
// token code over as it is.
#pragma once

#include <cstdint>

enum NumOp : uint16_t {
  NUM_BIT_OR = 0x0501,
  NUM_BIT_XOR = 0x0601,
  NUM_BIT_AND = 0x0701,
  NUM_EQ = 0x0801,
  NUM_NE = 0x0802,
  NUM_LT = 0x0901,
  NUM_LE = 0x0902,
  NUM_GT = 0x0903,
  NUM_GE = 0x0904,
  NUM_SHL = 0x0A01,
  NUM_SHR = 0x0A02,
  NUM_ADD = 0x0B01,
  NUM_SUB = 0x0B02,
  NUM_MUL = 0x0C01,
  NUM_DIV = 0x0C02,
  NUM_MOD = 0x0C03,
};

namespace num {

// ---- conversions ----------------------------------------------------------------

// A float truncated toward zero to 64 bits (out of range or NaN: INT64_MIN's
// bits).
inline uint64_t float_bits64(double f) {
  if (f >= -9223372036854775808.0 && f < 9223372036854775808.0) return (uint64_t)(int64_t)f;
  return (uint64_t)INT64_MIN;
}
inline int32_t float_to_int(double f) { return (int32_t)(uint32_t)float_bits64(f); }
inline uint8_t float_to_byte(double f) { return (uint8_t)float_bits64(f); }
inline uint8_t int_to_byte(int32_t l) { return (uint8_t)l; }

// ---- integers ---------------------------------------------------------------------

inline int32_t wrap_add(int32_t a, int32_t b) { return (int32_t)((uint32_t)a + (uint32_t)b); }
inline int32_t wrap_sub(int32_t a, int32_t b) { return (int32_t)((uint32_t)a - (uint32_t)b); }
inline int32_t wrap_mul(int32_t a, int32_t b) { return (int32_t)((uint32_t)a * (uint32_t)b); }

// The shift count is the low 8 bits of the right operand, unsigned; counts
// of 32 or more shift everything out (a right shift keeps the sign).
inline int32_t shift_left(int32_t a, int32_t count) {
  uint32_t c = (uint32_t)count & 0xFF;
  return c >= 32 ? 0 : (int32_t)((uint32_t)a << c);
}
inline int32_t shift_right(int32_t a, int32_t count) {
  uint32_t c = (uint32_t)count & 0xFF;
  if (c >= 32) return a < 0 ? -1 : 0;
  return a >> c;
}

// Signed 32-bit quotient and remainder truncating toward zero (the
// remainder has the dividend's sign); the caller has rejected a zero
// divisor.  The one overflowing case wraps.
inline int32_t int_div(int32_t a, int32_t b) {
  if (b == -1) return (int32_t)(0u - (uint32_t)a);
  return a / b;
}
inline int32_t int_mod(int32_t a, int32_t b) {
  if (b == -1) return 0;
  return a % b;
}

// Whether a three-way comparison's result r satisfies the relation.
inline bool relation_holds(uint16_t op, int r) {
  switch (op) {
    case NUM_EQ: return r == 0;
    case NUM_NE: return r != 0;
    case NUM_LT: return r < 0;
    case NUM_LE: return r <= 0;
    case NUM_GT: return r > 0;
    default: return r >= 0;  // NUM_GE
  }
}

// a op b for two integers (or a byte and an integer, the byte widened):
// arithmetic, bitwise and comparison operators.  `zero` is called for a zero
// divisor and does not return.
template <typename Zero>
[[gnu::always_inline]] inline int32_t int_rule(uint16_t op, int32_t a, int32_t b, Zero zero) {
  switch (op) {
    case NUM_ADD: return wrap_add(a, b);
    case NUM_SUB: return wrap_sub(a, b);
    case NUM_MUL: return wrap_mul(a, b);
    case NUM_DIV:
      if (b == 0) zero();
      return int_div(a, b);
    case NUM_MOD:
      if (b == 0) zero();
      return int_mod(a, b);
    case NUM_BIT_AND: return a & b;
    case NUM_BIT_XOR: return a ^ b;
    case NUM_BIT_OR: return a | b;
    case NUM_SHL: return shift_left(a, b);
    case NUM_SHR: return shift_right(a, b);
    case NUM_EQ: return a == b;
    case NUM_NE: return a != b;
    case NUM_LT: return a < b;
    case NUM_LE: return a <= b;
    case NUM_GT: return a > b;
    default: return a >= b;  // NUM_GE
  }
}

// Whether op on two bytes gives a byte (the arithmetic and bitwise
// operators) rather than an integer 0 or 1 (the comparisons).
inline bool byte_result(uint16_t op) { return op < NUM_EQ || op > NUM_GE; }

// a op b for two bytes: arithmetic modulo 256 (unsigned quotient and
// remainder), bitwise on their integer values keeping the low 8 bits, and
// comparisons as integers; the result's low 8 bits when byte_result(op).
template <typename Zero>
[[gnu::always_inline]] inline int32_t byte_rule(uint16_t op, uint8_t a, uint8_t b, Zero zero) {
  switch (op) {
    case NUM_DIV:
      if (b == 0) zero();
      return (uint8_t)(a / b);
    case NUM_MOD:
      if (b == 0) zero();
      return (uint8_t)(a % b);
    default: {
      int32_t r = int_rule(op, a, b, zero);
      return byte_result(op) ? (uint8_t)r : r;
    }
  }
}

// ---- floats -------------------------------------------------------------------------

enum FloatRule : int { FLOAT_REFUSED = 0, FLOAT_VALUE = 1, FLOAT_TRUTH = 2 };

// x op y for two floats (or a float and a number read as one): the
// arithmetic operators give a float (*f), the comparisons an integer (*i;
// a NaN makes every comparison equal); the others refuse floats.
template <typename Zero>
[[gnu::always_inline]] inline FloatRule float_rule(uint16_t op, double x, double y, double* f,
                                                   int32_t* i, Zero zero) {
  switch (op) {
    case NUM_ADD: *f = x + y; return FLOAT_VALUE;
    case NUM_SUB: *f = x - y; return FLOAT_VALUE;
    case NUM_MUL: *f = x * y; return FLOAT_VALUE;
    case NUM_DIV:
      if (y == 0.0) zero();
      *f = x / y;
      return FLOAT_VALUE;
    case NUM_EQ: case NUM_NE: case NUM_LT: case NUM_LE: case NUM_GT: case NUM_GE:
      *i = relation_holds(op, x < y ? -1 : (x > y ? 1 : 0));
      return FLOAT_TRUTH;
    default:
      return FLOAT_REFUSED;
  }
}

// The three-way comparison of two numbers: as floats when either is one,
// else as integers; a NaN compares equal to everything.
inline int compare_int(int32_t x, int32_t y) { return x < y ? -1 : x > y ? 1 : 0; }
inline int compare_float(double x, double y) { return x < y ? -1 : x > y ? 1 : 0; }

// A float is true when it is not 0.0; a NaN is false.
inline bool float_truth(double f) { return f < 0.0 || f > 0.0; }

}  // namespace num
