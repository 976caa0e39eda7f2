// run.h - what the runners of the compiled trees (run_*.cpp) share: the
// values' small operations, slots, truth, the numeric steps of the
// operators, and the slow paths every kind of node may fall back to.
#pragma once

#include <cstdint>

#include "data/variable.h"
#include "engine/arith.h"
#include "engine/engine_internal.h"
#include "engine/nodes.h"
#include "engine/operators.h"
#include "engine/temporaries.h"
#include "frontend/token.h"

namespace engine {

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
Variable* slot_handle(Value* s);

// Lets go of what an argument or local slot owns (a handle, an element's
// body).
inline void release_slot(const Value& s) {
  if (s.tag == S_HANDLE) release_temporary(s.v);
  else if (s.tag == S_ELEM) body_release(selem_body(s));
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

// The kinds of number a value may hold (numeric): NK_INT (*i), NK_FLOAT
// (*f), NK_BYTE (*i, 0 to 255); NK_OTHER for anything else.
enum NumKind : int { NK_INT = 0, NK_FLOAT = 1, NK_BYTE = 2, NK_OTHER = 3 };

// The number a plain numeric scalar handle holds.
[[gnu::always_inline]] inline int handle_numeric(const Variable* h, int32_t* i, double* f) {
  const VarData* b = h->body;
  if (!h->is_element && b->dims == 0) {
    switch (b->type) {
      case QEL_INT: *i = b->u.l; return NK_INT;
      case QEL_FLOAT: *f = b->u.f; return NK_FLOAT;
      case QEL_BYTE: *i = b->u.b; return NK_BYTE;
      default: break;
    }
  }
  return NK_OTHER;
}

// The number a number or a slot holding one holds (a slot's tag is its kind).
[[gnu::always_inline]] inline int slot_numeric(const Value* s, int32_t* i, double* f) {
  switch (s->tag) {
    case T_INT: *i = (int32_t)s->i; return NK_INT;
    case T_FLOAT: *f = s->f; return NK_FLOAT;
    case T_BYTE: *i = (int32_t)s->i; return NK_BYTE;
    default: return NK_OTHER;
  }
}

// The number v holds, read now: its kind (NumKind).
[[gnu::always_inline]] inline int numeric(const Value& v, int32_t* i, double* f) {
  switch (v.tag) {
    case T_INT: *i = (int32_t)v.i; return NK_INT;
    case T_FLOAT: *f = v.f; return NK_FLOAT;
    case T_BYTE: *i = (int32_t)v.i; return NK_BYTE;
    case T_REF:
    case T_CONST:
      return handle_numeric(v.v, i, f);
    case T_SLOT: {
      const Value* s = resolve(v.s);
      if (s->tag <= T_BYTE) return slot_numeric(s, i, f);
      if (s->tag == S_HANDLE || s->tag == S_BORROW) return handle_numeric(s->v, i, f);
      return NK_OTHER;
    }
    default:
      return NK_OTHER;
  }
}

// A number of kind k as a value.
inline Value number_value(int k, int32_t i, double f) {
  if (k == NK_FLOAT) return vfloat(f);
  return k == NK_BYTE ? vbyte((uint8_t)i) : vint(i);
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

bool truth_slow(Value v, Token* at);

[[gnu::always_inline]] inline bool truth(const Value& v, Token* at) {
  switch (v.tag) {
    case T_INT:
    case T_BYTE:
      return v.i != 0;
    case T_FLOAT:
      return float_truth(v.f);
    case T_SLOT: {
      const Value* s = resolve(v.s);
      if (s->tag == T_INT || s->tag == T_BYTE) return s->i != 0;
      if (s->tag == T_FLOAT) return float_truth(s->f);
      return truth_slow(v, at);
    }
    case T_REF:
    case T_CONST: {
      const VarData* b = v.v->body;
      if (b->dims == 0 && !v.v->is_element) {
        if (b->type == QEL_INT) return b->u.l != 0;
        if (b->type == QEL_BYTE) return b->u.b != 0;
      }
      [[fallthrough]];
    }
    default:
      return truth_slow(v, at);
  }
}

// ---- leaves -------------------------------------------------------------------

[[noreturn]] void missing_param(Frame* f, const Node* n);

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

// ---- arithmetic ---------------------------------------------------------------

[[noreturn]] void divide_by_zero(const Node* n);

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

Value binary_slow(const Node* n, Value l, Value r);

// op on two numbers of kinds kl and kr (neither NK_OTHER), in the greater
// of their types: *out, or false when the operator refuses them (a float
// in a bitwise operator or %).
[[gnu::always_inline]] inline bool number_op(const Node* n, uint16_t op, int kl, int32_t x, double fx,
                                             int kr, int32_t y, double fy, Value* out) {
  if (kl == NK_FLOAT || kr == NK_FLOAT)
    return float_op(n, op, kl == NK_FLOAT ? fx : (double)x, kr == NK_FLOAT ? fy : (double)y, out);
  if (kl == NK_BYTE && kr == NK_BYTE) {
    int32_t v = byte_rule(op, (uint8_t)x, (uint8_t)y, ZeroAt{n});
    *out = num::byte_result(op) ? vbyte((uint8_t)v) : vint(v);
    return true;
  }
  *out = vint(int_op(n, op, x, y));
  return true;
}

// A comparison's truth on two numbers of kinds kl and kr (neither NK_OTHER).
[[gnu::always_inline]] inline bool number_relation(const Node* n, uint16_t op, int kl, int32_t x,
                                                   double fx, int kr, int32_t y, double fy) {
  if (kl == NK_FLOAT || kr == NK_FLOAT)
    return float_relation(n, op, kl == NK_FLOAT ? fx : (double)x, kr == NK_FLOAT ? fy : (double)y);
  return int_op(n, op, x, y) != 0;
}

// l op r for a binary operator, read now: numbers here, anything else by
// the operator rules on handles.
[[gnu::always_inline]] inline Value binary_values(const Node* n, uint16_t op, const Value& l,
                                                  const Value& r) {
  int32_t x = 0, y = 0;
  double fx = 0, fy = 0;
  int kl = numeric(l, &x, &fx);
  int kr = numeric(r, &y, &fy);
  if ((kl | kr) == 0) return vint(int_op(n, op, x, y));
  if (kl != NK_OTHER && kr != NK_OTHER) {
    Value out;
    if (number_op(n, op, kl, x, fx, kr, y, fy, &out)) return out;
  }
  return binary_slow(n, l, r);
}

template <uint16_t OP>
[[gnu::always_inline]] inline Value binary_step(const Node* n, const Value& l, const Value& r) {
  return binary_values(n, OP, l, r);
}

// binary_step out of line, for the shapes' functions: their fast paths stay
// small.
constexpr bool is_comparison(uint16_t code);

template <uint16_t OP>
[[gnu::noinline]] Value binary_rest(const Node* n, Value l, Value r) {
  // An integer and a byte (a byte promotes), or two bytes in a comparison:
  // the integer rule, without reading them as in general.
  Value a = l, b = r;
  if (a.tag == T_SLOT && resolve(a.s)->tag <= T_BYTE) a = *resolve(a.s);
  if (b.tag == T_SLOT && resolve(b.s)->tag <= T_BYTE) b = *resolve(b.s);
  uint64_t o = a.tag | b.tag;
  if (o == T_BYTE && (is_comparison(OP) || a.tag != b.tag))
    return vint(int_op(n, OP, (int32_t)a.i, (int32_t)b.i));
  return binary_step<OP>(n, l, r);
}

inline bool test(Frame* f, const Node* n) { return n->test(f, n); }

// The truth of the comparison l op r, read now.
[[gnu::always_inline]] inline bool relation_values(const Node* n, uint16_t op, const Value& l,
                                                   const Value& r) {
  int32_t x = 0, y = 0;
  double fx = 0, fy = 0;
  int kl = numeric(l, &x, &fx);
  int kr = numeric(r, &y, &fy);
  if ((kl | kr) == 0) return int_op(n, op, x, y);
  if (kl != NK_OTHER && kr != NK_OTHER) return number_relation(n, op, kl, x, fx, kr, y, fy);
  return truth(binary_slow(n, l, r), n->truth_at);
}

// The number at p, an element of a numeric body of type `type`: its kind.
[[gnu::always_inline]] inline int element_load(uint8_t type, const void* p, int32_t* x, double* fx) {
  switch (type) {
    case QEL_INT: *x = *static_cast<const int32_t*>(p); return NK_INT;
    case QEL_FLOAT: *fx = *static_cast<const double*>(p); return NK_FLOAT;
    default: *x = *static_cast<const uint8_t*>(p); return NK_BYTE;
  }
}

// Stores a number of the element's own kind (as element_load gave it).
[[gnu::always_inline]] inline void element_store(uint8_t type, void* p, int32_t x, double fx) {
  switch (type) {
    case QEL_INT: *static_cast<int32_t*>(p) = x; break;
    case QEL_FLOAT: *static_cast<double*>(p) = fx; break;
    default: *static_cast<uint8_t*>(p) = (uint8_t)x; break;
  }
}

// ---- assignments --------------------------------------------------------------

Value assign_slow(const Node* n, Value l, Value r);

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

// The left operand's new value for l op= r (a plain '=' when base is 0),
// l a number of kind kl in *x or *fx and r one of kind kr: the result, in
// the left operand's kind (an assignment keeps the type a number has).
// False when the operator refuses the operands.
[[gnu::always_inline]] inline bool compound_number(const Node* n, uint16_t base, int kl, int32_t* x,
                                                   double* fx, int kr, int32_t y, double fy) {
  Value v;
  if (!base) v = number_value(kr, y, fy);
  else if (!number_op(n, base, kl, *x, *fx, kr, y, fy, &v)) return false;
  switch (kl) {
    case NK_INT: *x = v.tag == T_FLOAT ? num::float_to_int(v.f) : (int32_t)v.i; break;
    case NK_BYTE: *x = v.tag == T_FLOAT ? num::float_to_byte(v.f) : (uint8_t)v.i; break;
    default: *fx = v.tag == T_FLOAT ? v.f : (double)(int32_t)v.i; break;
  }
  return true;
}

// l op= r where l is an assignable plain numeric scalar handle (body b) and
// r a number; false when the operator does not take these.
[[gnu::always_inline]] inline bool assign_handle(const Node* n, VarData* b, int kr, int32_t y,
                                                 double fy) {
  if (b->type == QEL_INT && kr == NK_INT) [[likely]] {
    b->u.l = n->base ? int_op(n, n->base, b->u.l, y) : y;
    return true;
  }
  int32_t x = 0;
  double fx = 0;
  int kl = b->type == QEL_INT ? NK_INT : b->type == QEL_FLOAT ? NK_FLOAT : NK_BYTE;
  if (kl == NK_INT) x = b->u.l;
  else if (kl == NK_FLOAT) fx = b->u.f;
  else x = b->u.b;
  if (!compound_number(n, n->base, kl, &x, &fx, kr, y, fy)) return false;
  if (kl == NK_INT) b->u.l = x;
  else if (kl == NK_FLOAT) b->u.f = fx;
  else b->u.b = (uint8_t)x;
  return true;
}

// l op= r into a slot holding a number or nothing; false when it is left to
// the handle rules (the slot then gets a handle).
[[gnu::always_inline]] inline bool assign_slot(const Node* n, Value* s, const Value& r) {
  int32_t y = 0;
  double fy = 0;
  int kr = numeric(r, &y, &fy);
  if (s->tag == T_INT && kr == NK_INT) [[likely]] {
    s->i = n->base ? int_op(n, n->base, (int32_t)s->i, y) : y;
    return true;
  }
  if (kr == NK_OTHER) return false;
  if (s->tag <= T_BYTE) {
    int32_t x = 0;
    double fx = 0;
    int kl = slot_numeric(s, &x, &fx);
    if (!compound_number(n, n->base, kl, &x, &fx, kr, y, fy)) return false;
    if (kl == NK_FLOAT) s->f = fx;
    else s->i = x;
    return true;
  }
  if (s->tag == S_UNDEF && !n->base) {  // (a compound one: message 75, from the handle rules)
    *s = number_value(kr, y, fy);
    return true;
  }
  return false;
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
    if (!h->is_element && b->dims == 0 && b->type >= QEL_BYTE) {
      int32_t y = 0;
      double fy = 0;
      int kr = numeric(r, &y, &fy);
      if (kr != NK_OTHER && assign_handle(n, b, kr, y, fy)) {
        release(r);
        return l;
      }
    }
  }
  return assign_slow(n, l, r);
}

[[gnu::always_inline]] inline bool quick_index(const Value& iv, int* idx) {
  int32_t x;
  double f;
  if (iv.tag == T_BYTE) {
    *idx = (int16_t)(uint16_t)iv.i;
    return true;
  }
  int k = numeric(iv, &x, &f);
  if (k == NK_INT || k == NK_BYTE) {
    *idx = (int16_t)(uint16_t)x;
    return true;
  }
  return false;
}

// base[index] after both are evaluated: the element's handle (assignable
// when the base is) or, for a base that is not, a copy of the element.
Value index_finish(const Node* n, Value base, Value iv);

// base[index] passed by reference as an argument: an S_ELEM slot for it (a
// base that is not assignable gives an S_HANDLE copy, as index_finish).
Value element_slot(const Node* n, Value base, Value iv);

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

// Element access where the base is a local and the index a local, a
// parameter or a number, all known when compiled.

// The kinds of leaf an element node's index or a store's right side is
// (known when compiled).
enum LeafKind : int { LEAF_LOCAL = 0, LEAF_PARAM = 1, LEAF_NUMBER = 2 };

// ---- members ------------------------------------------------------------------

// base.name by the general steps (message 39 unless base is a structure or
// undefined); `store`: the member made, when missing, for a store.
Value member_slow(const Node* n, Value base, bool store = false);

// The ++ or -- of the prefix or postfix node n applied to its evaluated
// operand r.
Value step_of(const Node* n, Value r);

void bind_call(Frame* f, const Node* n);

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

inline bool pure(const Node* n) { return !n || (n->flags & F_PURE); }

// The kind of leaf n is (LeafKind), or -1.
inline int leaf_kind(const Node* n) {
  switch (n->kind) {
    case K_LOCAL: return LEAF_LOCAL;
    case K_PARAM: return LEAF_PARAM;
    case K_NUMBER: return LEAF_NUMBER;
    default: return -1;
  }
}

// The forms of elements and members (run_place.cpp): an index node whose
// value only is used; an assignment to an element or member whose value is
// not used.
void form_index_rvalue(Node* n);
void form_member_rvalue(Node* n);
void form_place_store(Node* n);
// ++ or -- with the value unused of such a node.
void form_place_step(Node* n);

// Looks for a goto's label in s and runs the rest of s from it
// (run_stmt.cpp); R_NOT_FOUND when s holds no such label.
int seek(Frame* f, const Stmt* s, const char* label);

}  // namespace engine
