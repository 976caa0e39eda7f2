// run_call.cpp - running calls from compiled trees: the arguments put
// straight into a compiled callee's parameter slots, builtins and calls
// through handles, and a compiled body's run with its gotos.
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
#include "engine/profile.h"
#include "engine/run.h"
#include "engine/temporaries.h"
#include "engine/tree.h"
#include "frontend/function.h"
#include "frontend/token.h"
namespace engine {
namespace {

// ---- calls --------------------------------------------------------------------

constexpr int kInlineSlots = 16;

}  // namespace

[[gnu::noinline]] void bind_call(Frame* f, const Node* n) {
  Token* t = n->tok;
  g_last_visited = n->tok;
  char* name = t->data.text;
  FunctionDef* fn = find_function(name, true);  // message 49
  mem_free(name);
  t->code = TC_CALL_BOUND;
  t->data.fn = fn;
}

namespace {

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
  if (a->kind == K_INDEX && !n->copy[i]) {
    // An element by reference: its body and index, without a handle.
    Value base = eval(f, a->a);
    Value iv = eval(f, a->b);
    int idx;
    if (Variable* h = borrowed(base); h && base.tag != T_CONST && quick_index(iv, &idx)) {
      VarData* b = h->body;
      int at = h->index + idx;
      if (!h->is_element && b->dims >= 1 && (unsigned)(at - b->low) < b->count) {
        body_retain(b);  // (an element inside the span: nothing to grow)
        return selem(b, at);
      }
    }
    return element_slot(a, base, iv);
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

[[noreturn, gnu::noinline]] void call_too_deep(const Node* n) {
  g_last_visited = n->at;
  stack_exhausted();
}

// What a call gives when its callee delivered nothing, or a handle: no
// value (an undefined temporary, unless the value is not used), or the
// handle; a private number is carried as the number.
[[gnu::noinline]] Value result_by_other_means(const Node* n, Value r) {
  if (r.tag == T_NONE) {
    if (n->flags & F_VOID) return vint(0);
    return vvar(var_new(nullptr, QEL_UNKNOWN, 0), T_OWN);
  }
  if (r.tag == T_OWN) return own_result(r.v);
  return r;
}

const Stmt* body_of(const ScriptFunction* fn) { return static_cast<const Stmt*>(fn->tree); }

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
  fr.has_value = false;
  CallContext ctx;
  ctx.caller = f->ctx;
  ctx.argc = (uint16_t)argc;
  ctx.argv = slots;
  ctx.function = fn;
  ctx.frame = &fr;
  fr.ctx = &ctx;
  call_enter(&ctx);
  run_function_body(&fr, fn);
  g_run.depth--;
  for (Value* p = slots + total; p != slots;) {
    --p;
    if (p->tag >= S_HANDLE) [[unlikely]] release_slot(*p);
  }
  if (slots != inline_slots) [[unlikely]] mem_free(slots);
  if (fr.has_value) [[likely]] return fr.ret;
  return result_by_other_means(n, ctx.result);
}

[[noreturn, gnu::noinline]] void wrong_count(const Node* n, CallContext& ctx) {
  g_last_visited = n->at;
  report_error(MSG_PARAMETER_COUNT, (int)ctx.argc, call_name(ctx));
}

// Runs the builtin row e with the arguments of call node n: the arguments
// as slots, as a script function gets them, handed to the handler.  ARGC:
// the number of arguments when known when compiled (small calls), else -1.
// PROF: the handler's run is recorded by the profiler.
// The handler of row e run on the argument slots of call node n (argc of
// them), which it lets go; what the call gives.
template <int ARGC, bool PROF>
[[gnu::always_inline]] inline Value run_builtin(Frame* f, const Node* n, const BuiltinEntry* e,
                                                Value* slots, int argc) {
  CallContext ctx;
  ctx.caller = f->ctx;
  ctx.function = n->tok->data.fn;
  ctx.argv = slots;
  ctx.argc = (uint16_t)argc;
  if (argc < e->min_args || (e->max_args != ARGS_ANY && argc > e->max_args)) wrong_count(n, ctx);
  g_last_visited = n->at;
  call_enter(&ctx);
  if constexpr (PROF) profile_enter_builtin(e);
  e->handler(ctx);
  if constexpr (PROF) profile_leave_call();
  g_run.depth--;
  for (Value* p = slots + argc; p != slots;) {
    --p;
    if (p->tag >= S_HANDLE) release_slot(*p);
  }
  g_last_visited = n->at;  // later errors belong to the caller's line
  Value r = ctx.result;
  if (r.tag <= T_BYTE) [[likely]] return r;
  return result_by_other_means(n, r);
}

template <int ARGC, bool PROF>
[[gnu::noinline]] Value call_builtin(Frame* f, const Node* n, const BuiltinEntry* e) {
  if (reinterpret_cast<uintptr_t>(__builtin_frame_address(0)) < g_run.stack_floor) call_too_deep(n);
  int argc = ARGC >= 0 ? ARGC : n->argc;
  constexpr int kRoom = ARGC >= 0 ? (ARGC > 0 ? ARGC : 1) : kInlineSlots;
  Value inline_slots[kRoom];
  Value* slots = argc <= kRoom ? inline_slots : static_cast<Value*>(mem_alloc(sizeof(Value) * argc));
  for (int i = 0; i < argc; i++) slots[i] = argument_slot(f, n, i);
  Value r = run_builtin<ARGC, PROF>(f, n, e, slots, argc);
  if (ARGC < 0 && slots != inline_slots) [[unlikely]] mem_free(slots);
  return r;
}

template <int ARGC, bool PROF>
Value ev_call_builtin(Frame* f, const Node* n) {
  return call_builtin<ARGC, PROF>(f, n, static_cast<const BuiltinFunction*>(n->tok->data.fn)->entry);
}

// A call of a builtin with a fast entry, ARGC arguments (within the row's
// bounds): the entry on the argument slots, and the whole call only when
// it declines, with the same slots.
template <int ARGC>
[[gnu::noinline]] Value call_fast(Frame* f, const Node* n) {
  const BuiltinEntry* e = static_cast<const BuiltinFunction*>(n->tok->data.fn)->entry;
  Value slots[ARGC];
  for (int i = 0; i < ARGC; i++) slots[i] = argument_slot(f, n, i);
  g_last_visited = n->at;
  Value out;
  if (!e->fast(slots, ARGC, &out)) [[unlikely]]
    return run_builtin<ARGC, false>(f, n, e, slots, ARGC);
  for (int i = ARGC; i-- > 0;)
    if (slots[i].tag >= S_HANDLE) release_slot(slots[i]);
  if (out.tag <= T_BYTE) [[likely]] return out;
  return result_by_other_means(n, out);
}

template <int ARGC>
Value ev_call_fast(Frame* f, const Node* n) {
  return call_fast<ARGC>(f, n);
}

// What a peeked argument slot still needs to be what argument_slot makes.
enum Peeked : uint8_t { PEEK_DONE, PEEK_OWNED, PEEK_ELEMENT, PEEK_LITERAL };

// The shapes of argument a fast-entry call peeks at, known when compiled:
// a lone local (passed by reference), an element local[local] or
// local[number], a literal, a number, anything else.
enum PeekKind : int { PK_LONE_LOCAL, PK_ELEMENT, PK_LITERAL, PK_NUMBER, PK_OTHER };

PeekKind peek_kind(const Node* n, int i) {
  const Node* a = n->args[i];
  if (n->lone[i]) return a->kind == K_LOCAL ? PK_LONE_LOCAL : PK_OTHER;
  if (n->copy[i]) return PK_OTHER;
  if (a->kind == K_LITERAL) return PK_LITERAL;
  if (a->kind == K_NUMBER) return PK_NUMBER;
  if (a->kind == K_INDEX && a->a->kind == K_LOCAL &&
      (a->b->kind == K_LOCAL || (a->b->kind == K_NUMBER && a->b->k.tag == T_INT)))
    return PK_ELEMENT;
  return PK_OTHER;
}

// Argument i of call node n for a fast entry, when every argument of n is
// pure (evaluating one can free nothing another holds): an element without
// a reference to its body, a literal as itself; *how says what it needs
// to become an ordinary argument slot.
template <int PK>
[[gnu::always_inline]] inline Value peek_argument(Frame* f, const Node* n, int i, uint8_t* how) {
  const Node* a = n->args[i];
  *how = PEEK_DONE;
  if (PK == PK_LONE_LOCAL) {
    Value s;
    s.s = &f->locals[a->slot];
    s.tag = S_ALIAS;
    return s;
  }
  if (PK == PK_LITERAL) {
    *how = PEEK_LITERAL;
    return vvar(a->var, S_BORROW);
  }
  if (PK == PK_NUMBER) return a->k;
  if (PK == PK_ELEMENT) {
    const Value* bs = &f->locals[a->a->slot];
    int idx = -1;
    bool known = true;
    if (a->b->kind == K_NUMBER) {
      idx = (int16_t)(uint16_t)a->b->k.i;
    } else {
      const Value* iv = &f->locals[a->b->slot];
      if (iv->tag == T_INT) idx = (int16_t)(uint16_t)iv->i;
      else known = false;
    }
    if (known && bs->tag == S_HANDLE) {
      Variable* h = bs->v;
      VarData* b = h->body;
      int at = h->index + idx;
      if (!h->is_element && b->dims >= 1 && (unsigned)(at - b->low) < b->count) {
        *how = PEEK_ELEMENT;
        return selem(b, at);
      }
    }
  }
  Value s = argument_slot(f, n, i);
  if (s.tag >= S_HANDLE) *how = PEEK_OWNED;
  return s;
}

// A fast-entry call whose arguments are all pure, of the shapes P0, P1, P2
// (ARGC of them): nothing is referenced or copied for the entry; when it
// declines, the slots are made ordinary and the handler runs.
template <int ARGC, int P0, int P1, int P2>
[[gnu::noinline]] Value call_fast_peek(Frame* f, const Node* n) {
  Value slots[ARGC];
  uint8_t how[ARGC];
  slots[0] = peek_argument<P0>(f, n, 0, &how[0]);
  if (ARGC > 1) slots[1] = peek_argument<P1>(f, n, 1, &how[1]);
  if (ARGC > 2) slots[2] = peek_argument<P2>(f, n, 2, &how[2]);
  const BuiltinEntry* e = static_cast<const BuiltinFunction*>(n->tok->data.fn)->entry;
  g_last_visited = n->at;
  Value out;
  if (e->fast(slots, ARGC, &out)) [[likely]] {
    for (int i = ARGC; i-- > 0;)
      if (how[i] == PEEK_OWNED) [[unlikely]] release_slot(slots[i]);
    if (out.tag <= T_BYTE) [[likely]] return out;
    return result_by_other_means(n, out);
  }
  for (int i = 0; i < ARGC; i++) {
    if (how[i] == PEEK_ELEMENT) {
      body_retain(selem_body(slots[i]));
    } else if (how[i] == PEEK_LITERAL) {
      slots[i].v = argument_copy(vvar(slots[i].v, T_CONST));
      slots[i].tag = S_HANDLE;
    }
  }
  return run_builtin<ARGC, false>(f, n, e, slots, ARGC);
}

// The peeking form for call node n (one or two arguments by their shapes,
// three in general), or null.
EvalFn fast_peek_form(const Node* n) {
  constexpr int O = PK_OTHER;
#define ONE(K) case K: return call_fast_peek<1, K, O, O>;
#define TWO(K0, K1) if (k0 == K0 && k1 == K1) return call_fast_peek<2, K0, K1, O>;
#define ROW(K0) TWO(K0, PK_LONE_LOCAL) TWO(K0, PK_ELEMENT) TWO(K0, PK_LITERAL) TWO(K0, PK_NUMBER) TWO(K0, O)
  switch (n->argc) {
    case 1:
      switch (peek_kind(n, 0)) {
        ONE(PK_LONE_LOCAL) ONE(PK_ELEMENT) ONE(PK_LITERAL) ONE(PK_NUMBER) default: return call_fast_peek<1, O, O, O>;
      }
    case 2: {
      int k0 = peek_kind(n, 0), k1 = peek_kind(n, 1);
      ROW(PK_LONE_LOCAL) ROW(PK_ELEMENT) ROW(PK_LITERAL) ROW(PK_NUMBER) ROW(O)
      return nullptr;
    }
    case 3:
      return call_fast_peek<3, O, O, O>;
    default:
      return nullptr;
  }
#undef ROW
#undef TWO
#undef ONE
}

// The builtin-call form for a call of n's argument count (PROF: profiled).
template <bool PROF>
EvalFn builtin_call_form(const Node* n) {
  const BuiltinEntry* e = static_cast<const BuiltinFunction*>(n->tok->data.fn)->entry;
  if (!PROF && e->fast && n->argc >= e->min_args && (e->max_args == ARGS_ANY || n->argc <= e->max_args)) {
    bool all_pure = true;
    for (unsigned i = 0; i < n->argc; i++)
      if (!pure(n->args[i])) all_pure = false;
    if (all_pure)
      if (EvalFn fn = fast_peek_form(n)) return fn;
    switch (n->argc) {
      case 1: return ev_call_fast<1>;
      case 2: return ev_call_fast<2>;
      case 3: return ev_call_fast<3>;
      default: break;
    }
  }
  switch (n->argc) {
    case 0: return ev_call_builtin<0, PROF>;
    case 1: return ev_call_builtin<1, PROF>;
    case 2: return ev_call_builtin<2, PROF>;
    case 3: return ev_call_builtin<3, PROF>;
    default: return ev_call_builtin<-1, PROF>;
  }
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
    n->fn = tree_call_form(n);  // the token stays bound to it for the rest of the run
    return n->fn(f, n);  // (a profiled callee records itself: engine/profile.h)
  }
  n->fn = g_profiling ? builtin_call_form<true>(n) : builtin_call_form<false>(n);
  return n->fn(f, n);
}

}  // namespace engine

