// eval.cpp - evaluating expressions straight from the token stream.
//
// Operands and pending operators lie on the ValueStack; the minimum class
// of an operand's evaluation is the class of the operator beneath it, so
// operators of a higher class bind inside it.  A right operand that is a
// single name or literal followed by an operator that cannot extend it is
// pushed directly instead of through a nested evaluation - the nested
// evaluation would consume exactly that one token.
#include "engine/eval.h"

#include "builtins/core/registry.h"
#include "data/memory.h"
#include "data/value.h"
#include "data/variable.h"
#include "driver/errors.h"
#include "engine/call.h"
#include "engine/engine_internal.h"
#include "engine/operators.h"
#include "engine/stack_inline.h"
#include "frontend/function.h"

using namespace engine;

namespace {

inline bool truth_of(Variable* v) {
  VarData* b = v->body;
  if (b->type == QEL_INT && b->dims == 0 && !v->is_element) return b->u.l != 0;
  return var_truth(v);
}

// Class of the operator entry directly beneath the top operand. It is 0 when nothing lies beneath,
// so an operand on a fresh stack accepts operators of any class above 0.
inline unsigned second_class(const ValueStack* s) {
  const StackEntry* t = s->top;
  return (t && t->below) ? token_class(t->below->item->code) : 0;
}

// Pushes the operand of a single TC_VALUE or TC_LOCAL token.
inline void push_operand(CallContext* frame, ValueStack* stack, Token* t, bool e) {
  // A skipped operand still pushes one entry, so the pops and counts of the callers hold whether
  // or not the code is executing.
  if (!e) {
    push_skip(stack);
  } else if (t->code == TC_LOCAL) {
    push_var(stack, local_fetch(frame, t->data.slot), OWN_REFERENCE, true);
  } else {
    // A named variable goes on as an lvalue, an unnamed literal does not, which keeps later index
    // and member steps from handing out references into a literal.
    push_token(stack, t, t->data.var->name != nullptr);
  }
}

// && and ||, with the left operand on top; answers the position after the
// right operand.
Token* eval_logical(CallContext* frame, ValueStack* stack, Token* op, bool* has_value, bool e) {
  bool t = e ? truth_of(entry_var(stack->top)) : false;
  // r tells whether the right operand is really evaluated. For 0 && f() t is false, so f() is only
  // scanned and t stays the answer; for 0 || f() r is true and f() decides. While skipping, r is
  // false for both operators.
  bool r = op->code == TC_LOG_AND ? t : (!t && e);
  push_token(stack, op, false);
  Token* p = next_token(op);
  bool ok = eval_expression(frame, stack, &p, nullptr, has_value, r, false, true);
  if (!ok || !*has_value) report_error(MSG_LOGICAL_OPERAND_FAILED);
  if (r) t = truth_of(entry_var(stack->top));
  // Drops the right operand and the operator; the left operand's entry remains and is overwritten
  // with the result.
  pop_top(stack);
  pop_top(stack);
  if (e) entry_set(stack->top, var_new_long(t), OWN_TEMPORARY, false);
  else entry_to_skip(stack->top);
  return p;
}

// ?: with the condition on top; answers the position after the second
// branch.
Token* eval_conditional(CallContext* frame, ValueStack* stack, Token* q, bool* has_value,
                        bool e) {
  bool t = e ? truth_of(entry_var(stack->top)) : false;
  pop_top(stack);
  Token* p = next_token(q);
  // The branches get a stack of their own, so an operator waiting beneath the condition does not
  // limit what binds inside them.
  ValueStack branch;
  bool ok = eval_expression(frame, &branch, &p, nullptr, has_value, t, false, true);
  if (!ok || !*has_value) report_error(MSG_CONDITIONAL_FAILED);
  if (t) move_top(&branch, stack);
  else pop_top(&branch);
  if (p->code != TC_COND_COLON) report_error(MSG_CONDITIONAL_MISSING_COLON);
  p = next_token(p);
  // Both branches are walked to find where the expression ends, but at most one is executed; with
  // e false neither is.
  ok = eval_expression(frame, &branch, &p, nullptr, has_value, !t && e, false, true);
  if (!ok || !*has_value) report_error(MSG_CONDITIONAL_FAILED);
  // While skipping, t is false, so the first branch's placeholder is dropped and the second's
  // moved: one entry is handed over in every case.
  if (!t) move_top(&branch, stack);
  else pop_top(&branch);
  clear_stack(&branch);
  return p;
}

// The index value of an index expression's result (message 38).
inline int index_of(Variable* iv) {
  VarData* b = iv->body;
  // Indexes wrap to signed 16 bits: 65535 becomes -1 and 70000 becomes 4464. The general path
  // below wraps the same way, so both must change together.
  if (b->type == QEL_INT && b->dims == 0 && !iv->is_element) return (int16_t)(uint16_t)b->u.l;
  if (var_type(iv) == QEL_UNKNOWN || var_dims(iv) != 0) report_error(MSG_INDEX_FAILED);
  return (int16_t)(uint16_t)var_get_long(iv);
}

}  // namespace

