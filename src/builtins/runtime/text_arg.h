// text_arg.h - reading string arguments without leaving their arrays.
//
// A string argument is a byte array seen from its handle's position.  The
// helpers here find its characters and length with one memchr over the
// element storage, bounded by the array's end, so no routine ever reads
// past the storage even when a body lacks its terminating zero.  Element
// addresses stay valid only until the next operation that grows, cuts or
// re-types the body: take them after every argument check.
#pragma once

#include <cstring>
#include <string>

#include "data/variable.h"
#include "engine/api.h"

// The characters of a byte-array view: `p` is element 0 of the view,
// `avail` the number of elements from there to the array's end, `len` the
// number before the first zero byte (avail when there is none), and
// `terminated` whether that zero exists inside the array.
struct TextView {
  char* p;
  int avail;
  int len;
  bool terminated;
};

// The text of view `v` (a one-dimensional byte array with storage).  A
// length the body knows is taken without a scan, and one found by a scan
// is noted; a caller that writes a zero byte through `p` must call
// var_forget_text.
[[gnu::always_inline]] inline TextView text_of(Variable* v) {
  TextView t{nullptr, 0, 0, false};
  int n;
  int known = var_known_text_len(v);
  char* p = reinterpret_cast<char*>(var_view_fast(v, &n));
  if (p && known >= 0) {
    t.p = p;
    t.avail = n;
    t.len = known;
    t.terminated = true;
    return t;
  }
  if (!p) {
    n = var_span(v) + 1;
    if (n <= 0) return t;
    p = static_cast<char*>(var_elem_address(v, 0));
    if (!p) return t;
  }
  t.p = p;
  t.avail = n;
  const void* z = memchr(p, 0, (size_t)n);
  t.terminated = z != nullptr;
  t.len = z ? (int)(static_cast<const char*>(z) - p) : n;
  if (z) var_note_text_len(v, t.len);  // the next look needs no scan
  return t;
}

// The text of the argument slot s when it is a string seen without a
// handle (slot_chars); false otherwise.
[[gnu::always_inline]] inline bool text_slot(const engine::Value* s, TextView* t) {
  char* p;
  int n, known;
  if (!slot_chars(s, ARG_STRING, &p, &n, &known)) return false;
  if (known >= 0) *t = TextView{p, n, known, true};
  else *t = TextView{p, n, n, false};  // no zero before the array's end
  return true;
}

// The text of string argument i (ARG_STRING), found without a handle when
// the argument allows it; otherwise as text_of finds it after the check.
[[gnu::always_inline]] inline TextView text_arg(CallContext& ctx, int i) {
  TextView t;
  if (i >= 0 && i < ctx.argc && text_slot(&ctx.argv[i], &t)) return t;
  return text_of(arg_get_checked(ctx, i, ARG_STRING));
}

// A zero-terminated copy-free pointer to the text of `v` when it is
// terminated inside its array; otherwise the characters are copied into
// `spare` and its buffer is answered.  Empty text for an array without
// elements.
inline const char* text_cstr(Variable* v, std::string& spare, int* len = nullptr) {
  TextView t = text_of(v);
  if (len) *len = t.len;
  if (t.terminated) return t.p;
  spare.assign(t.p ? t.p : "", (size_t)t.len);
  return spare.c_str();
}

// text_cstr for string argument i, found without a handle when it can be.
inline const char* text_arg_cstr(CallContext& ctx, int i, std::string& spare) {
  TextView t = text_arg(ctx, i);
  if (t.terminated) return t.p;
  spare.assign(t.p ? t.p : "", (size_t)t.len);
  return spare.c_str();
}

// A new view of `v` positioned `offset` elements after v's own position.
// An element handle (a row of a larger array) is first turned into a plain
// view of that row, so the offset always applies.
inline Variable* view_at(Variable* v, int offset) {
  if (!v->is_element) return var_view(v, offset);
  Variable* row = var_view(v, 0);
  Variable* r = var_view(row, offset);
  var_free(row);
  return r;
}

// A new unnamed byte array marked as a string holding the `len` characters
// at `text` and a terminating zero.
inline Variable* new_string(const char* text, int len) {
  Variable* s = var_new(nullptr, QEL_BYTE, 1);
  var_mark_string(s);
  if (len > 0) var_put_elems(s, text, 0, len);
  var_set_elem_byte(s, len, 0);
  return s;
}
