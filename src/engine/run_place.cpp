// run_place.cpp - running elements and members: reading them, writing them
// in place, and the handles made for them when something needs one.
//
// Reads that only need a value take an existing element of a numeric array
// or a numeric member without making a handle for it; an assignment whose
// value is not used writes an existing element or member in place when its
// right side can change nothing (no call, assignment or step).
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
namespace {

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

}  // namespace

// base[index] after both are evaluated: the element's handle (assignable
// when the base is) or, for a base that is not, a copy of the element.
[[gnu::noinline]] Value element_slot(const Node* n, Value base, Value iv) {
  g_last_visited = n->at;
  int index;
  if (!quick_index(iv, &index)) index = index_slow(iv);
  if (!is_lvalue(base)) return vvar(index_finish(n, base, vint(index)).v, S_HANDLE);
  materialize(&base);
  Variable* v = base.v;
  if (var_dims(v) == 0 && var_type(v) != QEL_UNKNOWN) report_error(MSG_NOT_AN_ARRAY);
  int at;
  VarData* b = var_element_ref(v, index, &at);
  release(base);
  return selem(b, at);
}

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

namespace {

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
    if (b->type >= QEL_BYTE && !b->is_string && var_elem_fast(v, idx)) {
      Value r = eval(f, n->b);
      // The right side changes nothing, but reading an element may grow an
      // array and move its storage: the address is taken afterwards.
      int32_t y = 0, x = 0;
      double fy = 0, fx = 0;
      int kr = numeric(r, &y, &fy);
      void* a = var_elem_fast(v, idx);
      if (a && kr != NK_OTHER) {
        int kl = element_load(b->type, a, &x, &fx);
        if (compound_number(n, n->base, kl, &x, &fx, kr, y, fy)) {
          element_store(b->type, a, x, fx);
          return vint(0);
        }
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

}  // namespace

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

namespace {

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

}  // namespace

// The forms of an index node whose value only is used.
void form_index_rvalue(Node* n) {
  if (n->a->kind == K_LOCAL && leaf_kind(n->b) >= 0) {
    int ik = leaf_kind(n->b);
    if (ik != LEAF_NUMBER || n->b->k.tag == T_INT) {
      n->ls = n->a->slot;
      n->rs = n->b->slot;
      n->k = n->b->k;
      n->fn = ik == LEAF_LOCAL ? ev_load_local<LEAF_LOCAL>
              : ik == LEAF_PARAM ? ev_load_local<LEAF_PARAM> : ev_load_local<LEAF_NUMBER>;
    }
  }
}

// The forms of an assignment to an element or member whose value is not used.
void form_place_store(Node* n) {
  Node* a = n->a;
  if (a->kind == K_INDEX && pure(n->b)) {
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
  } else if (a->kind == K_MEMBER && pure(n->b)) {
    a->flags |= F_BORROW;
    if (a->a->kind == K_LOCAL) n->fn = ev_assign_member;
  }
}

}  // namespace engine
