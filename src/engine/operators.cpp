// operators.cpp - the meaning of every operator on values held as handles:
// the operator table with its checks, and the rules for every type.  The
// compiled nodes compute plain numbers themselves and come here for
// everything else - bytes, elements, arrays, structures, undefined values
// and every error.
#include "engine/operators.h"

#include <cstdint>

#include "data/value.h"
#include "data/variable.h"
#include "driver/errors.h"
#include "engine/arith.h"
#include "engine/temporaries.h"

using namespace engine;

namespace {

// Computes an operator on operands lying on the value stack and leaves one entry as its value.
// apply_operator looks at the operator beneath the top and hands plain numbers to int_fast or
// float_fast, which either finish the stack change or return false with the stack untouched.
// apply_general can therefore start afresh: binary_apply and prefix_apply find the rule, check the
// operands and compute on handles. Evaluators without a value stack enter at these two. A null
// result means an assignment, whose left entry stays as the value.
enum : uint16_t {
  OP_REMOVE_OPERANDS = 0x001,
  OP_LEFT_UNDEFINED_OK = 0x002,
  OP_LEFT_LVALUE = 0x004,
  OP_RIGHT_LVALUE = 0x008,
  OP_LEFT_ARRAY_OK = 0x010,
  OP_RIGHT_ARRAY_OK = 0x020,
  OP_LEFT_STRUCT_OK = 0x040,
  OP_RIGHT_STRUCT_OK = 0x080,
  OP_NO_FLOAT = 0x100,
};

enum Impl : uint8_t {
  IMPL_ASSIGN,
  IMPL_COMPOUND,
  IMPL_BITWISE,
  IMPL_COMPARE,
  IMPL_ADD,
  IMPL_SUB,
  IMPL_MUL,
  IMPL_DIV,
  IMPL_MOD,
  IMPL_NOT,
  IMPL_COMPLEMENT,
  IMPL_COPY,
  IMPL_NEGATE,
  IMPL_PRE_STEP,
};

struct OperatorRule {
  uint16_t checks;
  Impl impl;
  uint16_t base;  // compound assignments: the plain operator they apply (the
                  // table's eq_of; for the others it only names the spelling)
};

// Expands the operator table into one case per code, each with its own static rule, so the pointer
// stays valid for the whole run. Codes outside the table give null.
const OperatorRule* rule_of(uint16_t code) {
  switch (code) {
#define OPERATOR(name, value, spelling, checks, impl, eq_of) \
  case name: {                                              \
    static const OperatorRule r = {checks, impl, eq_of};    \
    return &r;                                              \
  }
#include "frontend/operators.def"
#undef OPERATOR
    default:
      return nullptr;
  }
}

inline bool plain_scalar(const Variable* v) { return v->body->dims == 0 && !v->is_element; }

// ---- the general path -------------------------------------------------------

void check_operand(bool is_lvalue, Variable* v, uint16_t checks, bool left) {
  uint16_t lvalue = left ? OP_LEFT_LVALUE : OP_RIGHT_LVALUE;
  uint16_t array_ok = left ? OP_LEFT_ARRAY_OK : OP_RIGHT_ARRAY_OK;
  uint16_t struct_ok = left ? OP_LEFT_STRUCT_OK : OP_RIGHT_STRUCT_OK;
  // The right operand must be defined for every operator; only the left may be excused. The order
  // of these checks decides which error is reported when several apply.
  if (!left || !(checks & OP_LEFT_UNDEFINED_OK)) var_is_defined(v, true);
  if ((checks & lvalue) && !is_lvalue) report_error(MSG_NOT_AN_LVALUE);
  int dims = var_dims(v);
  if (dims > 0 && !(checks & array_ok)) report_error(MSG_INVALID_ON_ARRAY);
  if (dims == 0 && var_type(v) == QEL_STRUCT && !(checks & struct_ok)) report_error(MSG_INVALID_ON_STRUCTURE);
  if ((checks & OP_NO_FLOAT) && dims == 0 && var_type(v) == QEL_FLOAT) report_error(MSG_INVALID_ON_FLOAT);
}

// Arithmetic on two numeric scalars in the greater of their types.
Variable* arith_scalar(uint16_t op, Variable* l, Variable* r) {
  int t = var_type(l) > var_type(r) ? var_type(l) : var_type(r);
  if (t == QEL_BYTE) return var_new_byte((uint8_t)byte_rule(op, var_get_byte(l), var_get_byte(r), ZeroDivisor{}));
  if (t == QEL_INT) return var_new_long(int_binary(op, var_get_long(l), var_get_long(r)));
  double a = var_get_float(l), b = var_get_float(r), v;
  int32_t truth;
  if (float_rule(op, a, b, &v, &truth, ZeroDivisor{}) != FLOAT_VALUE)
    report_error(MSG_INVALID_ON_FLOAT);  // remainder never reaches floats
  return var_new_float(v);
}

// The bitwise operators on the operands' integer values; a byte result when
// both are bytes.
Variable* bitwise_scalar(uint16_t op, Variable* l, Variable* r) {
  if (var_type(l) == QEL_BYTE && var_type(r) == QEL_BYTE)
    return var_new_byte((uint8_t)byte_rule(op, var_get_byte(l), var_get_byte(r), ZeroDivisor{}));
  return var_new_long(int_binary(op, var_get_long(l), var_get_long(r)));
}

// + and - where at least one operand is an array view.
Variable* array_add_sub(uint16_t op, Variable* l, Variable* r) {
  bool la = var_dims(l) > 0, ra = var_dims(r) > 0;
  // Two arrays can only be subtracted, which gives an integer rather than a view.
  if (la && ra) {
    if (op == TC_ADD) report_error(MSG_CANNOT_ADD_ARRAYS);
    return var_new_long(var_difference(l, r));
  }
  Variable* arr = la ? l : r;
  int32_t n = var_get_long(la ? r : l);
  // Checked before the sign is turned, so the negation below cannot overflow.
  if (n < -32768 || n > 32767) report_error(MSG_ARRAY_OFFSET_TOO_LARGE);
  return var_view(arr, op == TC_ADD ? (int)n : -(int)n);
}

// The result of a plain binary operator (not an assignment).
Variable* binary_result(uint16_t op, Impl impl, Variable* l, Variable* r) {
  switch (impl) {
    case IMPL_COMPARE:
      return var_new_long(relation_holds(op, var_compare(l, r)));
    case IMPL_ADD:
    case IMPL_SUB:
      if (var_dims(l) > 0 || var_dims(r) > 0) return array_add_sub(op, l, r);
      return arith_scalar(op, l, r);
    case IMPL_BITWISE:
      return bitwise_scalar(op, l, r);
    // Multiplication, division and remainder end up here.
    default:
      return arith_scalar(op, l, r);
  }
}

// Every case returns a new variable, never the operand itself, so a caller can release the operand
// and keep the result.
Variable* unary_result(uint16_t op, Impl impl, Variable* r) {
  switch (impl) {
    case IMPL_NOT:
      return var_new_long(!var_truth(r));
    case IMPL_COMPLEMENT: {
      Variable* res = var_new(nullptr, var_type(r), 0);
      var_set_long(res, ~var_get_long(r));
      return res;
    }
    case IMPL_COPY: {
      Variable* res = var_new(nullptr, var_type(r), 0);
      var_assign(res, r);
      return res;
    }
    case IMPL_NEGATE:
      switch (var_type(r)) {
        case QEL_BYTE: return var_new_byte((uint8_t)(0u - var_get_byte(r)));
        case QEL_FLOAT: return var_new_float(-var_get_float(r));
        // Goes through wrap_sub because negating the smallest integer directly is undefined in
        // C++.
        default: return var_new_long(wrap_sub(0, var_get_long(r)));
      }
    default: {  // IMPL_PRE_STEP
      // The operand is changed first and then copied, so the result is the new value but separate
      // from the variable.
      step_value(r, op == TC_INC ? 1 : -1);
      Variable* res = var_new(nullptr, QEL_UNKNOWN, 0);
      var_assign(res, r);
      return res;
    }
  }
}

}  // namespace

