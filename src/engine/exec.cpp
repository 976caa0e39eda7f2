// exec.cpp - running statements straight from the token stream.
//
// Every statement hands back a status; a construct passes down the mask of
// the statuses it accepts and ANDs what comes back with its own mask.
// Statements that are not live are scanned in skip mode, and a block that
// is not executed at all is stepped over through its partner link.  A goto
// ends the body's run with its label pending; the body is then run again
// in goto search until the label is met (see run_script_function).
#include "engine/exec.h"

#include "builtins/core/registry.h"
#include "data/value.h"
#include "data/variable.h"
#include "driver/errors.h"
#include "engine/engine_internal.h"
#include "engine/call.h"
#include "engine/compiled.h"
#include "engine/eval.h"
#include "engine/operators.h"
#include "engine/stack_inline.h"

using namespace engine;

namespace {

unsigned flow_return(CallContext* ctx, Token* p, ValueStack* stack, unsigned mask, Token** pos);

Token* run_statements(CallContext* ctx, Token* pos, ValueStack* stack, unsigned mask,
                      uint16_t* status_out, bool execute, const char** pending);

Token* scan_statements(CallContext* ctx, Token* pos, ValueStack* stack, unsigned mask,
                       uint16_t* status_out, const char** pending);

// run_statements where the statement may be scanned rather than run: a
// skip scan of anything but a block (stepped over at once anyway) goes
// through scan_statements, which does the same scan only once.
inline Token* run_or_scan(CallContext* ctx, Token* pos, ValueStack* stack, unsigned mask,
                          uint16_t* status_out, bool execute, const char** pending) {
  if (execute || *pending || pos->code == TC_BLOCK_BEGIN)
    return run_statements(ctx, pos, stack, mask, status_out, execute, pending);
  return scan_statements(ctx, pos, stack, mask, status_out, pending);
}

constexpr uint16_t kLoopBits = EXEC_DONE | EXEC_CONTINUE | EXEC_BREAK;
constexpr uint16_t kSwitchBits = EXEC_DONE | EXEC_BREAK;

FlowLoop* for_loop(Token* open);
FlowLoop* while_loop(Token* cond_pos);
[[gnu::noinline]] unsigned run_for_loop(CallContext* ctx, const FlowLoop* fl, Token** pos,
                                        ValueStack* stack, unsigned mask, const char** pending);
[[gnu::noinline]] unsigned run_while_loop(CallContext* ctx, const FlowLoop* fl, Token** pos,
                                          ValueStack* stack, unsigned mask, const char** pending);

// Runs a live loop body; a block is entered here directly (as the block
// case of run_statements would).
inline Token* run_body(CallContext* ctx, Token* body, ValueStack* stack, unsigned mask,
                       uint16_t* status, const char** pending) {
  if (body->code != TC_BLOCK_BEGIN) return run_statements(ctx, body, stack, mask, status, true, pending);
  Token* close = body->match;
  run_statements(ctx, next_token(body), stack, mask & ~EXEC_DONE, status, true, pending);
  if (*status == EXEC_BLOCK_END) *status = mask & EXEC_DONE;
  return next_token(close);
}


bool same_label(const char* a, const char* b) {
  for (;; a++, b++) {
    unsigned char x = (unsigned char)*a, y = (unsigned char)*b;
    if (x >= 'A' && x <= 'Z') x += 'a' - 'A';
    if (y >= 'A' && y <= 'Z') y += 'a' - 'A';
    if (x != y) return false;
    if (!x) return true;
  }
}

[[noreturn]] void cannot_evaluate(const Token* t) {
  report_error(MSG_UNEXPECTED_TOKEN, (unsigned)t->code, token_spelling(t->code));
}

// Makes the value on top of the stack the call's result.  A private
// temporary is handed over as it is (the same as handing over a copy).
// Makes the owned variable r the call's result (what return_var with
// RETURN_OWNED does; the common case, nothing delivered yet, inline).
inline void set_result(CallContext* ctx, Variable* r) {
  if (!ctx->result) {
    ctx->result = r;
    ctx->result_mode = RETURN_OWNED;
  } else {
    return_var(*ctx, r, RETURN_OWNED);
  }
}

void deliver_result(CallContext* ctx, StackEntry* e) {
  if (temporary_is_private(e)) {
    var_retain(e->holder.data.var);  // the entry keeps a hold until it goes
    set_result(ctx, e->holder.data.var);
    e->own = OWN_REFERENCE;
    return;
  }
  Variable* copy = var_new(nullptr, QEL_UNKNOWN, 0);
  var_assign(copy, entry_var(e));
  set_result(ctx, copy);
}

unsigned exec_if(CallContext* ctx, Token** pos, ValueStack* stack, unsigned mask, bool execute,
                 const char** pending) {
  bool cond = condition_cached(ctx, stack, pos, execute && !*pending);
  bool searching = *pending != nullptr;
  uint16_t status;
  if (execute && cond && !searching && (*pos)->code == TC_RETURN) {
    // A live "return" as the statement: what run_statements does for it,
    // without the trip through it.
    return flow_return(ctx, next_token(*pos), stack, mask, pos);
  }
  *pos = run_or_scan(ctx, *pos, stack, mask | EXEC_DONE, &status,
                        *pending || (execute && cond), pending);
  if (searching && !*pending) cond = true;
  if ((status & ~EXEC_DONE) == 0 && (*pos)->code == TC_ELSE) {
    *pos = run_or_scan(ctx, next_token(*pos), stack, mask | EXEC_DONE, &status,
                          *pending || (execute && !cond), pending);
  }
  return status & mask;
}

unsigned exec_while(CallContext* ctx, Token** pos, ValueStack* stack, unsigned mask, bool execute,
                    const char** pending) {
  bool searching = *pending != nullptr;
  Token* cond_pos = *pos;
  if (execute && !searching) {
    if (FlowLoop* fl = while_loop(cond_pos)) return run_while_loop(ctx, fl, pos, stack, mask, pending);
  }
  uint16_t status;
  bool cond;
  do {
    Token* p = cond_pos;
    cond = condition_cached(ctx, stack, &p, execute && !searching);
    if (searching || (execute && cond))
      *pos = run_body(ctx, p, stack, mask | kLoopBits, &status, pending);
    else
      *pos = run_or_scan(ctx, p, stack, mask | kLoopBits, &status, false, pending);
    if (searching && !*pending) {
      searching = false;
      cond = true;
    }
    if (status == EXEC_BREAK) {
      execute = false;
      status = 0;
    } else if (status == EXEC_CONTINUE) {
      status = EXEC_DONE;
    }
  } while (cond && (status == 0 || status == EXEC_DONE));
  return status & mask;
}

unsigned exec_do(CallContext* ctx, Token** pos, ValueStack* stack, unsigned mask, bool execute,
                 const char** pending) {
  Token* body = *pos;
  Token* while_pos = nullptr;
  uint16_t status;
  bool cond;
  do {
    Token* p = execute ? run_body(ctx, body, stack, mask | kLoopBits, &status, pending)
                       : run_or_scan(ctx, body, stack, mask | kLoopBits, &status, false, pending);
    if (!while_pos && (status == EXEC_CONTINUE || status == EXEC_BREAK))
      p = run_or_scan(ctx, body, stack, mask | kLoopBits, nullptr, false, pending);
    bool brk = false;
    if (status == EXEC_CONTINUE) {
      status = EXEC_DONE;
    } else if (status == EXEC_BREAK) {
      status = EXEC_DONE;
      brk = true;
    }
    if (status != EXEC_DONE) {
      *pos = p;
      break;
    }
    if (!while_pos) {
      if (p->code != TC_WHILE) report_error(MSG_DO_WITHOUT_WHILE);
      while_pos = next_token(p);
    }
    p = while_pos;
    cond = condition_cached(ctx, stack, &p, execute && !brk && !*pending);
    *pos = p;
  } while (cond);
  if (status == EXEC_DONE && (*pos)->code == TC_SEMICOLON) *pos = next_token(*pos);
  return status & mask;
}

unsigned exec_for(CallContext* ctx, Token** pos, ValueStack* stack, unsigned mask, bool execute,
                  const char** pending) {
  Token* open = *pos;
  if (open->code != TC_GROUP_BEGIN) report_error(MSG_FOR_FORMAT);
  Token* body_pos = next_token(open->match);
  uint16_t status = EXEC_DONE;
  if (execute) {
    Token* p = run_statements(ctx, next_token(open), stack, mask | EXEC_DONE, &status, true,
                                 pending);
    if (status == EXEC_DONE) {
      if (prev_token(p)->code != TC_SEMICOLON) report_error(MSG_FOR_FORMAT);
      Token* test_pos = p;
      FlowLoop* fl = *pending ? nullptr : for_loop(open);
      if (fl && fl->test_pos == test_pos) status = (uint16_t)run_for_loop(ctx, fl, pos, stack, mask, pending);
      else for (;;) {
        Token* after_test = test_pos;
        if (test_pos->code != TC_SEMICOLON) {
          bool cond = condition_cached(ctx, stack, &after_test, !*pending);
          if (!cond && !*pending) break;
        }
        if (after_test->code != TC_SEMICOLON) report_error(MSG_FOR_FORMAT);
        Token* inc_pos = next_token(after_test);
        *pos = run_body(ctx, body_pos, stack, mask | kLoopBits, &status, pending);
        if (status == EXEC_BREAK) {
          status = 0;
          break;
        }
        if (status == EXEC_CONTINUE) status = EXEC_DONE;
        if (status != EXEC_DONE) break;
        if (inc_pos->code != TC_GROUP_END) {
          Token* q = inc_pos;
          if (*pending || !fast_statement_cached(ctx, &q))
            run_statements(ctx, inc_pos, stack, 0x0F, nullptr, true, pending);
        }
        if (*pending) break;
      }
    }
    status &= mask;
    if (status == 0) status = EXEC_DONE;
  }
  if (!(status & (EXEC_RETURN | EXEC_GOTO)) && !*pending)
    *pos = run_or_scan(ctx, body_pos, stack, mask | kLoopBits, nullptr, false, pending);
  return status & mask;
}

unsigned exec_switch(CallContext* ctx, Token** pos, ValueStack* stack, unsigned mask,
                     bool execute, const char** pending) {
  uint16_t status = EXEC_DONE;
  ValueStack work;
  bool hv = false;
  bool produced = eval_expression(ctx, &work, pos, nullptr, &hv, execute && !*pending, false, true);
  if (!produced || !hv) report_error(MSG_SWITCH_NEEDS_EXPRESSION);
  Token* open = *pos;
  if (open->code != TC_BLOCK_BEGIN) report_error(MSG_SWITCH_NEEDS_BRACE);
  Token* end = open->match;
  if (execute) {
    Variable* value = entry_var(work.top);
    if (!*pending) var_is_defined(value, true);
    bool matched = false;
    bool searching = *pending != nullptr;
    Token* default_pos = nullptr;
    Token* p = next_token(open);
    for (;;) {
      if (p == end) {
        if (!matched && default_pos) {
          p = default_pos;
          matched = true;
          continue;
        }
        status = EXEC_DONE;
        break;
      }
      if (p->code == TC_DEFAULT) {
        p = default_pos = next_token(p);
        continue;
      }
      if (p->code == TC_CASE) {
        p = next_token(p);
        bool evaluate = !matched && !searching;
        bool chv = false;
        bool ok = eval_expression(ctx, &work, &p, nullptr, &chv, evaluate, false, true);
        if (!ok || !chv) report_error(MSG_CASE_FAILED);
        if (p->code == TC_CASE_COLON) p = next_token(p);
        if (evaluate) {
          Variable* cv = entry_var(work.top);
          var_is_defined(cv, true);
          matched = var_compare(value, cv) == 0;
        }
        pop_top(&work);
        continue;
      }
      uint16_t st;
      p = run_or_scan(ctx, p, stack, mask | kSwitchBits, &st, searching || matched, pending);
      if (searching && !*pending) {
        searching = false;
        matched = true;
      }
      if (st == EXEC_BREAK) {
        status = EXEC_DONE;
        break;
      }
      if (st == EXEC_DONE) continue;
      status = st;
      break;
    }
  }
  *pos = next_token(end);
  clear_stack(&work);
  return status & mask;
}

// Remembers the skip scan of the statements from `start` under `mask`.  A
// skip scan has no effects, and where it ends, its status and any error it
// raises depend only on the tokens and the mask; the last token it reaches
// is its last write of g_last_visited.  A scan that left g_last_visited as
// it found it is not remembered, since where it leaves it depends on where
// it was.
[[gnu::noinline]] void remember_scan(Token* start, unsigned mask, Token* end, unsigned status,
                                     Token* before) {
  if (!end || g_last_visited == before || g_walk_only) return;
  TokenCache* c = cache_of(start);
  c->skip_end = end;
  c->skip_last = g_last_visited;
  c->skip_mask = mask;
  c->skip_status = (uint16_t)status;
}


// ---- compiled statements of loops ---------------------------------------------
//
// The body of a live loop is run from a small tree compiled the first time
// the loop runs: a list per block, and for each statement its kind and the
// positions the token walk would reach, so that running it needs no dispatch
// on tokens.  Every step does what the token walk does for it, in the same
// order and through the same functions (the compiled units of expressions
// and statements, the general evaluator, the cached skip scans), and leaves
// the error position (g_last_visited) where the walk leaves it.  Where a
// statement ends is known for the compiled forms; for any other expression
// statement it is taken to be after the first ';' outside brackets, and
// checked when the statement has run: when the walk ended elsewhere, the rest
// of the block is run by the walk.  A loop that holds anything else (goto,
// labels, switch, do) is left to the walk, and so is a loop met in a goto
// search or in skip mode.

enum FlowKind : uint8_t {
  F_EXPR, F_IF, F_BLOCK, F_FOR, F_WHILE, F_BREAK, F_CONTINUE, F_RETURN,
  F_CALL_SET,  // name = call(...);  (head: the call)
};

}  // namespace

