// tree.cpp - running compiled script functions: the nodes' and statement
// records' functions, the forms the compiler chooses among, and calls.
//
// Every node evaluates its operands in order and then applies the
// operator's rules: integers and floats held in plain scalars are computed
// inline, everything else goes through the operator rules of operators.cpp
// on handles, with the operands' lvalue flags.  A number travels in the
// Value itself; a handle is borrowed (named variables, literals) or owned
// (temporaries, elements, members held by reference).
//
// Reads that only need a value (operands of arithmetic, conditions, the
// right side of an assignment) take an existing element of a numeric array
// or a numeric member without making a handle for it; an assignment whose
// value is not used writes an existing element or member in place when its
// right side can change nothing (no call, assignment or step).  A left
// operand is read only when its operator applies, after its right operand
// ran, so it is taken as a number at once only when the right operand can
// change nothing.
#include "engine/tree.h"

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
#include "engine/temporaries.h"
#include "frontend/function.h"
#include "frontend/token.h"

namespace engine {
namespace {

// ---- values and slots -----------------------------------------------------------

inline Value vvar(Variable* v, Tag t) {
  Value r;
  r.v = v;
  r.tag = t;
  return r;
}
inline Value vslot(Value* s) {
  Value r;
  r.s = s;
  r.tag = T_SLOT;
  return r;
}

inline bool is_lvalue(const Value& v) {
  return v.tag == T_REF || v.tag == T_OWN_LV || v.tag == T_SLOT;
}
inline void release(const Value& v) {
  if (v.tag == T_OWN || v.tag == T_OWN_LV) release_temporary(v.v);
}

// The slot a slot reference stands for (an alias leads to the caller's).
[[gnu::always_inline]] inline Value* resolve(Value* s) { return s->tag == S_ALIAS ? s->s : s; }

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
    default: return s->v;  // S_HANDLE, S_BORROW
  }
  s->v = h;
  s->tag = S_HANDLE;
  return h;
}

// A number or slot made a handle; handles stay as they are.
inline void materialize(Value* v) {
  switch (v->tag) {
    case T_INT: v->v = new_long((int32_t)v->i); v->tag = T_OWN; break;
    case T_FLOAT: v->v = new_float(v->f); v->tag = T_OWN; break;
    case T_BYTE: v->v = new_byte((uint8_t)v->i); v->tag = T_OWN; break;
    case T_SLOT: v->v = slot_handle(v->s); v->tag = T_REF; break;
    default: break;
  }
}

// The handle a value holds without making one: null for numbers and for
// slots that hold none.
[[gnu::always_inline]] inline Variable* held_handle(const Value& v) {
  if (v.tag == T_SLOT) {
    const Value* s = resolve(v.s);
    return (s->tag == S_HANDLE || s->tag == S_BORROW) ? s->v : nullptr;
  }
  return (v.tag >= T_REF && v.tag <= T_OWN_LV) ? v.v : nullptr;
}

// What a handle-valued result becomes: a private temporary plain integer or
// float is carried as the number it holds (nothing can tell them apart).
inline Value own_result(Variable* r) {
  const VarData* b = r->body;
  if (!r->is_element && b->dims == 0 && r->refs == 1 && !r->name && b->ref_count == 1) {
    if (b->type == QEL_INT) {
      int32_t x = b->u.l;
      release_temporary(r);
      return vint(x);
    }
    if (b->type == QEL_FLOAT) {
      double x = b->u.f;
      release_temporary(r);
      return vfloat(x);
    }
  }
  return vvar(r, T_OWN);
}

// The number a plain integer or float scalar handle holds.
[[gnu::always_inline]] inline int handle_numeric(const Variable* h, int32_t* i, double* f) {
  const VarData* b = h->body;
  if (!h->is_element && b->dims == 0) {
    if (b->type == QEL_INT) {
      *i = b->u.l;
      return 0;
    }
    if (b->type == QEL_FLOAT) {
      *f = b->u.f;
      return 1;
    }
  }
  return 2;
}

// 0: an integer in *i; 1: a float in *f; 2: anything else.
[[gnu::always_inline]] inline int numeric(const Value& v, int32_t* i, double* f) {
  switch (v.tag) {
    case T_INT:
      *i = (int32_t)v.i;
      return 0;
    case T_FLOAT:
      *f = v.f;
      return 1;
    case T_REF:
    case T_CONST:
      return handle_numeric(v.v, i, f);
    case T_SLOT: {
      const Value* s = resolve(v.s);
      if (s->tag == T_INT) {
        *i = (int32_t)s->i;
        return 0;
      }
      if (s->tag == T_FLOAT) {
        *f = s->f;
        return 1;
      }
      if (s->tag == S_HANDLE || s->tag == S_BORROW) return handle_numeric(s->v, i, f);
      return 2;
    }
    default:
      return 2;
  }
}

// A temporary that may be handed on itself instead of a copy.
inline bool var_private(const Variable* v) {
  if (v->is_element || v->name || v->refs != 1) return false;
  const VarData* b = v->body;
  if (b->type == QEL_UNKNOWN) return b->dims == 0 && b->ref_count == 1;
  if (b->dims >= 1) return true;
  return b->type != QEL_STRUCT && b->ref_count == 1;
}
// ---- truth --------------------------------------------------------------------

[[gnu::noinline]] bool truth_slow(Value v, Token* at) {
  g_last_visited = at;
  materialize(&v);
  bool t = var_truth(v.v);
  release(v);
  return t;
}

[[gnu::always_inline]] inline bool truth(const Value& v, Token* at) {
  switch (v.tag) {
    case T_INT:
    case T_BYTE:
      return v.i != 0;
    case T_FLOAT:
      return float_truth(v.f);
    case T_SLOT: {
      const Value* s = resolve(v.s);
      if (s->tag == T_INT) return s->i != 0;
      if (s->tag == T_FLOAT) return float_truth(s->f);
      return truth_slow(v, at);
    }
    case T_REF:
    case T_CONST: {
      const VarData* b = v.v->body;
      if (b->type == QEL_INT && b->dims == 0 && !v.v->is_element) return b->u.l != 0;
      [[fallthrough]];
    }
    default:
      return truth_slow(v, at);
  }
}

// ---- leaves -------------------------------------------------------------------


[[noreturn, gnu::noinline]] void missing_param(Frame* f, const Node* n) {
  g_last_visited = n->tok;
  arg_get(*f->ctx, n->slot);  // message 50
  __builtin_unreachable();
}

// The slot of a local or parameter leaf.
[[gnu::always_inline]] inline Value* leaf_slot(Frame* f, const Node* n) {
  if (n->kind == K_LOCAL) return &f->locals[n->slot];
  if ((unsigned)n->slot >= f->nparams) missing_param(f, n);
  return &f->params[n->slot];
}

// The same with the leaf's kind known when compiled; a parameter's alias is
// resolved (a local is never an alias).
template <bool PARAM>
[[gnu::always_inline]] inline Value* slot_of(Frame* f, const Node* n) {
  if (!PARAM) return &f->locals[n->slot];
  if ((unsigned)n->slot >= f->nparams) missing_param(f, n);
  return resolve(&f->params[n->slot]);
}

// The slots of a node's operands a and b (when they are leaves of the kind
// given), their numbers kept in the node itself.
template <bool PARAM>
[[gnu::always_inline]] inline Value* slot_a(Frame* f, const Node* n) {
  if (!PARAM) return &f->locals[n->ls];
  if ((unsigned)n->ls >= f->nparams) missing_param(f, n->a);
  return resolve(&f->params[n->ls]);
}

template <bool PARAM>
[[gnu::always_inline]] inline Value* slot_b(Frame* f, const Node* n) {
  if (!PARAM) return &f->locals[n->rs];
  if ((unsigned)n->rs >= f->nparams) missing_param(f, n->b);
  return resolve(&f->params[n->rs]);
}

}  // namespace

Value ev_local(Frame* f, const Node* n) { return vslot(&f->locals[n->slot]); }

namespace {

}  // namespace

Value ev_param(Frame* f, const Node* n) {
  if ((unsigned)n->slot >= f->nparams) missing_param(f, n);
  return vslot(&f->params[n->slot]);
}

namespace {

}  // namespace

Value ev_global(Frame*, const Node* n) { return vvar(n->var, T_REF); }

namespace {
}  // namespace

Value ev_literal(Frame*, const Node* n) { return vvar(n->var, T_CONST); }

namespace {
}  // namespace

Value ev_number(Frame*, const Node* n) { return n->k; }

