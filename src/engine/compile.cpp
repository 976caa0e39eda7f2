// compile.cpp - compiling a script function's tokens into its tree.
//
// The compiler reads the tokens as the language reads them (the rules the
// engine was first written to, when it ran straight from the tokens): the
// operator loop with its minimum class, right-associative '=', the comma
// taken only at the outermost level of an evaluation, every statement form
// with the statuses it accepts.  It reads every piece of code in up to
// three ways, because the language reads code in three:
//  - running it ("live"): every operand is evaluated, every check made;
//  - passing over it ("skip"): an untaken branch, a loop's last pass, the
//    cases before a match.  The tokens are read but nothing is evaluated,
//    and the insides of calls, indexes, initializers and blocks are not
//    read at all;
//  - searching it for a goto's label ("search"): as skip, but blocks are
//    entered and statements read one by one.
// Where reading would end the run with a message, the compiler records an
// Err with the message and the token the position names.  Running code
// that holds one evaluates what was read before it (as running reads from
// left to right) and then raises it; passing over or searching code that
// holds one raises what that reading meets.  A statement whose passing-over
// already fails can only ever raise, so nothing after it in its list is
// compiled: no way of running reaches it.
//
// `last` follows the token the reading stands on, as the error position is
// the last token read.  Parse errors propagate as a Stop (an exception of
// the compiler's own, caught within this file): the units of code that may
// be run or passed over on their own (a statement's expression, the right
// operand of && and ||, a branch of ?:) catch it and keep the error in
// their node.
#include <cstring>
#include <vector>

#include "driver/errors.h"
#include "engine/engine_internal.h"
#include "engine/nodes.h"
#include "engine/profile.h"
#include "engine/tree.h"
#include "frontend/function.h"
#include "frontend/token.h"

namespace engine {
namespace {

// The statuses a statement may end with, as masks of the constructs
// around it: break and continue are allowed where these say.
enum : unsigned {
  M_RETURN = 0x01,
  M_GOTO = 0x02,
  M_BLOCK_END = 0x04,
  M_DONE = 0x08,
  M_CONTINUE = 0x10,
  M_BREAK = 0x20,
  M_LOOP = M_DONE | M_CONTINUE | M_BREAK,
  M_SWITCH = M_DONE | M_BREAK,
  M_BODY = M_RETURN | M_GOTO | M_BLOCK_END,
  M_INCREMENT = 0x0F,
};

// The value stack beneath an evaluation, as far as the reading depends on
// it: how many entries (0, 1, or 2 for two or more), the precedence class
// of the top one and the one beneath (0: an operand), and whether the top
// one is '='.
struct Shape {
  uint8_t n = 0;
  uint8_t c1 = 0;
  uint8_t c2 = 0;
  bool assign = false;
};

// Reading stopped: the error met, and (live) a node that evaluates what
// was read before it in the unit and raises it.
struct Stop {
  const Err* err;
  Node* raiser;
  Node* init = nullptr;  // an initializer that stopped: itself, built up to there
};

// What reading a unit of code found.
struct Unit {
  Node* node = nullptr;     // live: its node (null when it pushed nothing)
  bool live_fails = false;  // node only raises
  const Err* skip = nullptr;  // what passing over it meets
  bool produced = false;    // (when skip is null) it read something
  bool has_value = false;   // (when skip is null) it left a value
  Token* after = nullptr;   // (when skip is null) the token after it
};

void append_to_chain(Node* c, Node* x);

constexpr unsigned kChainAt = 48;  // a left-deep run this long becomes a chain
constexpr unsigned kGuardEvery = 48;  // nodes this much deeper check the stack

class Compiler {
 public:
  Token* last = nullptr;
  std::vector<Node*> pending;  // operands read and not yet taken by an operator
  size_t unit_base = 0;        // where the running unit's operands begin
  unsigned in_increment = 0;   // reading a for loop's increment (a return
                               // there does not end the call)

  Stmt* body(Token* open);

 private:
  Token* next(Token* t) {
    Token* n = t->next;
    while (n && n->code < 4) n = n->next;
    if (n) last = n;
    return n;
  }
  Token* prev(Token* t) {
    Token* p = t->prev;
    while (p && p->code < 4) {
      last = p;
      p = p->prev;
    }
    if (p) last = p;
    return p;
  }

  const Err* error(uint16_t msg, int num = -1, const char* text = nullptr) {
    Err* e = make<Err>();
    e->msg = msg;
    e->num = num;
    e->text = text;
    e->at = last;
    return e;
  }
  const Err* cannot_evaluate(const Token* t) {
    return error(MSG_UNEXPECTED_TOKEN, t->code, token_spelling(t->code));
  }
  // A node that evaluates the unit's operands read so far, then raises e
  // (or, without e, whose last operand raises).
  Node* raiser(const Err* e) {
    Node* n = make<Node>();
    n->kind = K_ERROR;
    n->fn = ev_error;
    n->err = e;
    n->at = e ? e->at : last;
    size_t k = pending.size() - unit_base;
    n->argc = (uint16_t)(k > 65535 ? 65535 : k);
    n->args = static_cast<Node**>(tree_alloc(sizeof(Node*) * (k ? k : 1)));
    for (size_t i = 0; i < n->argc; i++) n->args[i] = pending[unit_base + i];
    return n;
  }
  // A node that evaluates `effects` (when given) and then raises e.
  Node* raise_after(Node* effects, const Err* e) {
    size_t saved = unit_base;
    unit_base = pending.size();
    if (effects) pending.push_back(effects);
    Node* r = raiser(e);
    pending.resize(unit_base);
    unit_base = saved;
    return r;
  }
  [[noreturn]] void stop(const Err* e, bool live) {
    Stop s{e, live ? raiser(e) : nullptr};
    throw s;
  }
  // Stops where the unit's last operand (live) raises e on its own.
  [[noreturn]] void stop_after(const Err* e, bool live) {
    Stop s{e, live ? raiser(nullptr) : nullptr};
    throw s;
  }
  // Message 71 when the host stack is nearly used up (code nested too
  // deeply to read), naming the statement it is in.
  void guard(bool live) {
    if (reinterpret_cast<uintptr_t>(__builtin_frame_address(0)) >= g_run.stack_floor + (64u << 10))
      return;
    Token* here = last;
    last = statement_start;
    const Err* e = error(MSG_OUT_OF_MEMORY);
    last = here;
    stop(e, live);
  }
  Token* statement_start = nullptr;  // the first token of the statement being read

