// operators.cpp - the meaning of every operator on the values of the stack.
//
// apply_operator first tries the common shapes inline: two plain scalars
// (not elements, no dimension) holding integers, or integers and floats.
// Everything else - bytes, elements, arrays, structures, undefined values
// and every error - goes through the rule table and the general code.
#include "engine/operators.h"

#include <cstdint>

#include "data/value.h"
#include "data/variable.h"
#include "driver/errors.h"
#include "engine/arith.h"
#include "engine/engine_internal.h"
#include "engine/stack_inline.h"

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

// Replaces right operand, operator and left operand by the temporary `res`.
inline void replace_three(ValueStack* s, Variable* res) {
  pop_top(s);
  pop_top(s);
  // The left operand's entry is reused, and entry_set releases what it held, so `res` must be
  // complete before this is called.
  entry_set(s->top, res, OWN_TEMPORARY, false);
}

// Leaves the integer result of a binary operator on the stack, reusing the
// body of a private temporary operand when there is one.
// Both operands are plain scalars here.
inline bool private_int(const StackEntry* e) {
  // Overwriting a value in place is only right when nobody else can see it: the entry owns the
  // handle, the handle has no name or second holder, and the body is not shared.
  if (e->own != OWN_TEMPORARY) return false;
  const Variable* v = e->holder.data.var;
  return v->body->type == QEL_INT && v->body->ref_count == 1 && !v->name && v->refs == 1;
}

inline void push_int_result(ValueStack* s, StackEntry* le, StackEntry* re, int32_t v) {
  // With 2 + 3 and a private left operand, its body becomes 5 and the right operand and operator
  // are popped, leaving the left entry on top.
  if (private_int(le)) {
    le->holder.data.var->body->u.l = v;
    pop_top(s);
    pop_top(s);
    le->lvalue = false;
    return;
  }
  // Here the result is already on top, so the operator and then the left operand are taken out
  // from beneath it.
  if (private_int(re)) {
    re->holder.data.var->body->u.l = v;
    re->lvalue = false;
    pop_second(s);
    pop_second(s);
    return;
  }
  replace_three(s, new_long(v));
}

// Both operands plain integer scalars.  False when the operator is not one
// handled here.
inline bool int_fast(ValueStack* s, uint16_t op, StackEntry* le, StackEntry* re, VarData* lb,
                     int32_t b) {
  int32_t a = lb->u.l;
  switch (op) {
    case TC_ASSIGN:
      if (!le->lvalue) report_error(MSG_NOT_AN_LVALUE);
      lb->u.l = b;
      // Only the right operand and the operator go. The left entry stays, still assignable, as the
      // value of the assignment.
      pop_top(s);
      pop_top(s);
      return true;
    case TC_ADD_ASSIGN:
    case TC_SUB_ASSIGN:
    case TC_MUL_ASSIGN:
    case TC_DIV_ASSIGN:
    case TC_MOD_ASSIGN:
    case TC_AND_ASSIGN:
    case TC_XOR_ASSIGN:
    case TC_OR_ASSIGN:
    case TC_SHL_ASSIGN:
    case TC_SHR_ASSIGN:
      if (!le->lvalue) report_error(MSG_NOT_AN_LVALUE);
      // The rule's base is the plain operator: for 7 -= 3 it is subtraction, and 4 is stored in
      // the left body.
      lb->u.l = int_binary(rule_of(op)->base, a, b);
      pop_top(s);
      pop_top(s);
      return true;
    case TC_ADD:
    case TC_SUB:
    case TC_MUL:
    case TC_DIV:
    case TC_MOD:
    case TC_BIT_AND:
    case TC_BIT_XOR:
    case TC_BIT_OR:
    case TC_SHL:
    case TC_SHR:
    case TC_EQ:
    case TC_NE:
    case TC_LT:
    case TC_LE:
    case TC_GT:
    case TC_GE:
      push_int_result(s, le, re, int_binary(op, a, b));
      return true;
    default:
      return false;
  }
}