using namespace engine;

Value tree_call(ScriptFunction* fn, CallContext* caller, Variable* const* args, int argc) {
  if (reinterpret_cast<uintptr_t>(__builtin_frame_address(0)) < g_run.stack_floor) stack_exhausted();
  int total = argc + fn->local_count;
  Value inline_slots[kInlineSlots];
  Value* slots = total <= kInlineSlots ? inline_slots
                                       : static_cast<Value*>(mem_alloc(sizeof(Value) * total));
  for (int i = 0; i < argc; i++) {
    slots[i].v = args[i];
    slots[i].tag = S_BORROW;
  }
  for (int i = argc; i < total; i++) slots[i].tag = S_UNDEF;
  Frame fr;
  fr.params = slots;
  fr.locals = slots + argc;
  fr.nparams = (uint16_t)argc;
  fr.has_value = false;
  fr.ret_at = nullptr;
  CallContext ctx;
  ctx.caller = caller;
  ctx.argc = (uint16_t)argc;
  ctx.argv = slots;
  ctx.function = fn;
  ctx.frame = &fr;
  fr.ctx = &ctx;
  call_enter(&ctx);
  if (run_function_body(&fr, fn) != R_RETURN) g_last_visited = fn->body->match;
  else if (fr.ret_at) g_last_visited = fr.ret_at;  // (where the caller stands next)
  g_run.depth--;
  for (Value* p = slots + total; p != slots;) {
    --p;
    if (p->tag >= S_HANDLE) [[unlikely]] release_slot(*p);
  }
  if (slots != inline_slots) [[unlikely]] mem_free(slots);
  if (fr.has_value) [[likely]] return fr.ret;
  return ctx.result;  // (what a builtin the body called may have left: nothing)
}