  bool expr(Token** pos, Token* end, Shape sh, bool* hv, bool live, bool semi, bool comma,
            Node** out);
  Unit unit(Token* start, Token* end, Shape sh, bool live, bool semi, bool comma);
  Node* call(Token* t);
  Node* init(Token* open);
  Node* leaf(Token* t);
  Node* finish(Node* n);
  Node* operate(uint8_t kind, EvalFn fn, Token* tok, Node* a, Node* b = nullptr, Node* c = nullptr);
  Node* binary(Token* op, Node* a, Node* b);
  Node* chain(Node* top, unsigned length);
  Stmt* for_statement(Token** pos, unsigned mask);
  Stmt* switch_statement(Token** pos, unsigned mask);

  // Statements, live: the compiled record; skip or search: the error met.
  Stmt* statement(Token** pos, unsigned mask, bool* dead);
  Stmt* live_statement(Token** pos, unsigned mask);
  Stmt* list(Token* first, Token* close, unsigned mask);
  Stmt* error_statement(Node* raiser, const Err* e);
  const Err* scan(Token** pos, unsigned mask, bool search);
  bool scan_statement(Token** pos, unsigned mask, bool search);
  void scan_condition(Token** pos);
};

// ---- expressions ------------------------------------------------------------------

Node* Compiler::leaf(Token* t) {
  Node* n = make<Node>();
  n->tok = t;
  n->at = t;
  n->flags = F_PURE;
  n->height = 1;
  if (t->code == TC_LOCAL) {
    if (t->data.slot >= 0) {
      n->kind = K_LOCAL;
      n->slot = t->data.slot;
      n->fn = ev_local;
    } else {
      n->kind = K_PARAM;
      n->slot = (int16_t)(-t->data.slot - 1);
      n->fn = ev_param;
    }
    return n;
  }
  Variable* v = t->data.var;
  n->var = v;
  if (v->name) {
    n->kind = K_GLOBAL;
    n->fn = ev_global;
    return n;
  }
  const VarData* b = v->body;
  if (!v->is_element && b->dims == 0 && b->type >= QEL_BYTE) {
    n->kind = K_NUMBER;
    n->fn = ev_number;
    if (b->type == QEL_INT) n->k = vint(b->u.l);
    else if (b->type == QEL_FLOAT) n->k = vfloat(b->u.f);
    else n->k = vbyte(b->u.b);
    return n;
  }
  n->kind = K_LITERAL;
  n->fn = ev_literal;
  return n;
}

// Sets n's height from its operands; a node deep enough to recurse far
// when evaluated is wrapped in one that watches the host stack first.
Node* Compiler::finish(Node* n) {
  unsigned h = 0;
  for (const Node* c : {n->a, n->b, n->c})
    if (c && c->height > h) h = c->height;
  if (n->kind != K_CHAIN)
    for (unsigned i = 0; i < n->argc && n->args; i++)
      if (n->args[i] && n->args[i]->height > h) h = n->args[i]->height;
  if (h >= 65534) h = 65533;
  n->height = (uint16_t)(h + 1);
  if (n->height % kGuardEvery != 0) return n;
  Node* g = make<Node>();
  g->kind = K_GUARD;
  g->fn = ev_guarded;
  g->a = n;
  g->tok = n->tok;
  g->at = n->at;
  g->flags = n->flags & F_PURE;
  g->height = n->height;
  return g;
}

Node* Compiler::operate(uint8_t kind, EvalFn fn, Token* tok, Node* a, Node* b, Node* c) {
  Node* x = make<Node>();
  x->kind = kind;
  x->fn = fn;
  x->tok = tok;
  x->at = tok;
  x->a = a;
  x->b = b;
  x->c = c;
  bool p = (!a || (a->flags & F_PURE)) && (!b || (b->flags & F_PURE)) && (!c || (c->flags & F_PURE));
  x->flags = p ? F_PURE : 0;
  return x;
}

Node* Compiler::binary(Token* op, Node* a, Node* b) {
  Node* n = make<Node>();
  n->op = op->code;
  n->tok = op;
  n->at = last;
  n->a = a;
  n->b = b;
  form_binary(n);
  return n;
}

// Turns the left-deep run of `length` operator nodes ending in `top` into
// a chain, evaluated in a loop from its innermost operand up.
Node* Compiler::chain(Node* top, unsigned length) {
  Node* c = make<Node>();
  c->kind = K_CHAIN;
  c->fn = ev_chain;
  c->tok = top->tok;
  c->at = top->at;
  c->argc = (uint16_t)length;
  c->slot = (int16_t)(length * 2);  // room in args
  c->args = static_cast<Node**>(tree_alloc(sizeof(Node*) * length * 2));
  Node* n = top;
  for (unsigned i = length; i-- > 0;) {
    while (n->kind == K_GUARD) n = n->a;
    c->args[i] = n;
    n = n->a;
  }
  c->a = c->args[0]->a;
  unsigned h = 0;
  for (unsigned i = 0; i < length; i++) {
    const Node* x = c->args[i];
    if (x->b && x->b->height > h) h = x->b->height;
    if (x->c && x->c->height > h) h = x->c->height;
  }
  if (c->a && c->a->height > h) h = c->a->height;
  c->height = (uint16_t)(h < 60000 ? h + 1 : 60000);
  c->flags = top->flags & F_PURE;
  return c;
}

// Appends the operator node x, whose left operand is the chain so far.
void append_to_chain(Node* c, Node* x) {
  if (c->argc == (uint16_t)c->slot) {
    unsigned room = (unsigned)(uint16_t)c->slot * 2u;
    if (room > 65535) room = 65535;
    Node** a = static_cast<Node**>(tree_alloc(sizeof(Node*) * room));
    std::memcpy(a, c->args, sizeof(Node*) * c->argc);
    c->args = a;
    c->slot = (int16_t)(uint16_t)room;
  }
  c->args[c->argc++] = x;
  if (!(x->flags & F_PURE)) c->flags &= ~F_PURE;
  unsigned h = c->height;
  if (x->b && x->b->height + 1u > h) h = x->b->height + 1u;
  if (x->c && x->c->height + 1u > h) h = x->c->height + 1u;
  c->height = (uint16_t)(h < 60000 ? h : 60000);
}

// Reads a unit twice: passing over it, then (live) running it, each with
// its own errors.  `last` is left after the unit when passing over it
// succeeded.
Unit Compiler::unit(Token* start, Token* end, Shape sh, bool live, bool semi, bool comma) {
  Unit u;
  Token* before = last;
  Token* p = start;
  bool hv = false;
  try {
    u.produced = expr(&p, end, sh, &hv, false, semi, comma, nullptr);
    u.has_value = hv;
    u.after = p;
  } catch (Stop& s) {
    u.skip = s.err;
  }
  Token* after_last = last;
  if (live) {
    last = before;
    size_t saved = unit_base;
    unit_base = pending.size();
    Token* q = start;
    bool hv2 = false;
    Node* n = nullptr;
    try {
      expr(&q, end, sh, &hv2, true, semi, comma, &n);
      u.node = n;
    } catch (Stop& s) {
      u.node = s.raiser;
      u.live_fails = true;
    }
    pending.resize(unit_base);
    unit_base = saved;
  }
  last = after_last;
  return u;
}

// Reads an expression as the evaluator of the token stream does: `sh` the
// stack beneath it, *hv the has-value flag shared with the evaluations
// around it, `live` running or passing over.  Answers whether it read
// something; *out (live) the node of what it leaves (when *hv), or of what
// it evaluated for its effects only (when not).
bool Compiler::expr(Token** pos, Token* end, Shape sh, bool* hv, bool live, bool semi, bool comma,
                    Node** out) {
  guard(live);
  Token* t = *pos;
  if (t == end) stop(error(MSG_EXPRESSION_FAILED), live);
  *hv = true;
  bool produced = true;
  Node* n = nullptr;
  size_t slot = pending.size();  // where this level's operand is noted (live)
  switch (t->code) {
    case TC_VALUE:
    case TC_LOCAL:
      if (live) n = leaf(t);
      t = next(t);
      break;
    case TC_GROUP_BEGIN: {
      Token* close = t->match;
      Token* p = next(t);
      Node* inner = nullptr;
      bool ok = expr(&p, close, Shape{}, hv, live, false, true, &inner);
      if (!ok || p != close) {
        if (live && inner) pending.push_back(inner);
        stop(error(MSG_PARENTHESES_FAILED), live);
      }
      n = inner;
      t = next(close);
      break;
    }
    case TC_CALL_BEGIN:
    case TC_CALL_BOUND:
      if (live) n = call(t);
      t = next(t->match);
      break;
    default:
      if (token_class(t->code) == 0x0D) {
        Token* op = t;
        Token* p = next(t);
        Shape ps;
        ps.n = sh.n >= 1 ? 2 : 1;
        ps.c1 = 0x0D;
        ps.c2 = sh.n >= 1 ? sh.c1 : 0;
        Node* a = nullptr;
        bool ok = expr(&p, end, ps, hv, live, false, true, &a);
        if (!ok || !*hv) {
          if (live && a) pending.push_back(a);
          stop(error(MSG_UNARY_OPERAND_FAILED, -1, token_spelling(p->code)), live);
        }
        if (live) {
          n = make<Node>();
          n->kind = K_PREFIX;
          n->op = op->code;
          n->tok = op;
          n->at = p;
          n->a = a;
          n->ls = a->slot;
          n->fn = ev_prefix;
          if (op->code != TC_INC && op->code != TC_DEC) {
            n->flags = (a->flags & F_PURE) ? F_PURE : 0;
            form_rvalue(a);
          }
          n = finish(n);
        }
        t = p;
        break;
      }
      *hv = false;
      produced = false;
      goto tail;
  }

  if (*hv) {
    unsigned m = sh.n >= 1 ? sh.c1 : 0;
    if (live) pending.push_back(n);
    unsigned run = 0;  // operators applied at this level in a row
    Node* chained = nullptr;
    auto applied = [&](Node* x) {
      if (chained && chained->argc < 65535) {
        append_to_chain(chained, x);  // its left operand is the chain so far
        n = chained;
      } else if (++run >= kChainAt && !chained) {
        chained = chain(x, run);
        n = chained;
      } else {
        if (chained) {  // a full chain: the next one starts on it
          chained = nullptr;
          run = 1;
        }
        n = finish(x);
      }
      pending[slot] = n;
    };
    for (;;) {
      uint16_t code = t->code;
      unsigned cls = token_class(code);
      if (cls <= m) {
        if (code != TC_ASSIGN) break;
        if (!(sh.n >= 1 && sh.assign)) break;
      }
      if (code == TC_LOG_AND || code == TC_LOG_OR) {
        Token* op = t;
        Token* p = next(op);
        Shape rs;
        rs.n = 2;
        rs.c1 = (uint8_t)cls;
        Unit u = unit(p, nullptr, rs, live, false, true);
        const Err* skip = u.skip;
        Node* b = u.node;
        if (!skip && (!u.produced || !u.has_value)) {
          const Err* e = error(MSG_LOGICAL_OPERAND_FAILED);
          skip = e;
          if (live) b = raise_after(b, e);
        }
        if (!skip) {
          if (live) {
            Node* x = operate(code == TC_LOG_AND ? K_AND : K_OR, code == TC_LOG_AND ? ev_and : ev_or,
                              op, n, b);
            x->at = u.after;
            form_rvalue(n);
            form_rvalue(b);
            form_condition(n, op);
            form_condition(b, u.after);
            applied(x);
          }
          t = u.after;
          continue;
        }
        // The right operand cannot be read: the operator always raises,
        // once its left operand's truth is taken.
        if (live) {
          Node* x = operate(code == TC_LOG_AND ? K_AND : K_OR,
                            code == TC_LOG_AND ? ev_and_checked : ev_or_checked, op, n, b);
          x->err = skip;
          form_condition(n, op);
          pending[slot] = x;
        }
        stop_after(skip, live);
      }
      if (code == TC_QUESTION) {
        Token* q = t;
        Token* p = next(q);
        Unit x = unit(p, nullptr, Shape{}, live, false, true);
        auto empty_branch = [&](Unit& u) {
          if (u.skip || (u.produced && u.has_value)) return;
          const Err* e = error(MSG_CONDITIONAL_FAILED);
          u.skip = e;
          if (live) u.node = raise_after(u.node, e);
        };
        empty_branch(x);
        Unit y;
        if (!x.skip) {
          p = x.after;
          if (p->code != TC_COND_COLON) {
            const Err* e = error(MSG_CONDITIONAL_MISSING_COLON);
            y.skip = e;
            if (live) y.node = raise_after(nullptr, e);
          } else {
            p = next(p);
            y = unit(p, nullptr, Shape{}, live, false, true);
            empty_branch(y);
          }
        }
        if (live) {
          Node* c = operate(K_COND, ev_cond, q, n, x.node, y.node);
          form_rvalue(n);
          form_condition(n, q);
          if (x.skip || y.skip) {
            c->fn = ev_cond_checked;
            c->err = x.skip;
            c->err2 = y.skip;
          }
          if (x.skip || y.skip) {
            pending[slot] = c;
          } else {
            applied(c);
          }
        }
        if (x.skip || y.skip) stop_after(x.skip ? x.skip : y.skip, live);
        t = y.after;
        continue;
      }
      if (code == TC_INDEX_BEGIN) {
        Token* close = t->match;
        if (live) {
          Token* p = next(t);
          Node* ix = nullptr;
          bool hv2 = false;
          bool ok = expr(&p, close, Shape{}, &hv2, true, false, true, &ix);
          if (!ok || !hv2 || p != close) {
            if (ix) pending.push_back(ix);
            stop(error(MSG_INDEX_FAILED), live);
          }
          Node* x = operate(K_INDEX, ev_index, t, n, ix);
          x->at = close;
          form_rvalue(ix);
          form_place(x);
          applied(x);
        }
        t = next(close);
        continue;
      }
      if (code == TC_MEMBER) {
        if (live) {
          if (!t->data.text || !*t->data.text) stop(error(MSG_MEMBER_NAME_MISSING), live);
          Node* x = operate(K_MEMBER, ev_member, t, n);
          x->name = t->data.text;
          form_place(x);
          applied(x);
        }
        t = next(t);
        continue;
      }
      if (code == TC_INC || code == TC_DEC) {
        if (live) {
          Node* x = operate(K_POSTFIX, ev_postfix, t, n);
          x->flags = 0;  // it changes its operand
          x->op = code;
          x->ls = n->slot;
          applied(x);
        }
        t = next(t);
        continue;
      }
      if (cls == 0x0D) break;  // a prefix operator cannot follow an operand
      // A binary operator and its right operand.
      Token* op = t;
      t = next(t);
      if (code == TC_ASSIGN && t->code == TC_BLOCK_BEGIN) {
        Node* b = nullptr;
        if (live) b = init(t);
        t = next(t->match);
        if (live) applied(binary(op, n, b));
        continue;
      }
      Shape rs;
      rs.n = 2;
      rs.c1 = (uint8_t)cls;
      rs.assign = code == TC_ASSIGN;
      Node* b = nullptr;
      bool ok = expr(&t, end, rs, hv, live, false, true, &b);
      if (!ok || !*hv) {
        if (live && b) pending.push_back(b);
        stop(error(MSG_EXPRESSION_FAILED), live);
      }
      if (live) applied(binary(op, n, b));
    }
    if (live) pending.resize(slot);
  }

tail:
  if (t->code == TC_COMMA && comma) {
    bool taken = *hv ? (sh.n == 0 || sh.c1 == 0) : (sh.n < 2 || sh.c2 == 0);
    if (taken) {
      Token* p = next(t);
      if (live && n) pending.push_back(n);  // evaluated, its value let go
      Node* rest = nullptr;
      expr(&p, end, sh, hv, live, false, true, &rest);
      if (live) {
        pending.resize(slot);
        if (n && rest) {
          Node* x = operate(K_COMMA, ev_comma, t, n, rest);
          n->flags |= F_VOID;
          n = finish(x);
        } else if (rest) {
          n = rest;
        }
      }
      produced = true;
      t = p;
    }
  }
  if (semi && t->code == TC_SEMICOLON) {
    t = next(t);
    produced = true;
  }
  *pos = t;
  if (out) *out = n;
  return produced;
}

// A call's arguments, read as they are evaluated when the call is made:
// each in turn, a lone variable passed as itself.
Node* Compiler::call(Token* t) {
  Token* close = t->match;
  Node* n = make<Node>();
  n->kind = K_CALL;
  n->fn = ev_call;
  n->tok = t;
  n->at = close;
  size_t base = pending.size();
  {
    Node* bind = make<Node>();  // looking the function up comes first
    bind->kind = K_BIND;
    bind->fn = ev_bind;
    bind->tok = t;
    bind->at = t;
    bind->height = 1;
    pending.push_back(bind);
  }
  std::vector<uint8_t> lone, copy;
  Token* p = next(t);
  if (p != close) {
    for (;;) {
      bool by_value = false;
      if (p->code == TC_ASSIGN) {
        by_value = true;
        p = next(p);
      }
      Token* nx;
      Node* a;
      if (!by_value && (p->code == TC_LOCAL || (p->code == TC_VALUE && p->data.var->name)) &&
          ((nx = next(p)) == close || nx->code == TC_ARG_COMMA)) {
        a = leaf(p);
        a->tok = nx;  // it is read standing past the name
        a->at = nx;
        lone.push_back(1);
        p = nx;
      } else {
        bool hv = false;
        a = nullptr;
        bool ok = expr(&p, close, Shape{}, &hv, true, false, true, &a);
        if (!ok || !hv || (p != close && p->code != TC_ARG_COMMA)) {
          if (a) pending.push_back(a);
          stop(error(MSG_CALL_ARGUMENT_FAILED, (int)lone.size() + 1), true);
        }
        lone.push_back(0);
      }
      copy.push_back(by_value);
      pending.push_back(a);
      if (lone.size() > 65535) stop(error(MSG_OUT_OF_MEMORY), true);
      if (p == close) break;
      p = next(p);
    }
  }
  size_t count = lone.size();
  n->argc = (uint16_t)count;
  n->args = static_cast<Node**>(tree_alloc(sizeof(Node*) * (count ? count : 1)));
  n->lone = static_cast<uint8_t*>(tree_alloc(count ? count : 1));
  n->copy = static_cast<uint8_t*>(tree_alloc(count ? count : 1));
  for (size_t i = 0; i < count; i++) {
    n->args[i] = pending[base + 1 + i];
    n->lone[i] = lone[i];
    n->copy[i] = copy[i];
  }
  pending.resize(base);
  last = close;  // (reading stands on the ')' after a call)
  return finish(n);
}

// An array initializer after '=', read as it is built: each element in
// turn, assigned as soon as it is read.  The elements are kept apart from
// the unit's operands, so that an error inside one is raised by the
// initializer after the elements before it were assigned.
Node* Compiler::init(Token* open) {
  Token* close = open->match;
  Node* n = make<Node>();
  n->kind = K_INIT;
  n->fn = ev_init;
  n->tok = open;
  n->at = open;
  std::vector<Node*> elems;
  std::vector<Token*> marks;
  size_t saved_base = unit_base;
  unit_base = pending.size();
  // Fills n with the elements read; `rest` (evaluated after them) and e
  // raise, when given.
  auto build = [&](Node* rest, const Err* e) {
    size_t count = elems.size();
    n->argc = (uint16_t)count;
    n->args = static_cast<Node**>(tree_alloc(sizeof(Node*) * (count ? count : 1)));
    n->marks = static_cast<Token**>(tree_alloc(sizeof(Token*) * (count ? count : 1)));
    for (size_t i = 0; i < count; i++) {
      n->args[i] = elems[i];
      n->marks[i] = marks[i];
    }
    n->b = rest;
    n->err = e;
  };
  // Stops reading: the unit's operands, then the initializer, raise.
  auto fail = [&](Node* rest, const Err* e) {
    build(rest, e);
    pending.resize(unit_base);
    unit_base = saved_base;
    pending.push_back(n);
    throw Stop{e, raiser(nullptr), n};
  };
  Token* p = next(open);
  for (;;) {
    Node* e = nullptr;
    bool nested = p->code == TC_BLOCK_BEGIN;
    try {
      guard(true);
      if (nested) {
        e = init(p);
        p = next(p->match);
      } else {
        bool hv = false;
        bool ok = expr(&p, close, Shape{}, &hv, true, false, false, &e);
        if (!ok || !hv) {
          if (e) pending.push_back(e);
          stop(error(MSG_INITIALIZER_ELEMENT_FAILED), true);
        }
      }
    } catch (Stop& s) {
      if (nested && s.init) {
        // an element's own initializer: built as the element, with the
        // element's type, it raises
        elems.push_back(s.init);
        marks.push_back(last);
        fail(nullptr, s.err);
      }
      fail(s.raiser, s.err);
    }
    elems.push_back(e);
    marks.push_back(p);
    if (elems.size() > 65535) fail(nullptr, error(MSG_OUT_OF_MEMORY));
    if (p == close) break;
    if (p->code != TC_COMMA) fail(nullptr, error(MSG_INITIALIZER_COMMA));
    p = next(p);
    if (p == close) break;
  }
  build(nullptr, nullptr);
  unit_base = saved_base;
  return finish(n);
}

// ---- passing over and searching statements ------------------------------------------

// The condition of if, while, do and for, passed over (message 42).
void Compiler::scan_condition(Token** pos) {
  bool hv = false;
  bool ok = expr(pos, nullptr, Shape{}, &hv, false, false, true, nullptr);
  if (!ok || !hv) stop(error(MSG_CONDITION_FAILED), false);
}

// Reads one statement (its labels first) without running it; false when
// it was the closing brace of its block.
bool Compiler::scan_statement(Token** pos, unsigned mask, bool search) {
  guard(false);
  Token* t = *pos;
  while (t->code == TC_LABEL) t = next(t);
  bool statement = true;
  switch (t->code) {
    case TC_BLOCK_BEGIN: {
      Token* close = t->match;
      if (search) {
        Token* p = next(t);
        while (p != close && scan_statement(&p, mask & ~M_DONE, true)) {
        }
      }
      t = next(close);
      break;
    }
    case TC_BLOCK_END:
      statement = false;
      break;
    case TC_BREAK:
    case TC_CONTINUE:
      if (!(mask & (t->code == TC_BREAK ? M_BREAK : M_CONTINUE))) stop(cannot_evaluate(t), false);
      t = next(t);
      if (t->code == TC_SEMICOLON) t = next(t);
      break;
    case TC_GOTO:
      t = next(t);
      if (t->code == TC_SEMICOLON) t = next(t);
      break;
    case TC_RETURN: {
      t = next(t);
      bool hv = false;
      expr(&t, nullptr, Shape{}, &hv, false, true, true, nullptr);
      break;
    }
    case TC_IF: {
      t = next(t);
      scan_condition(&t);
      bool then_statement = scan_statement(&t, mask | M_DONE, search);
      if (then_statement && t->code == TC_ELSE) {
        t = next(t);
        scan_statement(&t, mask | M_DONE, search);
      }
      break;
    }
    case TC_WHILE:
      t = next(t);
      scan_condition(&t);
      scan_statement(&t, mask | M_LOOP, search);
      break;
    case TC_DO: {
      t = next(t);
      if (!scan_statement(&t, mask | M_LOOP, search)) break;  // the loop is left at once
      if (t->code != TC_WHILE) stop(error(MSG_DO_WITHOUT_WHILE), false);
      t = next(t);
      scan_condition(&t);
      if (t->code == TC_SEMICOLON) t = next(t);
      break;
    }
    case TC_FOR: {
      Token* open = next(t);
      if (open->code != TC_GROUP_BEGIN) stop(error(MSG_FOR_FORMAT), false);
      Token* body = next(open->match);
      if (search) {
        Token* p = next(open);
        scan_statement(&p, mask | M_DONE, true);
        if (prev(p)->code != TC_SEMICOLON) stop(error(MSG_FOR_FORMAT), false);
        Token* after_test = p;
        if (p->code != TC_SEMICOLON) scan_condition(&after_test);
        if (after_test->code != TC_SEMICOLON) stop(error(MSG_FOR_FORMAT), false);
        Token* inc = next(after_test);
        Token* b = body;
        scan_statement(&b, mask | M_LOOP, true);
        if (inc->code != TC_GROUP_END) scan_statement(&inc, M_INCREMENT, true);
        t = b;
      } else {
        t = body;
        scan_statement(&t, mask | M_LOOP, false);
      }
      break;
    }
    case TC_SWITCH: {
      t = next(t);
      bool hv = false;
      bool ok = expr(&t, nullptr, Shape{}, &hv, false, false, true, nullptr);
      if (!ok || !hv) stop(error(MSG_SWITCH_NEEDS_EXPRESSION), false);
      Token* open = t;
      if (open->code != TC_BLOCK_BEGIN) stop(error(MSG_SWITCH_NEEDS_BRACE), false);
      Token* end = open->match;
      if (search) {
        Token* p = next(open);
        while (p != end) {
          if (p->code == TC_DEFAULT) {
            p = next(p);
          } else if (p->code == TC_CASE) {
            p = next(p);
            bool chv = false;
            bool cok = expr(&p, nullptr, Shape{}, &chv, false, false, true, nullptr);
            if (!cok || !chv) stop(error(MSG_CASE_FAILED), false);
            if (p->code == TC_CASE_COLON) p = next(p);
          } else {
            scan_statement(&p, mask | M_SWITCH, true);
          }
        }
      }
      t = next(end);
      break;
    }
    default: {
      bool hv = false;
      if (!expr(&t, nullptr, Shape{}, &hv, false, true, true, nullptr)) stop(cannot_evaluate(t), false);
      break;
    }
  }
  *pos = t;
  return statement;
}

const Err* Compiler::scan(Token** pos, unsigned mask, bool search) {
  try {
    scan_statement(pos, mask, search);
    return nullptr;
  } catch (Stop& s) {
    return s.err;
  }
}

// ---- statements ----------------------------------------------------------------

Stmt* make_stmt(RunFn fn) {
  Stmt* s = make<Stmt>();
  s->fn = fn;
  return s;
}

// A statement that only raises: running it evaluates `raiser` (or raises
// e); passing over it and searching it meet e.
Stmt* Compiler::error_statement(Node* raiser, const Err* e) {
  Stmt* s = make_stmt(st_error);
  s->e = raiser;
  s->err = e;
  return s;
}

// Compiles the statement at *pos (its labels first) and notes what passing
// over and searching it meet.  *dead when passing over it fails: it then
// always raises, and *pos is not moved.
Stmt* Compiler::statement(Token** pos, unsigned mask, bool* dead) {
  Token* start = *pos;
  Token* outer_start = statement_start;
  statement_start = start;
  Token* before = last;
  Token* p = start;
  const Err* skip = scan(&p, mask, false);
  Token* skip_last = last;
  last = before;
  Token* q = start;
  const Err* search = scan(&q, mask, true);
  last = before;
  Token* r = start;
  Stmt* s;
  try {
    s = live_statement(&r, mask);
  } catch (Stop& st) {
    s = error_statement(st.raiser, st.err);  // nested too deeply to read
  }
  s->skip_err = skip;
  s->search_err = search;
  if (!s->first) s->first = start;  // (a statement read inside it keeps its own)
  *dead = skip != nullptr;
  if (!skip) {
    *pos = p;
    last = skip_last;
  }
  statement_start = outer_start;
  return s;
}

// The statements of a block from `first` to its closing brace.
Stmt* Compiler::list(Token* first, Token* close, unsigned mask) {
  std::vector<Stmt*> items;
  Token* p = first;
  while (p != close) {
    bool dead = false;
    Token* before = p;
    Stmt* s = statement(&p, mask, &dead);
    items.push_back(s);
    if (dead || p == before) break;
  }
  // A block of one statement runs as that statement (unless the statement
  // may end with the block's brace, which the block would absorb).
  if (items.size() == 1 && !items[0]->ends) return items[0];
  Stmt* b = make_stmt(st_block);
  b->kind = SK_LIST;
  for (Stmt* item : items) {  // (a search goes through the items in order)
    if (item->search_err) {
      b->search_err = item->search_err;
      break;
    }
  }
  size_t n = items.size();
  if (n > 65535) n = 65535;
  b->count = (uint16_t)n;
  b->list = static_cast<Stmt**>(tree_alloc(sizeof(Stmt*) * (n ? n : 1)));
  for (size_t i = 0; i < n; i++) b->list[i] = items[i];
  form_statement(b);
  return b;
}

Stmt* Compiler::live_statement(Token** pos, unsigned mask) {
  guard(true);
  Token* t = *pos;
  if (t->code == TC_LABEL) {
    // A label goes with the statement after it (reading goes on past it).
    Token* p = next(t);
    Stmt* s = make_stmt(st_label);
    s->kind = SK_LABEL;
    s->label = t->data.text;
    s->has_label = true;
    if (p->code != TC_BLOCK_END || !(mask & M_DONE)) {
      bool dead = false;
      if (p->code != TC_BLOCK_END) s->a = statement(&p, mask, &dead);
    } else {
      s->a = make_stmt(st_end);
      s->a->ends = true;
    }
    *pos = p;
    form_statement(s);
    return s;
  }
  Stmt* s = nullptr;
  switch (t->code) {
    case TC_BLOCK_BEGIN: {
      Token* close = t->match;
      s = list(next(t), close, mask & ~M_DONE);
      *pos = next(close);
      return s;
    }
    case TC_BLOCK_END: {
      Stmt* e = make_stmt(st_end);
      e->ends = true;
      return e;
    }
    case TC_BREAK:
    case TC_CONTINUE: {
      bool brk = t->code == TC_BREAK;
      if (!(mask & (brk ? M_BREAK : M_CONTINUE))) {
        const Err* e = cannot_evaluate(t);
        return error_statement(nullptr, e);
      }
      Token* p = next(t);
      if (p->code == TC_SEMICOLON) p = next(p);
      *pos = p;
      return make_stmt(brk ? st_break : st_continue);
    }
    case TC_GOTO: {
      s = make_stmt(st_goto);
      s->label = t->data.text;
      s->at = t;
      Token* p = next(t);
      if (p->code == TC_SEMICOLON) p = next(p);
      *pos = p;
      return s;
    }
    case TC_RETURN: {
      Token* p = next(t);
      Unit u = unit(p, nullptr, Shape{}, true, true, true);
      s = make_stmt(st_return);
      s->e = u.node;
      s->count = (u.live_fails || u.has_value) ? 1 : 0;  // a value is returned
      s->at = u.after;
      s->hands_over = in_increment == 0;
      if (u.after) *pos = u.after;
      form_statement(s);
      return s;
    }
    case TC_IF: {
      Token* p = next(t);
      Unit c = unit(p, nullptr, Shape{}, true, false, true);
      if (c.skip) return error_statement(c.node, c.skip);
      if (!c.produced || !c.has_value) {
        const Err* e = error(MSG_CONDITION_FAILED);
        return error_statement(raise_after(c.node, e), e);
      }
      p = c.after;
      s = make_stmt(st_if);
      s->kind = SK_IF;
      s->e = c.node;
      s->at = p;
      form_rvalue(c.node);
      form_condition(c.node, p);
      s->head_err = nullptr;
      bool dead = false;
      s->a = statement(&p, mask | M_DONE, &dead);
      if (!dead && s->a->fn != st_end && p->code == TC_ELSE) {
        p = next(p);
        s->b = statement(&p, mask | M_DONE, &dead);
      }
      *pos = p;
      form_statement(s);
      return s;
    }
    case TC_WHILE: {
      Token* p = next(t);
      Unit c = unit(p, nullptr, Shape{}, true, false, true);
      if (c.skip) return error_statement(c.node, c.skip);
      if (!c.produced || !c.has_value) {
        const Err* e = error(MSG_CONDITION_FAILED);
        return error_statement(raise_after(c.node, e), e);
      }
      p = c.after;
      s = make_stmt(st_while);
      s->kind = SK_WHILE;
      s->e = c.node;
      s->at = p;
      form_rvalue(c.node);
      form_condition(c.node, p);
      bool dead = false;
      s->a = statement(&p, mask | M_LOOP, &dead);
      *pos = p;
      form_statement(s);
      return s;
    }
    case TC_DO: {
      Token* p = next(t);
      s = make_stmt(st_do);
      s->kind = SK_DO;
      bool dead = false;
      s->a = statement(&p, mask | M_LOOP, &dead);
      if (!dead && s->a->fn != st_end) {
        if (p->code != TC_WHILE) {
          s->err = error(MSG_DO_WITHOUT_WHILE);
        } else {
          p = next(p);
          Unit c = unit(p, nullptr, Shape{}, true, false, true);
          if (c.skip) {
            s->e = c.node;  // raises when it is evaluated
            s->err2 = c.skip;
            s->at = last;
          } else if (!c.produced || !c.has_value) {
            const Err* e = error(MSG_CONDITION_FAILED);
            s->e = raise_after(c.node, e);
            s->err2 = e;
            s->at = last;
          } else {
            p = c.after;
            s->e = c.node;
            s->at = p;
            form_rvalue(c.node);
            form_condition(c.node, p);
            if (p->code == TC_SEMICOLON) p = next(p);
          }
        }
      }
      if (s->e && !s->e->test) form_condition(s->e, s->at);
      *pos = p;
      form_statement(s);
      return s;
    }
    case TC_FOR:
      return for_statement(pos, mask);
    case TC_SWITCH:
      return switch_statement(pos, mask);
    default:
      break;
  }
  // An expression statement.
  Unit u = unit(t, nullptr, Shape{}, true, true, true);
  if (!u.skip && !u.produced) {
    const Err* e = cannot_evaluate(t);
    return error_statement(nullptr, e);
  }
  if (u.skip) return error_statement(u.node, u.skip);
  if (u.after) *pos = u.after;
  if (!u.node) return make_stmt(st_empty);
  s = make_stmt(st_expr);
  if (!u.live_fails) {
    form_void(u.node);
    form_rvalue(u.node);
  }
  s->e = u.node;
  form_statement(s);
  return s;
}

// for (initialization; test; increment) statement: the initialization is
// one statement of any kind, the test a condition (none: true), the
// increment one statement that ends at the ')'.  What is checked only as
// the loop runs (the ';' after the test, when the test holds) is kept to be
// raised then.
Stmt* Compiler::for_statement(Token** pos, unsigned mask) {
  Token* open = next(*pos);
  if (open->code != TC_GROUP_BEGIN) return error_statement(nullptr, error(MSG_FOR_FORMAT));
  Token* body_pos = next(open->match);
  Stmt* s = make_stmt(st_for);
  s->kind = SK_FOR;
  Token* p = next(open);
  bool dead = false;
  s->init_s = statement(&p, mask | M_DONE, &dead);
  if (dead) return s->init_s;  // it always raises: nothing after it runs
  Token* inc_pos = nullptr;
  if (prev(p)->code != TC_SEMICOLON) {
    s->err = error(MSG_FOR_FORMAT);
  } else {
    Token* after_test = p;
    bool test_ok = true;
    if (p->code != TC_SEMICOLON) {
      Unit c = unit(p, nullptr, Shape{}, true, false, true);
      if (c.skip) {
        s->e = c.node;
        s->head_err = c.skip;
        test_ok = false;
      } else if (!c.produced || !c.has_value) {
        const Err* e = error(MSG_CONDITION_FAILED);
        s->e = raise_after(c.node, e);
        s->head_err = e;
        test_ok = false;
      } else {
        s->e = c.node;
        after_test = c.after;
        form_rvalue(c.node);
      }
      form_condition(s->e, after_test);
      s->at = after_test;
    }
    if (test_ok) {
      if (after_test->code != TC_SEMICOLON) {
        s->err2 = error(MSG_FOR_FORMAT);
      } else {
        inc_pos = next(after_test);
        if (inc_pos->code != TC_GROUP_END) {
          Token* ip = inc_pos;
          bool d2 = false;
          in_increment++;
          s->inc_s = statement(&ip, M_INCREMENT, &d2);
          in_increment--;
        }
        last = inc_pos;  // where the body is read from the first time
      }
    }
  }
  // What a goto's search meets before it enters the body.
  if (s->init_s->search_err) s->head_err = s->init_s->search_err;
  else if (s->err) s->head_err = s->err;
  else if (!s->head_err) s->head_err = s->err2;
  Token* bp = body_pos;
  s->a = statement(&bp, mask | M_LOOP, &dead);
  *pos = bp;
  if (s->init_s->fn == st_expr) s->init = s->init_s->e;
  if (s->init_s->fn == st_empty) s->init = nullptr;
  if (s->inc_s && s->inc_s->fn == st_expr) s->inc = s->inc_s->e;
  form_statement(s);
  return s;
}

// switch (value) { case v: ... default: ... }: the case values in order
// until one matches, the statements from there on; without a match the
// statements from the default label on.
Stmt* Compiler::switch_statement(Token** pos, unsigned mask) {
  Token* p = next(*pos);
  Unit v = unit(p, nullptr, Shape{}, true, false, true);
  if (v.skip) return error_statement(v.node, v.skip);
  if (!v.produced || !v.has_value) {
    const Err* e = error(MSG_SWITCH_NEEDS_EXPRESSION);
    return error_statement(raise_after(v.node, e), e);
  }
  p = v.after;
  if (p->code != TC_BLOCK_BEGIN) {
    const Err* e = error(MSG_SWITCH_NEEDS_BRACE);
    return error_statement(raise_after(v.node, e), e);
  }
  Token* open = p;
  Token* end = open->match;
  Stmt* s = make_stmt(st_switch);
  s->kind = SK_SWITCH;
  s->e = v.node;
  s->at = open;
  s->at2 = end;
  form_rvalue(v.node);
  std::vector<Stmt*> items;
  int dflt = -1;
  Token* q = next(open);
  while (q != end) {
    if (q->code == TC_DEFAULT) {
      items.push_back(make_stmt(st_default));
      if (dflt < 0) dflt = (int)items.size();
      else dflt = (int)items.size();  // (the last default label seen counts)
      q = next(q);
      continue;
    }
    if (q->code == TC_CASE) {
      q = next(q);
      Unit c = unit(q, nullptr, Shape{}, true, false, true);
      Stmt* item = make_stmt(st_case);
      item->e = c.node;
      items.push_back(item);
      if (c.skip) {
        item->skip_err = c.skip;
        break;  // it always raises
      }
      if (!c.produced || !c.has_value) {
        const Err* e = error(MSG_CASE_FAILED);
        item->e = raise_after(c.node, e);
        item->skip_err = e;
        break;
      }
      q = c.after;
      if (q->code == TC_CASE_COLON) q = next(q);
      item->at = q;
      if (!c.live_fails) form_rvalue(c.node);
      continue;
    }
    bool dead = false;
    items.push_back(statement(&q, mask | M_SWITCH, &dead));
    if (dead) break;
  }
  size_t n = items.size();
  if (n > 65535) n = 65535;
  s->count = (uint16_t)n;
  s->list = static_cast<Stmt**>(tree_alloc(sizeof(Stmt*) * (n ? n : 1)));
  for (size_t i = 0; i < n; i++) s->list[i] = items[i];
  s->dflt = (uint16_t)(dflt < 0 || (size_t)dflt > n ? 0 : dflt);
  *pos = next(end);
  form_statement(s);
  return s;
}

Stmt* Compiler::body(Token* open) {
  Token* first = next(open);
  return list(first, open->match, M_BODY);
}

}  // namespace
}  // namespace engine

using namespace engine;

void tree_prepare(ScriptFunction* fn) {
  Compiler k;
  fn->tree = k.body(fn->body);
  if (g_profiling) profile_tree(fn);
  fn->tree_state = 1;
}