namespace engine {

void index_value(CallContext* frame, ValueStack* stack, Token* open) {
  Token* close = open->match;
  Token* p = next_token(open);
  int index;
  // An index of one name or literal is read without a nested evaluation or a second stack.
  if ((p->code == TC_LOCAL || p->code == TC_VALUE) && next_token(p) == close) {
    index = index_of(p->code == TC_LOCAL ? local_fetch(frame, p->data.slot) : p->data.var);
  } else {
    ValueStack inner;
    bool hv = false;
    // Passing the closing bracket as the end makes empty brackets an error, and the check that p
    // reached it rejects leftover tokens.
    bool ok = eval_expression(frame, &inner, &p, close, &hv, true, false, true);
    if (!ok || !hv || p != close) report_error(MSG_INDEX_FAILED);
    index = index_of(entry_var(inner.top));
    clear_stack(&inner);
  }
  StackEntry* te = stack->top;
  Variable* v = entry_var(te);
  // A variable without type or dimensions is let through to var_element; only a scalar that
  // already has a type is refused.
  if (var_dims(v) == 0 && var_type(v) != QEL_UNKNOWN) report_error(MSG_NOT_AN_ARRAY);
  Variable* el = var_element(v, index);
  // Setting the entry gives up the temporary base, so the element is copied out first. For an
  // lvalue the element itself is kept, so that an assignment reaches the array.
  if (!te->lvalue) {
    Variable* copy = var_new(nullptr, QEL_UNKNOWN, 0);
    var_assign(copy, el);
    var_free(el);
    el = copy;
  }
  entry_set(te, el, OWN_TEMPORARY, te->lvalue);
}

void member_value(ValueStack* stack, Atom name) {
  if (!name || !*name) report_error(MSG_MEMBER_NAME_MISSING);
  StackEntry* te = stack->top;
  Variable* v = entry_var(te);
  // Taking a member of an unset variable turns it into a structure, even when the member is only
  // read.
  if (var_type(v) == QEL_UNKNOWN && var_dims(v) == 0) var_set_shape(v, QEL_STRUCT, 0);
  if (var_type(v) != QEL_STRUCT || var_dims(v) != 0) report_error(MSG_NOT_A_STRUCTURE);
  Variable* m = member_find_atom(var_members(v), name, true);
  // A member of an lvalue stays in its structure and is passed by reference; one of a temporary is
  // copied before the entry lets go of the structure.
  if (te->lvalue) {
    entry_set(te, m, OWN_REFERENCE, true);
  } else {
    Variable* copy = var_new(nullptr, QEL_UNKNOWN, 0);
    var_assign(copy, m);
    entry_set(te, copy, OWN_TEMPORARY, false);
  }
}

// Builds the array of a braced list, calling itself for nested braces. Starting from an unknown
// type, {{1,2},{3,4}} first yields an inner integer array of one dimension, which makes the outer
// one two-dimensional; the second inner list is then built with that type and one dimension. The
// caller owns the result.
Variable* eval_array_init(CallContext* frame, Token* open, VarType type, int dims) {
  Variable* result = var_new(nullptr, type, dims);
  Token* close = open->match;
  Token* p = next_token(open);
  int i = 0;
  ValueStack work;
  for (;;) {
    if (p->code == TC_BLOCK_BEGIN) {
      Variable* sub = eval_array_init(frame, p, type, dims > 0 ? dims - 1 : 0);
      push_var(&work, sub, OWN_TEMPORARY, false);
      p = next_token(p->match);
    } else {
      bool hv = false;
      // Commas are not allowed inside an element here, because they separate the elements.
      bool ok = eval_expression(frame, &work, &p, close, &hv, true, false, false);
      if (!ok || !hv) report_error(MSG_INITIALIZER_ELEMENT_FAILED);
    }
    Variable* el = entry_var(work.top);
    if (type == QEL_UNKNOWN) {
      type = var_type(el);
      dims = var_dims(el) + 1;
      var_set_shape(result, type, dims);
    }
    // Each element must have one dimension fewer than the array; a null element is accepted in its
    // place.
    if (var_dims(el) != dims - 1 && !(dims != 0 && var_is_null(el))) report_error(MSG_INITIALIZER_DIMENSION);
    Variable* slot = var_element(result, i);
    var_assign(slot, el);
    var_free(slot);
    pop_top(&work);
    if (p == close) break;
    if (p->code != TC_COMMA) report_error(MSG_INITIALIZER_COMMA);
    p = next_token(p);
    // A trailing comma is accepted: {1,2,} has two elements.
    if (p == close) break;
    i++;
  }
  clear_stack(&work);
  return result;
}

}  // namespace engine

