// run_place.cpp - running elements and members: reading them, writing them
// in place, and the handles made for them when something needs one.
//
// Reads that only need a value take an existing element of a numeric array
// or a numeric member without making a handle for it; an assignment whose
// value is not used writes an existing element or member in place when its
// right side can change nothing (no call, assignment or step).
#include <cstring>
#include <vector>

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

Value ev_place_rvalue(Frame* f, const Node* n);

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
  const Value* bs = &f->locals[n->ls];
  if (bs->tag == S_HANDLE) {
    const Variable* v = bs->v;
    const VarData* b = v->body;
    unsigned k = (unsigned)(v->index + idx - b->low);
    if (!v->is_element && b->dims == 1 && k < b->count) {
      switch (b->type) {
        case QEL_INT: return vint(reinterpret_cast<const int32_t*>(b->u.storage)[k]);
        case QEL_BYTE: return vbyte(b->u.storage[k]);
        case QEL_FLOAT: return vfloat(reinterpret_cast<const double*>(b->u.storage)[k]);
        default: break;
      }
    }
  }
  return ev_place_rvalue(f, n);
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

[[gnu::noinline]] Value member_slow(const Node* n, Value base, bool store) {
  g_last_visited = n->tok;
  bool lvalue = is_lvalue(base);
  materialize(&base);
  Variable* v = base.v;
  if (var_type(v) == QEL_UNKNOWN && var_dims(v) == 0) var_set_shape(v, QEL_STRUCT, 0);
  if (var_type(v) != QEL_STRUCT || var_dims(v) != 0) report_error(MSG_NOT_A_STRUCTURE);
  MemberList* list = var_members(v);
  Variable* m = store ? member_find_for_store(list, n->name, &n->members)
                      : member_find_atom(list, n->name, true);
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

// ---- places -------------------------------------------------------------------
//
// A chain of elements and members over a local, a parameter or a global,
// with indexes that call and assign nothing (p[i].x, a[i][j], s.a.b, q[0].v
// through a view), is found without making a handle for any link: a Place
// is what the chain designates, a handle (a named variable, a local's or a
// parameter's handle, a member) or an element of a body by its index in
// that body.  Indexes are kept as body indices, not addresses, so that an
// index evaluated later that grows an array (reading beyond its end) moves
// nothing a Place holds.  Whatever a Place designates is held by the
// chain's first variable (its structure, rows and members), which the
// indexes cannot change but by growing it; so a Place holds no references.
// A link out of the ordinary (a slot with no handle yet, an element not
// there yet, a value of another shape) takes the general steps of the
// element and member nodes on what the chain found so far, each link
// evaluated once.

namespace {

struct Place {
  Variable* h;  // the handle, or null: element i of body b
  VarData* b;
  int i;
};

// An assignable value for what p designates, as the general steps take it.
inline Value place_lvalue(const Place& p) {
  if (p.h) return vvar(p.h, T_REF);
  body_retain(p.b);
  return vvar(var_element_of(p.b, p.i), T_OWN_LV);
}

// p made what the element handle e designates (held by the chain), e let go.
inline void place_of_element(Place* p, Variable* e) {
  p->h = nullptr;
  p->b = e->body;
  p->i = e->index;
  var_free(e);
}

// The member list of what p designates: a structure scalar or an existing
// structure element; null otherwise.
[[gnu::always_inline]] inline MemberList* place_members(const Place& p) {
  const VarData* b;
  int i;
  if (p.h) {
    b = p.h->body;
    if (b->type != QEL_STRUCT) return nullptr;
    if (!p.h->is_element) return b->dims == 0 ? b->u.members : nullptr;
    i = p.h->index;
  } else {
    b = p.b;
    i = p.i;
  }
  if (b->type != QEL_STRUCT || b->dims != 1) return nullptr;
  unsigned k = (unsigned)(i - b->low);
  return k < b->count ? b->u.structs[k] : nullptr;
}

[[gnu::noinline]] void place_index_slow(const Node* n, Value iv, Place* p) {
  Value e = index_finish(n, place_lvalue(*p), iv);
  place_of_element(p, e.v);
}

[[gnu::noinline]] void place_member_slow(const Node* n, Place* p, bool store = false) {
  Value m = member_slow(n, place_lvalue(*p), store);
  p->h = m.v;
  var_free(m.v);  // (the structure holds it)
}

// base[idx] for a base found at p (updated), when that element is plainly
// there or a view grows to it; false otherwise.
[[gnu::always_inline]] inline bool locate_element(const Node* n, int idx, Place* p) {
  VarData* b;
  int j;
  if (Variable* h = p->h) {
    b = h->body;
    if (!h->is_element) {
      j = h->index + idx;
      if (b->dims == 0 || (unsigned)(j - b->low) >= b->count) {
        // A view grows to cover the element, as reading it does.
        if (b->dims == 0 && b->type != QEL_UNKNOWN) return false;  // (message 36)
        g_last_visited = n->at;
        VarData* g = var_element_ref(h, idx, &j);
        body_release(g);  // (h holds it)
        b = g;
      }
      p->h = nullptr;
      p->b = b;
      p->i = j;
      return true;
    }
    j = h->index;
  } else {
    b = p->b;
    j = p->i;
  }
  // An element of an array of two or more dimensions: a row.
  if (b->dims < 2) return false;
  unsigned k = (unsigned)(j - b->low);
  if (k >= b->count) return false;
  const RowSlot& r = b->u.rows[k];
  VarData* rb = r.body;
  if (!rb) return false;
  j = r.offset + idx;
  if ((unsigned)(j - rb->low) >= rb->count) return false;
  p->h = nullptr;
  p->b = rb;
  p->i = j;
  return true;
}

// Finds what the place node n (or a leaf) designates.
void locate(Frame* f, const Node* n, Place* p) {
  switch (n->kind) {
    case K_LOCAL: {
      Value* s = &f->locals[n->slot];
      p->h = s->tag == S_HANDLE ? s->v : slot_handle(s);
      return;
    }
    case K_PARAM: {
      if ((unsigned)n->slot >= f->nparams) missing_param(f, n);
      Value* s = resolve(&f->params[n->slot]);
      if (s->tag == S_HANDLE || s->tag == S_BORROW) {
        p->h = s->v;
      } else if (s->tag == S_ELEM) {
        p->h = nullptr;
        p->b = selem_body(*s);
        p->i = selem_index(*s);
      } else {
        p->h = slot_handle(s);
      }
      return;
    }
    case K_GLOBAL:
      p->h = n->var;
      return;
    case K_INDEX: {
      locate(f, n->a, p);
      Value iv = eval(f, n->b);
      int idx;
      if (!quick_index(iv, &idx) || !locate_element(n, idx, p)) place_index_slow(n, iv, p);
      return;
    }
    default: {  // K_MEMBER
      locate(f, n->a, p);
      MemberList* list = place_members(*p);
      if (!list) return place_member_slow(n, p);
      p->h = member_find_cached(list, n->name, true, &n->members);
      return;
    }
  }
}

// The number a place holds when it holds one (kind, as numeric).
[[gnu::always_inline]] inline int place_numeric(const Place& p, int32_t* x, double* fx) {
  if (p.h) return handle_numeric(p.h, x, fx);
  const VarData* b = p.b;
  unsigned k = (unsigned)(p.i - b->low);
  if (b->dims != 1 || b->type < QEL_BYTE || k >= b->count) return NK_OTHER;
  return element_load(b->type, b->u.storage + (size_t)k * b->elem_size, x, fx);
}

// What a place node gives when more than its value is used: a member's
// handle (borrowed when that is enough), or a new handle for an element.
[[gnu::always_inline]] inline Value place_result(const Node* n, const Place& p) {
  if (p.h) {
    if (n->flags & F_BORROW) return vvar(p.h, T_REF);
    var_retain(p.h);
    return vvar(p.h, T_OWN_LV);
  }
  body_retain(p.b);
  return vvar(var_element_of(p.b, p.i), T_OWN_LV);
}

Value ev_place(Frame* f, const Node* n) {
  Place p;
  locate(f, n, &p);
  return place_result(n, p);
}

// A place whose value only is used: its number, or what the place node
// gives otherwise.
Value ev_place_rvalue(Frame* f, const Node* n) {
  Place p;
  locate(f, n, &p);
  int32_t x = 0;
  double fx = 0;
  int k = place_numeric(p, &x, &fx);
  if (k != NK_OTHER) return number_value(k, x, fx);
  return place_result(n, p);
}

// place op= r with the value unused: a number is stored in place.
[[gnu::always_inline]] inline Value store_place(const Node* n, const Place& p, Value r) {
  int32_t y = 0;
  double fy = 0;
  int kr = numeric(r, &y, &fy);
  if (kr != NK_OTHER) {
    if (p.h) {
      VarData* b = p.h->body;
      if (!p.h->is_element && b->dims == 0 && b->type >= QEL_BYTE && assign_handle(n, b, kr, y, fy))
        return vint(0);
    } else {
      // (the right side may have grown the array: the address is taken now)
      VarData* b = p.b;
      unsigned k = (unsigned)(p.i - b->low);
      if (b->dims == 1 && b->type >= QEL_BYTE && !b->is_string && k < b->count) {
        void* a = b->u.storage + (size_t)k * b->elem_size;
        int32_t x = 0;
        double fx = 0;
        int kl = element_load(b->type, a, &x, &fx);
        if (compound_number(n, n->base, kl, &x, &fx, kr, y, fy)) {
          element_store(b->type, a, x, fx);
          return vint(0);
        }
      }
    }
  }
  release(assign_step(n, place_lvalue(p), r));
  return vint(0);
}

// The place of a store's target a: a member it names is made, when
// missing, as one given a value at once.
inline void locate_target(Frame* f, const Node* a, Place* p) {
  if (a->kind != K_MEMBER) return locate(f, a, p);
  locate(f, a->a, p);
  MemberList* list = place_members(*p);
  if (!list) return place_member_slow(a, p, true);
  p->h = member_find_for_store(list, a->name, &a->members);
}

[[gnu::noinline]] Value store_member_rest(const Node* n, Variable* m, Value r) {
  VarData* b = m->body;
  if (r.tag <= T_FLOAT && b->type == QEL_FLOAT && b->dims == 0 && !m->is_element) {
    double y = r.tag == T_FLOAT ? r.f : (double)(int32_t)r.i;
    if (float_compound(n, n->base, b->u.f, y, &b->u.f)) return vint(0);
  }
  return store_place(n, Place{m, nullptr, 0}, r);
}

// place op= value with the value unused and a right side that can change
// nothing.
Value ev_store_place(Frame* f, const Node* n) {
  Place p;
  locate_target(f, n->a, &p);
  return store_place(n, p, eval(f, n->b));
}

// The common chains, their shape known when compiled: a member of a local
// or parameter (s.x), and a member of an element of one with a local,
// parameter or number index (p[i].x).  The base's slot is the member node's
// ls, the index's rs (or its number).  They answer null, having evaluated
// nothing, when the chain is not plainly there; the general form then runs.

// The chain shapes: SH_LEAF, a member of the base; 1 + a leaf kind, a
// member of an element of the base with an index of that kind.
enum ChainShape : int { SH_LEAF = 0 };

template <bool PARAM>
[[gnu::always_inline]] inline const Value* base_slot(Frame* f, int16_t slot) {
  if (!PARAM) return &f->locals[slot];
  if ((unsigned)slot >= f->nparams) return nullptr;
  return resolve(&f->params[slot]);
}

// The list of the structure the chain designates, or null.
template <bool PARAM, int SH>
[[gnu::always_inline]] inline MemberList* members_of(Frame* f, const Node* n) {
  const Value* bs = base_slot<PARAM>(f, n->ls);
  if (PARAM && !bs) return nullptr;
  if (bs->tag != S_HANDLE && bs->tag != S_BORROW) return nullptr;
  Variable* h = bs->v;
  VarData* b = h->body;
  if (SH == SH_LEAF) {
    if (b->type != QEL_STRUCT || b->dims != 0 || h->is_element) return nullptr;
    return b->u.members;
  }
  int idx;
  if (SH - 1 == LEAF_NUMBER) {
    idx = n->rs;
  } else {
    const Value* iv = base_slot<SH - 1 == LEAF_PARAM>(f, n->rs);
    if (SH - 1 == LEAF_PARAM && !iv) return nullptr;
    if (iv->tag != T_INT) return nullptr;
    idx = (int16_t)(uint16_t)iv->i;
  }
  if (b->type != QEL_STRUCT || b->dims != 1 || h->is_element) return nullptr;
  unsigned k = (unsigned)(h->index + idx - b->low);
  if (k >= b->count) return nullptr;
  return b->u.structs[k];
}

// The member the chain designates (made when missing), or null.
template <bool PARAM, int SH>
[[gnu::always_inline]] inline Variable* member_of(Frame* f, const Node* n) {
  MemberList* list = members_of<PARAM, SH>(f, n);
  if (!list) return nullptr;
  return member_find_cached(list, n->name, true, &n->members);
}

// Member m (found in list through the node's cache) as the value of n.
[[gnu::noinline]] Value member_value(const Node* n, Variable* m) {
  int32_t x = 0;
  double fx = 0;
  int k = handle_numeric(m, &x, &fx);
  if (k != NK_OTHER) return number_value(k, x, fx);
  return place_result(n, Place{m, nullptr, 0});
}

// The member of `list` the node's cache misses, as the value of n.
[[gnu::noinline]] Value member_value_miss(const Node* n, MemberList* list) {
  return member_value(n, member_find_cached_slow(list, n->name, true, &n->members, QEL_UNKNOWN, 0));
}

[[gnu::noinline]] Value member_read_miss(const Node* n, MemberList* list) {
  Variable* m = member_find_cached_slow(list, n->name, true, &n->members, QEL_UNKNOWN, 0);
  return place_result(n, Place{m, nullptr, 0});
}

// The shape functions' paths on a cache hit or a short search stay free of
// calls: anything else goes on out of line with the list found, a chain
// not plainly there to the general form.
template <bool PARAM, int SH>
Value ev_member_shape(Frame* f, const Node* n) {
  MemberList* list = members_of<PARAM, SH>(f, n);
  if (!list) return ev_place(f, n);
  MemberEntry* e = member_entry_quick(list, n->name, &n->members);
  if (!e) return member_read_miss(n, list);
  Variable* m = e->var;
  if (n->flags & F_BORROW) return vvar(m, T_REF);
  var_retain(m);
  return vvar(m, T_OWN_LV);
}

template <bool PARAM, int SH>
Value ev_member_shape_rvalue(Frame* f, const Node* n) {
  MemberList* list = members_of<PARAM, SH>(f, n);
  if (!list) return ev_place_rvalue(f, n);
  MemberEntry* e = member_entry_quick(list, n->name, &n->members);
  if (!e) return member_value_miss(n, list);
  Variable* m = e->var;
  const VarData* b = m->body;
  if (!m->is_element && b->dims == 0) {
    if (b->type == QEL_INT) return vint(b->u.l);
    if (b->type == QEL_FLOAT) return vfloat(b->u.f);
  }
  return member_value(n, m);
}

template <bool PARAM, int SH>
Value ev_store_member_shape(Frame* f, const Node* n) {
  const Node* a = n->a;
  MemberList* list = members_of<PARAM, SH>(f, a);
  if (!list) return ev_store_place(f, n);
  MemberEntry* e = member_entry_quick(list, a->name, &a->members);
  Variable* m = e ? e->var : member_find_for_store(list, a->name, &a->members);
  Value r = eval(f, n->b);
  VarData* b = m->body;
  if (r.tag == T_INT && b->type == QEL_INT && b->dims == 0 && !m->is_element) [[likely]] {
    b->u.l = n->base ? int_op(n, n->base, b->u.l, (int32_t)r.i) : (int32_t)r.i;
    return vint(0);
  }
  if (r.tag == T_FLOAT && b->type == QEL_FLOAT && b->dims == 0 && !m->is_element) {
    if (float_compound(n, n->base, b->u.f, r.f, &b->u.f)) return vint(0);
  }
  return store_member_rest(n, m, r);
}

// local.member = value with the value unused, where the value may call and
// assign but cannot name the local: nothing can see the local meanwhile,
// so the value is evaluated first and the member made (when missing) only
// to receive it.  The local must hold a structure already (an error of the
// left side comes first otherwise: the general form takes it).
Value ev_store_member_later(Frame* f, const Node* n) {
  const Node* a = n->a;
  Value* s = &f->locals[a->ls];
  if (s->tag != S_HANDLE) return ev_assign(f, n);
  {
    const Variable* h = s->v;
    const VarData* b = h->body;
    if (b->type != QEL_STRUCT || b->dims != 0 || h->is_element || b->u.members->count == UINT16_MAX)
      return ev_assign(f, n);
  }
  Value r = eval(f, n->b);
  Value l;
  Variable* h = s->tag == S_HANDLE ? s->v : nullptr;
  if (h && h->body->type == QEL_STRUCT && h->body->dims == 0 && !h->is_element) {
    l = vvar(member_find_for_store(h->body->u.members, a->name, &a->members), T_REF);
  } else {
    l = member_slow(a, vslot(s), true);  // (cannot happen: nothing names the local)
  }
  release(assign_step(n, l, r));
  return vint(0);
}

// Whether the tree n has a leaf for local `slot`.
bool names_local(const Node* n, int16_t slot) {
  std::vector<const Node*> todo{n};
  while (!todo.empty()) {
    const Node* x = todo.back();
    todo.pop_back();
    if (!x) continue;
    if (x->kind == K_LOCAL && x->slot == slot) return true;
    if (x->kind == K_CHAIN) {
      todo.push_back(x->a);
      for (unsigned i = 0; i < x->argc; i++) {
        todo.push_back(x->args[i]->b);
        todo.push_back(x->args[i]->c);
      }
      continue;
    }
    todo.push_back(x->a);
    todo.push_back(x->b);
    todo.push_back(x->c);
    if (x->args)
      for (unsigned i = 0; i < x->argc; i++) todo.push_back(x->args[i]);
  }
  return false;
}

// The shape of the member node n's chain: SH_LEAF, 1 + the index's leaf
// kind, or -1 for none of these; the slots are noted in n.
int member_shape(Node* n, bool* param) {
  const Node* a = n->a;
  if (slot_leaf(a)) {
    *param = a->kind == K_PARAM;
    n->ls = a->slot;
    return SH_LEAF;
  }
  if (a->kind != K_INDEX || !slot_leaf(a->a)) return -1;
  int ik = leaf_kind(a->b);
  if (ik < 0 || (ik == LEAF_NUMBER && a->b->k.tag != T_INT)) return -1;
  *param = a->a->kind == K_PARAM;
  n->ls = a->a->slot;
  n->rs = ik == LEAF_NUMBER ? (int16_t)(uint16_t)a->b->k.i : a->b->slot;
  return 1 + ik;
}

// One of the member shape functions F<PARAM, SH> for n's chain, or null.
template <template <bool, int> class F>
EvalFn member_form(Node* n) {
  bool param = false;
  switch (member_shape(n, &param)) {
    case 0: return param ? F<true, 0>::fn : F<false, 0>::fn;
    case 1: return param ? F<true, 1>::fn : F<false, 1>::fn;
    case 2: return param ? F<true, 2>::fn : F<false, 2>::fn;
    case 3: return param ? F<true, 3>::fn : F<false, 3>::fn;
    default: return nullptr;
  }
}

template <bool P, int S>
struct MemberRead {
  static constexpr EvalFn fn = ev_member_shape<P, S>;
};
template <bool P, int S>
struct MemberValue {
  static constexpr EvalFn fn = ev_member_shape_rvalue<P, S>;
};
template <bool P, int S>
struct MemberStore {
  static constexpr EvalFn fn = ev_store_member_shape<P, S>;
};

// ++ or -- of a place with the value unused.
Value ev_step_place(Frame* f, const Node* n) {
  Place p;
  locate(f, n->a, &p);
  int d = n->op == TC_INC ? 1 : -1;
  if (p.h) {
    VarData* b = p.h->body;
    if (!p.h->is_element && b->dims == 0) {
      switch (b->type) {
        case QEL_INT: b->u.l = wrap_add(b->u.l, d); return vint(0);
        case QEL_FLOAT: b->u.f += d; return vint(0);
        case QEL_BYTE: b->u.b = (uint8_t)(b->u.b + d); return vint(0);
        default: break;
      }
    }
  } else {
    VarData* b = p.b;
    unsigned k = (unsigned)(p.i - b->low);
    if (b->dims == 1 && b->type >= QEL_BYTE && !b->is_string && k < b->count) {
      void* a = b->u.storage + (size_t)k * b->elem_size;
      switch (b->type) {
        case QEL_INT: *static_cast<int32_t*>(a) = wrap_add(*static_cast<int32_t*>(a), d); break;
        case QEL_FLOAT: *static_cast<double*>(a) += d; break;
        default: *static_cast<uint8_t*>(a) = (uint8_t)(*static_cast<uint8_t*>(a) + d); break;
      }
      return vint(0);
    }
  }
  release(step_of(n, place_lvalue(p)));
  return vint(0);
}

// A node a place chain may start from or continue.
inline bool placeable(const Node* n) {
  return n->kind == K_LOCAL || n->kind == K_PARAM || n->kind == K_GLOBAL || (n->flags & F_PLACE);
}

}  // namespace

void form_place(Node* n) {
  if (!placeable(n->a)) return;
  if (n->kind == K_INDEX && !pure(n->b)) return;
  n->flags |= F_PLACE;
  n->fn = ev_place;
  if (n->kind == K_MEMBER)
    if (EvalFn fn = member_form<MemberRead>(n)) n->fn = fn;
}

void form_place_step(Node* n) {
  if (n->a->flags & F_PLACE) n->fn = ev_step_place;
}

// The forms of an index node whose value only is used.
void form_index_rvalue(Node* n) {
  if (n->flags & F_PLACE) n->fn = ev_place_rvalue;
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
    n->fn = (a->flags & F_PLACE) ? ev_store_place : ev_assign_element;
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
    if (a->flags & F_PLACE) {
      n->fn = ev_store_place;
      if (EvalFn fn = member_form<MemberStore>(a)) n->fn = fn;
    }
  } else if (a->kind == K_MEMBER && a->a->kind == K_LOCAL && !names_local(n->b, a->a->slot)) {
    a->ls = a->a->slot;
    n->fn = ev_store_member_later;
  }
}

void form_member_rvalue(Node* n) {
  if (!(n->flags & F_PLACE)) return;
  n->fn = ev_place_rvalue;
  if (EvalFn fn = member_form<MemberValue>(n)) n->fn = fn;
}

}  // namespace engine