namespace engine {

Variable* binary_apply(uint16_t op, Variable* l, bool l_lvalue, Variable* r, bool r_lvalue) {
  const OperatorRule* rule = rule_of(op);
  if (!rule) report_error(MSG_UNEXPECTED_TOKEN, (unsigned)op, token_spelling(op));
  // A compound assignment is checked by its own rule alone; the rule of its base operator supplies
  // only the impl.
  check_operand(l_lvalue, l, rule->checks, true);
  check_operand(r_lvalue, r, rule->checks, false);
  switch (rule->impl) {
    case IMPL_ASSIGN:
      var_assign(l, r);
      return nullptr;
    case IMPL_COMPOUND: {
      uint16_t base = rule->base;
      // The result is worked out in a temporary and then assigned, so var_assign settles how it
      // fits the type of `l`.
      Variable* res = binary_result(base, rule_of(base)->impl, l, r);
      var_assign(l, res);
      var_free(res);
      return nullptr;
    }
    default:
      return binary_result(op, rule->impl, l, r);
  }
}

Variable* prefix_apply(uint16_t op, Variable* r, bool r_lvalue) {
  const OperatorRule* rule = rule_of(op);
  if (!rule) report_error(MSG_UNEXPECTED_TOKEN, (unsigned)op, token_spelling(op));
  // A prefix operator's operand counts as the right one, so its rule uses the right-hand flags.
  check_operand(r_lvalue, r, rule->checks, false);
  return unary_result(op, rule->impl, r);
}

uint16_t compound_base(uint16_t op) {
  const OperatorRule* rule = rule_of(op);
  // Plain operators also carry a base, so the impl is tested too; without that they would pass for
  // compound assignments.
  return rule && rule->impl == IMPL_COMPOUND ? rule->base : 0;
}

}  // namespace engine

// Adds d to v by the rules of +=: a number steps, a view moves.
void step_value(Variable* v, int d) {
  VarData* b = v->body;
  if (b->type == QEL_INT && plain_scalar(v)) {
    b->u.l = wrap_add(b->u.l, d);
    return;
  }
  Variable* by = new_long(d);
  binary_apply(TC_ADD_ASSIGN, v, true, by, false);
  release_temporary(by);
}

Variable* engine::postfix_apply(Variable* v, bool lvalue, int d) {
  if (!lvalue) report_error(MSG_NOT_AN_LVALUE);
  var_is_defined(v, true);
  VarData* b = v->body;
  if (b->type == QEL_INT && plain_scalar(v)) {
    int32_t old = b->u.l;
    b->u.l = wrap_add(old, d);
    return new_long(old);
  }
  // The old value must be copied before step_value changes v.
  Variable* copy = var_new(nullptr, QEL_UNKNOWN, 0);
  var_assign(copy, v);
  step_value(v, d);
  return copy;
}