namespace engine {

struct Flow {
  uint8_t kind;
  uint16_t count;      // F_BLOCK: statements in list
  Token* at;           // the statement's first token
  Token* next;         // the token after the statement (a guess for general expressions)
  Token* head;         // F_IF, F_WHILE: the condition; F_FOR: '('; F_RETURN: the
                       // expression; F_BLOCK: the token after '{'
  StmtUnit* unit;      // F_EXPR: the compiled statement, or null
  ExprUnit* cond;      // F_IF: the compiled condition
  Flow* a;             // F_IF: the statement run when the condition holds
  Flow* b;             // F_IF: the else statement, or null
  Flow** list;         // F_BLOCK
  Token* close;        // F_BLOCK: '}'
};

}  // namespace engine

namespace {

template <typename T>
T* flow_new() {
  T* p = static_cast<T*>(unit_alloc(sizeof(T)));
  *p = T{};
  return p;
}

constexpr int kFlowDepth = 48;  // deeper statements stay on the walk

// Where the walk is taken to end an expression statement starting at t:
// after the first ';' outside brackets; null when a token that cannot be part
// of an expression comes first.
Token* expression_end(Token* t) {
  while (t) {
    uint16_t c = t->code;
    if (c == TC_SEMICOLON) return next_token(t);
    if (c == TC_GROUP_BEGIN || c == TC_CALL_BEGIN || c == TC_CALL_BOUND || c == TC_INDEX_BEGIN ||
        c == TC_BLOCK_BEGIN) {
      if (!t->match) return nullptr;
      t = t->match;
    } else if (c == TC_BLOCK_END || c == TC_LABEL || c == TC_CASE_COLON ||
               (c >= TC_BREAK && c <= TC_FOR)) {
      return nullptr;
    }
    t = next_token(t);
  }
  return nullptr;
}

Flow* compile_flow(Token* t, int depth);

FlowLoop* compile_for(Token* open, int depth);
FlowLoop* compile_while(Token* cond_pos, int depth);

Flow* compile_block(Token* open, int depth) {
  Token* close = open->match;
  if (!close || close->code != TC_BLOCK_END) return nullptr;
  Flow* f = flow_new<Flow>();
  f->kind = F_BLOCK;
  f->at = open;
  f->close = close;
  f->head = next_token(open);
  Flow* items[256];
  int n = 0;
  Token* p = f->head;
  while (p != close) {
    if (!p || n == 256) return nullptr;
    Flow* e = compile_flow(p, depth + 1);
    if (!e) return nullptr;
    items[n++] = e;
    p = e->next;
  }
  f->next = next_token(close);
  if (!f->next && depth >= 0) return nullptr;  // a function body (depth -1) may end the program
  f->count = (uint16_t)n;
  f->list = static_cast<Flow**>(unit_alloc(sizeof(Flow*) * (n ? n : 1)));
  for (int i = 0; i < n; i++) f->list[i] = items[i];
  return f;
}

Flow* compile_flow(Token* t, int depth) {
  if (!t || depth > kFlowDepth) return nullptr;
  Flow* f = flow_new<Flow>();
  f->at = t;
  switch (t->code) {
    case TC_BLOCK_BEGIN:
      return compile_block(t, depth);
    case TC_IF: {
      f->kind = F_IF;
      f->head = next_token(t);
      bool risky = false;
      ExprUnit* u = f->head ? expr_unit(f->head, 0, &risky) : nullptr;
      if (!u || !u->ends) return nullptr;
      f->cond = u;
      f->a = compile_flow(u->stop, depth + 1);
      if (!f->a) return nullptr;
      f->next = f->a->next;
      if (f->next && f->next->code == TC_ELSE) {
        f->b = compile_flow(next_token(f->next), depth + 1);
        if (!f->b) return nullptr;
        f->next = f->b->next;
      }
      break;
    }
    case TC_FOR: {
      f->kind = F_FOR;
      f->head = next_token(t);
      if (!f->head || f->head->code != TC_GROUP_BEGIN) return nullptr;
      FlowLoop* l = compile_for(f->head, depth + 1);
      if (!l) return nullptr;
      f->next = l->body->next;
      break;
    }
    case TC_WHILE: {
      f->kind = F_WHILE;
      f->head = next_token(t);
      FlowLoop* l = f->head ? compile_while(f->head, depth + 1) : nullptr;
      if (!l) return nullptr;
      f->next = l->body->next;
      break;
    }
    case TC_BREAK:
    case TC_CONTINUE: {
      f->kind = t->code == TC_BREAK ? F_BREAK : F_CONTINUE;
      Token* n = next_token(t);
      if (n && n->code == TC_SEMICOLON) n = next_token(n);
      f->next = n;
      break;
    }
    case TC_RETURN:
      f->kind = F_RETURN;
      f->head = next_token(t);
      f->next = f->head ? expression_end(f->head) : nullptr;
      break;
    default:
      if (t->code >= TC_BLOCK_END && t->code <= TC_FOR) return nullptr;  // keywords, labels
      f->kind = F_EXPR;
      f->unit = stmt_unit(t);
      f->next = f->unit ? f->unit->next : expression_end(t);
      if (!f->unit && (t->code == TC_LOCAL || (t->code == TC_VALUE && t->data.var->name))) {
        // name = call(...);
        Token* op = next_token(t);
        Token* call = op && op->code == TC_ASSIGN ? next_token(op) : nullptr;
        if (call && (call->code == TC_CALL_BEGIN || call->code == TC_CALL_BOUND) && call->match) {
          Token* semi = next_token(call->match);
          if (semi && semi->code == TC_SEMICOLON) {
            f->kind = F_CALL_SET;
            f->head = call;
          }
        }
      }
      break;
  }
  if (!f->next) return nullptr;
  return f;
}

FlowLoop* finish_loop(Token* key, FlowLoop* l) {
  TokenCache* c = cache_of(key);
  c->loop = l;
  c->loop_state = l ? 1 : 2;
  return l;
}

FlowLoop* compile_for(Token* open, int depth) {
  TokenCache* c = cache_of(open);
  if (c->loop_state) return c->loop;
  Token* close = open->match;
  if (!close) return finish_loop(open, nullptr);
  FlowLoop* l = flow_new<FlowLoop>();
  l->body_pos = next_token(close);
  Token* init = next_token(open);
  StmtUnit* iu = init ? stmt_unit(init) : nullptr;
  l->test_pos = iu ? iu->next : (init ? expression_end(init) : nullptr);
  if (!l->test_pos || !l->body_pos) return finish_loop(open, nullptr);
  Token* after_test = l->test_pos;
  if (l->test_pos->code != TC_SEMICOLON) {
    bool risky = false;
    l->cond = expr_unit(l->test_pos, 0, &risky);
    if (!l->cond || !l->cond->ends) return finish_loop(open, nullptr);
    after_test = l->cond->stop;
  }
  if (after_test->code != TC_SEMICOLON) return finish_loop(open, nullptr);
  l->inc_pos = next_token(after_test);
  if (!l->inc_pos) return finish_loop(open, nullptr);
  l->inc_empty = l->inc_pos->code == TC_GROUP_END;
  if (!l->inc_empty) l->inc = stmt_unit(l->inc_pos);
  l->body = compile_flow(l->body_pos, depth + 1);
  return finish_loop(open, l->body ? l : nullptr);
}

FlowLoop* compile_while(Token* cond_pos, int depth) {
  TokenCache* c = cache_of(cond_pos);
  if (c->loop_state) return c->loop;
  bool risky = false;
  ExprUnit* u = expr_unit(cond_pos, 0, &risky);
  if (!u || !u->ends) return finish_loop(cond_pos, nullptr);
  FlowLoop* l = flow_new<FlowLoop>();
  l->cond = u;
  l->body_pos = u->stop;
  l->body = compile_flow(l->body_pos, depth + 1);
  return finish_loop(cond_pos, l->body ? l : nullptr);
}

// The compiled loop of the for whose '(' is open, or null (compiled on
// first use; the compilation changes nothing the run can see).
FlowLoop* for_loop(Token* open) {
  if (uint32_t c = open->engine_cache) {
    const TokenCache& tc = g_caches[c];
    if (tc.loop_state) return tc.loop;
  }
  if (g_walk_only) return nullptr;
  Token* saved = g_last_visited;
  FlowLoop* l = compile_for(open, 0);
  g_last_visited = saved;
  return l;
}

FlowLoop* while_loop(Token* cond_pos) {
  if (uint32_t c = cond_pos->engine_cache) {
    const TokenCache& tc = g_caches[c];
    if (tc.loop_state) return tc.loop;
  }
  if (g_walk_only) return nullptr;
  Token* saved = g_last_visited;
  FlowLoop* l = compile_while(cond_pos, 0);
  g_last_visited = saved;
  return l;
}

[[gnu::always_inline]] inline unsigned flow_one(CallContext* ctx, const Flow* f,
                                                ValueStack* stack, unsigned mask, Token** pos,
                                                const char** pending);

// The statements of a block from its first one, live: what run_statements
// does from the token after '{' (mask without EXEC_DONE).
void flow_block(CallContext* ctx, const Flow* f, ValueStack* stack, unsigned mask,
                uint16_t* status, const char** pending) {
  Token* p = f->head;
  g_last_visited = p;
  for (unsigned i = 0; i < f->count; i++) {
    const Flow* e = f->list[i];
    if (p != e->at) goto walk;
    if (unsigned st = flow_one(ctx, e, stack, mask, &p, pending)) {
      *status = (uint16_t)st;
      return;
    }
  }
  if (p == f->close) {
    *status = EXEC_BLOCK_END;
    return;
  }
walk:
  run_statements(ctx, p, stack, mask, status, true, pending);
}

// One live statement at p under a mask with EXEC_DONE: run_statements for
// it, compiled when f is the statement there.
Token* flow_sub(CallContext* ctx, const Flow* f, Token* p, ValueStack* stack, unsigned mask,
                uint16_t* status, const char** pending) {
  if (f && p == f->at) {
    Token* end;
    unsigned st = flow_one(ctx, f, stack, mask, &end, pending);
    if (st) {
      *status = (uint16_t)st;
      return end;
    }
    p = end;
  }
  return run_statements(ctx, p, stack, mask, status, true, pending);
}

// A statement at p that is not run, under a mask with EXEC_DONE: run_or_scan
// for it.  A compiled block is stepped over as the walk steps over a block
// it does not execute.
inline Token* flow_skip(CallContext* ctx, const Flow* f, Token* p, ValueStack* stack,
                        unsigned mask, uint16_t* status, const char** pending) {
  if (f && f->kind == F_BLOCK && p == f->at) {
    *status = EXEC_DONE;
    g_last_visited = f->next;
    return f->next;
  }
  if (uint32_t c = p->engine_cache; c && !*pending && p->code != TC_BLOCK_BEGIN) {
    // scan_statements' answer from a remembered scan, looked up here
    const TokenCache& tc = g_caches[c];
    if (tc.skip_end && tc.skip_mask == mask) {
      g_last_visited = tc.skip_last;
      *status = tc.skip_status;
      return tc.skip_end;
    }
  }
  return run_or_scan(ctx, p, stack, mask, status, false, pending);
}

// A live return with its expression at p (what run_statements does).
unsigned flow_return(CallContext* ctx, Token* p, ValueStack* stack, unsigned mask, Token** pos) {
  Num v;
  Token* s;
  if (fast_value_cached(ctx, p, 0, &v, &s, nullptr) && ends_statement(s)) {
    set_result(ctx, num_var(v));
    *pos = s->code == TC_SEMICOLON ? next_token(s) : s;
    return EXEC_RETURN & mask;
  }
  bool has_value = false;
  eval_expression(ctx, stack, &p, nullptr, &has_value, true, true, true);
  if (has_value) {
    deliver_result(ctx, stack->top);
    pop_top(stack);
  }
  *pos = p;
  return EXEC_RETURN & mask;
}

// A live expression statement that its compiled form did not take.
[[gnu::noinline]] unsigned flow_general(CallContext* ctx, const Flow* f, ValueStack* stack,
                                        unsigned mask, Token** pos) {
  Token* q = f->at;
  if (!f->unit && fast_statement_cached(ctx, &q)) {
    *pos = q;
    return mask & EXEC_DONE;
  }
  bool has_value = false;
  if (!eval_expression(ctx, stack, &q, nullptr, &has_value, true, true, true)) cannot_evaluate(q);
  if (has_value) pop_top(stack);
  *pos = q;
  return mask & EXEC_DONE;
}

// A live "name = call(...);": what eval_expression does for it, without its
// general dispatch (the call not bound yet takes the general way).
[[gnu::noinline]] unsigned flow_call_set(CallContext* ctx, const Flow* f, ValueStack* stack,
                                         unsigned mask, Token** pos) {
  Token* q = f->at;
  Token* call = f->head;
  if (call->code != TC_CALL_BOUND) return flow_general(ctx, f, stack, mask, pos);
  if (fast_statement_cached(ctx, &q)) {
    *pos = q;
    return mask & EXEC_DONE;
  }
  check_stack();
  if (q->code == TC_LOCAL) push_var(stack, local_fetch(ctx, q->data.slot), OWN_REFERENCE, true);
  else push_token(stack, q, true);
  Token* op = next_token(q);
  next_token(op);
  check_stack();
  if (!call_with_arguments(ctx, stack, call)) push_placeholder(stack, 0);
  Token* semi = next_token(call->match);
  // "=" of an integer scalar to an integer scalar: what apply_operator does
  // for it, in place.  The types are the ones the call left.  Nothing reads
  // the stack beneath the call's arguments while it runs, so the operator
  // entry is put in only when apply_operator is to see it.
  StackEntry* re = stack->top;
  StackEntry* le = re->below;
  Variable* r = entry_var(re);
  Variable* l = entry_var(le);
  if (r->body->type == QEL_INT && r->body->dims == 0 && !r->is_element &&
      l->body->type == QEL_INT && l->body->dims == 0 && !l->is_element) {
    l->body->u.l = r->body->u.l;
    pop_top(stack);
  } else {
    StackEntry* oe = take_entry();
    oe->item = op;
    oe->own = OWN_STREAM;
    oe->lvalue = false;
    oe->below = le;
    re->below = oe;
    stack->count++;
    apply_operator(stack);
  }
  *pos = next_token(semi);
  pop_top(stack);
  return mask & EXEC_DONE;
}

[[gnu::noinline]] unsigned flow_if(CallContext* ctx, const Flow* f, ValueStack* stack,
                                   unsigned mask, Token** pos, const char** pending) {
  Token* q = f->head;
  g_last_visited = q;
  bool cond;
  if (compare_leaves(ctx, f->cond, &cond)) q = f->cond->stop;
  else cond = condition_cached(ctx, stack, &q, true);
  if (cond && q->code == TC_RETURN) return flow_return(ctx, next_token(q), stack, mask, pos);
  uint16_t st;
  if (cond) q = flow_sub(ctx, f->a, q, stack, mask | EXEC_DONE, &st, pending);
  else q = flow_skip(ctx, f->a, q, stack, mask | EXEC_DONE, &st, pending);
  if ((st & ~EXEC_DONE) == 0 && q->code == TC_ELSE) {
    Token* r = next_token(q);
    if (!cond) q = flow_sub(ctx, f->b, r, stack, mask | EXEC_DONE, &st, pending);
    else q = flow_skip(ctx, f->b, r, stack, mask | EXEC_DONE, &st, pending);
  }
  *pos = q;
  return st & mask;
}

[[gnu::noinline]] unsigned flow_other(CallContext* ctx, const Flow* f, ValueStack* stack,
                                      unsigned mask, Token** pos, const char** pending) {
  switch (f->kind) {
    case F_BLOCK: {
      uint16_t inner;
      flow_block(ctx, f, stack, mask & ~EXEC_DONE, &inner, pending);
      unsigned st = inner == EXEC_BLOCK_END ? (mask & EXEC_DONE) : inner;
      g_last_visited = f->next;
      *pos = f->next;
      return st;
    }
    case F_FOR:
    case F_WHILE: {
      Token* q = f->head;
      g_last_visited = q;
      unsigned st = f->kind == F_FOR ? exec_for(ctx, &q, stack, mask, true, pending)
                                     : exec_while(ctx, &q, stack, mask, true, pending);
      *pos = q;
      return st;
    }
    case F_BREAK:
    case F_CONTINUE: {
      unsigned bit = f->kind == F_BREAK ? EXEC_BREAK : EXEC_CONTINUE;
      if (!(mask & bit)) {
        g_last_visited = f->at;
        cannot_evaluate(f->at);
      }
      g_last_visited = f->next;
      *pos = f->next;
      return bit;
    }
    default: {  // F_RETURN
      g_last_visited = f->head;
      return flow_return(ctx, f->head, stack, mask, pos);
    }
  }
}

// Runs the live statement f (the switch of run_statements for it) and
// answers its status; *pos: where it ended.
[[gnu::always_inline]] inline unsigned flow_one(CallContext* ctx, const Flow* f,
                                                ValueStack* stack, unsigned mask, Token** pos,
                                                const char** pending) {
  if (f->kind == F_EXPR) {
    Token* q = f->at;
    if (f->unit && run_stmt(ctx, f->unit, &q)) {
      *pos = q;
      return mask & EXEC_DONE;
    }
    return flow_general(ctx, f, stack, mask, pos);
  }
  if (f->kind == F_IF) return flow_if(ctx, f, stack, mask, pos, pending);
  if (f->kind == F_CALL_SET) return flow_call_set(ctx, f, stack, mask, pos);
  if (f->kind == F_RETURN) {
    g_last_visited = f->head;
    return flow_return(ctx, f->head, stack, mask, pos);
  }
  return flow_other(ctx, f, stack, mask, pos, pending);
}

// run_body for a compiled loop body at body_pos.
inline Token* flow_body(CallContext* ctx, const FlowLoop* fl, ValueStack* stack, unsigned mask,
                        uint16_t* status, const char** pending) {
  const Flow* b = fl->body;
  if (b->kind != F_BLOCK) return flow_sub(ctx, b, fl->body_pos, stack, mask, status, pending);
  flow_block(ctx, b, stack, mask & ~EXEC_DONE, status, pending);
  if (*status == EXEC_BLOCK_END) *status = mask & EXEC_DONE;
  g_last_visited = b->next;
  return b->next;
}

// The iterations of exec_for, live, from the test on; answers the status
// the loop leaves (before exec_for masks it).
[[gnu::noinline]] unsigned run_for_loop(CallContext* ctx, const FlowLoop* fl, Token** pos,
                                        ValueStack* stack, unsigned mask, const char** pending) {
  uint16_t status = EXEC_DONE;
  for (;;) {
    if (fl->cond) {
      Num v;
      bool cond;
      if (compare_leaves(ctx, fl->cond, &cond)) {
      } else if (run_expr_unit(ctx, fl->cond, &v)) {
        cond = num_truth(v);
      } else {
        Token* a = fl->test_pos;
        cond = eval_condition(ctx, stack, &a, true);
      }
      if (!cond) break;
    }
    g_last_visited = fl->inc_pos;
    *pos = flow_body(ctx, fl, stack, mask | kLoopBits, &status, pending);
    if (status == EXEC_BREAK) {
      status = 0;
      break;
    }
    if (status == EXEC_CONTINUE) status = EXEC_DONE;
    if (status != EXEC_DONE) break;
    if (!fl->inc_empty) {
      Token* q = fl->inc_pos;
      if (!(fl->inc ? run_stmt(ctx, fl->inc, &q) : fast_statement_cached(ctx, &q)))
        run_statements(ctx, fl->inc_pos, stack, 0x0F, nullptr, true, pending);
    }
    if (*pending) break;
  }
  return status;
}

// exec_while, live and not in a goto search, on the compiled loop.
[[gnu::noinline]] unsigned run_while_loop(CallContext* ctx, const FlowLoop* fl, Token** pos,
                                          ValueStack* stack, unsigned mask, const char** pending) {
  Token* cond_pos = *pos;
  uint16_t status;
  bool cond;
  bool execute = true;
  do {
    Token* p = cond_pos;
    if (!execute) {
      cond = eval_condition(ctx, stack, &p, false);
    } else if (compare_leaves(ctx, fl->cond, &cond)) {
      p = fl->body_pos;
    } else if (Num v; run_expr_unit(ctx, fl->cond, &v)) {
      cond = num_truth(v);
      p = fl->body_pos;
    } else {
      cond = eval_condition(ctx, stack, &p, true);
    }
    if (execute && cond) {
      *pos = p == fl->body_pos ? flow_body(ctx, fl, stack, mask | kLoopBits, &status, pending)
                               : run_body(ctx, p, stack, mask | kLoopBits, &status, pending);
    } else {
      *pos = run_or_scan(ctx, p, stack, mask | kLoopBits, &status, false, pending);
    }
    if (status == EXEC_BREAK) {
      execute = false;
      status = 0;
    } else if (status == EXEC_CONTINUE) {
      status = EXEC_DONE;
    }
  } while (cond && (status == 0 || status == EXEC_DONE));
  return status & mask;
}

}  // namespace

