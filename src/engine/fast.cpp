// fast.cpp - the numeric fast path of the evaluator.
//
// Most of the work of a script is arithmetic on integer and float scalars
// and on elements of one-dimensional numeric arrays.  For an expression made
// only of such operands, literals, parentheses, the prefix operators and
// the binary operators from || up to the multiplicative ones, fast_expr
// computes the value straight from the tokens by precedence climbing, with
// no stack entries and no temporaries.  It walks the tokens in the order the
// general evaluator does and computes exactly what it computes, including
// the message for a division by zero.
//
// Whenever an operand or an operation falls outside this form (an array
// view, a byte, an undefined value, a call, a remainder of floats...),
// fast_expr answers null and the caller runs the general evaluator from the
// same position instead.  Nothing done before that is visible: reading a
// value changes nothing, a local slot made on first use would be made by
// the general evaluator too, and an element read grows the array exactly as
// the general evaluator's element access would.
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "data/memory.h"
#include "data/variable.h"
#include "driver/errors.h"
#include "engine/arith.h"
#include "engine/compiled.h"
#include "engine/engine_internal.h"
#include "frontend/token.h"

namespace engine {

namespace {

inline bool handled_binary(unsigned cls) { return cls >= 3 && cls <= 0x0C; }

// a op= b for two bytes: the result is a byte unless the operator compares.
bool byte_binary(uint16_t op, Num* a, const Num& b) {
  uint32_t x = (uint32_t)a->i, y = (uint32_t)b.i;
  switch (op) {
    case TC_ADD: a->i = (x + y) & 0xFF; return true;
    case TC_SUB: a->i = (x - y) & 0xFF; return true;
    case TC_MUL: a->i = (x * y) & 0xFF; return true;
    case TC_DIV:
      if (y == 0) report_error(MSG_DIVIDE_BY_ZERO);
      a->i = x / y;
      return true;
    case TC_MOD:
      if (y == 0) report_error(MSG_DIVIDE_BY_ZERO);
      a->i = x % y;
      return true;
    case TC_EQ: case TC_NE: case TC_LT: case TC_LE: case TC_GT: case TC_GE:
      a->i = int_binary(op, (int32_t)x, (int32_t)y);
      a->kind = NUM_INT;
      return true;
    default:  // bitwise operators keep the low 8 bits
      a->i = (uint32_t)int_binary(op, (int32_t)x, (int32_t)y) & 0xFF;
      return true;
  }
}

// a op= b with at least one float; false for the operators that reject
// floats (remainder and the bitwise operators).
bool float_binary(uint16_t op, Num* a, const Num& b) {
  double x = a->kind == NUM_FLOAT ? a->f : (double)a->i;
  double y = b.kind == NUM_FLOAT ? b.f : (double)b.i;
  switch (op) {
    case TC_ADD: a->f = x + y; break;
    case TC_SUB: a->f = x - y; break;
    case TC_MUL: a->f = x * y; break;
    case TC_DIV:
      if (y == 0.0) report_error(MSG_DIVIDE_BY_ZERO);
      a->f = x / y;
      break;
    case TC_EQ: case TC_NE: case TC_LT: case TC_LE: case TC_GT: case TC_GE: {
      int c = x < y ? -1 : (x > y ? 1 : 0);  // a NaN compares equal
      a->kind = NUM_INT;
      a->i = relation_holds(op, c);
      return true;
    }
    default:
      return false;
  }
  a->kind = NUM_FLOAT;
  return true;
}

// a op= b for the binary operators from | to %: the result type is the
// greater operand type (byte < integer < float), comparisons give
// integers.  False when the form does not cover the operation.
[[gnu::always_inline]] inline bool num_binary(uint16_t op, Num* a, const Num& b) {
  int64_t k = a->kind | b.kind;
  if (k == NUM_INT) {
    a->i = int_binary(op, (int32_t)a->i, (int32_t)b.i);
    return true;
  }
  if (k & NUM_FLOAT) return float_binary(op, a, b);
  if (a->kind == NUM_BYTE && b.kind == NUM_BYTE) return byte_binary(op, a, b);
  a->i = int_binary(op, (int32_t)a->i, (int32_t)b.i);  // a byte and an integer
  a->kind = NUM_INT;
  return true;
}

// The operand at t when it is a lone plain number (variable or literal)
// followed by a token that cannot extend it; null otherwise.
[[gnu::always_inline]] inline Token* simple_operand(CallContext* frame, Token* t, Num* out) {
  Variable* v;
  if (t->code == TC_LOCAL) v = local_fetch(frame, t->data.slot);
  else if (t->code == TC_VALUE) v = t->data.var;
  else return nullptr;
  Token* nx = next_token(t);
  if (nx->code >= 0x0D00) return nullptr;  // postfix, index, member
  const VarData* b = v->body;
  if (b->dims != 0 || v->is_element) return nullptr;
  return body_num(b, out) ? nx : nullptr;
}

Token* fast_operand(CallContext* frame, Token* t, bool e, Num* out, bool* bare);

}  // namespace

bool scan_place_slow(CallContext* frame, Variable* v, Token* nx, bool e, Place* p,
                     Token** after) {
  p->element = false;
  p->index = 0;
  if (nx->code == TC_INDEX_BEGIN) {
    Token* close = nx->match;
    Token* it = next_token(nx);
    Num idx;
    Token* s = e ? simple_operand(frame, it, &idx) : nullptr;
    if (!s) s = fast_expr(frame, it, 0, e, &idx, nullptr);
    if (s != close) return false;
    if (e) {
      if (idx.kind == NUM_FLOAT || v->is_element || v->body->dims != 1) return false;
      p->index = (int16_t)(uint16_t)idx.i;
      p->element = true;
    }
    nx = next_token(close);
  } else {  // TC_MEMBER
    Atom name = nx->data.text;
    if (!name || !*name) return false;
    if (e) {
      if (v->body->type != QEL_STRUCT || !plain(v)) return false;
      v = member_find_atom(var_members(v), name, true);
      if (!plain(v)) return false;
    }
    nx = next_token(nx);
  }
  p->var = v;
  *after = nx;
  return true;
}

bool place_read_element(const Place& p, Num* out) {
  switch (p.var->body->type) {
    case QEL_INT:
      out->i = var_get_elem_long(p.var, p.index);
      out->kind = NUM_INT;
      return true;
    case QEL_FLOAT:
      out->f = var_get_elem_float(p.var, p.index);
      out->kind = NUM_FLOAT;
      return true;
    case QEL_BYTE:
      out->i = var_get_elem_byte(p.var, p.index);
      out->kind = NUM_BYTE;
      return true;
    default:
      return false;
  }
}

void place_write_slow(const Place& p, const Num& v) {
  if (p.element) {
    if (v.kind == NUM_FLOAT) var_set_elem_float(p.var, p.index, v.f);
    else var_set_elem_long(p.var, p.index, (int32_t)v.i);
  } else if (v.kind == NUM_FLOAT) {
    var_set_float(p.var, v.f);
  } else {
    var_set_long(p.var, (int32_t)v.i);
  }
}

namespace {

Token* fast_operand(CallContext* frame, Token* t, bool e, Num* out, bool* bare) {
  Token* after;
  switch (t->code) {
    case TC_LOCAL:
    case TC_VALUE: {
      Place p;
      if (!scan_place(frame, t, e, &p, &after)) return nullptr;
      if (e && !place_read(p, out)) return nullptr;
      *bare = true;
      break;
    }
    case TC_GROUP_BEGIN: {
      Token* close = t->match;
      if (fast_expr(frame, next_token(t), 0, e, out, bare) != close) return nullptr;
      after = next_token(close);
      break;
    }
    case TC_NEG:
    case TC_NOT:
    case TC_PLUS:
    case TC_BIT_NOT: {
      bool inner;
      after = fast_operand(frame, next_token(t), e, out, &inner);
      if (!after) return nullptr;
      if (e) {
        switch (t->code) {
          case TC_NEG:
            if (out->kind == NUM_FLOAT) out->f = -out->f;
            else if (out->kind == NUM_BYTE) out->i = (0u - (uint32_t)out->i) & 0xFF;
            else out->i = wrap_sub(0, (int32_t)out->i);
            break;
          case TC_NOT:
            out->i = !num_truth(*out);
            out->kind = NUM_INT;
            break;
          case TC_BIT_NOT:
            if (out->kind == NUM_FLOAT) return nullptr;
            out->i = out->kind == NUM_BYTE ? (int64_t)(~(uint32_t)out->i & 0xFF) : (int64_t)~(int32_t)out->i;
            break;
          default:  // unary + copies
            break;
        }
      }
      *bare = false;
      return after;  // the operand itself checked what follows it
    }
    default:
      return nullptr;
  }
  if (token_class(after->code) >= 0x0D) return nullptr;  // postfix, index, member
  return after;
}

}  // namespace

Token* fast_expr(CallContext* frame, Token* t, unsigned m, bool e, Num* out, bool* bare_out) {
  // Operator precedence by a stack of pending operators: an operator is
  // applied as soon as one of the same or a lower class follows, which is
  // when the general evaluator applies it.  The pending classes rise
  // strictly, so eight places are enough.  && and || are taken by a
  // nested call, since their right operand may not be evaluated.
  Num vals[10];
  uint16_t ops[10];
  int nops = 0;
  bool bare = true;
  Num* top = vals;
  for (;;) {
    Token* p = e ? simple_operand(frame, t, top) : nullptr;
    if (!p) {
      bool b;
      p = fast_operand(frame, t, e, top, &b);
      if (!p) return nullptr;
      bare = bare && b;
    }
    t = p;
    for (;;) {
      uint16_t op = t->code;
      unsigned c = op >> 8;
      while (nops > 0 && (unsigned)(ops[nops - 1] >> 8) >= c) {
        nops--;
        if (e && !num_binary(ops[nops], top - 1, *top)) return nullptr;
        top--;
      }
      if (c <= m || !handled_binary(c)) {
        if (bare_out) *bare_out = bare && top == vals;
        num_copy(out, *top);
        return t;
      }
      bare = false;
      if (op == TC_LOG_AND || op == TC_LOG_OR) {
        bool lt = e && num_truth(*top);
        bool r = op == TC_LOG_AND ? lt : (!lt && e);
        Num rhs;
        t = fast_expr(frame, next_token(t), c, r, &rhs, nullptr);
        if (!t) return nullptr;
        if (e) {
          top->i = r ? num_truth(rhs) : lt;
          top->kind = NUM_INT;
        }
        continue;
      }
      ops[nops++] = op;
      top++;
      t = next_token(t);
      break;
    }
  }
}

bool fast_statement_walk(CallContext* ctx, Token** pos) {
  Token* t = *pos;
  Place p;
  Token* after;
  int step = 0;
  if (t->code == TC_INC || t->code == TC_DEC) {
    step = t->code == TC_INC ? 1 : -1;
    t = next_token(t);
  }
  if (!(t->code == TC_LOCAL || (t->code == TC_VALUE && t->data.var->name))) return false;
  if (!scan_place(ctx, t, true, &p, &after)) return false;
  if (!step && (after->code == TC_INC || after->code == TC_DEC)) {
    step = after->code == TC_INC ? 1 : -1;
    after = next_token(after);
  }
  Num cur;
  if (step) {
    if (!ends_statement(after) || !place_read(p, &cur)) return false;
    if (cur.kind == NUM_FLOAT) cur.f += step;
    else cur.i = wrap_add((int32_t)cur.i, step);  // a byte keeps its low 8 bits when stored
    place_write(p, cur);
    *pos = after->code == TC_SEMICOLON ? next_token(after) : after;
    return true;
  }
  uint16_t op = after->code;
  if (token_class(op) != 1 || !place_read(p, &cur)) return false;
  Num v;
  Token* s = fast_expr(ctx, next_token(after), 1, true, &v, nullptr);
  if (!s || !ends_statement(s)) return false;
  if (op != TC_ASSIGN) {
    uint16_t base;
    switch (op) {
      case TC_MUL_ASSIGN: base = TC_MUL; break;
      case TC_DIV_ASSIGN: base = TC_DIV; break;
      case TC_MOD_ASSIGN: base = TC_MOD; break;
      case TC_ADD_ASSIGN: base = TC_ADD; break;
      case TC_SUB_ASSIGN: base = TC_SUB; break;
      case TC_AND_ASSIGN: base = TC_BIT_AND; break;
      case TC_XOR_ASSIGN: base = TC_BIT_XOR; break;
      case TC_OR_ASSIGN: base = TC_BIT_OR; break;
      case TC_SHL_ASSIGN: base = TC_SHL; break;
      default: base = TC_SHR; break;
    }
    if (!num_binary(base, &cur, v)) return false;
    place_write(p, cur);
  } else {
    place_write(p, v);
  }
  *pos = s->code == TC_SEMICOLON ? next_token(s) : s;
  return true;
}

}  // namespace engine

