// compiled.h - the numeric fast path in compiled form.
//
// The forms the numeric fast path covers (see fast.cpp) depend on the
// tokens alone, and the tokens of a prepared function do not change.  So the
// first time an expression or statement of that form is met, its tokens are
// walked once and turned into a small tree of nodes; later evaluations walk
// the tree instead of the tokens.  Everything that depends on values (types,
// shapes, whether an element exists) is still checked at every evaluation,
// in the order the token walk checks it, and a value outside the form makes
// the evaluation answer false with nothing visible done, exactly as before.
//
// The position the error reporter uses (g_last_visited) is set where the
// token walk would have left it: before each step that can report an error,
// and after a successful evaluation.
//
// Debug setting: with TOLVA_ENGINE=walk in the environment at start-up, a
// run takes the token walk alone - no numeric fast path, no compiled units,
// no remembered skip scans - so that its output can be compared with a
// normal run's (the two must be identical).  The setting is read once and
// only on the paths that look at a token for the first time, so a normal
// run pays nothing for it.
#pragma once

#include <cstdint>

#include "builtins/core/registry.h"
#include "data/variable.h"
#include "engine/arith.h"
#include "engine/engine_internal.h"
#include "frontend/token.h"
#include "engine/eval.h"
#include "engine/exec.h"