namespace {

// execute_statement with a full-width mask (narrow values spilled and
// reloaded wide stall the processor).
Token* run_statements(CallContext* ctx, Token* pos, ValueStack* stack, unsigned mask,
                      uint16_t* status_out, bool execute, const char** pending) {
  check_stack();
  unsigned status;
  do {
    status = 0;
    bool has_value = false;
    bool live = execute && !*pending;
    switch (pos->code) {
      case TC_BLOCK_BEGIN: {
        Token* close = pos->match;
        if (execute) {
          uint16_t inner;
          run_statements(ctx, next_token(pos), stack, mask & ~EXEC_DONE, &inner, true, pending);
          status = inner;
        } else {
          status = EXEC_BLOCK_END;
        }
        if (status == EXEC_BLOCK_END) status = mask & EXEC_DONE;
        pos = next_token(close);
        break;
      }
      case TC_BLOCK_END:
        status = EXEC_BLOCK_END;
        break;
      case TC_LABEL:
        if (*pending && same_label(*pending, pos->data.text)) *pending = nullptr;
        pos = next_token(pos);
        break;
      case TC_BREAK:
      case TC_CONTINUE: {
        uint16_t bit = pos->code == TC_BREAK ? EXEC_BREAK : EXEC_CONTINUE;
        if (!(mask & bit)) cannot_evaluate(pos);
        pos = next_token(pos);
        if (pos->code == TC_SEMICOLON) pos = next_token(pos);
        status = live ? bit : (mask & EXEC_DONE);
        break;
      }
      case TC_GOTO:
        if (live) {
          if (!pos->data.text) report_error(MSG_GOTO_NEEDS_LABEL);
          *pending = pos->data.text;
          status = EXEC_GOTO;
        } else {
          pos = next_token(pos);
          if (pos->code == TC_SEMICOLON) pos = next_token(pos);
          status = mask & EXEC_DONE;
        }
        break;
      case TC_RETURN:
        pos = next_token(pos);
        if (live) {
          Num v;
          Token* s;
          if (fast_value_cached(ctx, pos, 0, &v, &s, nullptr) && ends_statement(s)) {
            set_result(ctx, num_var(v));
            pos = s->code == TC_SEMICOLON ? next_token(s) : s;
            status = EXEC_RETURN;
            break;
          }
        }
        eval_expression(ctx, stack, &pos, nullptr, &has_value, live, true, true);
        if (live) {
          status = EXEC_RETURN;
          if (has_value) deliver_result(ctx, stack->top);
        } else {
          status = mask & EXEC_DONE;
        }
        break;
      case TC_IF:
        pos = next_token(pos);
        status = exec_if(ctx, &pos, stack, mask, execute, pending);
        break;
      case TC_WHILE:
        pos = next_token(pos);
        status = exec_while(ctx, &pos, stack, mask, execute, pending);
        break;
      case TC_DO:
        pos = next_token(pos);
        status = exec_do(ctx, &pos, stack, mask, execute, pending);
        break;
      case TC_FOR:
        pos = next_token(pos);
        status = exec_for(ctx, &pos, stack, mask, execute, pending);
        break;
      case TC_SWITCH:
        pos = next_token(pos);
        status = exec_switch(ctx, &pos, stack, mask, execute, pending);
        break;
      default:
        if (live && fast_statement_cached(ctx, &pos)) {
          status = mask & EXEC_DONE;
          break;
        }
        if (!eval_expression(ctx, stack, &pos, nullptr, &has_value, live, true, true))
          cannot_evaluate(pos);
        status = mask & EXEC_DONE;
        break;
    }
    if (has_value) pop_top(stack);
  } while (status == 0);
  if (status_out) *status_out = status;
  return pos;
}

// A skip scan (not executing, no label pending): answered from what the
// same scan left the last time, or done and remembered.
[[gnu::noinline]] Token* scan_statements(CallContext* ctx, Token* pos, ValueStack* stack,
                                         unsigned mask, uint16_t* status_out,
                                         const char** pending) {
  if (uint32_t c = pos->engine_cache) {
    const TokenCache& tc = g_caches[c];
    if (tc.skip_end && tc.skip_mask == mask) {
      g_last_visited = tc.skip_last;
      if (status_out) *status_out = tc.skip_status;
      return tc.skip_end;
    }
  }
  Token* before = g_last_visited;
  uint16_t status;
  Token* end = run_statements(ctx, pos, stack, mask, &status, false, pending);
  if (!*pending) remember_scan(pos, mask, end, status, before);
  if (status_out) *status_out = status;
  return end;
}

}  // namespace

