// value.cpp - assignment, comparison and difference of values, and the
// conversion of literal text into values.
#include "data/value.h"

#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "data/memory.h"
#include "data/numeric.h"
#include "driver/errors.h"

namespace {

inline bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }
inline bool is_c_space(char c) { return is_blank(c) || c == '\v' || c == '\f'; }
inline bool is_digit(char c) { return c >= '0' && c <= '9'; }

inline int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

inline bool is_zero_scalar(Variable* v) {
  return var_dims(v) == 0 && var_is_numeric(v) && var_get_long(v) == 0;
}

// Copies the defined members of `from` into `to` (an empty list the
// caller owns), each assigned recursively.
void copy_members(MemberList* to, const MemberList* from) {
  for (const MemberEntry* e = from->first; e; e = e->next) {
    if (!var_is_defined(e->var, false)) continue;
    MemberCache c{};
    Variable* m = member_find_for_store(to, e->name, &c);
    var_assign(m, e->var);
  }
}

// ---- numbers ----------------------------------------------------------------

// Reads a decimal floating literal at p (after C white space): optional
// sign, digits, optional '.', digits (at least one digit in all), optional
// exponent.  Never reads "inf", "nan" or hexadecimal forms.  Returns the
// end, or p when there is none.
const char* read_decimal(const char* p, double* out) {
  const char* q = p;
  while (is_c_space(*q)) q++;
  const char* start = q;
  if (*q == '+' || *q == '-') q++;
  int digits = 0;
  while (is_digit(*q)) q++, digits++;
  if (*q == '.') {
    q++;
    while (is_digit(*q)) q++, digits++;
  }
  if (!digits) return p;
  if (*q == 'e' || *q == 'E') {
    const char* x = q + 1;
    if (*x == '+' || *x == '-') x++;
    if (is_digit(*x)) {
      while (is_digit(*x)) x++;
      q = x;
    }
  }
  size_t n = (size_t)(q - start);
  char small[80];
  char* buf = n < sizeof small ? small : static_cast<char*>(mem_alloc(n + 1));
  memcpy(buf, start, n);
  buf[n] = 0;
  *out = strtod(buf, nullptr);
  if (buf != small) mem_free(buf);
  return q;
}

struct NumberRead {
  const char* end;
  bool is_float;
  int32_t l;
  double f;
};

// The longer of the integer and the floating reading (a tie goes to the
// integer); with `float_only` just the floating one.  False when neither
// reads anything.
bool read_number(const char* p, bool float_only, NumberRead* r) {
  double f = 0.0;
  const char* fe = read_decimal(p, &f);
  const char* ie = p;
  int32_t l = 0;
  if (!float_only) l = parse_long(p, &ie, 0);
  if (ie > p && ie >= fe) {
    *r = {ie, false, l, 0.0};
    return true;
  }
  if (fe > p) {
    *r = {fe, true, 0, f};
    return true;
  }
  return false;
}

Variable* number_literal(const char* p, const char** end) {
  NumberRead r;
  if (!read_number(p, false, &r)) return nullptr;
  *end = r.end;
  return r.is_float ? var_new_float(r.f) : var_new_long(r.l);
}

Variable* array_literal(const char* p, const char** end) {
  const char* q = p + 1;
  Variable* arr = var_new(nullptr, QEL_INT, 1);
  bool is_float = false;
  int count = 0;
  for (;;) {
    while (is_blank(*q)) q++;
    NumberRead r;
    if (!read_number(q, is_float, &r)) {
      var_free(arr);
      return nullptr;
    }
    if (!is_float && r.is_float) {
      Variable* fa = var_new(nullptr, QEL_FLOAT, 1);
      for (int i = 0; i < count; i++) var_set_elem_float(fa, i, var_get_elem_long(arr, i));
      var_free(arr);
      arr = fa;
      is_float = true;
    }
    if (is_float)
      var_set_elem_float(arr, count, r.is_float ? r.f : (double)r.l);
    else
      var_set_elem_long(arr, count, r.l);
    count++;
    q = r.end;
    while (is_blank(*q)) q++;
    if (*q != ',') break;
    q++;
  }
  if (*q != '}') {
    var_free(arr);
    return nullptr;
  }
  *end = q + 1;
  return arr;
}

