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

#include "data/variable.h"
#include "driver/errors.h"
#include "engine/arith.h"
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
      if (y == 0) report_error(MSG_54);
      a->i = x / y;
      return true;
    case TC_MOD:
      if (y == 0) report_error(MSG_54);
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
      if (y == 0.0) report_error(MSG_54);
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
  switch (b->type) {
    case QEL_INT:
      out->i = b->u.l;
      out->kind = NUM_INT;
      return nx;
    case QEL_FLOAT:
      out->f = b->u.f;
      out->kind = NUM_FLOAT;
      return nx;
    case QEL_BYTE:
      out->i = b->u.b;
      out->kind = NUM_BYTE;
      return nx;
    default:
      return nullptr;
  }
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
            out->i = out->kind == NUM_BYTE ? (~(uint32_t)out->i & 0xFF) : ~(int32_t)out->i;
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

bool fast_statement(CallContext* ctx, Token** pos) {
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