// ---- the compiled form --------------------------------------------------------

namespace engine {

TokenCache* g_caches = nullptr;

namespace {

bool walk_requested() {
  const char* e = std::getenv("TOLVA_ENGINE");
  return e && std::strcmp(e, "walk") == 0;
}

}  // namespace

const bool g_walk_only = walk_requested();

namespace {

uint32_t g_cache_count = 1;  // entry 0 is never used
uint32_t g_cache_size = 0;

// Nodes and units live to the end of the run; they come from chunks that
// stay reachable through g_chunks.
struct Chunk {
  Chunk* next;
  size_t used;
  alignas(16) unsigned char data[16384 - 32];
};
Chunk* g_chunks = nullptr;

void* arena_alloc(size_t size) {
  size = (size + 15) & ~(size_t)15;
  if (!g_chunks || g_chunks->used + size > sizeof(g_chunks->data)) {
    Chunk* c = static_cast<Chunk*>(mem_alloc(sizeof(Chunk)));
    c->next = g_chunks;
    c->used = 0;
    g_chunks = c;
  }
  void* p = g_chunks->data + g_chunks->used;
  g_chunks->used += size;
  return p;
}

}  // namespace

void* unit_alloc(size_t size) { return arena_alloc(size); }

namespace {

template <typename T>
T* arena_new() {
  T* p = static_cast<T*>(arena_alloc(sizeof(T)));
  *p = T{};
  return p;
}

// ---- compiling (a walk of the tokens in the order of the fast path) ---------

struct Compiler {
  Token* start;  // the token the unit begins at
  bool risky;    // something that can report an error has been met
};

Token* c_expr(Compiler& C, Token* t, unsigned m, Node** out, bool* bare_out);
void assign_functions(Node* n);

// The index expression at t (the token after '['), compiled once: what is
// compiled inside an enclosing unit is kept as the unit of its own first
// token as well, and an enclosing unit compiled later takes that tree as it
// stands, so the indices of a[a[...a[0]...]] share one tree instead of each
// level holding its own copy of everything inside it.  A failure is kept
// the same way.  A unit compiled on its own (not as an index of another)
// is not taken: its leading operand leaves the error position to its caller.
Token* c_index(Compiler& C, Token* t, Node** out) {
  TokenCache* c = cache_of(t);
  if (c->expr_state == 1 && c->expr->shared) {
    *out = c->expr->root;
    if (c->expr_risky) C.risky = true;
    return c->expr->stop;
  }
  if (c->expr_state == 2) {
    if (c->expr_risky) C.risky = true;
    return nullptr;
  }
  bool outer_risky = C.risky;
  C.risky = false;
  bool bare;
  Token* stop = c_expr(C, t, 0, out, &bare);
  bool risky = C.risky;
  C.risky = outer_risky || risky;
  c = &g_caches[t->engine_cache];
  if (c->expr_state == 0) {
    c->expr_risky = risky;
    if (!stop) {
      c->expr_state = 2;
    } else {
      assign_functions(*out);
      ExprUnit* u = arena_new<ExprUnit>();
      u->root = *out;
      u->stop = stop;
      u->m = 0;
      u->bare = bare;
      u->ends = ends_statement(stop);
      u->shared = true;
      c->expr = u;
      c->expr_state = 1;
    }
  }
  return stop;
}

// A variable with at most one index or member after it; the node is filled
// in.  Answers the token after it, or null.
Token* c_place(Compiler& C, Token* t, Node* n) {
  uint8_t base;
  if (t->code == TC_LOCAL) {
    base = t->data.slot >= 0 ? N_LOCAL : N_PARAM;
    n->slot = t->data.slot;
    if (base == N_PARAM) C.risky = true;
  } else {
    base = N_GLOBAL;
    n->var = t->data.var;
  }
  n->tok = t == C.start ? nullptr : t;
  n->base = base;
  n->kind = base;
  Token* nx = next_token(t);
  if (nx->code == TC_INDEX_BEGIN) {
    Token* close = nx->match;
    Node* idx;
    if (c_index(C, next_token(nx), &idx) != close) return nullptr;
    nx = next_token(close);
    n->kind = N_ELEM;
    n->a = idx;
    n->after = nx;
    C.risky = true;
  } else if (nx->code == TC_MEMBER) {
    Atom name = nx->data.text;
    if (!name || !*name) return nullptr;
    n->kind = N_MEMBER;
    n->name = name;
    nx = next_token(nx);
  }
  return nx;
}

Token* c_operand(Compiler& C, Token* t, Node** out, bool* bare) {
  Token* after;
  switch (t->code) {
    case TC_LOCAL:
    case TC_VALUE: {
      Node* n = arena_new<Node>();
      after = c_place(C, t, n);
      if (!after) return nullptr;
      *out = n;
      *bare = true;
      break;
    }
    case TC_GROUP_BEGIN: {
      Token* close = t->match;
      if (c_expr(C, next_token(t), 0, out, bare) != close) return nullptr;
      after = next_token(close);
      break;
    }
    case TC_NEG:
    case TC_NOT:
    case TC_PLUS:
    case TC_BIT_NOT: {
      Node* inner;
      bool b;
      after = c_operand(C, next_token(t), &inner, &b);
      if (!after) return nullptr;
      Node* n = arena_new<Node>();
      n->kind = t->code == TC_NEG ? N_NEG : t->code == TC_NOT ? N_NOT : t->code == TC_PLUS ? N_PLUS : N_BITNOT;
      n->a = inner;
      *out = n;
      *bare = false;
      return after;
    }
    default:
      return nullptr;
  }
  if (token_class(after->code) >= 0x0D) return nullptr;
  return after;
}

Token* c_expr(Compiler& C, Token* t, unsigned m, Node** out, bool* bare_out) {
  Node* vals[10];
  uint16_t ops[10];
  int nops = 0;
  int top = 0;
  bool bare = true;
  for (;;) {
    bool b;
    Token* p = c_operand(C, t, &vals[top], &b);
    if (!p) return nullptr;
    bare = bare && b;
    t = p;
    for (;;) {
      uint16_t op = t->code;
      unsigned c = op >> 8;
      while (nops > 0 && (unsigned)(ops[nops - 1] >> 8) >= c) {
        nops--;
        Node* n = arena_new<Node>();
        n->kind = N_BIN;
        n->op = ops[nops];
        n->a = vals[top - 1];
        n->b = vals[top];
        if (n->op == TC_DIV || n->op == TC_MOD) {
          n->tok = t;
          C.risky = true;
        }
        top--;
        vals[top] = n;
      }
      if (c <= m || !handled_binary(c)) {
        if (bare_out) *bare_out = bare && top == 0;
        *out = vals[top];
        return t;
      }
      bare = false;
      if (op == TC_LOG_AND || op == TC_LOG_OR) {
        Node* rhs;
        t = c_expr(C, next_token(t), c, &rhs, nullptr);
        if (!t) return nullptr;
        Node* n = arena_new<Node>();
        n->kind = op == TC_LOG_AND ? N_AND : N_OR;
        n->a = vals[top];
        n->b = rhs;
        vals[top] = n;
        continue;
      }
      ops[nops++] = op;
      top++;
      t = next_token(t);
      break;
    }
  }
}

// ---- evaluating ---------------------------------------------------------------

[[gnu::always_inline]] inline Variable* fetch(CallContext* ctx, uint8_t kind, const Node* n) {
  if (kind == N_LOCAL) {
    Variable* v = ctx->locals[n->slot];
    return v ? v : create_local(ctx, n->slot);
  }
  if (kind == N_PARAM) {
    int i = -n->slot - 1;
    if (i < ctx->argc) return ctx->args[i];
    if (n->tok) g_last_visited = n->tok;
    return arg_get(*ctx, i);  // message 50
  }
  return n->var;
}

[[gnu::always_inline]] inline bool read_scalar(const Variable* v, Num* out) {
  const VarData* b = v->body;
  if (v->is_element || b->dims != 0) return false;
  return body_num(b, out);
}

// The variable of a leaf node (local, passed parameter or directly reached
// variable); null for any other node and for a parameter that was not
// passed (eval_node reports that one).
[[gnu::always_inline]] inline Variable* leaf_var(CallContext* ctx, const Node* n) {
  uint8_t k = n->kind;
  if (k == N_LOCAL) {
    Variable* v = ctx->locals[n->slot];
    return v ? v : create_local(ctx, n->slot);
  }
  if (k == N_GLOBAL) return n->var;
  if (k == N_PARAM) {
    unsigned i = (unsigned)(-n->slot - 1);
    return i < ctx->argc ? ctx->args[i] : nullptr;
  }
  return nullptr;
}

// A leaf variable is read here directly; anything else is evaluated by
// eval_node.
[[gnu::always_inline]] inline bool eval_operand(CallContext* ctx, const Node* n, Num* out) {
  Variable* v = leaf_var(ctx, n);
  if (!v) return n->fn(ctx, n, out);
  const VarData* b = v->body;
  if (v->is_element || b->dims != 0) return false;
  if (b->type == QEL_INT) {
    out->i = b->u.l;
    out->kind = NUM_INT;
    return true;
  }
  if (b->type == QEL_FLOAT) {
    out->f = b->u.f;
    out->kind = NUM_FLOAT;
    return true;
  }
  if (b->type == QEL_BYTE) {
    out->i = b->u.b;
    out->kind = NUM_BYTE;
    return true;
  }
  return false;
}

inline bool is_leaf(const Node* n) {
  return n->kind == N_LOCAL || n->kind == N_PARAM || n->kind == N_GLOBAL;
}

// The index a leaf variable gives an element, as resolve takes it: false
// unless it is a plain integer or byte.
[[gnu::always_inline]] inline bool leaf_index(const Variable* iv, int* idx) {
  const VarData* b = iv->body;
  if (iv->is_element || b->dims != 0) return false;
  if (b->type == QEL_INT) {
    *idx = (int16_t)(uint16_t)b->u.l;
    return true;
  }
  if (b->type == QEL_BYTE) {
    *idx = (int16_t)(uint16_t)b->u.b;
    return true;
  }
  return false;
}

// The base variable of a place node, or null for a parameter that was not
// passed.
[[gnu::always_inline]] inline Variable* base_leaf(CallContext* ctx, const Node* n) {
  uint8_t k = n->base;
  if (k == N_LOCAL) {
    Variable* v = ctx->locals[n->slot];
    return v ? v : create_local(ctx, n->slot);
  }
  if (k == N_GLOBAL) return n->var;
  unsigned i = (unsigned)(-n->slot - 1);
  return i < ctx->argc ? ctx->args[i] : nullptr;
}

// The member n->name of the plain structure v, made when it is missing (what
// member_find_atom(var_members(v), name, true) gives), through the node's
// member cache.
[[gnu::always_inline]] inline Variable* member_of(Variable* v, const Node* n) {
  return member_find_cached(v->body->u.members, n->name, true, &n->members);
}

// Resolves a place node to a variable (and element index); false when the
// values are outside the form.
[[gnu::always_inline]] inline bool resolve(CallContext* ctx, const Node* n, Place* p) {
  Variable* v = fetch(ctx, n->base, n);
  p->index = 0;
  p->element = false;
  if (n->kind == N_ELEM) {
    Num idx;
    if (!eval_operand(ctx, n->a, &idx)) return false;
    if (idx.kind == NUM_FLOAT || v->is_element || v->body->dims != 1) return false;
    p->index = (int16_t)(uint16_t)idx.i;
    p->element = true;
  } else if (n->kind == N_MEMBER) {
    if (v->body->type != QEL_STRUCT || !plain(v)) return false;
    v = member_of(v, n);
    if (!plain(v)) return false;
  } else if (!plain(v)) {
    return false;
  }
  p->var = v;
  return true;
}

// Reads an element; `at` is the position for a read that grows the array.
[[gnu::always_inline]] inline bool read_element(const Place& p, Token* at, Num* out) {
  Variable* v = p.var;
  VarData* b = v->body;
  uint8_t type = b->type;
  if (type < QEL_BYTE) return false;
  if (void* a = var_elem_fast(v, p.index)) {
    elem_num(type, a, out);
    return true;
  }
  g_last_visited = at;
  return place_read_element(p, out);
}

[[gnu::always_inline]] inline bool read_place(const Place& p, Token* at, Num* out) {
  if (p.element) return read_element(p, at, out);
  return read_scalar(p.var, out);
}

// Stores a number at a place holding a number; `at` is the position for
// the general store.
[[gnu::always_inline]] inline void write_place(const Place& p, const Num& v) {
  VarData* b = p.var->body;
  if (p.element) {
    if (!b->is_string) {
      if (void* a = var_elem_fast(p.var, p.index)) {
        if (b->type == QEL_INT && v.kind != NUM_FLOAT) {
          *static_cast<int32_t*>(a) = (int32_t)v.i;
          return;
        }
        if (b->type == QEL_FLOAT && v.kind == NUM_FLOAT) {
          *static_cast<double*>(a) = v.f;
          return;
        }
      }
    }
    place_write_slow(p, v);
    return;
  }
  place_write(p, v);
}

// A binary operator applied to two numbers; OP is the operator when the
// caller knows it, 0 for the node's own.
template <uint16_t OP>
[[gnu::always_inline]] inline bool bin_apply(const Node* n, Num* out, const Num& r) {
  const uint16_t op = OP ? OP : n->op;
  if (OP == 0 || OP == TC_DIV || OP == TC_MOD) {
    if (n->tok) g_last_visited = n->tok;  // set for a division or remainder only
  }
  if ((out->kind | r.kind) == NUM_INT) {
    int32_t a = (int32_t)out->i, b = (int32_t)r.i;
    switch (op) {
      case TC_ADD: out->i = wrap_add(a, b); return true;
      case TC_SUB: out->i = wrap_sub(a, b); return true;
      case TC_MUL: out->i = wrap_mul(a, b); return true;
      case TC_MOD:
        if (b == 0) report_error(MSG_DIVIDE_BY_ZERO);
        out->i = int_mod(a, b);
        return true;
      case TC_LT: out->i = a < b; return true;
      case TC_LE: out->i = a <= b; return true;
      case TC_GT: out->i = a > b; return true;
      case TC_GE: out->i = a >= b; return true;
      case TC_EQ: out->i = a == b; return true;
      case TC_NE: out->i = a != b; return true;
      default: out->i = int_binary(op, a, b); return true;
    }
  }
  if (out->kind == NUM_FLOAT && r.kind == NUM_FLOAT) {
    double a = out->f, b = r.f;
    switch (op) {
      case TC_ADD: out->f = a + b; return true;
      case TC_SUB: out->f = a - b; return true;
      case TC_MUL: out->f = a * b; return true;
      case TC_LT: out->i = a < b; out->kind = NUM_INT; return true;
      case TC_GT: out->i = a > b; out->kind = NUM_INT; return true;
      default: break;
    }
  }
  return num_binary(op, out, r);
}

}  // namespace

bool eval_node(CallContext* ctx, const Node* n, Num* out) {
  switch (n->kind) {
    case N_LOCAL: {
      Variable* v = ctx->locals[n->slot];
      if (!v) v = create_local(ctx, n->slot);
      return read_scalar(v, out);
    }
    case N_PARAM:
    case N_GLOBAL:
      return read_scalar(fetch(ctx, n->kind, n), out);
    case N_ELEM:
    case N_MEMBER: {
      Place p;
      if (!resolve(ctx, n, &p)) return false;
      return read_place(p, n->after, out);
    }
    case N_BIN: {
      if (!eval_operand(ctx, n->a, out)) return false;
      Num r;
      if (!eval_operand(ctx, n->b, &r)) return false;
      return bin_apply<0>(n, out, r);
    }
        case N_AND: {
      if (!n->a->fn(ctx, n->a, out)) return false;
      bool lt = num_truth(*out);
      if (lt) {
        Num r;
        if (!n->b->fn(ctx, n->b, &r)) return false;
        lt = num_truth(r);
      }
      out->i = lt;
      out->kind = NUM_INT;
      return true;
    }
    case N_OR: {
      if (!n->a->fn(ctx, n->a, out)) return false;
      bool lt = num_truth(*out);
      if (!lt) {
        Num r;
        if (!n->b->fn(ctx, n->b, &r)) return false;
        lt = num_truth(r);
      }
      out->i = lt;
      out->kind = NUM_INT;
      return true;
    }
    case N_NEG:
      if (!n->a->fn(ctx, n->a, out)) return false;
      if (out->kind == NUM_FLOAT) out->f = -out->f;
      else if (out->kind == NUM_BYTE) out->i = (0u - (uint32_t)out->i) & 0xFF;
      else out->i = wrap_sub(0, (int32_t)out->i);
      return true;
    case N_NOT:
      if (!n->a->fn(ctx, n->a, out)) return false;
      out->i = !num_truth(*out);
      out->kind = NUM_INT;
      return true;
    case N_PLUS:
      return n->a->fn(ctx, n->a, out);
    default:  // N_BITNOT
      if (!n->a->fn(ctx, n->a, out)) return false;
      if (out->kind == NUM_FLOAT) return false;
      out->i = out->kind == NUM_BYTE ? (int64_t)(~(uint32_t)out->i & 0xFF) : (int64_t)~(int32_t)out->i;
      return true;
  }
}

namespace {

// ---- node functions by shape --------------------------------------------------

// How an operand is reached: a local slot, a parameter, a directly reached
// variable, or any other node (through its own function).
enum OperandWay { OW_LOCAL, OW_PARAM, OW_GLOBAL, OW_NODE };

int way_of(const Node* n) {
  switch (n->kind) {
    case N_LOCAL: return OW_LOCAL;
    case N_PARAM: return OW_PARAM;
    case N_GLOBAL: return OW_GLOBAL;
    default: return OW_NODE;
  }
}

// eval_operand for an operand known to be reached way W.
template <int W>
[[gnu::always_inline]] inline bool operand(CallContext* ctx, const Node* n, Num* out) {
  if constexpr (W == OW_LOCAL) {
    Variable* v = ctx->locals[n->slot];
    if (!v) v = create_local(ctx, n->slot);
    return read_scalar(v, out);
  } else if constexpr (W == OW_PARAM) {
    unsigned i = (unsigned)(-n->slot - 1);
    if (i < ctx->argc) return read_scalar(ctx->args[i], out);
    return eval_node(ctx, n, out);  // message 50
  } else if constexpr (W == OW_GLOBAL) {
    return read_scalar(n->var, out);
  } else {
    return n->fn(ctx, n, out);
  }
}

template <int W>
bool leaf_fn(CallContext* ctx, const Node* n, Num* out) {
  return operand<W>(ctx, n, out);
}

// The variable of a leaf reached way W, or null for a parameter that was
// not passed.
template <int W>
[[gnu::always_inline]] inline Variable* way_var(CallContext* ctx, const Node* n) {
  if constexpr (W == OW_LOCAL) {
    Variable* v = ctx->locals[n->slot];
    return v ? v : create_local(ctx, n->slot);
  } else if constexpr (W == OW_PARAM) {
    unsigned i = (unsigned)(-n->slot - 1);
    return i < ctx->argc ? ctx->args[i] : nullptr;
  } else {
    return n->var;
  }
}

// base[index] with the base and the index reached ways WB and WI: an
// element that exists is read where it lies; anything else (a parameter
// that was not passed, an index that is not an integer or a byte, an
// element handle, an element that does not exist yet) is left to eval_node,
// which does all of it from the start.  Nothing done before that is
// visible: a local slot made here would be made there first as well.
template <int WB, int WI>
bool elem_fn(CallContext* ctx, const Node* n, Num* out) {
  Variable* v = way_var<WB>(ctx, n);
  if (v) {
    Variable* iv = way_var<WI>(ctx, n->a);
    int idx;
    if (iv && leaf_index(iv, &idx)) {
      uint8_t type = v->body->type;
      if (type >= QEL_BYTE) {
        if (void* a = var_elem_fast(v, idx)) {
          elem_num(type, a, out);
          return true;
        }
      }
    }
  }
  return eval_node(ctx, n, out);
}

// base.member with the base reached way WB: a member that exists is read
// where it lies; anything else (a parameter that was not passed, a base
// that is no plain structure, a member not made yet) is left to eval_node,
// which does all of it from the start.
template <int WB>
bool member_fn(CallContext* ctx, const Node* n, Num* out) {
  if (Variable* v = way_var<WB>(ctx, n)) {
    const VarData* b = v->body;
    if (b->type == QEL_STRUCT && b->dims == 0 && !v->is_element) {
      if (Variable* m = member_find_cached(b->u.members, n->name, false, &n->members))
        return read_scalar(m, out);
    }
  }
  return eval_node(ctx, n, out);
}

NodeFn member_function(const Node* n) {
  switch (n->base) {
    case N_LOCAL: return member_fn<OW_LOCAL>;
    case N_PARAM: return member_fn<OW_PARAM>;
    default: return member_fn<OW_GLOBAL>;
  }
}

template <int WB>
NodeFn elem_pick_i(int wi) {
  switch (wi) {
    case OW_LOCAL: return elem_fn<WB, OW_LOCAL>;
    case OW_PARAM: return elem_fn<WB, OW_PARAM>;
    default: return elem_fn<WB, OW_GLOBAL>;
  }
}

// The function of an element node: a direct one when the index is a leaf.
NodeFn elem_function(const Node* n) {
  if (!is_leaf(n->a)) return eval_node;
  int wi = way_of(n->a);
  switch (n->base) {
    case N_LOCAL: return elem_pick_i<OW_LOCAL>(wi);
    case N_PARAM: return elem_pick_i<OW_PARAM>(wi);
    default: return elem_pick_i<OW_GLOBAL>(wi);
  }
}

template <uint16_t OP, int WA, int WB>
bool bin_fn(CallContext* ctx, const Node* n, Num* out) {
  if (!operand<WA>(ctx, n->a, out)) return false;
  Num r;
  if (!operand<WB>(ctx, n->b, &r)) return false;
  return bin_apply<OP>(n, out, r);
}

template <uint16_t OP, int WA>
NodeFn bin_pick_b(int wb) {
  switch (wb) {
    case OW_LOCAL: return bin_fn<OP, WA, OW_LOCAL>;
    case OW_PARAM: return bin_fn<OP, WA, OW_PARAM>;
    case OW_GLOBAL: return bin_fn<OP, WA, OW_GLOBAL>;
    default: return bin_fn<OP, WA, OW_NODE>;
  }
}

template <uint16_t OP>
NodeFn bin_pick(int wa, int wb) {
  switch (wa) {
    case OW_LOCAL: return bin_pick_b<OP, OW_LOCAL>(wb);
    case OW_PARAM: return bin_pick_b<OP, OW_PARAM>(wb);
    case OW_GLOBAL: return bin_pick_b<OP, OW_GLOBAL>(wb);
    default: return bin_pick_b<OP, OW_NODE>(wb);
  }
}

NodeFn bin_function(const Node* n) {
  int wa = way_of(n->a), wb = way_of(n->b);
  switch (n->op) {
    case TC_ADD: return bin_pick<TC_ADD>(wa, wb);
    case TC_SUB: return bin_pick<TC_SUB>(wa, wb);
    case TC_MUL: return bin_pick<TC_MUL>(wa, wb);
    case TC_DIV: return bin_pick<TC_DIV>(wa, wb);
    case TC_MOD: return bin_pick<TC_MOD>(wa, wb);
    case TC_LT: return bin_pick<TC_LT>(wa, wb);
    case TC_LE: return bin_pick<TC_LE>(wa, wb);
    case TC_GT: return bin_pick<TC_GT>(wa, wb);
    case TC_GE: return bin_pick<TC_GE>(wa, wb);
    case TC_EQ: return bin_pick<TC_EQ>(wa, wb);
    case TC_NE: return bin_pick<TC_NE>(wa, wb);
    default: return bin_pick<0>(wa, wb);
  }
}

// Gives every node of a finished tree the function of its shape (a shared
// subtree that has its functions already is left as it is).
void assign_functions(Node* n) {
  if (!n || n->fn) return;
  switch (n->kind) {
    case N_LOCAL: n->fn = leaf_fn<OW_LOCAL>; return;
    case N_PARAM: n->fn = leaf_fn<OW_PARAM>; return;
    case N_GLOBAL: n->fn = leaf_fn<OW_GLOBAL>; return;
    case N_ELEM:
      assign_functions(n->a);
      n->fn = elem_function(n);
      return;
    case N_BIN:
      assign_functions(n->a);
      assign_functions(n->b);
      n->fn = bin_function(n);
      return;
    case N_AND:
    case N_OR:
      assign_functions(n->a);
      assign_functions(n->b);
      n->fn = eval_node;
      return;
    case N_MEMBER:
      n->fn = member_function(n);
      return;
    default:  // the prefix operators
      assign_functions(n->a);
      n->fn = eval_node;
      return;
  }
}

// True when evaluating the tree can read an element or a member (and so
// grow an array or make a member); false for a null tree.
bool reaches_places(const Node* n) {
  if (!n) return false;
  switch (n->kind) {
    case N_LOCAL:
    case N_PARAM:
    case N_GLOBAL:
      return false;
    case N_ELEM:
    case N_MEMBER:
      return true;
    default:
      return reaches_places(n->a) || reaches_places(n->b);
  }
}

}  // namespace

TokenCache* token_cache(Token* t) {
  if (g_cache_count >= g_cache_size) {
    uint32_t size = g_cache_size ? g_cache_size * 2 : 1024;
    g_caches = static_cast<TokenCache*>(mem_realloc(g_caches, sizeof(TokenCache) * size));
    g_cache_size = size;
  }
  uint32_t i = g_cache_count++;
  g_caches[i] = TokenCache{};
  t->engine_cache = i;
  return &g_caches[i];
}

ExprUnit* expr_unit(Token* t, unsigned m, bool* risky) {
  TokenCache* c = cache_of(t);
  if (c->expr_state == 1) {
    if (c->expr->m == m) return c->expr;
    *risky = true;  // another context: take the token walk
    return nullptr;
  }
  if (c->expr_state == 2) {
    *risky = c->expr_risky;
    return nullptr;
  }
  Token* saved = g_last_visited;
  Compiler C{t, false};
  Node* root;
  bool bare;
  Token* stop = c_expr(C, t, m, &root, &bare);
  g_last_visited = saved;
  c = &g_caches[t->engine_cache];
  if (!stop) {
    c->expr_state = 2;
    c->expr_risky = C.risky;
    *risky = C.risky;
    return nullptr;
  }
  ExprUnit* u = arena_new<ExprUnit>();
  u->root = root;
  u->stop = stop;
  u->m = (uint8_t)m;
  u->bare = bare;
  u->ends = ends_statement(stop);
  assign_functions(root);
  if (root->kind == N_BIN && root->op >= TC_EQ && root->op <= TC_GE) {
    uint8_t ka = root->a->kind, kb = root->b->kind;
    u->leaf_compare = (ka == N_LOCAL || ka == N_PARAM || ka == N_GLOBAL) &&
                      (kb == N_LOCAL || kb == N_PARAM || kb == N_GLOBAL);
  }
  c->expr = u;
  c->expr_state = 1;
  return u;
}

StmtUnit* stmt_unit(Token* t0) {
  TokenCache* c = cache_of(t0);
  if (c->stmt_state) return c->stmt_state == 1 ? c->stmt : nullptr;
  Token* saved = g_last_visited;
  Compiler C{t0, false};
  StmtUnit* u = arena_new<StmtUnit>();
  bool ok = false;
  do {
    Token* t = t0;
    if (t->code == TC_INC || t->code == TC_DEC) {
      u->step = t->code == TC_INC ? 1 : -1;
      t = next_token(t);
    }
    if (!(t->code == TC_LOCAL || (t->code == TC_VALUE && t->data.var->name))) break;
    Token* after = c_place(C, t, &u->place);
    if (!after) break;
    if (!u->step && (after->code == TC_INC || after->code == TC_DEC)) {
      u->step = after->code == TC_INC ? 1 : -1;
      after = next_token(after);
    }
    u->read_at = after;
    if (u->step) {
      if (!ends_statement(after)) break;
      u->stop = after;
    } else {
      uint16_t op = after->code;
      if (token_class(op) != 1) break;
      bool bare;
      Token* s = c_expr(C, next_token(after), 1, &u->rhs, &bare);
      if (!s || !ends_statement(s)) break;
      u->stop = s;
      switch (op) {
        case TC_ASSIGN: u->op = TC_ASSIGN; break;
        case TC_MUL_ASSIGN: u->op = TC_MUL; break;
        case TC_DIV_ASSIGN: u->op = TC_DIV; break;
        case TC_MOD_ASSIGN: u->op = TC_MOD; break;
        case TC_ADD_ASSIGN: u->op = TC_ADD; break;
        case TC_SUB_ASSIGN: u->op = TC_SUB; break;
        case TC_AND_ASSIGN: u->op = TC_BIT_AND; break;
        case TC_XOR_ASSIGN: u->op = TC_BIT_XOR; break;
        case TC_OR_ASSIGN: u->op = TC_BIT_OR; break;
        case TC_SHL_ASSIGN: u->op = TC_SHL; break;
        default: u->op = TC_SHR; break;
      }
    }
    u->next = u->stop->code == TC_SEMICOLON ? next_token(u->stop) : u->stop;
    ok = true;
  } while (false);
  g_last_visited = saved;
  c = &g_caches[t0->engine_cache];
  if (!ok) {
    c->stmt_state = 2;
    // A statement whose token walk could report an error before it finds
    // the form does not apply keeps the token walk.
    if (C.risky) c->stmt_state = 3;
    return nullptr;
  }
  assign_functions(u->rhs);
  if (u->place.kind == N_ELEM) {
    assign_functions(u->place.a);
    u->direct = is_leaf(u->place.a) && !reaches_places(u->rhs);
  }
  c->stmt = u;
  c->stmt_state = 1;
  return u;
}

bool stmt_int_elem_float(Variable* v, int idx, int32_t* a, const StmtUnit* u, const Num& r,
                         Token** pos) {
  Num cur;
  cur.i = *a;
  cur.kind = NUM_INT;
  if (u->op == TC_ASSIGN) num_copy(&cur, r);
  else if (!num_binary(u->op, &cur, r)) return false;
  write_place(Place{v, idx, true}, cur);
  g_last_visited = u->next;
  *pos = u->next;
  return true;
}

bool stmt_int_local_rest(Variable* v, const StmtUnit* u, const Num& r, Token** pos) {
  VarData* b = v->body;
  if (r.kind != NUM_FLOAT) {
    b->u.l = int_binary(u->op, b->u.l, (int32_t)r.i);
  } else {
    Num cur;
    cur.i = b->u.l;
    cur.kind = NUM_INT;
    if (u->op == TC_ASSIGN) {
      num_copy(&cur, r);
    } else if (!num_binary(u->op, &cur, r)) {
      return false;
    }
    Place p{v, 0, false};
    place_write(p, cur);
  }
  g_last_visited = u->next;
  *pos = u->next;
  return true;
}

bool stmt_float_local_rest(Variable* v, const StmtUnit* u, const Num& r, Token** pos) {
  VarData* b = v->body;
  Num cur;
  cur.f = b->u.f;
  cur.kind = NUM_FLOAT;
  if (!num_binary(u->op, &cur, r)) return false;
  b->u.f = cur.kind == NUM_FLOAT ? cur.f : (double)cur.i;
  g_last_visited = u->next;
  *pos = u->next;
  return true;
}

bool run_stmt_unit(CallContext* ctx, const StmtUnit* u, Token** pos) {
  if (u->place.kind == N_LOCAL) {
    // A plain integer or float local: read and written in place.  Reading
    // the right-hand side first is the same as reading it after the place,
    // since nothing the right-hand side does can change the place.
    Variable* v = ctx->locals[u->place.slot];
    if (!v) v = create_local(ctx, u->place.slot);
    VarData* b = v->body;
    if (!v->is_element && b->dims == 0) {
      if (b->type == QEL_INT) {
        if (u->step) {
          b->u.l = wrap_add(b->u.l, u->step);
          g_last_visited = u->next;
          *pos = u->next;
          return true;
        }
        Num r;
        if (!eval_operand(ctx, u->rhs, &r)) return false;
        g_last_visited = u->stop;
        if (r.kind != NUM_FLOAT) {
          int32_t a = b->u.l, c = (int32_t)r.i;
          switch (u->op) {
            case TC_ASSIGN: b->u.l = c; break;
            case TC_ADD: b->u.l = wrap_add(a, c); break;
            case TC_SUB: b->u.l = wrap_sub(a, c); break;
            case TC_MUL: b->u.l = wrap_mul(a, c); break;
            default: b->u.l = int_binary(u->op, a, c); break;
          }
          g_last_visited = u->next;
          *pos = u->next;
          return true;
        }
        return stmt_int_local_rest(v, u, r, pos);
      }
      if (b->type == QEL_FLOAT) {
        if (u->step) {
          b->u.f += u->step;
          g_last_visited = u->next;
          *pos = u->next;
          return true;
        }
        Num r;
        if (!eval_operand(ctx, u->rhs, &r)) return false;
        g_last_visited = u->stop;
        double y = r.kind == NUM_FLOAT ? r.f : (double)r.i;
        switch (u->op) {
          case TC_ASSIGN: b->u.f = y; break;
          case TC_ADD: b->u.f = b->u.f + y; break;
          case TC_SUB: b->u.f = b->u.f - y; break;
          case TC_MUL: b->u.f = b->u.f * y; break;
          default:
            return stmt_float_local_rest(v, u, r, pos);
        }
        g_last_visited = u->next;
        *pos = u->next;
        return true;
      }
    }
  }
  if (u->direct) {
    // An integer element that exists, reached by a leaf index: read and
    // written where it lies.  Anything else takes the path below, which
    // does everything from the start (a local slot made here would be made
    // there first as well).
    const Node* n = &u->place;
    Variable* v = base_leaf(ctx, n);
    Variable* iv;
    int idx;
    if (v && (iv = leaf_var(ctx, n->a)) && leaf_index(iv, &idx)) {
      VarData* b = v->body;
      if (b->type == QEL_INT && !b->is_string) {
        if (int32_t* a = static_cast<int32_t*>(var_elem_fast(v, idx))) {
          if (u->step) {
            *a = wrap_add(*a, u->step);
          } else {
            Num r;
            if (!eval_operand(ctx, u->rhs, &r)) return false;
            g_last_visited = u->stop;
            if (r.kind == NUM_FLOAT) return stmt_int_elem_float(v, idx, a, u, r, pos);
            *a = u->op == TC_ASSIGN ? (int32_t)r.i : int_binary(u->op, *a, (int32_t)r.i);
          }
          g_last_visited = u->next;
          *pos = u->next;
          return true;
        }
      }
    }
  }
  Place p;
  if (!resolve(ctx, &u->place, &p)) return false;
  Num cur;
  if (!read_place(p, u->read_at, &cur)) return false;
  if (u->step) {
    if (cur.kind == NUM_FLOAT) cur.f += u->step;
    else cur.i = wrap_add((int32_t)cur.i, u->step);  // a byte keeps its low 8 bits when stored
    if (p.element) g_last_visited = u->read_at;
    write_place(p, cur);
  } else {
    Num v;
    if (!eval_operand(ctx, u->rhs, &v)) return false;
    g_last_visited = u->stop;
    if (u->op != TC_ASSIGN) {
      if (!num_binary(u->op, &cur, v)) return false;
      write_place(p, cur);
    } else {
      write_place(p, v);
    }
  }
  g_last_visited = u->next;
  *pos = u->next;
  return true;
}

}  // namespace engine