inline double num_as_float(const VarData* b) { return b->type == QEL_FLOAT ? b->u.f : (double)b->u.l; }

// Plain integer or float scalars, at least one a float.
bool float_fast(ValueStack* s, uint16_t op, StackEntry* le, StackEntry* re, Variable* l,
                Variable* r) {
  VarData* lb = l->body;
  double a = num_as_float(lb);
  double b = num_as_float(r->body);
  double v;
  int32_t truth;
  // 0 stands for plain assignment, which needs no computation; a compound assignment uses its
  // base, and other operators stand for themselves.
  uint16_t base = token_class(op) == 1 ? (op == TC_ASSIGN ? 0 : rule_of(op)->base) : op;
  if (op == TC_ASSIGN) {
    v = b;
  } else {
    switch (float_rule(base, a, b, &v, &truth, ZeroDivisor{})) {
      case FLOAT_VALUE: break;
      case FLOAT_TRUTH: push_int_result(s, le, re, truth); return true;
      // Nothing has been popped or stored yet, so the general path can take over and apply its own
      // checks.
      default: return false;
    }
  }
  if (token_class(op) == 1) {  // assignments keep the left operand's type
    if (!le->lvalue) report_error(MSG_NOT_AN_LVALUE);
    // An integer on the left is computed as a float first: 5 += 0.75 gives 5.75, and only then
    // does var_set_float put it into the integer variable.
    if (lb->type == QEL_FLOAT) lb->u.f = v;
    else var_set_float(l, v);
    pop_top(s);
    pop_top(s);
    return true;
  }
  // The same privacy test as private_int, for a float. An integer body is not reused here, since
  // its type would have to change.
  if (le->own == OWN_TEMPORARY && lb->type == QEL_FLOAT && lb->ref_count == 1 && !l->name &&
      l->refs == 1) {
    lb->u.f = v;
    pop_top(s);
    pop_top(s);
    le->lvalue = false;
    return true;
  }
  replace_three(s, new_float(v));
  return true;
}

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
  // Relies on the type codes rising from byte through integer to float.
  int t = var_type(l) > var_type(r) ? var_type(l) : var_type(r);
  if (t == QEL_BYTE) {
    unsigned a = var_get_byte(l), b = var_get_byte(r), v;
    switch (op) {
      case TC_ADD: v = a + b; break;
      case TC_SUB: v = a - b; break;
      case TC_MUL: v = a * b; break;
      case TC_DIV:
        if (b == 0) report_error(MSG_DIVIDE_BY_ZERO);
        v = a / b;
        break;
      default:  // TC_MOD
        if (b == 0) report_error(MSG_DIVIDE_BY_ZERO);
        v = a % b;
        break;
    }
    // Byte results keep only their low eight bits: 200 + 100 is 300 and becomes 44, and 5 - 10
    // becomes 251.
    return var_new_byte((uint8_t)v);
  }
  if (t == QEL_INT) return var_new_long(int_binary(op, var_get_long(l), var_get_long(r)));
  double a = var_get_float(l), b = var_get_float(r), v;
  int32_t truth;
  if (float_rule(op, a, b, &v, &truth, ZeroDivisor{}) != FLOAT_VALUE)
    report_error(MSG_INVALID_ON_FLOAT);  // remainder never reaches floats
  return var_new_float(v);
}

