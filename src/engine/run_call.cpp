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
#include "engine/run.h"
#include "engine/temporaries.h"
#include "engine/tree.h"
#include "frontend/function.h"
#include "frontend/token.h"
namespace engine {
namespace {

// ---- calls --------------------------------------------------------------------

constexpr int kInlineArgs = 8;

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