Token* execute_statement(CallContext* ctx, Token* pos, ValueStack* stack, uint16_t mask,
                         uint16_t* status_out, bool execute, const char** pending) {
  return run_statements(ctx, pos, stack, mask, status_out, execute, pending);
}

namespace {

[[gnu::noinline]] ExprUnit* compile_return_body(Token* body, Token* start) {
  ExprUnit* u = nullptr;
  Token* expr = nullptr;
  Token* after = nullptr;
  if (!g_walk_only && start && start->code == TC_RETURN) {
    Token* saved = g_last_visited;
    expr = next_token(start);
    bool risky = false;
    if (expr && expr == g_last_visited) u = expr_unit(expr, 0, &risky);
    if (u && !u->ends) u = nullptr;
    if (u) {
      // The position the walk leaves: the token after the ';' (a token of
      // the body, as its '}' follows), or the expression's end.
      after = u->stop;
      if (after->code == TC_SEMICOLON) {
        after = next_token(after);
        if (!after || after != g_last_visited) u = nullptr;
      }
    }
    g_last_visited = saved;
  }
  TokenCache* c = cache_of(body);
  c->body_return = u;
  c->body_expr = expr;
  c->body_after = after;
  c->body_state = u ? 1 : 2;
  return u;
}

}  // namespace