namespace engine {

bool fast_statement(CallContext* ctx, Token** pos) {
  if (g_walk_only) return false;
  Token* t = *pos;
  unsigned state;
  StmtUnit* u;
  if (t->engine_cache && (state = g_caches[t->engine_cache].stmt_state) != 0) {
    u = g_caches[t->engine_cache].stmt;
  } else {
    u = stmt_unit(t);
    state = g_caches[t->engine_cache].stmt_state;
  }
  if (state == 1) return run_stmt_unit(ctx, u, pos);
  if (state == 3) return fast_statement_walk(ctx, pos);
  return false;
}

bool fast_value(CallContext* ctx, Token* t, unsigned m, Num* out, Token** end, bool* bare) {
  if (g_walk_only) return false;
  ExprUnit* u = nullptr;
  bool risky = false;
  if (t->engine_cache) {
    const TokenCache& c = g_caches[t->engine_cache];
    if (c.expr_state == 1 && c.expr->m == m) u = c.expr;
    else if (c.expr_state == 2 && !c.expr_risky) return false;
    else u = expr_unit(t, m, &risky);
  } else {
    u = expr_unit(t, m, &risky);
  }
  if (u) {
    if (!run_expr_unit(ctx, u, out)) return false;
    *end = u->stop;
    if (bare) *bare = u->bare;
    return true;
  }
  if (!risky) return false;
  Token* s = fast_expr(ctx, t, m, true, out, bare);
  if (!s) return false;
  *end = s;
  return true;
}

}  // namespace engine
