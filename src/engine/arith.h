// arith.h - the numeric rules (data/numeric.h) as the engine uses them: by
// the operators' token codes, which are the rules' NumOp values.
#pragma once

#include <cstdint>

#include "data/numeric.h"
#include "driver/errors.h"
#include "frontend/token.h"

namespace engine {

// The rules name the operators by their token codes.
constexpr bool same_code(NumOp a, TokenCode b) { return (unsigned)a == (unsigned)b; }
static_assert(same_code(NUM_ADD, TC_ADD) && same_code(NUM_SUB, TC_SUB) &&
              same_code(NUM_MUL, TC_MUL) && same_code(NUM_DIV, TC_DIV) &&
              same_code(NUM_MOD, TC_MOD) && same_code(NUM_BIT_AND, TC_BIT_AND) &&
              same_code(NUM_BIT_XOR, TC_BIT_XOR) && same_code(NUM_BIT_OR, TC_BIT_OR) &&
              same_code(NUM_SHL, TC_SHL) && same_code(NUM_SHR, TC_SHR) &&
              same_code(NUM_EQ, TC_EQ) && same_code(NUM_NE, TC_NE) && same_code(NUM_LT, TC_LT) &&
              same_code(NUM_LE, TC_LE) && same_code(NUM_GT, TC_GT) && same_code(NUM_GE, TC_GE));

using num::byte_rule;
using num::float_rule;
using num::float_truth;
using num::FloatRule;
using num::FLOAT_REFUSED;
using num::FLOAT_TRUTH;
using num::FLOAT_VALUE;
using num::int_rule;
using num::relation_holds;
using num::wrap_add;
using num::wrap_mul;
using num::wrap_sub;

// Reports a zero divisor (message 54) when called; the callers' own
// kinds set the error position first.
struct ZeroDivisor {
  [[noreturn]] void operator()() const { report_error(MSG_DIVIDE_BY_ZERO); }
};

inline int32_t int_binary(uint16_t op, int32_t a, int32_t b) { return int_rule(op, a, b, ZeroDivisor{}); }

}  // namespace engine
