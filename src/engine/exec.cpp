// exec.cpp - running statements straight from the token stream.
//
// Every statement hands back a status; a construct passes down the mask of
// the statuses it accepts and ANDs what comes back with its own mask.
// Statements that are not live are scanned in skip mode, and a block that
// is not executed at all is stepped over through its partner link.  A goto
// ends the body's run with its label pending; the body is then run again
// in goto search until the label is met (see run_script in call.cpp).
#include "engine/exec.h"

#include "builtins/core/registry.h"
#include "data/value.h"
#include "data/variable.h"
#include "driver/errors.h"
#include "engine/engine_internal.h"
#include "engine/call.h"
#include "engine/eval.h"
#include "engine/operators.h"
#include "engine/stack_inline.h"

using namespace engine;

// Only ASCII letters are folded, so "Loop" matches "LOOP" while bytes above 127 must be identical.
// The terminator is compared like any other byte, so a label that is a prefix of the other does
// not match.
bool engine::same_label(const char* a, const char* b) {
  for (;; a++, b++) {
    unsigned char x = (unsigned char)*a, y = (unsigned char)*b;
    if (x >= 'A' && x <= 'Z') x += 'a' - 'A';
    if (y >= 'A' && y <= 'Z') y += 'a' - 'A';
    if (x != y) return false;
    if (!x) return true;
  }
}