namespace {

// ---- arithmetic ---------------------------------------------------------------

[[noreturn, gnu::noinline]] void divide_by_zero(const Node* n) {
  g_last_visited = n->at;
  report_error(MSG_DIVIDE_BY_ZERO);
}

// A zero divisor reported at the node's position.
struct ZeroAt {
  const Node* n;
  [[noreturn]] void operator()() const { divide_by_zero(n); }
};

[[gnu::always_inline]] inline int32_t int_op(const Node* n, uint16_t op, int32_t x, int32_t y) {
  return int_rule(op, x, y, ZeroAt{n});
}

// x op y on floats for the operators that take them; false for the others.
[[gnu::always_inline]] inline bool float_op(const Node* n, uint16_t op, double x, double y,
                                            Value* out) {
  double f;
  int32_t i;
  switch (float_rule(op, x, y, &f, &i, ZeroAt{n})) {
    case FLOAT_VALUE: *out = vfloat(f); return true;
    case FLOAT_TRUTH: *out = vint(i); return true;
    default: return false;
  }
}

// A comparison's truth on floats.
[[gnu::always_inline]] inline bool float_relation(const Node* n, uint16_t op, double x, double y) {
  double f;
  int32_t i = 0;
  float_rule(op, x, y, &f, &i, ZeroAt{n});
  return i != 0;
}

[[gnu::noinline]] Value binary_slow(const Node* n, Value l, Value r) {
  g_last_visited = n->at;
  materialize(&l);
  materialize(&r);
  Variable* res = binary_apply(n->op, l.v, is_lvalue(l), r.v, is_lvalue(r));
  release(r);
  release(l);
  return own_result(res);
}

template <uint16_t OP>
[[gnu::always_inline]] inline Value binary_step(const Node* n, const Value& l, const Value& r) {
  int32_t x = 0, y = 0;
  double fx = 0, fy = 0;
  int kl = numeric(l, &x, &fx);
  int kr = numeric(r, &y, &fy);
  if ((kl | kr) == 0) return vint(int_op(n, OP, x, y));
  if (kl < 2 && kr < 2) {
    Value out;
    if (float_op(n, OP, kl ? fx : (double)x, kr ? fy : (double)y, &out)) return out;
  }
  return binary_slow(n, l, r);
}

// binary_step out of line, for the shapes' functions: their fast paths stay
// small.
template <uint16_t OP>
[[gnu::noinline]] Value binary_rest(const Node* n, Value l, Value r) {
  return binary_step<OP>(n, l, r);
}

Value ev_binary(Frame* f, const Node* n) {
  Value l = eval(f, n->a);
  Value r = eval(f, n->b);
  int32_t x = 0, y = 0;
  double fx = 0, fy = 0;
  int kl = numeric(l, &x, &fx);
  int kr = numeric(r, &y, &fy);
  if ((kl | kr) == 0) return vint(int_op(n, n->op, x, y));
  if (kl < 2 && kr < 2) {
    Value out;
    if (float_op(n, n->op, kl ? fx : (double)x, kr ? fy : (double)y, &out)) return out;
  }
  return binary_slow(n, l, r);
}

// Operators whose operands are of a shape known when compiled.
template <uint16_t OP>
Value ev_bin_op(Frame* f, const Node* n) {  // any operands
  Value l = eval(f, n->a);
  Value r = eval(f, n->b);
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

template <uint16_t OP, bool PA, bool PB>
Value ev_bin_ss(Frame* f, const Node* n) {  // local or parameter op local or parameter
  Value* s = slot_a<PA>(f, n);
  Value* t = slot_b<PB>(f, n);
  if (s->tag == T_INT && t->tag == T_INT) return vint(int_op(n, OP, (int32_t)s->i, (int32_t)t->i));
  if (s->tag == T_FLOAT && t->tag == T_FLOAT) {
    Value out;
    if (float_op(n, OP, s->f, t->f, &out)) return out;
  }
  return binary_rest<OP>(n, vslot(s), vslot(t));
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
  return test_value(f, n);
}

template <uint16_t OP, bool PA>
bool test_sk(Frame* f, const Node* n) {
  const Value* s = slot_a<PA>(f, n);
  if (s->tag == T_INT && n->k.tag == T_INT) return int_op(n, OP, (int32_t)s->i, (int32_t)n->k.i);
  if (s->tag == T_FLOAT && n->k.tag == T_FLOAT) return float_relation(n, OP, s->f, n->k.f);
  return test_value(f, n);
}

// A comparison of any two operands.
template <uint16_t OP>
bool test_cmp(Frame* f, const Node* n) {
  Value l = eval(f, n->a);
  Value r = eval(f, n->b);
  int32_t x = 0, y = 0;
  double fx = 0, fy = 0;
  int kl = numeric(l, &x, &fx);
  int kr = numeric(r, &y, &fy);
  if ((kl | kr) == 0) return int_op(n, OP, x, y);
  if (kl < 2 && kr < 2) return float_relation(n, OP, kl ? fx : (double)x, kr ? fy : (double)y);
  return truth(binary_slow(n, l, r), n->truth_at);
}

// A comparison of anything with a number.
template <uint16_t OP>
bool test_xk(Frame* f, const Node* n) {
  Value l = eval(f, n->a);
  const Value& r = n->k;
  if (l.tag == T_FLOAT && r.tag == T_FLOAT) return float_relation(n, OP, l.f, r.f);
  if (l.tag == T_INT && r.tag == T_INT) return int_op(n, OP, (int32_t)l.i, (int32_t)r.i);
  int32_t x = 0, y = 0;
  double fx = 0, fy = 0;
  int kl = numeric(l, &x, &fx);
  int kr = numeric(r, &y, &fy);
  if ((kl | kr) == 0) return int_op(n, OP, x, y);
  if (kl < 2 && kr < 2) return float_relation(n, OP, kl ? fx : (double)x, kr ? fy : (double)y);
  return truth(binary_slow(n, l, r), n->truth_at);
}

inline bool test(Frame* f, const Node* n) { return n->test(f, n); }

// ---- assignments --------------------------------------------------------------

[[gnu::noinline]] Value assign_slow(const Node* n, Value l, Value r) {
  g_last_visited = n->at;
  materialize(&l);
  materialize(&r);
  Variable* res = binary_apply(n->op, l.v, is_lvalue(l), r.v, is_lvalue(r));
  if (res) var_free(res);  // (assignments give none)
  release(r);
  return l;
}

// The value of `base` applied to x and y for the compound operators that
// take floats; false for the others.
[[gnu::always_inline]] inline bool float_compound(const Node* n, uint16_t base, double x, double y,
                                                  double* out) {
  if (!base) {
    *out = y;
    return true;
  }
  int32_t i;
  return float_rule(base, x, y, out, &i, ZeroAt{n}) == FLOAT_VALUE;
}

// l op= r where l is an assignable plain integer or float scalar handle and
// r a number; false when the operator does not take these.
[[gnu::always_inline]] inline bool assign_handle(const Node* n, Variable* h, VarData* b, int kr,
                                                 int32_t y, double fy) {
  uint16_t base = n->base;
  if (b->type == QEL_INT) {
    if (kr == 0) {
      b->u.l = base ? int_op(n, base, b->u.l, y) : y;
      return true;
    }
    double v;
    if (!float_compound(n, base, (double)b->u.l, fy, &v)) return false;
    var_set_float(h, v);
    return true;
  }
  return float_compound(n, base, b->u.f, kr ? fy : (double)y, &b->u.f);
}

// l op= r into a slot holding a number or nothing; false when it is left to
// the handle rules (the slot then gets a handle).
[[gnu::always_inline]] inline bool assign_slot(const Node* n, Value* s, const Value& r) {
  int32_t y = 0;
  double fy = 0;
  int kr = numeric(r, &y, &fy);
  if (kr == 2) return false;
  uint16_t base = n->base;
  switch (s->tag) {
    case T_INT:
      if (kr != 0) return false;  // an integer given a float: the handle rules convert it
      s->i = base ? int_op(n, base, (int32_t)s->i, y) : y;
      return true;
    case T_FLOAT:
      return float_compound(n, base, s->f, kr ? fy : (double)y, &s->f);
    case S_UNDEF:
      if (base) return false;  // message 75 comes from the handle rules
      if (kr == 0) {
        s->i = y;
        s->tag = T_INT;
      } else {
        s->f = fy;
        s->tag = T_FLOAT;
      }
      return true;
    default:
      return false;
  }
}

[[gnu::always_inline]] inline Value assign_step(const Node* n, const Value& l, const Value& r) {
  Variable* h = nullptr;
  if (l.tag == T_SLOT) {
    Value* s = resolve(l.s);
    if (s->tag == S_HANDLE || s->tag == S_BORROW) {
      h = s->v;
    } else if (assign_slot(n, s, r)) {
      release(r);
      return l;
    }
  } else if (l.tag == T_REF || l.tag == T_OWN_LV) {
    h = l.v;
  }
  if (h) {
    VarData* b = h->body;
    if (!h->is_element && b->dims == 0 && (b->type == QEL_INT || b->type == QEL_FLOAT)) {
      int32_t y = 0;
      double fy = 0;
      int kr = numeric(r, &y, &fy);
      if (kr < 2 && assign_handle(n, h, b, kr, y, fy)) {
        release(r);
        return l;
      }
    }
  }
  return assign_slow(n, l, r);
}

}  // namespace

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
  if (r.tag == s->tag && r.tag <= T_FLOAT) [[likely]] {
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
  if (r.tag == s->tag && r.tag <= T_FLOAT) {
    s->i = r.i;
    return vint(0);
  }
  if (assign_slot(n, s, r)) return vint(0);
  return assign_step(n, vslot(s), r);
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
    return set_rest(n, s, binary_rest<OP>(e, vslot(x), vslot(y)));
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
    return set_rest(n, s, binary_rest<OP>(e, l, vslot(y)));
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

// ---- elements -----------------------------------------------------------------

// The index an index expression's value gives (message 38).
[[gnu::noinline]] int index_slow(Value iv) {
  materialize(&iv);
  Variable* v = iv.v;
  int index;
  VarData* b = v->body;
  if (b->type == QEL_INT && b->dims == 0 && !v->is_element) {
    index = (int16_t)(uint16_t)b->u.l;
  } else {
    if (var_type(v) == QEL_UNKNOWN || var_dims(v) != 0) report_error(MSG_INDEX_FAILED);
    index = (int16_t)(uint16_t)var_get_long(v);
  }
  release(iv);
  return index;
}

[[gnu::always_inline]] inline bool quick_index(const Value& iv, int* idx) {
  int32_t x;
  double f;
  if (iv.tag == T_BYTE) {
    *idx = (int16_t)(uint16_t)iv.i;
    return true;
  }
  if (numeric(iv, &x, &f) == 0) {
    *idx = (int16_t)(uint16_t)x;
    return true;
  }
  return false;
}

// base[index] after both are evaluated: the element's handle (assignable
// when the base is) or, for a base that is not, a copy of the element.
[[gnu::noinline]] Value index_finish(const Node* n, Value base, Value iv) {
  g_last_visited = n->at;
  int index;
  if (!quick_index(iv, &index)) index = index_slow(iv);
  bool lvalue = is_lvalue(base);
  materialize(&base);
  Variable* v = base.v;
  if (var_dims(v) == 0 && var_type(v) != QEL_UNKNOWN) report_error(MSG_NOT_AN_ARRAY);
  Variable* el = var_element(v, index);
  Value out;
  if (lvalue) {
    out = vvar(el, T_OWN_LV);
  } else {
    Variable* copy = var_new(nullptr, QEL_UNKNOWN, 0);
    var_assign(copy, el);
    var_free(el);
    out = vvar(copy, T_OWN);
  }
  release(base);
  return out;
}

// The number held by existing element idx of a plain numeric view.
[[gnu::always_inline]] inline bool element_number(Variable* v, int idx, Value* out) {
  void* a = var_elem_fast(v, idx);
  if (!a) return false;
  switch (v->body->type) {
    case QEL_INT: *out = vint(*static_cast<int32_t*>(a)); return true;
    case QEL_FLOAT: *out = vfloat(*static_cast<double*>(a)); return true;
    case QEL_BYTE: *out = vbyte(*static_cast<uint8_t*>(a)); return true;
    default: return false;
  }
}

// A borrowed handle the value holds (named variables, literals, slots with
// a handle); null otherwise.
[[gnu::always_inline]] inline Variable* borrowed(const Value& v) {
  if (v.tag == T_REF || v.tag == T_CONST) return v.v;
  if (v.tag == T_SLOT) {
    const Value* s = resolve(v.s);
    if (s->tag == S_HANDLE || s->tag == S_BORROW) return s->v;
  }
  return nullptr;
}

}  // namespace

Value ev_index(Frame* f, const Node* n) {
  Value base = eval(f, n->a);
  Value iv = eval(f, n->b);
  if (n->flags & F_RVALUE) {
    if (Variable* v = borrowed(base)) {
      int idx;
      Value out;
      if (quick_index(iv, &idx) && element_number(v, idx, &out)) return out;
    }
  }
  return index_finish(n, base, iv);
}

namespace {

// base[index] op= value with the value unused: an existing element of an
// integer or float array is changed in place when the right side is pure.
Value ev_assign_element(Frame* f, const Node* n) {
  const Node* ix = n->a;
  Value base = eval(f, ix->a);
  Value iv = eval(f, ix->b);
  int idx;
  Variable* v = base.tag == T_CONST ? nullptr : borrowed(base);
  if (v && quick_index(iv, &idx)) {
    VarData* b = v->body;
    if ((b->type == QEL_INT || b->type == QEL_FLOAT) && var_elem_fast(v, idx)) {
      Value r = eval(f, n->b);
      // The right side changes nothing, but reading an element may grow an
      // array and move its storage: the address is taken afterwards.
      int32_t y = 0;
      double fy = 0;
      int kr = numeric(r, &y, &fy);
      void* a = var_elem_fast(v, idx);
      if (a && kr < 2) {
        if (b->type == QEL_INT && kr == 0) {
          int32_t* p = static_cast<int32_t*>(a);
          *p = n->base ? int_op(n, n->base, *p, y) : y;
          return vint(0);
        }
        if (b->type == QEL_FLOAT &&
            float_compound(n, n->base, *static_cast<double*>(a), kr ? fy : (double)y,
                           static_cast<double*>(a)))
          return vint(0);
      }
      Value l = vvar(var_element(v, idx), T_OWN_LV);
      release(assign_step(n, l, r));
      return vint(0);
    }
  }
  Value l = index_finish(ix, base, iv);
  Value r = eval(f, n->b);
  return assign_step(n, l, r);
}

// Element access where the base is a local and the index a local, a
// parameter or a number, all known when compiled.

// The kinds of leaf an element node's index or a store's right side is
// (known when compiled).
enum LeafKind : int { LEAF_LOCAL = 0, LEAF_PARAM = 1, LEAF_NUMBER = 2 };

// The integer slot of a local or parameter leaf whose number is `slot`, or
// null when it holds no integer.
template <int K>
[[gnu::always_inline]] inline const Value* int_leaf(Frame* f, int16_t slot, const Node* leaf) {
  const Value* v;
  if (K == LEAF_LOCAL) {
    v = &f->locals[slot];
  } else {
    if ((unsigned)slot >= f->nparams) missing_param(f, leaf);
    v = resolve(&f->params[slot]);
  }
  return v->tag == T_INT ? v : nullptr;
}

// The existing integer element idx of the plain one-dimensional view the
// local `slot` holds; null otherwise.
[[gnu::always_inline]] inline int32_t* local_int_element(Frame* f, int16_t slot, int idx) {
  const Value* bs = &f->locals[slot];
  if (bs->tag != S_HANDLE) return nullptr;
  Variable* v = bs->v;
  VarData* b = v->body;
  if (b->type != QEL_INT || v->is_element || b->dims != 1) return nullptr;
  unsigned k = (unsigned)(v->index + idx - b->low);
  if (k >= b->count) return nullptr;
  return reinterpret_cast<int32_t*>(b->u.storage) + k;
}

// local[leaf] for its value: the base's slot is n->ls, the index's n->rs
// (or its number, n->k).
template <int IK>
Value ev_load_local(Frame* f, const Node* n) {
  int idx;
  if (IK == LEAF_NUMBER) {
    idx = (int16_t)(uint16_t)n->k.i;
  } else {
    const Value* iv = int_leaf<IK>(f, n->rs, n->b);
    if (!iv) return ev_index(f, n);
    idx = (int16_t)(uint16_t)iv->i;
  }
  if (int32_t* a = local_int_element(f, n->ls, idx)) return vint(*a);
  return ev_index(f, n);
}

// local[leaf] op= leaf with the value unused: the base's slot is n->xs, the
// index's n->ys (or its number, n->k when IK is a number and the right side
// is not), the right side's n->rs (or its number, n->k).
template <int IK, int RK>
Value ev_store_local(Frame* f, const Node* n) {
  const Node* ix = n->a;
  int idx;
  if (IK == LEAF_NUMBER) {
    idx = n->ys;
  } else {
    const Value* iv = int_leaf<IK>(f, n->ys, ix->b);
    if (!iv) return ev_assign_element(f, n);
    idx = (int16_t)(uint16_t)iv->i;
  }
  if (int32_t* a = local_int_element(f, n->xs, idx)) {
    int32_t y;
    if (RK == LEAF_NUMBER) {
      y = (int32_t)n->k.i;
    } else {
      const Value* t = int_leaf<RK>(f, n->rs, n->b);
      if (!t) return ev_assign_element(f, n);
      y = (int32_t)t->i;
    }
    *a = n->base ? int_op(n, n->base, *a, y) : y;
    return vint(0);
  }
  return ev_assign_element(f, n);
}

// ---- members ------------------------------------------------------------------

[[gnu::noinline]] Value member_slow(const Node* n, Value base) {
  g_last_visited = n->tok;
  bool lvalue = is_lvalue(base);
  materialize(&base);
  Variable* v = base.v;
  if (var_type(v) == QEL_UNKNOWN && var_dims(v) == 0) var_set_shape(v, QEL_STRUCT, 0);
  if (var_type(v) != QEL_STRUCT || var_dims(v) != 0) report_error(MSG_NOT_A_STRUCTURE);
  Variable* m = member_find_atom(var_members(v), n->name, true);
  Value out;
  if (lvalue) {
    var_retain(m);
    out = vvar(m, T_OWN_LV);
  } else {
    Variable* copy = var_new(nullptr, QEL_UNKNOWN, 0);
    var_assign(copy, m);
    out = vvar(copy, T_OWN);
  }
  release(base);
  return out;
}

// What a member node gives for member m of a structure held by a named
// variable or a local: its number when only the value is used, a borrowed
// reference when that is enough, else a held reference.
[[gnu::always_inline]] inline Value member_result(const Node* n, Variable* m) {
  if (n->flags & F_RVALUE) {
    const VarData* mb = m->body;
    if (!m->is_element && mb->dims == 0) {
      if (mb->type == QEL_INT) return vint(mb->u.l);
      if (mb->type == QEL_FLOAT) return vfloat(mb->u.f);
    }
  }
  if (n->flags & F_BORROW) return vvar(m, T_REF);
  var_retain(m);
  return vvar(m, T_OWN_LV);
}

}  // namespace

Value ev_member(Frame* f, const Node* n) {
  Value base = eval(f, n->a);
  Variable* h = base.tag == T_CONST ? nullptr : borrowed(base);
  if (h) {
    VarData* b = h->body;
    if (b->type == QEL_STRUCT && b->dims == 0 && !h->is_element) {
      return member_result(n, member_find_cached(b->u.members, n->name, true, &n->members));
    }
  }
  return member_slow(n, base);
}

namespace {

// Members of a structure a local holds, by the node's cached lookup.
[[gnu::always_inline]] inline Variable* local_member(Frame* f, const Node* n) {
  const Value* bs = &f->locals[n->a->slot];
  if (bs->tag != S_HANDLE) return nullptr;
  Variable* h = bs->v;
  VarData* b = h->body;
  if (b->type != QEL_STRUCT || b->dims != 0 || h->is_element) return nullptr;
  return member_find_cached(b->u.members, n->name, true, &n->members);
}

}  // namespace

Value ev_member_local(Frame* f, const Node* n) {
  if (Variable* m = local_member(f, n)) return member_result(n, m);
  return ev_member(f, n);
}

namespace {

// local.member op= value with the value unused and a pure right side (which
// cannot free the member).
Value ev_assign_member(Frame* f, const Node* n) {
  if (Variable* m = local_member(f, n->a)) {
    Value r = eval(f, n->b);
    VarData* mb = m->body;
    if (!m->is_element && mb->dims == 0 && mb->type == QEL_INT && r.tag == T_INT) {
      mb->u.l = n->base ? int_op(n, n->base, mb->u.l, (int32_t)r.i) : (int32_t)r.i;
      return vint(0);
    }
    return assign_step(n, vvar(m, T_REF), r);
  }
  return ev_assign(f, n);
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

// The integer a slot or plain scalar handle holds, for ++ and --, with the
// place to write it back: null when it is not one.
[[gnu::always_inline]] inline int64_t* step_place(const Value& r, bool* wide) {
  if (r.tag == T_SLOT) {
    Value* s = resolve(r.s);
    if (s->tag == T_INT) {
      *wide = true;
      return &s->i;
    }
    if (s->tag != S_HANDLE && s->tag != S_BORROW) return nullptr;
    Variable* h = s->v;
    if (h->is_element || h->body->dims != 0 || h->body->type != QEL_INT) return nullptr;
    *wide = false;
    return reinterpret_cast<int64_t*>(&h->body->u.l);
  }
  if (r.tag == T_REF) {
    Variable* h = r.v;
    if (h->is_element || h->body->dims != 0 || h->body->type != QEL_INT) return nullptr;
    *wide = false;
    return reinterpret_cast<int64_t*>(&h->body->u.l);
  }
  return nullptr;
}

// Adds d to the integer at p; answers the old value.
inline int32_t step_at(int64_t* p, bool wide, int d) {
  if (wide) {
    int32_t old = (int32_t)*p;
    *p = wrap_add(old, d);
    return old;
  }
  int32_t* q = reinterpret_cast<int32_t*>(p);
  int32_t old = *q;
  *q = wrap_add(old, d);
  return old;
}

}  // namespace

Value ev_prefix(Frame* f, const Node* n) {
  Value r = eval(f, n->a);
  int32_t x;
  double fl;
  switch (n->op) {
    case TC_NEG: {
      int k = numeric(r, &x, &fl);
      if (k == 0) return vint(wrap_sub(0, x));
      if (k == 1) return vfloat(-fl);
      break;
    }
    case TC_NOT:
      if (numeric(r, &x, &fl) == 0) return vint(x == 0);
      break;
    case TC_INC:
    case TC_DEC: {
      bool wide;
      int d = n->op == TC_INC ? 1 : -1;
      if (int64_t* p = step_place(r, &wide)) return vint(wrap_add(step_at(p, wide, d), d));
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
  bool wide;
  if (int64_t* p = step_place(r, &wide)) return vint(step_at(p, wide, n->op == TC_INC ? 1 : -1));
  return postfix_slow(n, r);
}

}  // namespace

Value ev_postfix(Frame* f, const Node* n) { return ev_postfix_of(n, eval(f, n->a)); }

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

namespace {

}  // namespace

Value ev_or(Frame* f, const Node* n) { return vint(test(f, n->a) || test(f, n->b)); }

namespace {

}  // namespace

Value ev_cond(Frame* f, const Node* n) { return test(f, n->a) ? eval(f, n->b) : eval(f, n->c); }

namespace {

}  // namespace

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

// ---- calls --------------------------------------------------------------------

constexpr int kInlineArgs = 8;
constexpr int kInlineSlots = 16;

[[gnu::noinline]] void bind_call(Frame* f, const Node* n) {
  Token* t = n->tok;
  g_last_visited = n->tok;
  char* name = t->data.text;
  FunctionDef* fn = find_function(name, true);  // message 49
  mem_free(name);
  t->code = TC_CALL_BOUND;
  t->data.fn = fn;
}

// A copy of a value for an argument written with '=' or an expression that
// cannot be assigned: a handle the call owns.
Variable* argument_copy(Value v) {
  if (v.tag == T_OWN && var_private(v.v)) return v.v;
  materialize(&v);
  Variable* copy = var_new(nullptr, QEL_UNKNOWN, 0);
  if (var_is_defined(v.v, false)) var_assign(copy, v.v);
  release(v);
  return copy;
}

// An argument's handle as a call passes it; *own when the call lets it
// go afterwards.
Variable* argument_handle(Frame* f, const Node* n, int i, bool* own) {
  const Node* a = n->args[i];
  if (n->lone[i]) {
    *own = false;
    if (a->kind == K_GLOBAL) return a->var;
    return slot_handle(leaf_slot(f, a));
  }
  Value v = eval(f, a);
  if (!n->copy[i] && is_lvalue(v)) {
    *own = v.tag == T_OWN_LV;
    return v.tag == T_SLOT ? slot_handle(v.s) : v.v;
  }
  *own = true;
  switch (v.tag) {
    case T_INT: return new_long((int32_t)v.i);
    case T_FLOAT: return new_float(v.f);
    case T_BYTE: return new_byte((uint8_t)v.i);
    default: return argument_copy(v);
  }
}

// An argument as the callee's parameter slot.
[[gnu::always_inline]] inline Value argument_slot(Frame* f, const Node* n, int i) {
  const Node* a = n->args[i];
  Value s;
  if (n->lone[i]) {
    if (a->kind == K_LOCAL) {
      s.s = &f->locals[a->slot];
      s.tag = S_ALIAS;
      return s;
    }
    if (a->kind == K_GLOBAL) {
      s.v = a->var;
      s.tag = S_BORROW;
      return s;
    }
    s.s = slot_of<true>(f, a);
    if (s.s->tag == S_BORROW) {
      s.v = s.s->v;
      s.tag = S_BORROW;
      return s;
    }
    s.tag = S_ALIAS;
    return s;
  }
  Value v = eval(f, a);
  if (v.tag <= T_BYTE) return v;  // a number is its own copy
  if (!n->copy[i] && is_lvalue(v)) {
    switch (v.tag) {
      case T_SLOT:
        s.s = resolve(v.s);
        s.tag = S_ALIAS;
        return s;
      case T_REF:
        s.v = v.v;
        s.tag = S_BORROW;
        return s;
      default:  // T_OWN_LV
        s.v = v.v;
        s.tag = S_HANDLE;
        return s;
    }
  }
  if (v.tag == T_SLOT) {
    const Value* t = resolve(v.s);
    if (t->tag <= T_BYTE) return *t;
    if (t->tag == S_UNDEF) {
      s.tag = S_UNDEF;
      return s;
    }
  }
  s.v = argument_copy(v);
  s.tag = S_HANDLE;
  return s;
}

inline void release_slot(const Value& s) {
  if (s.tag == S_HANDLE) release_temporary(s.v);
}

[[noreturn, gnu::noinline]] void call_too_deep(const Node* n) {
  g_last_visited = n->at;
  stack_exhausted();
}

[[gnu::noinline]] Value result_by_other_means(CallContext& ctx) {
  Variable* r = ctx.result;
  if (!r) return vvar(var_new(nullptr, QEL_UNKNOWN, 0), T_OWN);
  if (ctx.result_mode == RETURN_REF) {
    var_retain(r);
    return vvar(r, T_OWN_LV);
  }
  return own_result(r);
}

const Stmt* body_of(const ScriptFunction* fn) { return static_cast<const Stmt*>(fn->tree); }

int seek(Frame* f, const Stmt* s, const char* label);

// Carries out the gotos of a compiled body: each searches the body from its
// start for its label (message 51 when the body has none).
[[gnu::noinline]] int carry_out_gotos(Frame* f, const ScriptFunction* fn) {
  const Stmt* body = body_of(fn);
  int r = R_GOTO;
  while (r == R_GOTO) {
    const char* label = f->pending;
    r = seek(f, body, label);
    if (r == R_NOT_FOUND) {
      g_last_visited = fn->body->match;
      report_error(MSG_LABEL_NOT_FOUND, label);
    }
  }
  return r;
}

// Runs a compiled body.
[[gnu::always_inline]] inline int run_function_body(Frame* f, const ScriptFunction* fn) {
  int r = run(f, body_of(fn));
  if (r == R_GOTO) [[unlikely]] r = carry_out_gotos(f, fn);
  return r;
}

// Runs a compiled script function with the arguments of call node n: what
// run_call does for it, with the arguments put straight into the callee's
// parameter slots and a returned value taken back as a Value.
// ARGC: the number of arguments when known when compiled (small calls),
// else -1.
template <int ARGC>
[[gnu::noinline]] Value call_tree(Frame* f, const Node* n, ScriptFunction* fn) {
  if (reinterpret_cast<uintptr_t>(__builtin_frame_address(0)) < g_run.stack_floor) call_too_deep(n);
  int argc = ARGC >= 0 ? ARGC : n->argc;
  int locals = fn->local_count;
  int total = argc + locals;
  Value inline_slots[kInlineSlots];
  Value* slots = total <= kInlineSlots ? inline_slots
                                       : static_cast<Value*>(mem_alloc(sizeof(Value) * total));
  for (int i = 0; i < argc; i++) slots[i] = argument_slot(f, n, i);
  for (int i = argc; i < total; i++) slots[i].tag = S_UNDEF;
  Frame fr;
  fr.params = slots;
  fr.locals = slots + argc;
  fr.nparams = (uint16_t)argc;
  fr.want_value = true;
  fr.has_value = false;
  CallContext ctx;
  ctx.caller = f->ctx;
  ctx.argc = (uint16_t)argc;
  ctx.function = fn;
  ctx.frame = &fr;
  fr.ctx = &ctx;
  call_enter(&ctx);
  run_function_body(&fr, fn);
  g_run.depth--;
  for (Value* p = slots + total; p != slots;) {
    --p;
    if (p->tag == S_HANDLE) [[unlikely]] release_temporary(p->v);
  }
  if (slots != inline_slots) [[unlikely]] mem_free(slots);
  if (fr.has_value) [[likely]] return fr.ret;
  return result_by_other_means(ctx);
}

// Runs a builtin (or a script function called through a handle list).
[[gnu::noinline]] Value call_handles(Frame* f, const Node* n, FunctionDef* fn) {
  int argc = n->argc;
  Variable* inline_args[kInlineArgs];
  bool inline_own[kInlineArgs];
  Variable** args = inline_args;
  bool* own = inline_own;
  if (argc > kInlineArgs) {
    args = static_cast<Variable**>(mem_alloc(sizeof(Variable*) * argc));
    own = static_cast<bool*>(mem_alloc(sizeof(bool) * argc));
  }
  for (int i = 0; i < argc; i++) args[i] = argument_handle(f, n, i, &own[i]);
  CallContext ctx;
  ctx.caller = f->ctx;
  ctx.argc = (uint16_t)argc;
  ctx.args = args;
  g_last_visited = n->at;
  run_call(ctx, fn);
  for (int i = argc - 1; i >= 0; i--)
    if (own[i]) release_temporary(args[i]);
  if (args != inline_args) {
    mem_free(args);
    mem_free(own);
  }
  g_last_visited = n->at;  // later errors belong to the caller's line
  return result_by_other_means(ctx);
}

template <int ARGC>
Value ev_call_tree(Frame* f, const Node* n) {
  return call_tree<ARGC>(f, n, static_cast<ScriptFunction*>(n->tok->data.fn));
}

// The compiled-call form for a call of n's argument count.
EvalFn tree_call_form(const Node* n) {
  switch (n->argc) {
    case 0: return ev_call_tree<0>;
    case 1: return ev_call_tree<1>;
    case 2: return ev_call_tree<2>;
    case 3: return ev_call_tree<3>;
    default: return ev_call_tree<-1>;
  }
}

}  // namespace

Value ev_call(Frame* f, const Node* n) {
  Token* t = n->tok;
  if (t->code == TC_CALL_BEGIN) bind_call(f, n);
  FunctionDef* fn = t->data.fn;
  if (fn->is_script) {
    ScriptFunction* sf = static_cast<ScriptFunction*>(fn);
    if (!sf->tree_state) {
      if (!sf->prepared) prepare_function(sf);
      tree_prepare(sf);
    }
    if (sf->tree_state == 1) {
      n->fn = tree_call_form(n);  // the token stays bound to it for the rest of the run
      return n->fn(f, n);
    }
  }
  return call_handles(f, n, fn);
}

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
      int32_t a = 0, b = 0;
      double fa = 0, fb = 0;
      int kl = numeric(left, &a, &fa);
      int kr = numeric(r, &b, &fb);
      if ((kl | kr) == 0) return vint(int_op(x, x->op, a, b));
      if (kl < 2 && kr < 2) {
        Value out;
        if (float_op(x, x->op, kl ? fa : (double)a, kr ? fb : (double)b, &out)) return out;
      }
      return binary_slow(x, left, r);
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

namespace {

// ---- statements ---------------------------------------------------------------

// What passing over s meets, raised (nothing for well-formed code).
inline void pass_over(const Stmt* s) {
  if (s && s->skip_err) [[unlikely]] raise(s->skip_err);
}

// Runs a statement of a list; an expression statement is evaluated here.
[[gnu::always_inline]] inline int run_in_list(Frame* f, const Stmt* t) {
  if (t->fn == st_expr) {
    release(eval(f, t->e));
    return R_NEXT;
  }
  return run(f, t);
}

int st_pair(Frame* f, const Stmt* s) {
  if (int r = run_in_list(f, s->a)) return r == R_END ? R_NEXT : r;
  int r = run_in_list(f, s->b);
  return r == R_END ? R_NEXT : r;
}

int st_pair_plain(Frame* f, const Stmt* s) {  // neither is an expression statement
  if (int r = run(f, s->a)) return r == R_END ? R_NEXT : r;
  int r = run(f, s->b);
  return r == R_END ? R_NEXT : r;
}

int st_if_plain(Frame* f, const Stmt* s) {
  if (test(f, s->e)) return run(f, s->a);
  return s->b ? run(f, s->b) : R_NEXT;
}

// A while loop whose body is a block of more than two statements.
int st_while_block(Frame* f, const Stmt* s) {
  const Stmt* b = s->a;
  unsigned n = b->count;
  Stmt* const* list = b->list;
  while (test(f, s->e)) {
    for (unsigned i = 0; i < n; i++) {
      if (int r = run_in_list(f, list[i])) {
        if (r == R_BREAK) return R_NEXT;
        if (r == R_END) break;  // the block's end
        if (r >= R_RETURN) return r;
        break;  // continue
      }
    }
  }
  return R_NEXT;
}

template <bool PARAM>
int st_return_slot(Frame* f, const Stmt* s);

// if (condition) return local-or-parameter;
template <bool PARAM>
int st_if_return_slot(Frame* f, const Stmt* s) {
  if (!test(f, s->e)) return R_NEXT;
  return st_return_slot<PARAM>(f, s->a);
}

// if (condition) break;
int st_if_break(Frame* f, const Stmt* s) { return test(f, s->e) ? R_BREAK : R_NEXT; }

int st_while_plain(Frame* f, const Stmt* s) {
  while (test(f, s->e)) {
    int r = run_in_list(f, s->a);
    if (r == R_BREAK) break;
    if (r >= R_RETURN) return r;
  }
  return R_NEXT;
}

// The slot of a local or parameter leaf, or the number of a number leaf.
[[gnu::always_inline]] inline const Value* leaf_value(Frame* f, const Node* n) {
  if (n->kind == K_LOCAL) return &f->locals[n->slot];
  if (n->kind == K_NUMBER) return &n->k;
  return slot_of<true>(f, n);
}

// A for loop that counts: its test compares a local or parameter with a
// leaf, and its increment steps a local or adds a local or number to it;
// integers are tested and stepped here, anything else through the nodes.
// The slots stay where they are for the whole call, so their places are
// taken once (a parameter of the test is still checked first, as reading
// it does; the increment's leaves are locals or numbers).
template <uint16_t OP>
int st_for_count(Frame* f, const Stmt* s) {
  if (s->init) release(eval(f, s->init));
  const Node* t = s->e;
  const Node* inc = s->inc;
  const Stmt* bs = s->a;
  const Node* body = bs->fn == st_expr ? bs->e : nullptr;
  bool empty = bs->fn == st_empty || (bs->fn == st_block && bs->count == 0);
  const Value* x = leaf_value(f, t->a);
  const Value* y = leaf_value(f, t->b);
  Value* v = const_cast<Value*>(leaf_value(f, inc->a));
  const Value* by = inc->kind == K_ASSIGN ? leaf_value(f, inc->b) : nullptr;
  int32_t d = inc->kind == K_ASSIGN ? 0 : (inc->op == TC_INC ? 1 : -1);
  for (;;) {
    if (x->tag == T_INT && y->tag == T_INT) [[likely]] {
      if (!int_op(t, OP, (int32_t)x->i, (int32_t)y->i)) break;
    } else if (!test(f, t)) {
      break;
    }
    if (body) {
      release(eval(f, body));
    } else if (!empty) {
      int r = run(f, bs);
      if (r == R_BREAK) break;
      if (r >= R_RETURN) return r;
    }
    if (v->tag == T_INT && (!by || by->tag == T_INT)) [[likely]]
      v->i = wrap_add((int32_t)v->i, by ? (int32_t)by->i : d);
    else
      release(eval(f, inc));
  }
  return R_NEXT;
}

// A for loop whose body is one expression statement.
int st_for_expr(Frame* f, const Stmt* s) {
  if (s->init) release(eval(f, s->init));
  const Node* body = s->a->e;
  for (;;) {
    if (s->e && !test(f, s->e)) break;
    release(eval(f, body));
    if (s->inc) release(eval(f, s->inc));
  }
  return R_NEXT;
}

// A for loop from its test on (its initialization done).
int for_rest(Frame* f, const Stmt* s) {
  for (;;) {
    if (s->e && !test(f, s->e)) break;
    int r = run(f, s->a);
    if (r == R_BREAK) break;
    if (r >= R_RETURN) return r;
    if (s->inc) release(eval(f, s->inc));
  }
  return R_NEXT;
}

int st_for_plain(Frame* f, const Stmt* s) {
  if (s->init) release(eval(f, s->init));
  return for_rest(f, s);
}

int st_do_plain(Frame* f, const Stmt* s) {
  for (;;) {
    int r = run(f, s->a);
    if (r == R_BREAK) break;
    if (r >= R_RETURN) return r;
    if (!test(f, s->e)) break;
  }
  return R_NEXT;
}

// ---- the forms that meet badly formed code -----------------------------------

// if: the branch not taken is passed over; after a taken branch that
// ended normally, the else branch is passed over.
}  // namespace

int st_if(Frame* f, const Stmt* s) {
  if (test(f, s->e)) {
    int r = run(f, s->a);
    if (r == R_NEXT) pass_over(s->b);
    return r;
  }
  pass_over(s->a);
  return s->b ? run(f, s->b) : R_NEXT;
}

namespace {

// while: the body is passed over when the loop ends by its condition or
// by break.
}  // namespace

int st_while(Frame* f, const Stmt* s) {
  for (;;) {
    if (!test(f, s->e)) break;
    int r = run(f, s->a);
    if (r == R_BREAK) break;
    if (r == R_NEXT || r == R_CONTINUE) continue;
    return r;
  }
  pass_over(s->a);
  return R_NEXT;
}

namespace {

// do: a first round that ends by break or continue passes over the body;
// the "while" is checked after the first round; after break the condition
// is passed over, not evaluated.  `first`: the first round is still to run.
int do_loop(Frame* f, const Stmt* s, bool first) {
  for (;;) {
    int r = run(f, s->a);
    if (first && (r == R_BREAK || r == R_CONTINUE)) pass_over(s->a);
    if (r != R_NEXT && r != R_BREAK && r != R_CONTINUE) return r;
    if (first && s->err) raise(s->err);
    first = false;
    if (r == R_BREAK) {
      if (s->err2) raise(s->err2);
      return R_NEXT;
    }
    if (!test(f, s->e)) return R_NEXT;
  }
}

}  // namespace

int st_do(Frame* f, const Stmt* s) { return do_loop(f, s, true); }

namespace {

// for: the initialization is a statement of its own; the ';' after the
// test is checked when the test holds; the increment's status is not
// looked at; when the loop ends other than by return or goto, its body is
// passed over.
}  // namespace

int st_for(Frame* f, const Stmt* s) {
  int r = s->init_s ? run(f, s->init_s) : R_NEXT;
  if (r == R_NEXT) {
    if (s->err) raise(s->err);
    for (;;) {
      if (s->e && !test(f, s->e)) break;
      if (s->err2) raise(s->err2);
      r = run(f, s->a);
      if (r == R_BREAK) {
        r = R_NEXT;
        break;
      }
      if (r == R_CONTINUE) r = R_NEXT;
      if (r != R_NEXT) break;
      if (s->inc_s) {
        int ri = run(f, s->inc_s);
        if (ri == R_GOTO) return ri;
      }
    }
  }
  if (r != R_RETURN && r != R_GOTO) pass_over(s->a);
  return r;
}

namespace {

}  // namespace

int st_break(Frame*, const Stmt*) { return R_BREAK; }

namespace {
}  // namespace

int st_continue(Frame*, const Stmt*) { return R_CONTINUE; }

namespace {

// The labels of a switch body: never run as statements.
}  // namespace

int st_case(Frame*, const Stmt*) { return R_NEXT; }

namespace {
}  // namespace

int st_default(Frame*, const Stmt*) { return R_NEXT; }

namespace {

// The closing brace of the block around a construct, standing for its
// statement.
}  // namespace

int st_end(Frame*, const Stmt*) { return R_END; }

namespace {

}  // namespace

int st_error(Frame* f, const Stmt* s) {
  if (s->e) release(eval(f, s->e));
  raise(s->err);
}

namespace {

// Message 74 or 75 unless v is defined.
inline void check_defined(Value v, Token* at) {
  if (v.tag <= T_BYTE) return;
  if (v.tag == T_SLOT && resolve(v.s)->tag <= T_BYTE) return;
  g_last_visited = at;
  materialize(&v);  // a slot: its handle (made for an undefined local)
  var_is_defined(v.v, true);
}

// Whether the case value c matches the switch value v (var_compare).
bool case_matches(Value v, Value c) {
  if (v.tag == T_INT && c.tag == T_INT) return v.i == c.i;
  bool made = v.tag <= T_BYTE;  // a number given a handle here
  materialize(&v);
  materialize(&c);
  bool same = var_compare(v.v, c.v) == 0;
  if (made) release(v);
  release(c);
  return same;
}

// switch: the case values are evaluated in order until one matches (the
// later ones are passed over); the statements from the match on run,
// falling through the labels, and those before it are passed over;
// without a match, the statements from the default label on.
// Runs the switch s from item `i` on, with v its value.
int switch_from(Frame* f, const Stmt* s, const Value& v, unsigned i, bool matched) {
  Stmt* const* list = s->list;
  unsigned n = s->count;
  int dflt = (int)s->dflt - 1;
  for (;;) {
    if (i == n) {
      if (matched || dflt < 0) return R_NEXT;
      i = (unsigned)dflt;
      matched = true;
      continue;
    }
    const Stmt* t = list[i++];
    if (t->fn == st_case) {
      if (!matched) {
        Value c = eval(f, t->e);
        check_defined(c, t->at);
        Value key = v;
        if (key.tag == T_SLOT) {
          const Value* k = resolve(key.s);
          if (k->tag <= T_BYTE) key = *k;
        }
        matched = case_matches(key, c);
      } else {
        pass_over(t);
      }
      continue;
    }
    if (t->fn == st_default) continue;
    if (!matched) {
      pass_over(t);
      continue;
    }
    int r = run_in_list(f, t);
    if (r == R_BREAK) return R_NEXT;
    if (r) return r;
  }
}

}  // namespace

int st_switch(Frame* f, const Stmt* s) {
  Value v = eval(f, s->e);
  check_defined(v, s->at);
  int r = switch_from(f, s, v, 0, false);
  release(v);
  return r;
}

namespace {

// A label does nothing when it is run; the statement after it runs.
}  // namespace

int st_label(Frame* f, const Stmt* s) { return s->a ? run(f, s->a) : R_NEXT; }

namespace {

}  // namespace

int st_goto(Frame* f, const Stmt* s) {
  if (!s->label) {
    g_last_visited = s->at;
    report_error(MSG_GOTO_NEEDS_LABEL);
  }
  f->pending = s->label;
  return R_GOTO;
}

namespace {

}  // namespace

int st_empty(Frame*, const Stmt*) { return R_NEXT; }

namespace {

}  // namespace

int st_expr(Frame* f, const Stmt* s) {
  release(eval(f, s->e));
  return R_NEXT;
}

namespace {

}  // namespace

int st_block(Frame* f, const Stmt* s) {
  for (unsigned i = 0; i < s->count; i++)
    if (int r = run_in_list(f, s->list[i])) return r == R_END ? R_NEXT : r;
  return R_NEXT;
}

namespace {

// What searching s for a label it does not hold meets, raised.
inline void search_through(const Stmt* s) {
  if (s->search_err) [[unlikely]] raise(s->search_err);
}

// Carries out a goto: looks for `label` in s as a goto's search does,
// without running anything on the way (but meeting what badly formed code
// it passes), and runs the rest of s from the label on: a loop entered in
// its body goes on as a loop, a switch entered in its body runs on as
// matched, the branch of an if that holds the label is the one that runs.
// R_NOT_FOUND when s holds no such label.
int seek(Frame* f, const Stmt* s, const char* label) {
  if (!s->has_label) {
    search_through(s);
    return R_NOT_FOUND;
  }
  int r;
  switch (s->kind) {
    case SK_LABEL:
      if (same_label(s->label, label)) return s->a ? run(f, s->a) : R_NEXT;
      return s->a ? seek(f, s->a, label) : R_NOT_FOUND;
    case SK_LIST: {
      const Stmt* two[2] = {s->a, s->b};
      const Stmt* const* items = s->list ? s->list : two;
      unsigned n = s->list ? s->count : 2;
      for (unsigned i = 0; i < n; i++) {
        r = seek(f, items[i], label);
        if (r == R_NOT_FOUND) continue;
        if (r == R_END) return R_NEXT;
        if (r) return r;
        for (unsigned j = i + 1; j < n; j++)
          if ((r = run_in_list(f, items[j]))) return r == R_END ? R_NEXT : r;
        return R_NEXT;
      }
      return R_NOT_FOUND;
    }
    case SK_IF:
      if (s->head_err) raise(s->head_err);
      r = seek(f, s->a, label);
      if (r == R_NOT_FOUND) {
        if (!s->b) return r;
        return seek(f, s->b, label);
      }
      if (r == R_NEXT) pass_over(s->b);
      return r;
    case SK_WHILE:
      r = seek(f, s->a, label);
      if (r == R_NOT_FOUND) return r;
      if (r == R_BREAK) {
        pass_over(s->a);
        return R_NEXT;
      }
      if (r >= R_RETURN) return r;
      return run(f, s);  // the loop goes on from its condition
    case SK_FOR: {
      if (s->head_err) raise(s->head_err);
      r = seek(f, s->a, label);
      if (r == R_NOT_FOUND) {
        if (s->inc_s) search_through(s->inc_s);
        return r;
      }
      if (r == R_BREAK) {
        pass_over(s->a);
        return R_NEXT;
      }
      if (r == R_END) {
        pass_over(s->a);
        return R_END;
      }
      if (r >= R_RETURN) return r;
      if (s->inc_s) {
        int ri = run(f, s->inc_s);
        if (ri == R_GOTO) return ri;
      }
      // the loop from its test on
      Stmt rest = *s;
      rest.init_s = nullptr;
      rest.err = nullptr;
      return st_for(f, &rest);
    }
    case SK_DO:
      r = seek(f, s->a, label);
      if (r == R_NOT_FOUND) {
        if (s->err) raise(s->err);
        if (s->err2) raise(s->err2);
        return r;
      }
      if (r == R_BREAK || r == R_CONTINUE) pass_over(s->a);
      if (r != R_NEXT && r != R_BREAK && r != R_CONTINUE) return r;
      if (s->err) raise(s->err);
      if (r == R_BREAK) {
        if (s->err2) raise(s->err2);
        return R_NEXT;
      }
      if (!test(f, s->e)) return R_NEXT;
      return do_loop(f, s, false);
    case SK_SWITCH:
      if (s->head_err) raise(s->head_err);
      for (unsigned i = 0; i < s->count; i++) {
        const Stmt* t = s->list[i];
        if (t->fn == st_default) continue;
        if (t->fn == st_case) {
          pass_over(t);
          continue;
        }
        r = seek(f, t, label);
        if (r == R_NOT_FOUND) continue;
        if (r == R_BREAK) return R_NEXT;
        if (r) return r;
        return switch_from(f, s, vint(0), i + 1, true);  // the value is not needed again
      }
      return R_NOT_FOUND;
    default:
      return R_NOT_FOUND;
  }
}

// The value a return statement hands back: a number, or a handle the caller
// owns (a private temporary as it is, anything else copied).
Value returned_value(Value v) {
  switch (v.tag) {
    case T_INT:
    case T_FLOAT:
    case T_BYTE:
      return v;
    case T_SLOT: {
      const Value* s = resolve(v.s);
      if (s->tag == T_INT || s->tag == T_FLOAT) return *s;
      break;
    }
    case T_OWN:
      if (var_private(v.v)) return v;
      break;
    default:
      break;
  }
  materialize(&v);
  Variable* copy = var_new(nullptr, QEL_UNKNOWN, 0);
  var_assign(copy, v.v);
  release(v);
  return vvar(copy, T_OWN);
}

// Keeps v as the frame's returned value; one returned earlier in the same
// call (by a return in a for loop's increment) is let go.
inline void keep_returned(Frame* f, Value v) {
  if (f->has_value) [[unlikely]] release(f->ret);
  f->ret = v;
  f->has_value = true;
}

// The position after the statement is what is reported for a call made
// from outside the tree (by the caller or at the end of the run).
[[gnu::noinline]] int return_slow(Frame* f, const Stmt* s, Value v) {
  v = returned_value(v);
  if (f->want_value) {
    keep_returned(f, v);
    return R_RETURN;
  }
  if (s->at) g_last_visited = s->at;
  switch (v.tag) {
    case T_INT: set_result(f->ctx, new_long((int32_t)v.i)); break;
    case T_FLOAT: set_result(f->ctx, new_float(v.f)); break;
    case T_BYTE: set_result(f->ctx, new_byte((uint8_t)v.i)); break;
    default: set_result(f->ctx, v.v); break;
  }
  return R_RETURN;
}

// return of a local or parameter.
template <bool PARAM>
int st_return_slot(Frame* f, const Stmt* s) {
  Value* t = slot_of<PARAM>(f, s->e);
  if (f->want_value && t->tag <= T_BYTE && !f->has_value) {
    f->ret = *t;
    f->has_value = true;
    return R_RETURN;
  }
  return return_slow(f, s, vslot(t));
}

}  // namespace

int st_return(Frame* f, const Stmt* s) {
  if (!s->count) {
    // return without a value (its expression, if any, evaluated for its effects)
    if (s->e) release(eval(f, s->e));
    if (!f->want_value && s->at) g_last_visited = s->at;
    return R_RETURN;
  }
  Value v = eval(f, s->e);
  if (f->want_value && !f->has_value) {
    if (v.tag <= T_BYTE) {
      f->ret = v;
      f->has_value = true;
      return R_RETURN;
    }
    if (v.tag == T_SLOT) {
      const Value* t = resolve(v.s);
      if (t->tag <= T_BYTE) {
        f->ret = *t;
        f->has_value = true;
        return R_RETURN;
      }
    }
  }
  return return_slow(f, s, v);
}

namespace {

// The rows of operators.def by what the compiled nodes make of them:
// GROUP_<impl>(A, B, C, code) expands A(code) for the arithmetic operators,
// B(code) for the bitwise ones and C(code) for the comparisons; the others
// have nodes of their own kinds.
#define GROUP_IMPL_ADD(A, B, C, code) A(code)
#define GROUP_IMPL_SUB(A, B, C, code) A(code)
#define GROUP_IMPL_MUL(A, B, C, code) A(code)
#define GROUP_IMPL_DIV(A, B, C, code) A(code)
#define GROUP_IMPL_MOD(A, B, C, code) A(code)
#define GROUP_IMPL_BITWISE(A, B, C, code) B(code)
#define GROUP_IMPL_COMPARE(A, B, C, code) C(code)
#define GROUP_IMPL_ASSIGN(A, B, C, code)
#define GROUP_IMPL_COMPOUND(A, B, C, code)
#define GROUP_IMPL_NOT(A, B, C, code)
#define GROUP_IMPL_COMPLEMENT(A, B, C, code)
#define GROUP_IMPL_COPY(A, B, C, code)
#define GROUP_IMPL_NEGATE(A, B, C, code)
#define GROUP_IMPL_PRE_STEP(A, B, C, code)
#define NONE(code)

// True for the comparison operators.
constexpr bool is_comparison(uint16_t code) {
#define IS(c) if (code == c) return true;
#define OPERATOR(name, value, spelling, checks, impl, eq_of) GROUP_##impl(NONE, NONE, IS, name)
#include "frontend/operators.def"
#undef OPERATOR
#undef IS
  return false;
}

inline bool slot_leaf(const Node* n) { return n->kind == K_LOCAL || n->kind == K_PARAM; }

bool pure(const Node* n) { return !n || (n->flags & F_PURE); }

// The kind of leaf n is (LeafKind), or -1.
int leaf_kind(const Node* n) {
  switch (n->kind) {
    case K_LOCAL: return LEAF_LOCAL;
    case K_PARAM: return LEAF_PARAM;
    case K_NUMBER: return LEAF_NUMBER;
    default: return -1;
  }
}

}  // namespace

void form_rvalue(Node* n) {
  while (n) {
    n->flags |= F_RVALUE;
    if (n->kind == K_INDEX && n->a->kind == K_LOCAL && leaf_kind(n->b) >= 0) {
      int ik = leaf_kind(n->b);
      if (ik != LEAF_NUMBER || n->b->k.tag == T_INT) {
        n->ls = n->a->slot;
        n->rs = n->b->slot;
        n->k = n->b->k;
        n->fn = ik == LEAF_LOCAL ? ev_load_local<LEAF_LOCAL>
                : ik == LEAF_PARAM ? ev_load_local<LEAF_PARAM> : ev_load_local<LEAF_NUMBER>;
      }
    }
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

namespace {

}  // namespace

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

namespace {

}  // namespace

void form_condition(Node* n, Token* at) {
  n->truth_at = at;
  n->test = test_value;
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
    else if (a->kind == K_INDEX && pure(n->b)) {
      n->fn = ev_assign_element;
      int ik = leaf_kind(a->b), rk = leaf_kind(n->b);
      // An integer number for the index and the right side (one number
      // field holds the right side's; the index's fits the slot field).
      bool numbers = (ik != LEAF_NUMBER || a->b->k.tag == T_INT) &&
                     (rk != LEAF_NUMBER || n->b->k.tag == T_INT);
      if (a->a->kind == K_LOCAL && ik >= 0 && rk >= 0 && numbers) {
        n->xs = a->a->slot;
        n->ys = ik == LEAF_NUMBER ? (int16_t)(uint16_t)a->b->k.i : a->b->slot;
        n->rs = n->b->slot;
        if (rk == LEAF_NUMBER) n->k = n->b->k;
#define STORE(I, R) if (ik == I && rk == R) n->fn = ev_store_local<I, R>;
        STORE(0, 0) STORE(0, 1) STORE(0, 2) STORE(1, 0) STORE(1, 1) STORE(1, 2)
        STORE(2, 0) STORE(2, 1) STORE(2, 2)
#undef STORE
      }
    }
    else if (a->kind == K_MEMBER && pure(n->b)) {
      a->flags |= F_BORROW;
      if (a->a->kind == K_LOCAL) n->fn = ev_assign_member;
    }
  } else if ((n->kind == K_POSTFIX || n->kind == K_PREFIX) &&
             (n->op == TC_INC || n->op == TC_DEC) && slot_leaf(n->a)) {
    n->fn = n->a->kind == K_PARAM ? ev_step_slot<true> : ev_step_slot<false>;
  }
}

namespace {

inline bool leaf_operand(const Node* n) { return slot_leaf(n) || n->kind == K_NUMBER; }

// A test st_for_count takes: a comparison of a local or parameter with a leaf.
bool counting_test(const Node* t) {
  return t && t->kind == K_BINARY && is_comparison(t->op) && slot_leaf(t->a) &&
         leaf_operand(t->b);
}

// An increment st_for_count takes: ++ or -- of a local or parameter, or
// adding a leaf to it.
bool counting_step(const Node* n) {
  if (!n) return false;
  if ((n->kind == K_POSTFIX || n->kind == K_PREFIX) && (n->op == TC_INC || n->op == TC_DEC))
    return n->a->kind == K_LOCAL;
  return n->kind == K_ASSIGN && n->base == TC_ADD && n->a->kind == K_LOCAL &&
         (n->b->kind == K_LOCAL || n->b->kind == K_NUMBER);
}

// Marks s when a label lies in it (in a statement it holds).
void note_labels(Stmt* s) {
  if (s->has_label) return;
  bool has = (s->a && s->a->has_label) || (s->b && s->b->has_label) ||
             (s->init_s && s->init_s->has_label) || (s->inc_s && s->inc_s->has_label);
  if (s->list)
    for (unsigned i = 0; i < s->count; i++) has = has || s->list[i]->has_label;
  s->has_label = has;
}

}  // namespace

// The forms of a finished statement record.
void form_statement(Stmt* s) {
  note_labels(s);
  if (s->fn != st_block) {
    // R_END passes through everything but a block.
    bool ends = (s->a && s->a->ends) || (s->b && s->b->ends);
    if (s->list)
      for (unsigned i = 0; i < s->count; i++) ends = ends || s->list[i]->ends;
    s->ends = s->ends || ends;
  }
  if (s->fn == st_block) {
    if (s->count == 2) {
      s->a = s->list[0];
      s->b = s->list[1];
      s->fn = (s->a->fn != st_expr && s->b->fn != st_expr) ? st_pair_plain : st_pair;
      s->list = nullptr;
    }
    return;
  }
  if (s->fn == st_if) {
    bool plain = !s->a->skip_err && !(s->b && s->b->skip_err);
    if (!plain) return;
    s->fn = st_if_plain;
    if (!s->b && s->a->fn == st_break) s->fn = st_if_break;
    if (!s->b && s->a->fn == st_return_slot<true>) s->fn = st_if_return_slot<true>;
    if (!s->b && s->a->fn == st_return_slot<false>) s->fn = st_if_return_slot<false>;
    return;
  }
  if (s->fn == st_while) {
    if (s->a->skip_err) return;
    s->fn = s->a->fn == st_block ? st_while_block : st_while_plain;
    return;
  }
  if (s->fn == st_do) {
    if (s->a->skip_err || s->err || s->err2 || !s->e) return;
    s->fn = st_do_plain;
    return;
  }
  if (s->fn == st_for) {
    bool init_plain = !s->init_s || s->init_s->fn == st_expr || s->init_s->fn == st_empty;
    bool inc_plain = !s->inc_s || s->inc_s->fn == st_expr;
    if (!init_plain || !inc_plain || s->err || s->err2 || s->a->skip_err) return;
    if (s->e && !s->e->test) return;
    const Stmt* a = s->a;
    s->fn = a->fn == st_expr ? st_for_expr : st_for_plain;
    const Node* test = s->e;
    if (counting_test(test) && counting_step(s->inc)) {
#define COUNT(OP)                 \
  case OP:                        \
    s->fn = st_for_count<OP>;     \
    break;
      switch (test->op) {
#define OPERATOR(name, value, spelling, checks, impl, eq_of) GROUP_##impl(NONE, NONE, COUNT, name)
#include "frontend/operators.def"
#undef OPERATOR
        default:
          break;
      }
#undef COUNT
    }
    return;
  }
  if (s->fn == st_return) {
    const Node* e = s->e;
    if (s->count && e && slot_leaf(e))
      s->fn = e->kind == K_PARAM ? st_return_slot<true> : st_return_slot<false>;
    return;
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

using namespace engine;

void tree_run(ScriptFunction* fn, CallContext& ctx) {
  check_stack();
  Frame* f = static_cast<Frame*>(ctx.frame);
  if (f) {
    if (run_function_body(f, fn) != R_RETURN)
      g_last_visited = fn->body->match;  // a body ends on its '}'
    return;
  }
  // Called with handles (by a builtin or the driver).
  int argc = ctx.argc;
  int total = argc + fn->local_count;
  Value inline_slots[kInlineSlots];
  Value* slots = total <= kInlineSlots ? inline_slots
                                       : static_cast<Value*>(mem_alloc(sizeof(Value) * total));
  for (int i = 0; i < argc; i++) {
    slots[i].v = ctx.args[i];
    slots[i].tag = S_BORROW;
  }
  for (int i = argc; i < total; i++) slots[i].tag = S_UNDEF;
  Frame fr;
  fr.params = slots;
  fr.locals = slots + argc;
  fr.nparams = (uint16_t)argc;
  fr.want_value = false;
  fr.has_value = false;
  fr.ctx = &ctx;
  ctx.frame = &fr;
  if (run_function_body(&fr, fn) != R_RETURN) g_last_visited = fn->body->match;
  ctx.frame = nullptr;
  for (int i = total - 1; i >= 0; i--) release_slot(slots[i]);
  if (slots != inline_slots) mem_free(slots);
}

Variable* frame_argument(CallContext& ctx, int i) {
  Frame* f = static_cast<Frame*>(ctx.frame);
  return slot_handle(&f->params[i]);
}