void tree_run(ScriptFunction* fn, CallContext& ctx) {
  check_stack();
  // Called with its arguments as slots (by a builtin or the driver).
  int total = fn->local_count;
  Value inline_slots[kInlineSlots];
  Value* locals = total <= kInlineSlots ? inline_slots
                                        : static_cast<Value*>(mem_alloc(sizeof(Value) * total));
  for (int i = 0; i < total; i++) locals[i].tag = S_UNDEF;
  Frame fr;
  fr.params = ctx.argv;
  fr.locals = locals;
  fr.nparams = ctx.argc;
  fr.has_value = false;
  fr.ret_at = nullptr;
  fr.ctx = &ctx;
  ctx.frame = &fr;
  if (run_function_body(&fr, fn) != R_RETURN) g_last_visited = fn->body->match;
  else if (fr.ret_at) g_last_visited = fr.ret_at;  // (where the caller stands next)
  ctx.frame = nullptr;
  if (fr.has_value) {
    Value v = fr.ret;
    switch (v.tag) {
      case T_INT: return_long(ctx, (int32_t)v.i); break;
      case T_FLOAT: return_float(ctx, v.f); break;
      case T_BYTE: return_byte(ctx, (uint8_t)v.i); break;
      default: set_result(&ctx, v.v); break;
    }
  }
  for (int i = total - 1; i >= 0; i--) release_slot(locals[i]);
  if (locals != inline_slots) mem_free(locals);
}
