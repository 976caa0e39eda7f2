// run_expr.cpp - running expression nodes: leaves, arithmetic, comparisons,
// assignments, steps, &&, ||, ?:, comma, initializers, the nodes of badly
// formed code and long chains, and the forms the compiler chooses among.
//
// Every node evaluates its operands in order and then applies the
// operator's rules: integers and floats held in plain scalars are computed
// inline, everything else goes through the operator rules of operators.cpp
// on handles, with the operands' lvalue flags.  A left operand is read only
// when its operator applies, after its right operand ran, so it is taken as
// a number at once only when the right operand can change nothing.
#include <cstring>

#include "builtins/core/registry.h"
#include "data/memory.h"
#include "data/value.h"
#include "data/variable.h"
#include "driver/errors.h"
#include "engine/arith.h"
#include "engine/call.h"
#include "engine/engine_internal.h"
#include "engine/nodes.h"
#include "engine/operators.h"
#include "engine/run.h"
#include "engine/temporaries.h"
#include "engine/tree.h"
#include "frontend/function.h"
#include "frontend/token.h"
namespace engine {

// The handle of a slot, made now if it holds none: a number becomes a new
// handle holding it, an undefined local a new undefined handle.
[[gnu::noinline]] Variable* slot_handle(Value* s) {
  s = resolve(s);
  Variable* h;
  switch (s->tag) {
    case T_INT: h = var_new_long((int32_t)s->i); break;
    case T_FLOAT: h = var_new_float(s->f); break;
    case T_BYTE: h = var_new_byte((uint8_t)s->i); break;
    case S_UNDEF: h = var_new(nullptr, QEL_UNKNOWN, 0); break;
    case S_ELEM: h = var_element_of(selem_body(*s), selem_index(*s)); break;  // (its reference)
    default: return s->v;  // S_HANDLE, S_BORROW
  }
  s->v = h;
  s->tag = S_HANDLE;
  return h;
}

// ---- truth --------------------------------------------------------------------

[[gnu::noinline]] bool truth_slow(Value v, Token* at) {
  g_last_visited = at;
  materialize(&v);
  bool t = var_truth(v.v);
  release(v);
  return t;
}

// ---- leaves -------------------------------------------------------------------

[[noreturn, gnu::noinline]] void missing_param(Frame* f, const Node* n) {
  g_last_visited = n->tok;
  arg_get(*f->ctx, n->slot);  // message 50
  __builtin_unreachable();
}

Value ev_local(Frame* f, const Node* n) { return vslot(&f->locals[n->slot]); }

Value ev_param(Frame* f, const Node* n) {
  if ((unsigned)n->slot >= f->nparams) missing_param(f, n);
  return vslot(&f->params[n->slot]);
}

Value ev_global(Frame*, const Node* n) { return vvar(n->var, T_REF); }

Value ev_literal(Frame*, const Node* n) { return vvar(n->var, T_CONST); }

Value ev_number(Frame*, const Node* n) { return n->k; }

// ---- arithmetic ---------------------------------------------------------------

[[noreturn, gnu::noinline]] void divide_by_zero(const Node* n) {
  g_last_visited = n->at;
  report_error(MSG_DIVIDE_BY_ZERO);
}

[[gnu::noinline]] Value binary_slow(const Node* n, Value l, Value r) {
  g_last_visited = n->at;
  // A view moved by an integer (p + i): the operator rules' checks hold.
  int32_t k;
  double fk;
  if ((n->op == TC_ADD || n->op == TC_SUB) && numeric(r, &k, &fk) == NK_INT && k >= -32768 &&
      k <= 32767) {
    Variable* a = held_handle(l);
    if (a && !a->is_element && a->body->dims >= 1 && a->body->type != QEL_UNKNOWN) {
      Variable* v = var_view(a, n->op == TC_ADD ? (int)k : -(int)k);
      release(l);
      return vvar(v, T_OWN);
    }
  }
  materialize(&l);
  materialize(&r);
  Variable* res = binary_apply(n->op, l.v, is_lvalue(l), r.v, is_lvalue(r));
  release(r);
  release(l);
  return own_result(res);
}

namespace {

Value ev_binary(Frame* f, const Node* n) {
  Value l = eval(f, n->a);
  Value r = eval(f, n->b);
  return binary_values(n, n->op, l, r);
}

// Operators whose operands are of a shape known when compiled.

// True when numbers of the tags a and b meet in the integer rule of OP: two
// integers, or an integer and a byte (a byte promotes); for a comparison,
// any two of integers and bytes (bytes compare as the integers they are).
template <uint16_t OP>
[[gnu::always_inline]] inline bool int_tags(uint64_t a, uint64_t b) {
  static_assert(T_INT == 0 && T_BYTE == 2);
  uint64_t o = a | b;
  if (is_comparison(OP)) return o == T_INT || o == T_BYTE;
  return o == T_INT || (o == T_BYTE && a != b);
}

template <uint16_t OP>
Value ev_bin_op(Frame* f, const Node* n) {  // any operands
  Value l = eval(f, n->a);
  Value r = eval(f, n->b);
  // (operands read as values come as numbers: two integers first)
  if ((l.tag | r.tag) == T_INT) return vint(int_op(n, OP, (int32_t)l.i, (int32_t)r.i));
  return binary_step<OP>(n, l, r);
}

template <uint16_t OP, bool PA>
Value ev_bin_sk(Frame* f, const Node* n) {  // local or parameter op number
  Value* s = slot_a<PA>(f, n);
  if (s->tag == T_INT && n->k.tag == T_INT) return vint(int_op(n, OP, (int32_t)s->i, (int32_t)n->k.i));
  if (s->tag == T_FLOAT && n->k.tag == T_FLOAT) {
    Value out;
    if (float_op(n, OP, s->f, n->k.f, &out)) return out;
  }
  return binary_rest<OP>(n, vslot(s), n->k);
}

// The integer a slot holds, itself or in a plain integer handle (a
// variable passed by reference).
[[gnu::always_inline]] inline bool slot_int(const Value* s, int32_t* x) {
  if (s->tag == T_INT) {
    *x = (int32_t)s->i;
    return true;
  }
  if (s->tag != S_HANDLE && s->tag != S_BORROW) return false;
  const Variable* h = s->v;
  if (!var_is_plain_int(h)) return false;
  *x = h->body->u.l;
  return true;
}

// s op t for two slots that are not both integers or both floats.
template <uint16_t OP>
[[gnu::noinline]] Value binary_slots(const Node* n, Value* s, Value* t) {
  int32_t x, y;
  if (slot_int(s, &x) && slot_int(t, &y)) return vint(int_op(n, OP, x, y));
  return binary_rest<OP>(n, vslot(s), vslot(t));
}

template <uint16_t OP, bool PA, bool PB>
Value ev_bin_ss(Frame* f, const Node* n) {  // local or parameter op local or parameter
  Value* s = slot_a<PA>(f, n);
  Value* t = slot_b<PB>(f, n);
  if (s->tag == T_INT && t->tag == T_INT) return vint(int_op(n, OP, (int32_t)s->i, (int32_t)t->i));
  if (s->tag == T_FLOAT && t->tag == T_FLOAT) {
    Value out;
    if (float_op(n, OP, s->f, t->f, &out)) return out;
  }
  return binary_slots<OP>(n, s, t);
}

template <uint16_t OP>
Value ev_bin_xk(Frame* f, const Node* n) {  // anything op number
  Value l = eval(f, n->a);
  if (l.tag == T_INT && n->k.tag == T_INT) return vint(int_op(n, OP, (int32_t)l.i, (int32_t)n->k.i));
  if (l.tag == T_FLOAT && n->k.tag == T_FLOAT) {
    Value out;
    if (float_op(n, OP, l.f, n->k.f, &out)) return out;
  }
  return binary_rest<OP>(n, l, n->k);
}

template <uint16_t OP, bool PB>
Value ev_bin_xs(Frame* f, const Node* n) {  // anything op local or parameter
  Value l = eval(f, n->a);
  Value* t = slot_b<PB>(f, n);
  if (l.tag == T_INT && t->tag == T_INT) return vint(int_op(n, OP, (int32_t)l.i, (int32_t)t->i));
  if (l.tag == T_FLOAT && t->tag == T_FLOAT) {
    Value out;
    if (float_op(n, OP, l.f, t->f, &out)) return out;
  }
  return binary_rest<OP>(n, l, vslot(t));
}

template <uint16_t OP, bool PB>
Value ev_bin_ks(Frame* f, const Node* n) {  // number op local or parameter
  Value* t = slot_b<PB>(f, n);
  if (n->k.tag == T_INT && t->tag == T_INT) return vint(int_op(n, OP, (int32_t)n->k.i, (int32_t)t->i));
  if (n->k.tag == T_FLOAT && t->tag == T_FLOAT) {
    Value out;
    if (float_op(n, OP, n->k.f, t->f, &out)) return out;
  }
  return binary_rest<OP>(n, n->k, vslot(t));
}

template <uint16_t OP>
Value ev_bin_kx(Frame* f, const Node* n) {  // number op anything
  Value r = eval(f, n->b);
  if (n->k.tag == T_INT && r.tag == T_INT) return vint(int_op(n, OP, (int32_t)n->k.i, (int32_t)r.i));
  if (n->k.tag == T_FLOAT && r.tag == T_FLOAT) {
    Value out;
    if (float_op(n, OP, n->k.f, r.f, &out)) return out;
  }
  return binary_rest<OP>(n, n->k, r);
}

// ---- conditions -----------------------------------------------------------------

[[gnu::noinline]] bool test_value(Frame* f, const Node* n) { return truth(n->fn(f, n), n->truth_at); }

// A comparison of two locals or parameters, or of one and a number.
template <uint16_t OP, bool PA, bool PB>
bool test_ss(Frame* f, const Node* n) {
  const Value* s = slot_a<PA>(f, n);
  const Value* t = slot_b<PB>(f, n);
  if (s->tag == T_INT && t->tag == T_INT) return int_op(n, OP, (int32_t)s->i, (int32_t)t->i);
  if (int_tags<OP>(s->tag, t->tag)) return int_op(n, OP, (int32_t)s->i, (int32_t)t->i);
  return test_value(f, n);
}

template <uint16_t OP, bool PA>
bool test_sk(Frame* f, const Node* n) {
  const Value* s = slot_a<PA>(f, n);
  if (s->tag == T_INT && n->k.tag == T_INT) return int_op(n, OP, (int32_t)s->i, (int32_t)n->k.i);
  if (s->tag == T_FLOAT && n->k.tag == T_FLOAT) return float_relation(n, OP, s->f, n->k.f);
  if (int_tags<OP>(s->tag, n->k.tag)) return int_op(n, OP, (int32_t)s->i, (int32_t)n->k.i);
  return test_value(f, n);
}

// A comparison of any two operands.
template <uint16_t OP>
bool test_cmp(Frame* f, const Node* n) {
  Value l = eval(f, n->a);
  Value r = eval(f, n->b);
  if ((l.tag | r.tag) == T_INT) return int_op(n, OP, (int32_t)l.i, (int32_t)r.i);
  return relation_values(n, OP, l, r);
}

// A comparison of anything with a number.
template <uint16_t OP>
bool test_xk(Frame* f, const Node* n) {
  Value l = eval(f, n->a);
  const Value& r = n->k;
  if (l.tag == T_FLOAT && r.tag == T_FLOAT) return float_relation(n, OP, l.f, r.f);
  if ((l.tag | r.tag) == T_INT) return int_op(n, OP, (int32_t)l.i, (int32_t)r.i);
  return relation_values(n, OP, l, r);
}

}  // namespace

// ---- assignments --------------------------------------------------------------

namespace {

// slot = value as a condition: the value stored, its truth the condition's.
template <bool PARAM>
bool test_set_slot(Frame* f, const Node* n) {
  Value* s = slot_a<PARAM>(f, n);
  Value r = eval(f, n->b);
  if (r.tag == s->tag && r.tag <= T_BYTE) [[likely]] {
    s->i = r.i;
    return r.tag == T_FLOAT ? float_truth(r.f) : r.i != 0;
  }
  return truth(assign_step(n, vslot(s), r), n->truth_at);
}

}  // namespace

[[gnu::noinline]] Value assign_slow(const Node* n, Value l, Value r) {
  g_last_visited = n->at;
  // A number into an undefined plain scalar: it takes the number's type.
  if (!n->base && is_lvalue(l)) {
    Variable* d = held_handle(l);
    int32_t y = 0;
    double fy = 0;
    int kr = numeric(r, &y, &fy);
    if (d && kr != NK_OTHER && d->body->type == QEL_UNKNOWN && d->body->dims == 0 && !d->is_element) {
      var_set_shape(d, kr == NK_INT ? QEL_INT : kr == NK_FLOAT ? QEL_FLOAT : QEL_BYTE, 0);
      assign_handle(n, d->body, kr, y, fy);
      release(r);
      return l;
    }
  }
  // A temporary into a slot: the slot takes the temporary itself when it
  // is what assigning it would make there and the slot's old value is
  // nothing anyone else holds (a call's view or structure into a local).
  if (n->op == TC_ASSIGN && r.tag == T_OWN && l.tag == T_SLOT && var_copy_is_itself(r.v)) {
    Value* s = resolve(l.s);
    if (s->tag == S_UNDEF) {
      s->v = r.v;
      s->tag = S_HANDLE;
      return l;
    }
    if (s->tag == S_HANDLE) {
      Variable* h = s->v;
      const VarData* hb = h->body;
      const VarData* rb = r.v->body;
      if (h->refs == 1 && !h->name && !h->is_element && !hb->parents && !hb->windowed &&
          ((hb->dims >= 1 && hb->dims == rb->dims && hb->type == rb->type) ||
           (hb->dims == 0 && hb->type == QEL_UNKNOWN && hb->ref_count == 1))) {
        s->v = r.v;
        release_temporary(h);
        return l;
      }
    }
  }
  // A temporary (defined) into an assignable value: it is handed over
  // where that gives the same value (a structure a call returned).
  if (n->op == TC_ASSIGN && r.tag == T_OWN && is_lvalue(l) && r.v->body->type != QEL_UNKNOWN) {
    materialize(&l);
    var_assign_take(l.v, r.v);
    return l;
  }
  // An array (defined) into an assignable handle: the operator rules'
  // checks hold.
  if (n->op == TC_ASSIGN && is_lvalue(l)) {
    Variable* d = held_handle(l);
    Variable* s = held_handle(r);
    if (d && s && s->body->type != QEL_UNKNOWN && var_dims(s) >= 1) {
      var_assign(d, s);
      release(r);
      return l;
    }
  }
  materialize(&l);
  materialize(&r);
  Variable* res = binary_apply(n->op, l.v, is_lvalue(l), r.v, is_lvalue(r));
  if (res) var_free(res);  // (assignments give none)
  release(r);
  return l;
}

Value ev_assign(Frame* f, const Node* n) {
  Value l = eval(f, n->a);
  Value r = eval(f, n->b);
  return assign_step(n, l, r);
}

namespace {

// An assignment to a local or parameter whose value is not used.
template <bool PARAM>
Value ev_assign_slot(Frame* f, const Node* n) {
  Value* s = slot_a<PARAM>(f, n);
  Value r = eval(f, n->b);
  if (assign_slot(n, s, r)) return vint(0);
  return assign_step(n, vslot(s), r);
}

// slot = expression with the value unused.
template <bool PARAM>
Value ev_set_slot(Frame* f, const Node* n) {
  Value* s = slot_a<PARAM>(f, n);
  Value r = eval(f, n->b);
  if (r.tag == s->tag && r.tag <= T_BYTE) [[likely]] {
    s->i = r.i;  // the same kind of number: its bits
    return vint(0);
  }
  if (assign_slot(n, s, r)) return vint(0);
  return assign_step(n, vslot(s), r);
}

// local = local op local, and local = expression op local, with the value
// unused: the binary node's step and the store in one.
// Stores r into the slot s for "slot = value" (its value unused).
[[gnu::noinline]] Value set_rest(const Node* n, Value* s, Value r) {
  if (r.tag == s->tag && r.tag <= T_BYTE) {
    s->i = r.i;
    return vint(0);
  }
  if (assign_slot(n, s, r)) return vint(0);
  return assign_step(n, vslot(s), r);
}

// local = view + integer (or - integer) with the value unused: the local's
// array variable takes the view in place, without a handle for it; false
// when the operands are not these (the general steps run).
template <uint16_t OP>
[[gnu::always_inline]] inline bool set_view(const Node* n, Value* s, const Value& x, const Value* y) {
  if constexpr (OP != TC_ADD && OP != TC_SUB) {
    return false;
  } else {
    if (s->tag != S_HANDLE || y->tag != T_INT || y->i < -32768 || y->i > 32767) return false;
    Variable* a = held_handle(x);
    if (!a) return false;
    g_last_visited = n->b->at;
    return var_assign_view(s->v, a, OP == TC_ADD ? (int)y->i : -(int)y->i);
  }
}

// The rest of "slot = l op local" (the local's slot y) when l and y are not
// both integers or both floats.
template <uint16_t OP>
[[gnu::noinline]] Value set_binary_rest(const Node* n, Value* s, Value l, Value* y) {
  if (set_view<OP>(n, s, l, y)) return vint(0);
  return set_rest(n, s, binary_rest<OP>(n->b, l, vslot(y)));
}

template <uint16_t OP>
Value ev_set_ll(Frame* f, const Node* n) {
  Value* s = &f->locals[n->ls];
  const Node* e = n->b;
  Value* x = &f->locals[n->xs];
  Value* y = &f->locals[n->ys];
  Value r;
  if (x->tag == T_FLOAT && y->tag == T_FLOAT && float_op(e, OP, x->f, y->f, &r)) {
  } else if (x->tag == T_INT && y->tag == T_INT) {
    r = vint(int_op(e, OP, (int32_t)x->i, (int32_t)y->i));
  } else {
    return set_binary_rest<OP>(n, s, vslot(x), y);
  }
  if (r.tag == s->tag) [[likely]] {
    s->i = r.i;
    return vint(0);
  }
  return set_rest(n, s, r);
}

template <uint16_t OP>
Value ev_set_xl(Frame* f, const Node* n) {
  const Node* e = n->b;
  Value l = eval(f, e->a);
  Value* s = &f->locals[n->ls];
  Value* y = &f->locals[n->ys];
  Value r;
  if (l.tag == T_FLOAT && y->tag == T_FLOAT && float_op(e, OP, l.f, y->f, &r)) {
  } else if (l.tag == T_INT && y->tag == T_INT) {
    r = vint(int_op(e, OP, (int32_t)l.i, (int32_t)y->i));
  } else {
    return set_binary_rest<OP>(n, s, l, y);
  }
  if (r.tag == s->tag) [[likely]] {
    s->i = r.i;
    return vint(0);
  }
  return set_rest(n, s, r);
}

// slot op= leaf with the value unused, the leaf a local (R 0), a parameter
// (R 1) or a number (R 2).
template <bool PARAM, int R>
Value ev_assign_leaf(Frame* f, const Node* n) {
  Value* s = slot_a<PARAM>(f, n);
  const Node* r = n->b;
  const Value* t = R == 2 ? &r->k : R == 1 ? slot_b<true>(f, n) : &f->locals[n->rs];
  if (s->tag == T_INT && t->tag == T_INT) {
    s->i = n->base ? int_op(n, n->base, (int32_t)s->i, (int32_t)t->i) : t->i;
    return vint(0);
  }
  if (s->tag == T_FLOAT && t->tag <= T_FLOAT) {
    double y = t->tag == T_FLOAT ? t->f : (double)t->i;
    if (float_compound(n, n->base, s->f, y, &s->f)) return vint(0);
  }
  Value v = R == 2 ? r->k : vslot(const_cast<Value*>(t));
  if (assign_slot(n, s, v)) return vint(0);
  return assign_step(n, vslot(s), v);
}

// ---- other operators ----------------------------------------------------------

[[gnu::noinline]] Value prefix_slow(const Node* n, Value r) {
  g_last_visited = n->at;
  bool lvalue = is_lvalue(r);
  materialize(&r);
  Variable* res = prefix_apply(n->op, r.v, lvalue);
  release(r);
  return own_result(res);
}

// ++ or -- (d is +1 or -1) of the number r names, in place: a slot or a
// named plain numeric scalar.  *old and *now: its value before and after.
// False when r names no such number (the operator rules on handles take it).
[[gnu::always_inline]] inline bool step_number(const Value& r, int d, Value* old, Value* now) {
  Variable* h;
  if (r.tag == T_SLOT) {
    Value* s = resolve(r.s);
    switch (s->tag) {
      case T_INT:
        *old = *s;
        s->i = wrap_add((int32_t)s->i, d);
        *now = *s;
        return true;
      case T_BYTE:
        *old = *s;
        s->i = (uint8_t)(s->i + d);
        *now = *s;
        return true;
      case T_FLOAT:
        *old = *s;
        s->f += d;
        *now = *s;
        return true;
      case S_HANDLE:
      case S_BORROW:
        h = s->v;
        break;
      default:
        return false;
    }
  } else if (r.tag == T_REF) {
    h = r.v;
  } else {
    return false;
  }
  VarData* b = h->body;
  if (h->is_element || b->dims != 0) return false;
  switch (b->type) {
    case QEL_INT:
      *old = vint(b->u.l);
      b->u.l = wrap_add(b->u.l, d);
      *now = vint(b->u.l);
      return true;
    case QEL_BYTE:
      *old = vbyte(b->u.b);
      b->u.b = (uint8_t)(b->u.b + d);
      *now = vbyte(b->u.b);
      return true;
    case QEL_FLOAT:
      *old = vfloat(b->u.f);
      b->u.f += d;
      *now = vfloat(b->u.f);
      return true;
    default:
      return false;
  }
}

}  // namespace

Value ev_prefix(Frame* f, const Node* n) {
  Value r = eval(f, n->a);
  int32_t x;
  double fl;
  switch (n->op) {
    case TC_NEG:
      switch (numeric(r, &x, &fl)) {
        case NK_INT: return vint(wrap_sub(0, x));
        case NK_FLOAT: return vfloat(-fl);
        case NK_BYTE: return vbyte((uint8_t)(0u - (uint32_t)x));
        default: break;
      }
      break;
    case TC_NOT:
      switch (numeric(r, &x, &fl)) {
        case NK_INT:
        case NK_BYTE: return vint(x == 0);
        case NK_FLOAT: return vint(!float_truth(fl));
        default: break;
      }
      break;
    case TC_BIT_NOT:
      switch (numeric(r, &x, &fl)) {
        case NK_INT: return vint(~x);
        case NK_BYTE: return vbyte((uint8_t)~x);
        default: break;
      }
      break;
    case TC_INC:
    case TC_DEC: {
      Value old, now;
      if (step_number(r, n->op == TC_INC ? 1 : -1, &old, &now)) return now;
      break;
    }
    default:
      break;
  }
  return prefix_slow(n, r);
}

namespace {

[[gnu::noinline]] Value postfix_slow(const Node* n, Value r) {
  g_last_visited = n->tok;
  bool lvalue = is_lvalue(r);
  materialize(&r);
  Variable* res = postfix_apply(r.v, lvalue, n->op == TC_INC ? 1 : -1);
  release(r);
  return own_result(res);
}

// The postfix step of n on its evaluated operand r.
inline Value ev_postfix_of(const Node* n, Value r) {
  Value old, now;
  if (step_number(r, n->op == TC_INC ? 1 : -1, &old, &now)) return old;
  return postfix_slow(n, r);
}

}  // namespace

Value ev_postfix(Frame* f, const Node* n) { return ev_postfix_of(n, eval(f, n->a)); }

Value step_of(const Node* n, Value r) {
  if (n->kind == K_POSTFIX) return ev_postfix_of(n, r);
  Value old, now;
  if (step_number(r, n->op == TC_INC ? 1 : -1, &old, &now)) return now;
  return prefix_slow(n, r);
}

namespace {

// ++ or -- of a local or parameter with the value unused.
template <bool PARAM>
Value ev_step_slot(Frame* f, const Node* n) {
  Value* s = slot_a<PARAM>(f, n);
  if (s->tag == T_INT) {
    s->i = wrap_add((int32_t)s->i, n->op == TC_INC ? 1 : -1);
    return vint(0);
  }
  return n->kind == K_POSTFIX ? ev_postfix(f, n) : ev_prefix(f, n);
}

}  // namespace

Value ev_and(Frame* f, const Node* n) { return vint(test(f, n->a) && test(f, n->b)); }

Value ev_or(Frame* f, const Node* n) { return vint(test(f, n->a) || test(f, n->b)); }

Value ev_cond(Frame* f, const Node* n) { return test(f, n->a) ? eval(f, n->b) : eval(f, n->c); }

Value ev_comma(Frame* f, const Node* n) {
  release(eval(f, n->a));
  return eval(f, n->b);
}

namespace {

// ---- array initializers --------------------------------------------------------

// The array "{ e, ... }" builds: the first element fixes the type and the
// dimension of an array whose type is not known yet; each element must have
// one dimension less (or be a null array); elements are assigned in order.
Variable* build_init(Frame* f, const Node* n, VarType type, int dims) {
  check_stack();
  Variable* result = var_new(nullptr, type, dims);
  for (unsigned i = 0; i < n->argc; i++) {
    const Node* e = n->args[i];
    Value el;
    if (e->kind == K_INIT)
      el = vvar(build_init(f, e, type, dims > 0 ? dims - 1 : 0), T_OWN);
    else
      el = eval(f, e);
    g_last_visited = n->marks[i];
    materialize(&el);
    Variable* ev = el.v;
    if (type == QEL_UNKNOWN) {
      type = var_type(ev);
      dims = var_dims(ev) + 1;
      var_set_shape(result, type, dims);
    }
    if (var_dims(ev) != dims - 1 && !(dims != 0 && var_is_null(ev)))
      report_error(MSG_INITIALIZER_DIMENSION);
    Variable* slot = var_element(result, (int)i);
    var_assign(slot, ev);
    var_free(slot);
    release(el);
  }
  if (n->b || n->err) {
    // An element that cannot be read (what it evaluated raises), or the
    // message after the last one read.
    var_free(result);
    if (n->b) release(eval(f, n->b));
    raise(n->err);
  }
  return result;
}

}  // namespace

Value ev_init(Frame* f, const Node* n) { return vvar(build_init(f, n, QEL_UNKNOWN, 0), T_OWN); }

namespace {

// ---- badly formed code, deep trees --------------------------------------------

}  // namespace

void raise(const Err* e) {
  g_last_visited = e->at;
  if (e->text && e->num >= 0) report_error(e->msg, (unsigned)e->num, e->text);
  if (e->text) report_error(e->msg, e->text);
  if (e->num >= 0) report_error(e->msg, e->num);
  report_error(e->msg);
}

// What was read before the error is evaluated, in order; then the error.
Value ev_error(Frame* f, const Node* n) {
  for (unsigned i = 0; i < n->argc; i++) release(eval(f, n->args[i]));
  if (n->err) raise(n->err);
  // (the last operand raised)
  g_last_visited = n->at;
  report_error(MSG_EXPRESSION_FAILED);
}

// Looks the function of a call up, as a call does first.
Value ev_bind(Frame* f, const Node* n) {
  if (n->tok->code == TC_CALL_BEGIN) bind_call(f, n);
  return vint(0);
}

Value ev_guarded(Frame* f, const Node* n) {
  check_stack();
  return eval(f, n->a);
}

namespace {

// Node x applied to `left`, its left operand already evaluated: what x's
// own function does after evaluating its first operand.
Value apply_left(Frame* f, const Node* x, Value left) {
  switch (x->kind) {
    case K_BINARY: {
      Value r = eval(f, x->b);
      return binary_values(x, x->op, left, r);
    }
    case K_ASSIGN:
      if (x->b->kind == K_INIT) return assign_step(x, left, eval(f, x->b));
      return assign_step(x, left, eval(f, x->b));
    case K_AND:
      if (!truth(left, x->tok)) return vint(0);
      return vint(test(f, x->b));
    case K_OR:
      if (truth(left, x->tok)) return vint(1);
      return vint(test(f, x->b));
    case K_COND:
      if (x->fn == ev_cond_checked) {
        bool t = truth(left, x->tok);
        if (t) {
          Value v = eval(f, x->b);
          if (x->err2) raise(x->err2);
          return v;
        }
        if (x->err) raise(x->err);
        return eval(f, x->c);
      }
      return truth(left, x->tok) ? eval(f, x->b) : eval(f, x->c);
    case K_INDEX:
      return index_finish(x, left, eval(f, x->b));
    case K_MEMBER:
      return member_slow(x, left);
    case K_POSTFIX:
      return ev_postfix_of(x, left);
    default:
      return left;
  }
}

}  // namespace

// A long left-deep chain: the innermost operand, then each operator in
// turn on what the ones before it gave.
Value ev_chain(Frame* f, const Node* n) {
  Value acc = eval(f, n->a);
  for (unsigned i = 0; i < n->argc; i++) acc = apply_left(f, n->args[i], acc);
  return acc;
}

// && and || whose right operand cannot be read: raised, once the left
// operand's truth is taken, by the right operand when it is evaluated or
// as the error of passing over it.
Value ev_and_checked(Frame* f, const Node* n) {
  if (test(f, n->a)) release(eval(f, n->b));
  raise(n->err);
}

Value ev_or_checked(Frame* f, const Node* n) {
  if (!test(f, n->a)) release(eval(f, n->b));
  raise(n->err);
}

// ?: with a branch that cannot be read: the branch not taken is passed
// over (after the first one ran, when that is taken).
Value ev_cond_checked(Frame* f, const Node* n) {
  if (test(f, n->a)) {
    Value v = eval(f, n->b);
    if (n->err2) {
      release(v);
      raise(n->err2);
    }
    return v;
  }
  if (n->err) raise(n->err);
  return eval(f, n->c);
}

void form_rvalue(Node* n) {
  while (n) {
    n->flags |= F_RVALUE;
    if (n->kind == K_INDEX) form_index_rvalue(n);
    if (n->kind == K_MEMBER) form_member_rvalue(n);
    if (n->kind == K_COND) {
      form_rvalue(n->b);
      n = n->c;  // (a long ?: list nests in its second branch)
    } else if (n->kind == K_COMMA) {
      n = n->b;
    } else if (n->kind == K_GUARD) {
      n = n->a;
    } else {
      return;
    }
  }
}

// The form of a binary operator or assignment node, chosen by the shape of
// its operands.
void form_binary(Node* n) {
  Node* a = n->a;
  Node* b = n->b;
  uint16_t code = n->op;
  n->ls = a->slot;
  n->rs = b->slot;
  if (token_class(code) == 1) {
    n->kind = K_ASSIGN;
    n->base = compound_base(code);
    n->fn = ev_assign;
    form_rvalue(b);
    return;
  }
  n->kind = K_BINARY;
  n->flags = (pure(a) && pure(b)) ? F_PURE : 0;
  // The left operand is read when the operator applies, after the right
  // one ran: it may be read at once only when the right one can change
  // nothing; otherwise it stays a reference.
  if (pure(b)) form_rvalue(a);
  form_rvalue(b);
  n->fn = ev_binary;
#define SHAPES(OP)                                                                   \
  case OP:                                                                           \
    if (slot_leaf(a) && b->kind == K_NUMBER) {                                       \
      n->k = b->k;                                                                   \
      n->fn = a->kind == K_PARAM ? ev_bin_sk<OP, true> : ev_bin_sk<OP, false>;       \
    } else if (slot_leaf(a) && slot_leaf(b)) {                                       \
      if (a->kind == K_PARAM)                                                        \
        n->fn = b->kind == K_PARAM ? ev_bin_ss<OP, true, true> : ev_bin_ss<OP, true, false>; \
      else                                                                           \
        n->fn = b->kind == K_PARAM ? ev_bin_ss<OP, false, true> : ev_bin_ss<OP, false, false>; \
    } else if (b->kind == K_NUMBER) {                                                \
      n->k = b->k;                                                                   \
      n->fn = ev_bin_xk<OP>;                                                         \
    } else if (a->kind == K_NUMBER && slot_leaf(b)) {                                \
      n->k = a->k;                                                                   \
      n->fn = b->kind == K_PARAM ? ev_bin_ks<OP, true> : ev_bin_ks<OP, false>;       \
    } else if (slot_leaf(b)) {                                                       \
      n->fn = b->kind == K_PARAM ? ev_bin_xs<OP, true> : ev_bin_xs<OP, false>;       \
    } else if (a->kind == K_NUMBER) {                                                \
      n->k = a->k;                                                                   \
      n->fn = ev_bin_kx<OP>;                                                         \
    } else {                                                                         \
      n->fn = ev_bin_op<OP>;                                                         \
    }                                                                                \
    break;
  switch (code) {
#define OPERATOR(name, value, spelling, checks, impl, eq_of) GROUP_##impl(SHAPES, SHAPES, SHAPES, name)
#include "frontend/operators.def"
#undef OPERATOR
    default:
      break;
  }
#undef SHAPES
}

void form_condition(Node* n, Token* at) {
  n->truth_at = at;
  n->test = test_value;
  if (n->kind == K_ASSIGN && !n->base && slot_leaf(n->a) && n->b->kind != K_INIT) {
    n->test = n->a->kind == K_PARAM ? test_set_slot<true> : test_set_slot<false>;
    return;
  }
  if (n->kind != K_BINARY || !is_comparison(n->op)) return;
  const Node* a = n->a;
  const Node* b = n->b;
  bool k = b->kind == K_NUMBER;  // n->k holds it then (see binary_node)
  bool pa = a->kind == K_PARAM, sa = slot_leaf(a), sb = slot_leaf(b);
  bool pb = b->kind == K_PARAM;
#define TESTS(OP)                                                                  \
  case OP:                                                                         \
    if (sa && k)                                                                   \
      n->test = pa ? test_sk<OP, true> : test_sk<OP, false>;                       \
    else if (sa && sb && pb)                                                       \
      n->test = pa ? test_ss<OP, true, true> : test_ss<OP, false, true>;           \
    else if (sa && sb)                                                             \
      n->test = pa ? test_ss<OP, true, false> : test_ss<OP, false, false>;         \
    else                                                                           \
      n->test = k ? test_xk<OP> : test_cmp<OP>;                                    \
    break;
  switch (n->op) {
#define OPERATOR(name, value, spelling, checks, impl, eq_of) GROUP_##impl(NONE, NONE, TESTS, name)
#include "frontend/operators.def"
#undef OPERATOR
    default:
      break;
  }
#undef TESTS
}

namespace {

// local = local op local / expression op local in one node; false for
// operators without that form.
bool fused_set(Node* n, const Node* b) {
  bool ll = b->a->kind == K_LOCAL;
  n->xs = b->a->slot;
  n->ys = b->b->slot;
#define FUSED(OP)                                  \
  case OP:                                         \
    n->fn = ll ? ev_set_ll<OP> : ev_set_xl<OP>;    \
    return true;
  switch (b->op) {
#define OPERATOR(name, value, spelling, checks, impl, eq_of) GROUP_##impl(FUSED, NONE, NONE, name)
#include "frontend/operators.def"
#undef OPERATOR
    default:
      return false;
  }
#undef FUSED
}

}  // namespace

void form_void(Node* n) {
  while (n->kind == K_COMMA) {  // (a long comma list nests to the right)
    form_void(n->a);
    n->flags |= F_VOID;
    n = n->b;
  }
  n->flags |= F_VOID;
  if (n->kind == K_ASSIGN) {
    Node* a = n->a;
    if (slot_leaf(a)) {
      bool pa = a->kind == K_PARAM;
      const Node* b = n->b;
      if (b->kind == K_NUMBER)
        n->fn = pa ? ev_assign_leaf<true, 2> : ev_assign_leaf<false, 2>;
      else if (b->kind == K_PARAM)
        n->fn = pa ? ev_assign_leaf<true, 1> : ev_assign_leaf<false, 1>;
      else if (b->kind == K_LOCAL)
        n->fn = pa ? ev_assign_leaf<true, 0> : ev_assign_leaf<false, 0>;
      else if (n->base == 0 && !pa && b->kind == K_BINARY && b->b->kind == K_LOCAL &&
               fused_set(n, b))
        ;
      else if (n->base == 0)
        n->fn = pa ? ev_set_slot<true> : ev_set_slot<false>;
      else
        n->fn = pa ? ev_assign_slot<true> : ev_assign_slot<false>;
    }
    else {
      form_place_store(n);
    }
  } else if ((n->kind == K_POSTFIX || n->kind == K_PREFIX) &&
             (n->op == TC_INC || n->op == TC_DEC) && slot_leaf(n->a)) {
    n->fn = n->a->kind == K_PARAM ? ev_step_slot<true> : ev_step_slot<false>;
  } else if ((n->kind == K_POSTFIX || n->kind == K_PREFIX) &&
             (n->op == TC_INC || n->op == TC_DEC)) {
    form_place_step(n);
  }
}

// Compiled trees live to the end of the run.
void* tree_alloc(size_t size) {
  size = (size + 15) & ~size_t(15);
  if (size > g_run.tree_left) {
    size_t n = size > 16384 ? size : 16384;
    g_run.tree_block = static_cast<char*>(mem_alloc(n));
    g_run.tree_left = n;
  }
  void* p = g_run.tree_block;
  g_run.tree_block += size;
  g_run.tree_left -= size;
  std::memset(p, 0, size);
  return p;
}

}  // namespace engine