namespace {

// Declared early because the constructs below and this function call each other. With EXEC_DONE in
// the mask it returns after one statement; without it, a finished statement gives 0 and the run
// goes on until some other status appears.
Token* run_statements(CallContext* ctx, Token* pos, ValueStack* stack, unsigned mask,
                      uint16_t* status_out, bool execute, const char** pending);

// These bits are added to the mask handed to a body. The loop turns break and continue into its
// own status, then ANDs with the original mask, so neither reaches an enclosing construct by
// accident.
constexpr uint16_t kLoopBits = EXEC_DONE | EXEC_CONTINUE | EXEC_BREAK;
constexpr uint16_t kSwitchBits = EXEC_DONE | EXEC_BREAK;

// Runs a live loop body; a block is entered here directly (as the block
// case of run_statements would).
inline Token* run_body(CallContext* ctx, Token* body, ValueStack* stack, unsigned mask,
                       uint16_t* status, const char** pending) {
  if (body->code != TC_BLOCK_BEGIN) return run_statements(ctx, body, stack, mask, status, true, pending);
  Token* close = body->match;
  // Dropping EXEC_DONE makes the whole block run as a list. The inner position is ignored because
  // a break or return may stop anywhere inside; the partner link gives the end.
  run_statements(ctx, next_token(body), stack, mask & ~EXEC_DONE, status, true, pending);
  if (*status == EXEC_BLOCK_END) *status = mask & EXEC_DONE;
  return next_token(close);
}

[[noreturn]] void cannot_evaluate(const Token* t) {
  report_error(MSG_UNEXPECTED_TOKEN, (unsigned)t->code, token_spelling(t->code));
}


// Makes the value of entry e the call's result.  A private temporary is
// handed over as it is (the same as handing over a copy).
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

// A live return with its expression at p (what run_statements does for it).
unsigned live_return(CallContext* ctx, Token* p, ValueStack* stack, unsigned mask, Token** pos) {
  bool has_value = false;
  eval_expression(ctx, stack, &p, nullptr, &has_value, true, true, true);
  // A bare "return;" is consumed without a value, so nothing was pushed: no result is set here and
  // nothing may be popped.
  if (has_value) {
    deliver_result(ctx, stack->top);
    pop_top(stack);
  }
  *pos = p;
  return EXEC_RETURN & mask;
}

// While a label is sought the condition is only scanned and both branches are entered, since
// either may hold the label. Each branch runs as one statement, and the final AND turns EXEC_DONE
// into 0 when the caller is running a list.
unsigned exec_if(CallContext* ctx, Token** pos, ValueStack* stack, unsigned mask, bool execute,
                 const char** pending) {
  bool cond = eval_condition(ctx, stack, pos, execute && !*pending);
  bool searching = *pending != nullptr;
  uint16_t status;
  if (execute && cond && !searching && (*pos)->code == TC_RETURN) {
    // A live "return" as the statement: what run_statements does for it,
    // without the trip through it.
    return live_return(ctx, next_token(*pos), stack, mask, pos);
  }
  *pos = run_statements(ctx, *pos, stack, mask | EXEC_DONE, &status,
                        *pending || (execute && cond), pending);
  // The label was in the first branch, so that branch counts as the one taken and the else part is
  // only scanned.
  if (searching && !*pending) cond = true;
  // After a break, continue, goto or return the else part is not scanned and *pos may stay on it.
  // For "if (x) break; else y;" the status is 0x20, so the position is not the end of the
  // statement; the loops find that end themselves.
  if ((status & ~EXEC_DONE) == 0 && (*pos)->code == TC_ELSE) {
    *pos = run_statements(ctx, next_token(*pos), stack, mask | EXEC_DONE, &status,
                        *pending || (execute && !cond), pending);
  }
  return status & mask;
}

unsigned exec_while(CallContext* ctx, Token** pos, ValueStack* stack, unsigned mask, bool execute,
                    const char** pending) {
  bool searching = *pending != nullptr;
  Token* cond_pos = *pos;
  uint16_t status;
  bool cond;
  do {
    Token* p = cond_pos;
    cond = eval_condition(ctx, stack, &p, execute && !searching);
    if (searching || (execute && cond))
      *pos = run_body(ctx, p, stack, mask | kLoopBits, &status, pending);
    else
      *pos = run_statements(ctx, p, stack, mask | kLoopBits, &status, false, pending);
    // The label was met inside the body, so the loop goes on as if its condition had held, and the
    // next pass evaluates it for real.
    if (searching && !*pending) {
      searching = false;
      cond = true;
    }
    // cond is still true here, so clearing the status forces one more pass. With execute off that
    // pass only scans the condition and body, which leaves *pos after the loop, and the skipped
    // condition gives 0 and ends it.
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
    Token* p = execute
                   ? run_body(ctx, body, stack, mask | kLoopBits, &status, pending)
                   : run_statements(ctx, body, stack, mask | kLoopBits, &status, false, pending);
    // On the first pass a break or continue may have stopped in the middle of the body, so it is
    // scanned once more to find the "while". The null status pointer keeps the status already
    // obtained.
    if (!while_pos && (status == EXEC_CONTINUE || status == EXEC_BREAK))
      p = run_statements(ctx, body, stack, mask | kLoopBits, nullptr, false, pending);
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
    // The position of the condition is found once and reused, so later passes do not depend on
    // where the body stopped.
    if (!while_pos) {
      if (p->code != TC_WHILE) report_error(MSG_DO_WITHOUT_WHILE);
      while_pos = next_token(p);
    }
    p = while_pos;
    // After a break, or with the label still not found, the condition is only scanned. That gives
    // 0, which ends the loop with *pos already past the condition.
    cond = eval_condition(ctx, stack, &p, execute && !brk && !*pending);
    *pos = p;
  } while (cond);
  if (status == EXEC_DONE && (*pos)->code == TC_SEMICOLON) *pos = next_token(*pos);
  return status & mask;
}

unsigned exec_for(CallContext* ctx, Token** pos, ValueStack* stack, unsigned mask, bool execute,
                  const char** pending) {
  Token* open = *pos;
  if (open->code != TC_GROUP_BEGIN) report_error(MSG_FOR_FORMAT);
  // The partner link of the parenthesis gives the body without walking the header, so the body can
  // be reached even if the header is never evaluated.
  Token* body_pos = next_token(open->match);
  uint16_t status = EXEC_DONE;
  if (execute) {
    Token* p = run_statements(ctx, next_token(open), stack, mask | EXEC_DONE, &status, true,
                              pending);
    if (status == EXEC_DONE) {
      if (prev_token(p)->code != TC_SEMICOLON) report_error(MSG_FOR_FORMAT);
      Token* test_pos = p;
      for (;;) {
        Token* after_test = test_pos;
        // An empty test counts as true: in "for (;;)" test_pos is already on the second semicolon
        // and nothing is evaluated.
        if (test_pos->code != TC_SEMICOLON) {
          bool cond = eval_condition(ctx, stack, &after_test, !*pending);
          // During a label search the test is skipped and gives 0, which must not end the loop
          // before the body has been searched.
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
        // The mask 0x0F lacks 0x10 and 0x20, so a continue or break in the increment is reported
        // as an unexpected token. EXEC_DONE is in it, so just one statement is run.
        if (inc_pos->code != TC_GROUP_END)
          run_statements(ctx, inc_pos, stack, 0x0F, nullptr, true, pending);
        if (*pending) break;
      }
    }
    status &= mask;
    // A break left 0, and EXEC_DONE masked away by a list also gives 0; both mean the loop ended
    // normally.
    if (status == 0) status = EXEC_DONE;
  }
  // The loop may have ended without running the body or partway through it, so a scan finds its
  // end. It is left out while a label is pending, because even a scan clears the pending label
  // when it meets it.
  if (!(status & (EXEC_RETURN | EXEC_GOTO)) && !*pending)
    *pos = run_statements(ctx, body_pos, stack, mask | kLoopBits, nullptr, false, pending);
  return status & mask;
}

unsigned exec_switch(CallContext* ctx, Token** pos, ValueStack* stack, unsigned mask,
                     bool execute, const char** pending) {
  uint16_t status = EXEC_DONE;
  // The switch value stays at the bottom of this separate stack for the whole run, and each case
  // value is pushed above it and popped again, so `value` remains valid while the statements use
  // the caller's stack.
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
        // The default is used only after every case has failed, so it may stand before them.
        // Execution restarts just after it and falls through to what follows; setting matched
        // prevents a second restart.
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
        // Once a case has matched, or while a label is sought, later case expressions are only
        // scanned, so their calls and side effects do not happen.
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
      // One statement is run at a time so that the case and default tokens between them are seen
      // here. Continue is not added to the mask: it is accepted only when an enclosing loop
      // already allows it, and is then passed up to that loop.
      p = run_statements(ctx, p, stack, mask | kSwitchBits, &st, searching || matched, pending);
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

// execute_statement with a full-width mask (narrow values spilled and
// reloaded wide stall the processor).
Token* run_statements(CallContext* ctx, Token* pos, ValueStack* stack, unsigned mask,
                      uint16_t* status_out, bool execute, const char** pending) {
  check_stack();
  unsigned status;
  do {
    status = 0;
    bool has_value = false;
    // With execute set and a label pending, blocks and constructs are still entered to look for
    // the label, but expressions are only scanned.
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
        // Under a mask with 0x08 the closed block counts as one finished statement; under a list
        // mask this gives 0 and the loop goes on after the brace.
        if (status == EXEC_BLOCK_END) status = mask & EXEC_DONE;
        pos = next_token(close);
        break;
      }
      case TC_BLOCK_END:
        // The position stays on the brace; whoever entered the block steps past it through the
        // partner link.
        status = EXEC_BLOCK_END;
        break;
      case TC_LABEL:
        // The status stays 0, so the statement after a label belongs to the same call, even as the
        // single body of an if or a loop.
        if (*pending && same_label(*pending, pos->data.text)) *pending = nullptr;
        pos = next_token(pos);
        break;
      case TC_BREAK:
      case TC_CONTINUE: {
        uint16_t bit = pos->code == TC_BREAK ? EXEC_BREAK : EXEC_CONTINUE;
        // This is checked in skip mode too: outside a loop "if (0) break;" is reported, while "if
        // (0) { break; }" is not, since the block is stepped over unread.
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
          // The position is left on the goto, since the run ends here and the label is sought from
          // elsewhere.
          status = EXEC_GOTO;
        } else {
          pos = next_token(pos);
          if (pos->code == TC_SEMICOLON) pos = next_token(pos);
          status = mask & EXEC_DONE;
        }
        break;
      case TC_RETURN:
        pos = next_token(pos);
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
        if (!eval_expression(ctx, stack, &pos, nullptr, &has_value, live, true, true))
          cannot_evaluate(pos);
        status = mask & EXEC_DONE;
        break;
    }
    // This drops the value of an expression statement or a return, so the stack is level again
    // before the next statement.
    if (has_value) pop_top(stack);
  } while (status == 0);
  if (status_out) *status_out = status;
  return pos;
}

}  // namespace

Token* execute_statement(CallContext* ctx, Token* pos, ValueStack* stack, uint16_t mask,
                         uint16_t* status_out, bool execute, const char** pending) {
  return run_statements(ctx, pos, stack, mask, status_out, execute, pending);
}

