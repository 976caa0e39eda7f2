// run_stmt.cpp - running statement records: blocks, if, the loops, switch,
// labels and goto's search, return; the forms the compiler chooses among.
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

int st_break(Frame*, const Stmt*) { return R_BREAK; }

int st_continue(Frame*, const Stmt*) { return R_CONTINUE; }

namespace {

// The labels of a switch body: never run as statements.

}  // namespace

int st_case(Frame*, const Stmt*) { return R_NEXT; }

int st_default(Frame*, const Stmt*) { return R_NEXT; }

namespace {

// The closing brace of the block around a construct, standing for its
// statement.

}  // namespace

int st_end(Frame*, const Stmt*) { return R_END; }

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

int st_goto(Frame* f, const Stmt* s) {
  if (!s->label) {
    g_last_visited = s->at;
    report_error(MSG_GOTO_NEEDS_LABEL);
  }
  f->pending = s->label;
  return R_GOTO;
}

int st_empty(Frame*, const Stmt*) { return R_NEXT; }

int st_expr(Frame* f, const Stmt* s) {
  release(eval(f, s->e));
  return R_NEXT;
}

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

}  // namespace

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

namespace {

// The value a return statement hands back: a number, or a handle the caller
// owns (a private temporary as it is, anything else copied).
[[gnu::always_inline]] inline Value returned_value(Value v) {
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

[[gnu::noinline]] int return_slow(Frame* f, const Stmt* s, Value v) {
  // A structure a local of this call holds, and nothing else, is handed
  // over: the call ends here and the local would only let it go.
  if (s->hands_over && v.tag == T_SLOT && s->e->kind == K_LOCAL && v.s == &f->locals[s->e->slot] &&
      v.s->tag == S_HANDLE) {
    Variable* h = v.s->v;
    const VarData* b = h->body;
    if (b->type == QEL_STRUCT && b->dims == 0 && h->refs == 1 && !h->name && !h->is_element &&
        b->ref_count == 1) {
      v.s->tag = S_UNDEF;
      v = vvar(h, T_OWN);
    } else {
      v = returned_value(v);
    }
  } else {
    v = returned_value(v);
  }
  keep_returned(f, v);
  f->ret_at = s->at;
  return R_RETURN;
}

// return of a local or parameter.
template <bool PARAM>
int st_return_slot(Frame* f, const Stmt* s) {
  Value* t = slot_of<PARAM>(f, s->e);
  if (t->tag <= T_BYTE && !f->has_value) {
    f->ret = *t;
    f->has_value = true;
    f->ret_at = s->at;
    return R_RETURN;
  }
  return return_slow(f, s, vslot(t));
}

}  // namespace

int st_return(Frame* f, const Stmt* s) {
  if (!s->count) {
    // return without a value (its expression, if any, evaluated for its effects)
    if (s->e) release(eval(f, s->e));
    f->ret_at = s->at;
    return R_RETURN;
  }
  Value v = eval(f, s->e);
  if (!f->has_value) {
    if (v.tag <= T_BYTE) {
      f->ret = v;
      f->has_value = true;
      f->ret_at = s->at;
      return R_RETURN;
    }
    if (v.tag == T_SLOT) {
      const Value* t = resolve(v.s);
      if (t->tag <= T_BYTE) {
        f->ret = *t;
        f->has_value = true;
        f->ret_at = s->at;
        return R_RETURN;
      }
    }
  }
  return return_slow(f, s, v);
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

bool runs_branch_in_place(const Stmt* s) {
  return s->fn == st_if_break || s->fn == st_if_return_slot<true> || s->fn == st_if_return_slot<false>;
}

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

}  // namespace engine