bool run_return_body(CallContext* ctx, Token* body, Token* start) {
  uint32_t c = body->engine_cache;
  if (!c || !g_caches[c].body_state) {
    compile_return_body(body, start);
    c = body->engine_cache;
  }
  const TokenCache& tc = g_caches[c];
  ExprUnit* u = tc.body_return;
  if (!u) return false;
  // What run_statements does for a live return whose value the compiled
  // form gives: the position moves to the expression, the result is made,
  // and the position ends after the statement.
  g_last_visited = tc.body_expr;
  Token* after = tc.body_after;
  Num v;
  if (!run_expr_unit(ctx, u, &v)) return false;
  set_result(ctx, num_var(v));
  g_last_visited = after;
  return true;
}

namespace {

[[gnu::noinline]] Flow* compile_body_flow(Token* body) {
  Flow* f = nullptr;
  if (!g_walk_only && body->code == TC_BLOCK_BEGIN) {
    Token* saved = g_last_visited;
    f = compile_block(body, -1);
    g_last_visited = saved;
  }
  TokenCache* c = cache_of(body);
  c->body_flow = f;
  c->body_flow_state = f ? 1 : 2;
  return f;
}

}  // namespace

bool run_compiled_body(CallContext* ctx, Token* body, ValueStack* stack, uint16_t* status,
                       const char** pending) {
  uint32_t c = body->engine_cache;
  const Flow* f;
  if (c && g_caches[c].body_flow_state) f = g_caches[c].body_flow;
  else f = compile_body_flow(body);
  if (!f) return false;
  check_stack();  // where the walk's run of the statements checks it
  // The walk runs the statements from the one after '{' with this mask;
  // its position is already there (next_token of the '{').
  // (flow_block's steps, with the mask known here)
  constexpr unsigned mask = EXEC_RETURN | EXEC_GOTO | EXEC_BLOCK_END;
  Token* p = f->head;
  g_last_visited = p;
  for (unsigned i = 0; i < f->count; i++) {
    const Flow* e = f->list[i];
    if (p != e->at) goto walk;
    if (unsigned st = flow_one(ctx, e, stack, mask, &p, pending)) {
      *status = (uint16_t)st;
      return true;
    }
  }
  if (p == f->close) {
    *status = EXEC_BLOCK_END;
    return true;
  }
walk:
  run_statements(ctx, p, stack, mask, status, true, pending);
  return true;
}
