// engine_internal.h - what the parts of the engine share among themselves.
//
// Local slots and parameters are reached through the running call's
// CallContext; the host stack is watched so that runaway recursion ends the
// run with message 71 instead of overflowing.
#pragma once

#include <cstdint>

#include "builtins/core/registry.h"
#include "data/variable.h"
#include "engine/stack.h"
#include "engine/stack_inline.h"

namespace engine {

// The lowest frame address the engine lets the host stack reach (0 until
// the first call records its base).
extern uintptr_t g_stack_floor;

// Reports message 71: the host stack is nearly used up.
[[noreturn]] void stack_exhausted();

// The chain of running calls (call_depth, call_at) and the serial number
// of the newest call.
extern uint32_t g_serial;
extern CallContext** g_chain;
extern int g_depth;
extern int g_chain_size;
void grow_chain();

// Numbers the call and puts it on the chain; g_depth-- takes it off.
inline void call_enter(CallContext* ctx) {
  if (++g_serial == 0) g_serial = 1;
  ctx->serial = g_serial;
  if (g_depth == g_chain_size) grow_chain();
  g_chain[g_depth++] = ctx;
}

inline void check_stack() {
  if (reinterpret_cast<uintptr_t>(__builtin_frame_address(0)) < g_stack_floor) stack_exhausted();
}

// Creates the variable of an unused local slot.
Variable* create_local(CallContext* ctx, int slot);

// The variable of local slot s (>= 0) or of parameter -s-1.
inline Variable* local_fetch(CallContext* ctx, int slot) {
  if (slot >= 0) {
    Variable* v = ctx->locals[slot];
    return v ? v : create_local(ctx, slot);
  }
  int i = -slot - 1;
  if (i < ctx->argc) return ctx->args[i];
  return arg_get(*ctx, i);  // message 50
}

// True when the temporary entry's variable is private to the entry, so that
// handing the variable itself on is the same as handing on a copy of it.
inline bool temporary_is_private(const StackEntry* e) {
  if (e->own != OWN_TEMPORARY) return false;
  const Variable* v = e->holder.data.var;
  if (v->is_element || v->name || v->refs != 1) return false;
  const VarData* b = v->body;
  if (b->type == QEL_UNKNOWN) return b->dims == 0 && b->ref_count == 1;
  if (b->dims >= 1) return true;  // a view: a copy would share the body anyway
  return b->type != QEL_STRUCT && b->ref_count == 1;
}

// ---- the numeric fast path (fast.cpp) ---------------------------------------

// A number computed by the fast path: a 32-bit integer, a double or a byte
// (an unsigned 8-bit value, kept in i).
enum : int64_t { NUM_INT = 0, NUM_FLOAT = 1, NUM_BYTE = 2 };

struct Num {
  // Full-width fields: a value is often stored and then copied at once,
  // and narrow stores followed by a wide load stall the processor.
  int64_t i;  // the 32-bit integer, sign-extended, or the byte
  double f;
  int64_t kind;
};

// Copies field by field: a copy in one wide load would stall on the narrower
// stores that just wrote the fields.
inline void num_copy(Num* to, const Num& from) {
  if (from.kind == NUM_FLOAT) to->f = from.f;
  else to->i = from.i;
  to->kind = from.kind;
}

inline bool num_truth(const Num& n) {
  return n.kind == NUM_FLOAT ? (n.f < 0.0 || n.f > 0.0) : n.i != 0;  // a NaN is false
}

inline Variable* num_var(const Num& n) {
  if (n.kind == NUM_INT) return new_long((int32_t)n.i);
  if (n.kind == NUM_FLOAT) return new_float(n.f);
  return new_byte((uint8_t)n.i);
}

// A token that ends an expression statement or a condition: no operator
// can continue the expression there and it is not the comma operator.
inline bool ends_statement(const Token* t) { return t->code < 0x100 && t->code != TC_COMMA; }

// What a simple operand names: a plain scalar variable, or element `index`
// of a one-dimensional view.
struct Place {
  Variable* var;
  int index;
  bool element;
};

inline bool plain(const Variable* v) { return v->body->dims == 0 && !v->is_element; }

inline Variable* base_variable(CallContext* frame, Token* t) {
  return t->code == TC_LOCAL ? local_fetch(frame, t->data.slot) : t->data.var;
}

bool scan_place_slow(CallContext* frame, Variable* v, Token* nx, bool e, Place* p,
                     Token** after);
bool place_read_element(const Place& p, Num* out);
void place_write_slow(const Place& p, const Num& v);

// Scans a variable with at most one index or member after it.  When
// evaluating (e), resolves it; false when it is not of that form (the
// token after it is not checked).
[[gnu::always_inline]] inline bool scan_place(CallContext* frame, Token* t, bool e, Place* p,
                                              Token** after) {
  if (t->code != TC_LOCAL && t->code != TC_VALUE) return false;
  Variable* v = e ? base_variable(frame, t) : nullptr;
  Token* nx = next_token(t);
  if (nx->code == TC_INDEX_BEGIN || nx->code == TC_MEMBER)
    return scan_place_slow(frame, v, nx, e, p, after);
  if (e && !plain(v)) return false;
  p->var = v;
  p->element = false;
  p->index = 0;
  *after = nx;
  return true;
}

// The number a scalar body holds; false unless it holds one.
[[gnu::always_inline]] inline bool body_num(const VarData* b, Num* out) {
  switch (b->type) {
    case QEL_INT:
      out->i = b->u.l;
      out->kind = NUM_INT;
      return true;
    case QEL_FLOAT:
      out->f = b->u.f;
      out->kind = NUM_FLOAT;
      return true;
    case QEL_BYTE:
      out->i = b->u.b;
      out->kind = NUM_BYTE;
      return true;
    default:
      return false;
  }
}

// The number stored at `a`, an element of a numeric body of `type`.
[[gnu::always_inline]] inline void elem_num(uint8_t type, const void* a, Num* out) {
  if (type == QEL_INT) {
    out->i = *static_cast<const int32_t*>(a);
    out->kind = NUM_INT;
  } else if (type == QEL_FLOAT) {
    out->f = *static_cast<const double*>(a);
    out->kind = NUM_FLOAT;
  } else {
    out->i = *static_cast<const uint8_t*>(a);
    out->kind = NUM_BYTE;
  }
}

// The numeric value at a place; false unless it holds a number.
[[gnu::always_inline]] inline bool place_read(const Place& p, Num* out) {
  if (p.element) return place_read_element(p, out);
  return body_num(p.var->body, out);
}

// Stores a number at a place holding a number, converted to its type.
[[gnu::always_inline]] inline void place_write(const Place& p, const Num& v) {
  VarData* b = p.var->body;
  if (!p.element) {
    if (b->type == QEL_INT && v.kind != NUM_FLOAT) {
      b->u.l = (int32_t)v.i;
      return;
    }
    if (b->type == QEL_FLOAT) {
      b->u.f = v.kind == NUM_FLOAT ? v.f : (double)v.i;
      return;
    }
  }
  place_write_slow(p, v);
}

// Evaluates (e) or scans the numeric expression at t whose operators have
// a class above m; answers the token where it stopped, or null when the
// expression is not of the form the fast path covers.  *bare (when given)
// tells whether the result is an operand as it stands, no operator applied.
Token* fast_expr(CallContext* frame, Token* t, unsigned m, bool e, Num* out, bool* bare);

// Runs an expression statement of the forms "place op= expression",
// "place = expression", "place++" and "++place" on numbers; false (nothing
// done) when the statement is not of these forms.
bool fast_statement(CallContext* ctx, Token** pos);
// The same by walking the tokens (no compiled form).
bool fast_statement_walk(CallContext* ctx, Token** pos);

// Evaluates the numeric expression at t whose operators have a class above
// m, in compiled form when it has one; false when it is not of the form
// (nothing done).  *end: where it stopped; *bare (when given) as for
// fast_expr.
bool fast_value(CallContext* ctx, Token* t, unsigned m, Num* out, Token** end, bool* bare);

// Index, member and array-initializer steps of the evaluator.
void index_value(CallContext* frame, ValueStack* stack, Token* open);
void member_value(ValueStack* stack, Atom name);
Variable* eval_array_init(CallContext* frame, Token* open, VarType type, int dims);

}  // namespace engine