// ---- quoted text --------------------------------------------------------------

Variable* quoted_literal(const char* p, const char** end) {
  const char quote = *p;
  const char* q = p + 1;
  std::string bytes;
  for (;;) {
    char c = *q++;
    if (c == 0) return nullptr;
    if (c == quote) break;
    if (c != '\\' || quote == '`') {
      bytes.push_back(c);
      continue;
    }
    c = *q++;
    int v;
    switch (c) {
      case 0:
        return nullptr;
      case 'a': v = 7; break;
      case 'b': v = 8; break;
      case 'f': v = 12; break;
      case 'n': v = 10; break;
      case 'r': v = 13; break;
      case 't': v = 9; break;
      case 'v': v = 11; break;
      case 'x':
      case 'X':
        v = 0;
        for (int k = 0; k < 2 && hex_value(*q) >= 0; k++) v = v * 16 + hex_value(*q++);
        break;
      default:
        if (c >= '0' && c <= '7') {
          v = c - '0';
          for (int k = 0; k < 2 && *q >= '0' && *q <= '7'; k++) {
            int nv = v * 8 + (*q - '0');
            if (nv > 255) {
              v = 0;
              break;
            }
            v = nv;
            q++;
          }
        } else {
          v = (unsigned char)c;
        }
        break;
    }
    bytes.push_back((char)v);
  }
  *end = q;
  int n = (int)bytes.size();
  if (quote == '\'') {
    if (n == 0) return nullptr;
    if (n == 1) return var_new_byte((uint8_t)bytes[0]);
    Variable* v = var_new(nullptr, QEL_BYTE, 1);
    var_put_elems(v, bytes.data(), 0, n);
    return v;
  }
  bytes.push_back(0);
  Variable* v = var_new(nullptr, QEL_BYTE, 1);
  var_put_elems(v, bytes.data(), 0, n + 1);
  var_mark_string(v);
  return v;
}

}  // namespace

// ---- assignment -------------------------------------------------------------

// Structures are copied member by member.  The copy of the source is built
// apart before the destination changes and then put in place, so a source
// that lies inside the destination (x = x.inner) or that holds it
// (x.inner = x) is read as it was before the assignment.
static void assign_struct(Variable* d, Variable* s) {
  MemberList* sl = var_members(s);
  if (var_type(d) == QEL_STRUCT && var_dims(d) == 0 && var_members(d) == sl) return;
  MemberList fresh{};
  copy_members(&fresh, sl);
  var_set_shape(d, QEL_STRUCT, 0);
  member_take(var_members(d), &fresh);
}

namespace {

// A handle nothing but its owner holds, on a body nothing else shares.
inline bool held_alone(const Variable* v) {
  const VarData* b = v->body;
  return v->refs == 1 && !v->name && !v->is_element && b->ref_count == 1 && !b->parents &&
         !b->windowed;
}

// True when a copy of the members in l (assign_struct's) would be l itself:
// every member defined and held alone, an array a plain view whose base lies
// in its span (a copy shares its body at that base), a structure the same
// in turn.
bool copy_is_same(MemberList* l) {
  if (l->clean == g_member_epoch) return true;
  for (const MemberEntry* e = l->first; e; e = e->next) {
    const Variable* v = e->var;
    const VarData* b = v->body;
    if (b->type == QEL_UNKNOWN || v->refs != 1 || v->name || v->is_element) return false;
    if (b->dims == 0) {
      if (!held_alone(v) || (b->type == QEL_STRUCT && !copy_is_same(b->u.members))) return false;
    } else if (b->u.storage && (unsigned)(v->index - b->low) >= b->count) {
      return false;
    }
  }
  l->clean = g_member_epoch;
  return true;
}

}  // namespace