Variable* bitwise_scalar(uint16_t op, Variable* l, Variable* r) {
  int32_t v = int_binary(op, var_get_long(l), var_get_long(r));
  // The result is a byte only when both operands are; one integer operand makes it an integer.
  if (var_type(l) == QEL_BYTE && var_type(r) == QEL_BYTE) return var_new_byte((uint8_t)v);
  return var_new_long(v);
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

namespace {

[[gnu::noinline]] void apply_general(ValueStack* s) {
  StackEntry* re = s->top;
  StackEntry* oe = re->below;
  uint16_t op = oe->item->code;
  Variable* r = entry_var(re);
  // Class 0x0D marks the prefix operators, which have no left operand: two entries become one.
  if (token_class(op) == 0x0D) {
    Variable* res = prefix_apply(op, r, re->lvalue);
    pop_top(s);
    entry_set(s->top, res, OWN_TEMPORARY, false);
    return;
  }
  StackEntry* le = oe->below;
  // Tested before the left operand, so an unknown operator is reported as such even when nothing
  // lies beneath it.
  if (!rule_of(op)) report_error(MSG_UNEXPECTED_TOKEN, (unsigned)op, token_spelling(op));
  if (!le || le->item->code != TC_VALUE) report_error(MSG_MISSING_FIRST_OPERAND);
  Variable* res = binary_apply(op, entry_var(le), le->lvalue, r, re->lvalue);
  if (!res) {
    pop_top(s);
    pop_top(s);
    return;
  }
  replace_three(s, res);
}

}  // namespace

// Needs at least two entries, with the operator directly beneath the top.
void apply_operator(ValueStack* s) {
  StackEntry* re = s->top;
  StackEntry* oe = re->below;
  uint16_t op = oe->item->code;
  Variable* r = entry_var(re);
  VarData* rb = r->body;
  if (token_class(op) != 0x0D) {
    StackEntry* le = oe->below;
    if (le && le->item->code == TC_VALUE && rb->dims == 0 && !r->is_element) {
      Variable* l = entry_var(le);
      VarData* lb = l->body;
      if (lb->dims == 0 && !l->is_element) {
        if (lb->type == QEL_INT && rb->type == QEL_INT) {
          if (int_fast(s, op, le, re, lb, rb->u.l)) return;
        } else if ((lb->type == QEL_FLOAT || lb->type == QEL_INT) &&
                   (rb->type == QEL_FLOAT || rb->type == QEL_INT)) {
          if (float_fast(s, op, le, re, l, r)) return;
        }
      }
    }
  } else if (rb->type == QEL_INT && rb->dims == 0 && !r->is_element) {
    // Copied out first, because popping the operand may free the variable or keep it for reuse.
    int32_t v = rb->u.l;
    switch (op) {
      case TC_NEG:
        pop_top(s);
        entry_set(s->top, var_new_long(wrap_sub(0, v)), OWN_TEMPORARY, false);
        return;
      case TC_NOT:
        pop_top(s);
        entry_set(s->top, var_new_long(v == 0), OWN_TEMPORARY, false);
        return;
      case TC_INC:
      case TC_DEC:
        if (!re->lvalue) report_error(MSG_NOT_AN_LVALUE);
        v = wrap_add(v, op == TC_INC ? 1 : -1);
        rb->u.l = v;
        pop_top(s);
        // The result is a temporary and not assignable, so a second ++ applied to it reports an
        // error.
        entry_set(s->top, var_new_long(v), OWN_TEMPORARY, false);
        return;
      default:
        break;
    }
  }
  apply_general(s);
}

void step_value(Variable* v, int d) {
  VarData* b = v->body;
  if (b->type == QEL_INT && plain_scalar(v)) {
    b->u.l = wrap_add(b->u.l, d);
    return;
  }
  // Other types run through a small stack of their own as v += d, so -- is an addition of -1. The
  // reference entry holds v during the step, and clearing the stack drops only that hold.
  ValueStack st;
  push_var(&st, v, OWN_REFERENCE, true);
  push_token(&st, &g_run.add_assign_token, false);
  push_var(&st, var_new_long(d), OWN_TEMPORARY, false);
  apply_operator(&st);
  clear_stack(&st);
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

void postfix_step(ValueStack* s, int d) {
  StackEntry* e = s->top;
  Variable* copy = postfix_apply(entry_var(e), e->lvalue, d);
  entry_set(e, copy, OWN_TEMPORARY, false);
}