// Evaluates one expression from *pos, leaving its value on top of `stack` and *pos at the token
// that stopped it. With e false the same tokens are walked with placeholders and no side effects.
// *has_value tells whether an entry was left; the return value is also true when only a semicolon
// was consumed.
bool eval_expression(CallContext* frame, ValueStack* stack, Token** pos, Token* end,
                     bool* has_value, bool e, bool consume_semicolon, bool allow_comma) {
  check_stack();
  Token* t = *pos;
  if (t == end) report_error(MSG_EXPRESSION_FAILED);
  *has_value = true;
  bool produced = true;

  // The primary operand.
  switch (t->code) {
    case TC_VALUE:
    case TC_LOCAL:
      push_operand(frame, stack, t, e);
      t = next_token(t);
      break;
    case TC_GROUP_BEGIN: {
      Token* close = t->match;
      Token* p = next_token(t);
      ValueStack inner;
      bool ok = eval_expression(frame, &inner, &p, close, has_value, e, false, true);
      if (!ok || p != close) report_error(MSG_PARENTHESES_FAILED);
      if (*has_value) move_top(&inner, stack);
      clear_stack(&inner);
      t = next_token(close);
      break;
    }
    case TC_CALL_BEGIN:
      // The name is looked up at the first executed call and the token rewritten in place, so
      // later passes go straight to the bound case. A skipped call stays unbound.
      if (e) {
        char* name = t->data.text;
        FunctionDef* fn = find_function(name, true);
        mem_free(name);
        t->code = TC_CALL_BOUND;
        t->data.fn = fn;
      }
      [[fallthrough]];
    case TC_CALL_BOUND:
      // A function that returns nothing still leaves a placeholder, since the operator loop needs
      // an operand on top.
      if (!e) push_skip(stack);
      else if (!call_with_arguments(frame, stack, t)) push_placeholder(stack, 0);
      t = next_token(t->match);
      break;
    default:
      if (token_class(t->code) == 0x0D) {  // prefix operator
        // The operator goes beneath its operand, so the nested evaluation takes only operators of
        // a class above 0x0D.
        push_token(stack, t, false);
        Token* p = next_token(t);
        bool ok = eval_expression(frame, stack, &p, end, has_value, e, false, true);
        if (!ok || !*has_value) report_error(MSG_UNARY_OPERAND_FAILED, token_spelling(p->code));
        if (e) apply_operator(stack);
        else skip_placeholder(stack, 2);
        t = p;
        break;
      }
      *has_value = false;
      produced = false;
      goto finish;
  }

  if (*has_value) {
    // The operator loop.
    unsigned m = second_class(stack);
    for (;;) {
      uint16_t code = t->code;
      unsigned cls = token_class(code);
      if (cls <= m) {
        // Stopping at an equal class makes a - b - c group from the left. Assignment is the
        // exception: in a = b = c the second = finds another = beneath b and carries on, so b is
        // assigned before a.
        if (code != TC_ASSIGN) break;
        const StackEntry* top = stack->top;
        if (!top->below || top->below->item->code != TC_ASSIGN) break;
      }
      switch (code) {
        case TC_LOG_AND:
        case TC_LOG_OR:
          t = eval_logical(frame, stack, t, has_value, e);
          continue;
        case TC_QUESTION:
          t = eval_conditional(frame, stack, t, has_value, e);
          continue;
        case TC_INDEX_BEGIN:
          // A skipped index is jumped over by its matching bracket, so its contents are not even
          // scanned.
          if (e) index_value(frame, stack, t);
          t = next_token(t->match);
          continue;
        case TC_MEMBER:
          if (e) member_value(stack, t->data.text);
          t = next_token(t);
          continue;
        case TC_INC:
        case TC_DEC:
          if (e) postfix_step(stack, code == TC_INC ? 1 : -1);
          else skip_placeholder(stack, 1);
          t = next_token(t);
          continue;
        default:
          break;
      }
      if (cls == 0x0D) break;  // a prefix operator cannot follow an operand

      // A binary operator and its right operand.
      push_token(stack, t, false);
      t = next_token(t);
      if (code == TC_ASSIGN && t->code == TC_BLOCK_BEGIN) {
        if (e) push_var(stack, eval_array_init(frame, t, QEL_UNKNOWN, 0), OWN_TEMPORARY, false);
        else push_skip(stack);
        t = next_token(t->match);
      } else {
        Token* nx;
        // The shortcut must agree with the stopping rule above: a second = after = is excluded
        // because the nested evaluation would have consumed it.
        if ((t->code == TC_LOCAL || t->code == TC_VALUE) && (nx = next_token(t)) &&
            token_class(nx->code) <= cls && !(nx->code == TC_ASSIGN && code == TC_ASSIGN)) {
          push_operand(frame, stack, t, e);
          t = nx;
        } else {
          bool ok = eval_expression(frame, stack, &t, end, has_value, e, false, true);
          if (!ok || !*has_value) report_error(MSG_EXPRESSION_FAILED);
        }
      }
      if (e) apply_operator(stack);
      else skip_placeholder(stack, 3);
    }
  }

finish:
  if (t->code == TC_COMMA && allow_comma) {
    const StackEntry* top = stack->top;
    // A comma is taken only when no operator waits beneath. In i = 1, j = 2 the operand 1 leaves
    // it alone; once the first assignment is applied, its value is dropped and j = 2 supplies the
    // result.
    if (!top || !top->below || token_class(top->below->item->code) == 0) {
      if (*has_value) pop_top(stack);
      Token* p = next_token(t);
      eval_expression(frame, stack, &p, end, has_value, e, false, true);
      produced = true;
      t = p;
    }
  }
  // Consuming the semicolon counts as success even without a value, which lets an empty statement
  // through.
  if (consume_semicolon && t->code == TC_SEMICOLON) {
    t = next_token(t);
    produced = true;
  }
  *pos = t;
  return produced;
}

bool eval_condition(CallContext* frame, ValueStack* stack, Token** pos, bool evaluate) {
  bool hv = false;
  bool produced = eval_expression(frame, stack, pos, nullptr, &hv, evaluate, false, true);
  if (!produced || !hv) report_error(MSG_CONDITION_FAILED);
  // The truth is read before the pop, which may release the variable. A skipped condition answers
  // false, and the stack ends as it began.
  bool r = evaluate ? truth_of(entry_var(stack->top)) : false;
  pop_top(stack);
  return r;
}