bool var_copy_is_itself(Variable* v) {
  if (v->refs != 1 || v->name || v->is_element) return false;
  VarData* b = v->body;
  if (b->type == QEL_UNKNOWN || b->parents || b->windowed) return false;
  if (b->dims >= 1) return !b->u.storage || (unsigned)(v->index - b->low) < b->count;
  if (b->ref_count != 1) return false;
  return b->type != QEL_STRUCT || copy_is_same(b->u.members);
}

void var_assign_take(Variable* d, Variable* s) {
  VarData* sb = s->body;
  if (sb->type == QEL_STRUCT && sb->dims == 0 && held_alone(s) && copy_is_same(sb->u.members)) {
    VarData* db = d->body;
    if (!d->is_element && db->dims == 0 && db->type <= QEL_STRUCT && db->ref_count == 1 &&
        !db->parents && !db->windowed) {
      // A plain undefined or structure destination takes the body whole;
      // its old one goes with the source.
      d->body = sb;
      s->body = db;
      var_free(s);
      return;
    }
    var_set_shape(d, QEL_STRUCT, 0);
    MemberList* dl = var_members(d);
    member_take(dl, sb->u.members);
    dl->clean = g_member_epoch;
  } else {
    var_assign(d, s);
  }
  var_free(s);
}

void var_assign(Variable* d, Variable* s) {
  VarData* db = d->body;
  VarData* sb = s->body;
  // Numbers between plain scalars: converted into the destination's type.
  if (!d->is_element && !s->is_element && db->dims == 0 && sb->dims == 0 && db->type >= QEL_BYTE &&
      sb->type >= QEL_BYTE) {
    if (db->type == sb->type) {
      db->u = sb->u;
      return;
    }
    switch (db->type) {
      case QEL_INT:
        db->u.l = var_get_long(s);
        return;
      case QEL_FLOAT:
        db->u.f = var_get_float(s);
        return;
      default:
        db->u.b = var_get_byte(s);
        return;
    }
  }

  int vs = var_dims(s);
  // An array into a plain scalar that nothing else holds: the destination
  // just takes the source's resolved body.  Reshaping the old body first
  // (the general path below) would build an array only to release it, and
  // releasing it first could release the source with it (x = x.arr).
  if (vs >= 1 && !d->is_element && db->dims == 0 && db->ref_count == 1 && !db->parents) {
    VarData* body = sb;
    int index = s->index;
    // A plain view whose base lies in its span (or with no storage)
    // resolves to itself; anything else may grow.
    if (s->is_element || (sb->u.storage && (unsigned)(index - sb->low) >= sb->count))
      var_resolve(s, &body, &index);
    body_retain(body);
    d->body = body;
    d->index = (int16_t)index;
    body_release(db);
    return;
  }
  bool s_numeric = var_is_numeric(s);
  // A row assigned a zero loses its elements.
  if (db->type != QEL_UNKNOWN && d->is_element && db->dims >= 2 && vs == 0 && s_numeric &&
      var_get_long(s) == 0) {
    var_clear(d);
    return;
  }
  if (vs == 0 && var_type(s) == QEL_STRUCT) {
    assign_struct(d, s);
    return;
  }
  int vd = var_dims(d);
  if (vd != vs || vd != 0 || !var_is_numeric(d) || !s_numeric) var_set_shape(d, var_type(s), vs);
  vd = var_dims(d);
  // A row takes the string flag through its array.  A plain destination
  // gives up its old body below and takes the source's, so marking the old
  // one would only change the handles still sharing it.
  if (s->body->is_string && vd != 0 && d->is_element) var_mark_string(d);

  if (vd == 0) {
    switch (var_type(d)) {
      case QEL_BYTE:
        var_set_byte(d, var_get_byte(s));
        break;
      case QEL_INT:
        var_set_long(d, var_get_long(s));
        break;
      case QEL_FLOAT:
        var_set_float(d, var_get_float(s));
        break;
      default:
        break;
    }
    return;
  }

  // Arrays by reference.
  VarData* body;
  int index;
  var_resolve(s, &body, &index);
  if (d->is_element) {
    var_set_row(d, body, index);
    return;
  }
  body_retain(body);
  VarData* old = d->body;
  d->body = body;
  d->index = (int16_t)index;
  body_release(old);
}