namespace engine {

enum NodeKind : uint8_t {
  N_GLOBAL,  // a variable reached directly (global, environment or literal)
  N_LOCAL,   // local slot
  N_PARAM,   // parameter
  N_ELEM,    // base[index] on a one-dimensional view
  N_MEMBER,  // base.member
  N_BIN,     // a binary operator from | to *, /, %
  N_AND,
  N_OR,
  N_NEG,
  N_NOT,
  N_PLUS,
  N_BITNOT,
};

struct Node;
// How a node is evaluated: one function per node shape (operator and how
// the operands are reached), chosen when the unit is compiled.
using NodeFn = bool (*)(CallContext* ctx, const Node* n, Num* out);

struct Node {
  NodeFn fn;      // set for every node of a finished unit
  uint8_t kind;
  uint8_t base;   // N_ELEM, N_MEMBER: how the base variable is reached
  uint16_t op;    // N_BIN: the operator
  int16_t slot;   // N_LOCAL, N_PARAM (also as base)
  Variable* var;  // N_GLOBAL (also as base)
  Token* tok;     // the variable's token (null when it leads the unit); N_BIN: where it is applied
  Token* after;   // N_ELEM: the token after the closing bracket
  Atom name;      // N_MEMBER
  mutable MemberCache members;  // N_MEMBER: the member found last
  Node* a;        // operand; N_ELEM: the index
  Node* b;        // right operand
};

// An expression with a minimum class.
struct ExprUnit {
  Node* root;
  Token* stop;  // where the expression ends
  uint8_t m;
  bool bare;    // a lone operand, no operator applied
  bool ends;    // stop ends a statement or condition
  bool shared;  // compiled as the index of an enclosing unit, whose tree holds it too
  bool leaf_compare;  // the root compares two locals or directly reached variables
};

// A statement "place op= expression", "place = expression", "place++",
// "++place" and the like.
struct StmtUnit {
  Node place;
  Node* rhs;       // null for a step
  int step;        // +1, -1, or 0 for an assignment
  uint16_t op;     // TC_ASSIGN or the plain operator of a compound assignment
  Token* read_at;  // g_last_visited when the place is read
  Token* stop;     // the end of the right-hand side
  Token* next;     // the position after the statement
  // The place is base[index] with a leaf index and the right-hand side (if
  // any) reads no element or member, so that an element address taken
  // before the right-hand side is evaluated is still good after it.
  bool direct;
};

struct Flow;  // a compiled statement (exec.cpp)

// A loop compiled for live runs (exec.cpp).
struct FlowLoop {
  Flow* body;
  Token* body_pos;
  ExprUnit* cond;    // while: the condition; for: the test, null when there is none
  Token* test_pos;   // for: the test's first token (where the initialization ends)
  Token* inc_pos;    // for: the increment's first token
  StmtUnit* inc;     // for: the compiled increment, or null
  bool inc_empty;
};

// Per-token cache.  State 0: not tried; 1: compiled; 2: not of the form.
struct TokenCache {
  // The compiled statements of a loop whose condition (while) or head
  // (for) starts here; see exec.cpp.
  FlowLoop* loop;
  uint8_t loop_state;
  // A function body whose '{' this is, when its first statement returns a
  // compiled expression: that expression (body_state 1), or none (2).
  ExprUnit* body_return;
  Token* body_expr;   // the returned expression's first token
  Token* body_after;  // where the walk's position ends after the return
  uint8_t body_state;
  // A function body whose '{' this is, compiled as a block at the first
  // call that does not take body_return (body_flow_state 1), or not of
  // the compiled form (2).
  Flow* body_flow;
  uint8_t body_flow_state;
  StmtUnit* stmt;
  ExprUnit* expr;
  // A skip scan of the statements from here (not executing, no label
  // pending) under skip_mask: where it ended, where it left g_last_visited
  // and its status.  skip_end is null until one has been remembered.
  Token* skip_end;
  Token* skip_last;
  unsigned skip_mask;
  uint16_t skip_status;
  uint8_t stmt_state;
  uint8_t expr_state;
  bool expr_risky;  // the failed form evaluates something that can report an error first
};

TokenCache* token_cache(Token* t);

// Memory for compiled units and statements, kept to the end of the run.
void* unit_alloc(size_t size);

// True when the run takes the token walk alone (TOLVA_ENGINE=walk).
extern const bool g_walk_only;

inline TokenCache* cache_of(Token* t) {
  extern TokenCache* g_caches;
  return t->engine_cache ? &g_caches[t->engine_cache] : token_cache(t);
}

// The compiled statement at t, or null when it is not of the form.
StmtUnit* stmt_unit(Token* t);
// The compiled expression at t with minimum class m, or null; *risky tells,
// for null, whether the token walk could report an error before finding
// that the form does not apply (then it must still be done).
ExprUnit* expr_unit(Token* t, unsigned m, bool* risky);

// Evaluates any node by its kind (the function of the shapes that have no
// function of their own).
bool eval_node(CallContext* ctx, const Node* n, Num* out);

// Runs a compiled statement; false (nothing done) when a value is outside
// the form.
bool run_stmt_unit(CallContext* ctx, const StmtUnit* u, Token** pos);

// The ends of run_stmt_unit's integer and float local forms for the cases
// run_stmt below leaves to them (r already evaluated).
bool stmt_int_local_rest(Variable* v, const StmtUnit* u, const Num& r, Token** pos);
bool stmt_float_local_rest(Variable* v, const StmtUnit* u, const Num& r, Token** pos);
// run_stmt_unit's end for an existing integer element given a float.
bool stmt_int_elem_float(Variable* v, int idx, int32_t* a, const StmtUnit* u, const Num& r,
                         Token** pos);

// The operand of a compiled statement: a local or a directly reached
// variable read here, anything else through its node function.
[[gnu::always_inline]] inline bool unit_operand(CallContext* ctx, const Node* n, Num* out) {
  Variable* v;
  if (n->kind == N_LOCAL) {
    v = ctx->locals[n->slot];
    if (!v) v = create_local(ctx, n->slot);
  } else if (n->kind == N_GLOBAL) {
    v = n->var;
  } else {
    return n->fn(ctx, n, out);
  }
  const VarData* b = v->body;
  if (v->is_element || b->dims != 0) return false;
  return body_num(b, out);
}

// The variable a node reaches by `kind` (N_LOCAL, N_PARAM or N_GLOBAL: the
// node's kind for a leaf, its base for a place) when it is there already;
// null for a local slot not made yet or a parameter that was not passed.
[[gnu::always_inline]] inline Variable* way_present(CallContext* ctx, uint8_t kind,
                                                    const Node* n) {
  if (kind == N_LOCAL) return ctx->locals[n->slot];
  if (kind == N_PARAM) {
    unsigned i = (unsigned)(-n->slot - 1);
    return i < ctx->argc ? ctx->args[i] : nullptr;
  }
  return n->var;
}

[[gnu::always_inline]] inline Variable* leaf_present(CallContext* ctx, const Node* n) {
  return way_present(ctx, n->kind, n);
}

// run_stmt_unit with its forms for a plain integer or float local inline
// (the same steps in the same order); everything else goes to it.
[[gnu::always_inline]] inline bool run_stmt(CallContext* ctx, const StmtUnit* u, Token** pos) {
  if (u->place.kind == N_LOCAL) {
    Variable* v = ctx->locals[u->place.slot];
    if (v && !v->is_element) {
      VarData* b = v->body;
      if (b->dims == 0 && b->type == QEL_INT) {
        if (u->step) {
          b->u.l = (int32_t)((uint32_t)b->u.l + (uint32_t)u->step);
        } else {
          Num r;
          if (!unit_operand(ctx, u->rhs, &r)) return false;
          g_last_visited = u->stop;
          if (r.kind == NUM_FLOAT) return stmt_int_local_rest(v, u, r, pos);
          int32_t a = b->u.l, c = (int32_t)r.i;
          switch (u->op) {
            case TC_ASSIGN: b->u.l = c; break;
            case TC_ADD: b->u.l = (int32_t)((uint32_t)a + (uint32_t)c); break;
            case TC_SUB: b->u.l = (int32_t)((uint32_t)a - (uint32_t)c); break;
            case TC_MUL: b->u.l = (int32_t)((uint32_t)a * (uint32_t)c); break;
            default: return stmt_int_local_rest(v, u, r, pos);
          }
        }
        g_last_visited = u->next;
        *pos = u->next;
        return true;
      }
      if (b->dims == 0 && b->type == QEL_FLOAT) {
        if (u->step) {
          b->u.f += u->step;
        } else {
          Num r;
          if (!unit_operand(ctx, u->rhs, &r)) return false;
          g_last_visited = u->stop;
          double y = r.kind == NUM_FLOAT ? r.f : (double)r.i;
          switch (u->op) {
            case TC_ASSIGN: b->u.f = y; break;
            case TC_ADD: b->u.f = b->u.f + y; break;
            case TC_SUB: b->u.f = b->u.f - y; break;
            case TC_MUL: b->u.f = b->u.f * y; break;
            default: return stmt_float_local_rest(v, u, r, pos);
          }
        }
        g_last_visited = u->next;
        *pos = u->next;
        return true;
      }
    }
  }
  if (u->direct) {
    // An existing integer element reached by a leaf index, with base and
    // index there already: run_stmt_unit's direct form inline.
    const Node* n = &u->place;
    Variable* v = way_present(ctx, n->base, n);
    Variable* iv = v ? leaf_present(ctx, n->a) : nullptr;
    if (iv && !iv->is_element) {
      const VarData* ib = iv->body;
      int idx;
      bool ok = ib->dims == 0;
      if (ib->type == QEL_INT) idx = (int16_t)(uint16_t)ib->u.l;
      else if (ib->type == QEL_BYTE) idx = (int16_t)(uint16_t)ib->u.b;
      else ok = false;
      VarData* b = v->body;
      if (ok && b->type == QEL_INT && !b->is_string) {
        if (int32_t* a = static_cast<int32_t*>(var_elem_fast(v, idx))) {
          if (u->step) {
            *a = (int32_t)((uint32_t)*a + (uint32_t)u->step);
          } else {
            Num r;
            if (!unit_operand(ctx, u->rhs, &r)) return false;
            g_last_visited = u->stop;
            if (r.kind == NUM_FLOAT) return stmt_int_elem_float(v, idx, a, u, r, pos);
            *a = u->op == TC_ASSIGN ? (int32_t)r.i : engine::int_binary(u->op, *a, (int32_t)r.i);
          }
          g_last_visited = u->next;
          *pos = u->next;
          return true;
        }
      }
    }
  }
  return run_stmt_unit(ctx, u, pos);
}

// Evaluates a compiled expression; on success g_last_visited is its end.
inline bool run_expr_unit(CallContext* ctx, const ExprUnit* u, Num* out) {
  if (!u->root->fn(ctx, u->root, out)) return false;
  g_last_visited = u->stop;
  return true;
}

extern TokenCache* g_caches;

// run_return_body (exec.h) with a body known not to be of its form answered
// inline.
inline bool return_body_cached(CallContext* ctx, Token* body, Token* start) {
  uint32_t c = body->engine_cache;
  if (c && g_caches[c].body_state == 2) return false;
  return ::run_return_body(ctx, body, start);
}

// A condition that compares two plain integer scalars, each a local, a
// parameter or a directly reached variable, decided here as its unit would
// decide it (leaving the position where the unit leaves it); false, with
// nothing done, for any other unit or values.
[[gnu::always_inline]] inline bool compare_leaves(CallContext* ctx, const ExprUnit* u, bool* out) {
  if (!u->leaf_compare) return false;
  const Node* n = u->root;
  Variable* a = leaf_present(ctx, n->a);
  Variable* b = leaf_present(ctx, n->b);
  if (!a || !b || a->is_element || b->is_element) return false;
  const VarData* x = a->body;
  const VarData* y = b->body;
  if (x->type != QEL_INT || y->type != QEL_INT || x->dims != 0 || y->dims != 0) return false;
  int32_t l = x->u.l, r = y->u.l;
  bool c;
  switch (n->op) {
    case TC_EQ: c = l == r; break;
    case TC_NE: c = l != r; break;
    case TC_LT: c = l < r; break;
    case TC_LE: c = l <= r; break;
    case TC_GT: c = l > r; break;
    default: c = l >= r; break;  // TC_GE
  }
  g_last_visited = u->stop;
  *out = c;
  return true;
}

// fast_statement with the cached form looked up inline.
inline bool fast_statement_cached(CallContext* ctx, Token** pos) {
  uint32_t c = (*pos)->engine_cache;
  if (c) {
    const TokenCache& tc = g_caches[c];
    if (tc.stmt_state == 1) return run_stmt_unit(ctx, tc.stmt, pos);
    if (tc.stmt_state == 2) return false;
  }
  return fast_statement(ctx, pos);
}

// fast_value with the cached form looked up inline.
inline bool fast_value_cached(CallContext* ctx, Token* t, unsigned m, Num* out, Token** end,
                              bool* bare) {
  uint32_t c = t->engine_cache;
  if (c) {
    const TokenCache& tc = g_caches[c];
    if (tc.expr_state == 1 && tc.expr->m == m) {
      const ExprUnit* u = tc.expr;
      if (!run_expr_unit(ctx, u, out)) return false;
      *end = u->stop;
      if (bare) *bare = u->bare;
      return true;
    }
    if (tc.expr_state == 2 && !tc.expr_risky) return false;
  }
  return fast_value(ctx, t, m, out, end, bare);
}

// eval_condition with a compiled condition evaluated inline.
inline bool condition_cached(CallContext* ctx, ValueStack* stack, Token** pos, bool evaluate) {
  if (evaluate) {
    uint32_t c = (*pos)->engine_cache;
    if (c) {
      const TokenCache& tc = g_caches[c];
      if (tc.expr_state == 1) {
        const ExprUnit* u = tc.expr;
        Num v;
        if (u->m == 0 && u->ends && run_expr_unit(ctx, u, &v)) {
          *pos = u->stop;
          return num_truth(v);
        }
      }
    }
  }
  return eval_condition(ctx, stack, pos, evaluate);
}

}  // namespace engine