// ---- comparison -------------------------------------------------------------

int var_compare(Variable* a, Variable* b) {
  int va = var_dims(a), vb = var_dims(b);
  if (va != vb) {
    if (is_zero_scalar(a)) return var_is_null(b) ? 0 : -1;
    if (is_zero_scalar(b)) return var_is_null(a) ? 0 : 1;
    return va - vb;
  }
  if (va == 0) {
    VarType ta = var_type(a), tb = var_type(b);
    if (ta >= QEL_BYTE && tb >= QEL_BYTE) {
      if (ta == QEL_FLOAT || tb == QEL_FLOAT) return num::compare_float(var_get_float(a), var_get_float(b));
      return num::compare_int(var_get_long(a), var_get_long(b));
    }
    if (ta != tb) return 1;
    if (ta == QEL_UNKNOWN) return 0;
    MemberList* la = var_members(a);
    MemberList* lb = var_members(b);
    if (!la || !lb || la == lb) return 0;
    int ca = member_defined_count(la), cb = member_defined_count(lb);
    if (ca != cb) return ca - cb;
    for (MemberEntry* e = la->first; e; e = e->next) {
      if (!var_is_defined(e->var, false)) continue;
      Variable* m = member_find_atom(lb, e->name, false);
      if (!m) return 1;
      int r = var_compare(e->var, m);
      if (r) return r;
    }
    return 0;
  }
  VarData *ba, *bb;
  int ia, ib;
  var_resolve(a, &ba, &ia);
  var_resolve(b, &bb, &ib);
  if (ba == bb) return ia - ib;
  return reinterpret_cast<uintptr_t>(ba) < reinterpret_cast<uintptr_t>(bb) ? -1 : 1;
}

int32_t var_difference(Variable* a, Variable* b) {
  VarData *ba, *bb;
  int ia, ib;
  var_resolve(a, &ba, &ia);
  var_resolve(b, &bb, &ib);
  if (ba != bb) report_error(MSG_DIFFERENCE_OF_ARRAYS);
  return (int32_t)(ia - ib);
}

// ---- literal text -------------------------------------------------------------

int32_t parse_long(const char* text, const char** end, int base) {
  const char* p = text;
  while (is_blank(*p)) p++;
  bool prefix = p[0] == '0' && (p[1] == 'x' || p[1] == 'X');
  if (!(prefix && (base == 0 || base == 16)) && base != 16) {
    if (base < 0 || base == 1 || base > 36) {
      if (end) *end = text;
      return 0;
    }
    char* e;
    int saved = errno;
    long r = strtol(text, &e, base);
    errno = saved;
    if (end) *end = e;
    if (r > INT32_MAX) return INT32_MAX;
    if (r < INT32_MIN) return INT32_MIN;
    return (int32_t)r;
  }
  const char* q = prefix ? p + 2 : p;
  uint32_t v = 0;
  int n = 0;
  while (n < 16 && hex_value(*q) >= 0) {
    v = v * 16u + (uint32_t)hex_value(*q++);
    n++;
  }
  if (end) *end = n ? q : text;
  return (int32_t)v;
}

bool var_from_text(const char* text, bool whole, const char** end, Variable* dst) {
  const char* p = text;
  while (is_blank(*p)) p++;
  if (!*p) return false;
  const char* e = p;
  Variable* v;
  switch (*p) {
    case '"':
    case '\'':
    case '`':
      v = quoted_literal(p, &e);
      break;
    case '{':
      v = array_literal(p, &e);
      break;
    default:
      v = number_literal(p, &e);
      break;
  }
  if (!v) return false;
  bool ok = !whole || *e == 0;
  if (ok) {
    var_assign(dst, v);
    if (end) *end = e;
  }
  var_free(v);
  return ok;
}
