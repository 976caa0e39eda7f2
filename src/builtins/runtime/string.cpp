// string.cpp - the string and memory builtins.
//
// Strings are byte arrays seen from a handle's position.  Where C answers a
// pointer into a string these answer a view of the same array there (so
// writing through it changes the string), or the integer 0 for no match;
// where C answers its destination these answer the destination array.
// Destinations grow to hold what is written: every copy first reads the
// last byte it will write (which makes the array cover it), then takes the
// element addresses, copies with memmove (arrays may overlap), and, unless
// that last byte is a zero, writes it again through the variable interface
// so that a string keeps its terminating zero; an append onto a known end
// (see strcat) writes its bytes and terminator in place instead.  Nothing
// reads or writes outside an array: lengths are found with memchr bounded
// by the array's end and counts larger than an array are cut to it.
#include <cstdint>
#include <cstring>
#include <string>

#include "builtins/runtime/text_arg.h"
#include "builtins/tables.h"
#include "data/value.h"
#include "driver/errors.h"

namespace {

inline uint8_t fold_upper(uint8_t c) { return (c >= 'a' && c <= 'z') ? (uint8_t)(c - 32) : c; }
inline uint8_t fold_lower(uint8_t c) { return (c >= 'A' && c <= 'Z') ? (uint8_t)(c + 32) : c; }

// Argument i read as a character: the low 8 bits of a number.
uint8_t char_arg(CallContext& ctx, int i) { return arg_byte(ctx, i); }

int32_t number_arg(CallContext& ctx, int i) { return arg_long(ctx, i); }

// The number of elements of a view from its position to the array's end.
int length_of(Variable* v) {
  int n = var_span(v) + 1;
  return n > 0 ? n : 0;
}

// Answers a view of `v` at `offset`, or the integer 0 when offset < 0.
void return_view(CallContext& ctx, Variable* v, long offset) {
  if (offset < 0) {
    return_long(ctx, 0);
    return;
  }
  return_var(ctx, view_at(v, (int)offset), RETURN_OWNED);
}

// Makes elements 0 .. total-1 of `dst` exist (total > 0) and answers the
// address of element 0.  The address is valid until the body changes again.
// More than one array can hold ends the run with message 71, as growing the
// array would; the check after growing keeps the copy inside the storage
// whatever happened.
uint8_t* cover(Variable* dst, int32_t total) {
  if (total > 65535) report_error(MSG_OUT_OF_MEMORY);
  var_forget_text(dst);  // the caller writes any bytes there
  var_get_elem_byte(dst, (int)total - 1);
  int avail;
  if (uint8_t* p = var_view_fast(dst, &avail)) {
    if (avail < total) report_error(MSG_OUT_OF_MEMORY);
    return p;
  }
  if (length_of(dst) < total) report_error(MSG_OUT_OF_MEMORY);
  return static_cast<uint8_t*>(var_elem_address(dst, 0));
}

// Writes the last byte of a copy again through the variable interface, so
// that the string rule runs on the destination.
void finish_copy(Variable* dst, int last) {
  uint8_t* p = static_cast<uint8_t*>(var_elem_address(dst, last));
  var_set_elem_byte(dst, last, *p);
}

// The set of the characters of a text (its terminator excluded).
struct CharSet {
  bool has[256] = {};
  explicit CharSet(const TextView& t) {
    for (int i = 0; i < t.len; ++i) has[(uint8_t)t.p[i]] = true;
  }
};

// ---- memory -----------------------------------------------------------------

void bi_memchr(CallContext& ctx) {
  Variable* a = arg_get_checked(ctx, 0, ARG_CHARS);
  uint8_t ch = char_arg(ctx, 1);
  int count;
  if (arg_count(ctx) > 2) {
    int32_t n = number_arg(ctx, 2);
    int len = length_of(a);
    count = n < 0 ? 0 : n > len ? len : (int)n;
  } else {
    var_mark_string(a);
    count = length_of(a);
  }
  if (count == 0) {
    return_long(ctx, 0);
    return;
  }
  const uint8_t* p = static_cast<const uint8_t*>(var_elem_address(a, 0));
  const void* hit = p ? memchr(p, ch, (size_t)count) : nullptr;
  return_view(ctx, a, hit ? static_cast<const uint8_t*>(hit) - p : -1);
}

// memcmp and memicmp: the difference of the first differing pair of bytes
// (folded to upper case when `fold`).
void compare_memory(CallContext& ctx, bool fold) {
  Variable* a = arg_get_checked(ctx, 0, ARG_CHARS);
  Variable* b = arg_get_checked(ctx, 1, ARG_CHARS);
  int32_t count = -1;
  if (arg_count(ctx) > 2) count = number_arg(ctx, 2);
  int la = length_of(a), lb = length_of(b);
  int n = la < lb ? la : lb;
  if (count >= 0 && count < n) n = (int)count;
  if (arg_count(ctx) > 2 && count <= 0) n = 0;
  const uint8_t* pa = static_cast<const uint8_t*>(var_elem_address(a, 0));
  const uint8_t* pb = static_cast<const uint8_t*>(var_elem_address(b, 0));
  int32_t result = 0;
  for (int i = 0; i < n; ++i) {
    uint8_t x = pa[i], y = pb[i];
    if (fold) {
      x = fold_upper(x);
      y = fold_upper(y);
    }
    if (x != y) {
      result = (int32_t)x - (int32_t)y;
      break;
    }
  }
  return_long(ctx, result);
}

void bi_memcmp(CallContext& ctx) { compare_memory(ctx, false); }
void bi_memicmp(CallContext& ctx) { compare_memory(ctx, true); }

// memcpy and memmove.
void bi_memcpy(CallContext& ctx) {
  Variable* dst = arg_get(ctx, 0);
  Variable* src = arg_get_checked(ctx, 1, ARG_CHARS);
  int len = length_of(src);
  int count = len;
  if (arg_count(ctx) > 2) {
    int32_t n = number_arg(ctx, 2);
    count = n < 0 ? 0 : n > len ? len : (int)n;
  }
  var_set_shape(dst, QEL_BYTE, 1);
  if (count > 0) {
    uint8_t* d = cover(dst, count);
    const uint8_t* s = static_cast<const uint8_t*>(var_elem_address(src, 0));
    memmove(d, s, (size_t)count);
    finish_copy(dst, count - 1);
  }
  return_var(ctx, dst, RETURN_COPY);
}

void bi_memset(CallContext& ctx) {
  Variable* dst = arg_get(ctx, 0);
  uint8_t ch = char_arg(ctx, 1);
  int32_t count = -1;
  if (arg_count(ctx) > 2) count = number_arg(ctx, 2);
  var_set_shape(dst, QEL_BYTE, 1);
  if (arg_count(ctx) <= 2) count = length_of(dst);
  if (count > 0) {
    uint8_t* d = cover(dst, count);
    memset(d, ch, (size_t)count);
    var_set_elem_byte(dst, (int)count - 1, ch);
  }
  return_var(ctx, dst, RETURN_COPY);
}

// ---- copying and appending --------------------------------------------------

// strcpy(dst, src) and strncpy(dst, src, n).
void bi_strcpy(CallContext& ctx) {
  Variable* src = arg_get_checked(ctx, 1, ARG_STRING);
  bool counted = arg_count(ctx) > 2;
  int32_t n = counted ? number_arg(ctx, 2) : 0;
  Variable* dst = arg_get(ctx, 0);
  var_set_shape(dst, QEL_BYTE, 1);
  var_mark_string(dst);
  const int start = var_text_start(dst);  // a text the copy continues
  int copy = text_of(src).len;
  int total = copy + 1;  // the characters and the terminator
  if (counted) {
    if (n <= 0) {
      return_var(ctx, dst, RETURN_COPY);
      return;
    }
    if (copy > n - 1) copy = (int)n - 1;
    total = (int)n;
  }
  uint8_t* d = cover(dst, total);
  const uint8_t* s = static_cast<const uint8_t*>(var_elem_address(src, 0));
  memmove(d, s, (size_t)copy);
  // The last byte written is a zero, so the string keeps its terminator.
  memset(d + copy, 0, (size_t)(total - copy));
  var_note_text_len(dst, copy, start);
  return_var(ctx, dst, RETURN_COPY);
}

// strcat(dst, src) and strncat(dst, src, n).
// A destination whose body knows where its text ends (the last strcat,
// strcpy or sprintf into it wrote that text) is not scanned again, so an
// append costs the bytes appended.
void bi_strcat(CallContext& ctx) {
  Variable* dst = arg_get_checked(ctx, 0, ARG_STRING);
  Variable* src = arg_get_checked(ctx, 1, ARG_STRING);
  int start;
  int at = var_known_text_len(dst, &start);  // before anything forgets it
  TextView from = text_of(src);
  int copy = from.len;
  if (arg_count(ctx) > 2) {
    int32_t n = number_arg(ctx, 2);
    if (n < 0) n = 0;
    if (copy > n) copy = (int)n;
  }
  if (at >= 0) {
    // The known text sits in a plain view whose base lies in the span, so
    // the bytes are written in place once the array reaches the new
    // terminator (growing it in the storage's size classes).  The chars go
    // before the last slot and the zero into it or before it, so the
    // string keeps its terminating zero.
    const int need = at + copy + 1;
    int avail = 0;
    uint8_t* d = var_view_fast(dst, &avail);
    if (avail < need) {
      if (need > 65535) report_error(MSG_OUT_OF_MEMORY);
      uint8_t* before = d;
      var_get_elem_byte(dst, need - 1);
      d = var_view_fast(dst, &avail);
      if (!d || avail < need) report_error(MSG_OUT_OF_MEMORY);
      // Only the destination's storage can have moved, but the source may
      // lie in it: the same body, or (as an element of a larger array) a row
      // that is the destination.
      if (d != before) from = text_of(src);
    }
    if (copy > 0) memmove(d + at, from.p, (size_t)copy);
    d[at + copy] = 0;
    var_note_text_len(dst, at + copy, start);
    return_var(ctx, dst, RETURN_COPY);
    return;
  }
  TextView t = text_of(dst);
  at = t.len;
  // An array that grows for the terminator ends in a new zero slot there,
  // so writing the zero again would change nothing.
  bool grows = t.avail < at + copy + 1;
  uint8_t* d = cover(dst, at + copy + 1);
  // Only the destination's storage can have moved (the source may lie in
  // it, as above).
  if (copy > 0) memmove(d + at, d != reinterpret_cast<uint8_t*>(t.p) ? text_of(src).p : from.p, (size_t)copy);
  if (!grows) var_set_elem_byte(dst, at + copy, 0);
  var_note_text_len(dst, at + copy);
  return_var(ctx, dst, RETURN_COPY);
}

// ---- searching --------------------------------------------------------------

void bi_strchr(CallContext& ctx) {
  Variable* s = arg_get_checked(ctx, 0, ARG_STRING);
  uint8_t ch = char_arg(ctx, 1);
  TextView t = text_of(s);
  int n = t.terminated ? t.len + 1 : t.len;  // the terminator is searched too
  const void* hit = n > 0 ? memchr(t.p, ch, (size_t)n) : nullptr;
  return_view(ctx, s, hit ? static_cast<const char*>(hit) - t.p : -1);
}

void bi_strrchr(CallContext& ctx) {
  Variable* s = arg_get_checked(ctx, 0, ARG_STRING);
  uint8_t ch = char_arg(ctx, 1);
  TextView t = text_of(s);
  long at = -1;
  if (ch == 0) {
    if (t.terminated) at = t.len;
  } else if (t.len > 0) {
    const void* hit = memrchr(t.p, ch, (size_t)t.len);
    if (hit) at = static_cast<const char*>(hit) - t.p;
  }
  return_view(ctx, s, at);
}

void bi_strpbrk(CallContext& ctx) {
  Variable* s = arg_get_checked(ctx, 0, ARG_STRING);
  Variable* accept = arg_get_checked(ctx, 1, ARG_STRING);
  TextView t = text_of(s);
  CharSet set(text_of(accept));
  long at = -1;
  for (int i = 0; i < t.len; ++i) {
    if (set.has[(uint8_t)t.p[i]]) {
      at = i;
      break;
    }
  }
  return_view(ctx, s, at);
}

void bi_strstr(CallContext& ctx) {
  Variable* s = arg_get_checked(ctx, 0, ARG_STRING);
  Variable* sub = arg_get_checked(ctx, 1, ARG_STRING);
  TextView t = text_of(s);
  TextView u = text_of(sub);
  long at = -1;
  if (u.len == 0) {
    at = 0;
  } else if (t.len >= u.len) {
    const void* hit = memmem(t.p, (size_t)t.len, u.p, (size_t)u.len);
    if (hit) at = static_cast<const char*>(hit) - t.p;
  }
  return_view(ctx, s, at);
}

// strspn (`in` set: count characters in the set) and strcspn.
void span_of(CallContext& ctx, bool in) {
  Variable* s = arg_get_checked(ctx, 0, ARG_STRING);
  Variable* chars = arg_get_checked(ctx, 1, ARG_STRING);
  TextView t = text_of(s);
  CharSet set(text_of(chars));
  int i = 0;
  while (i < t.len && set.has[(uint8_t)t.p[i]] == in) ++i;
  return_long(ctx, i);
}

void bi_strspn(CallContext& ctx) { span_of(ctx, true); }
void bi_strcspn(CallContext& ctx) { span_of(ctx, false); }

void bi_strlen(CallContext& ctx) { return_long(ctx, text_arg(ctx, 0).len); }

// ---- comparing --------------------------------------------------------------

// strcmp(a, b) and strncmp(a, b, n): -1, 0 or 1 by the first differing
// unsigned byte, up to and including the second string's terminator.
inline int text_order(const TextView& ta, const TextView& tb, int32_t limit) {
  if (limit <= 0) return 0;
  int common = ta.len < tb.len ? ta.len : tb.len;
  int k = common < limit ? common : (int)limit;
  int r = k > 0 ? memcmp(ta.p, tb.p, (size_t)k) : 0;
  if (r == 0 && k < limit) r = ta.len - tb.len;  // a terminator meets a character
  return r < 0 ? -1 : r > 0 ? 1 : 0;
}

void bi_strcmp(CallContext& ctx) {
  TextView ta = text_arg(ctx, 0), tb = text_arg(ctx, 1);
  int32_t limit = INT32_MAX;
  if (arg_count(ctx) > 2) limit = number_arg(ctx, 2);
  return_long(ctx, text_order(ta, tb, limit));
}

bool fast_strcmp(const engine::Value* argv, int argc, engine::Value* out) {
  TextView ta, tb;
  int32_t limit = INT32_MAX;
  if (!text_slot(&argv[0], &ta) || !text_slot(&argv[1], &tb)) return false;
  if (argc > 2 && !slot_long(&argv[2], &limit)) return false;
  *out = engine::vint(text_order(ta, tb, limit));
  return true;
}

// stricmp, strcmpi, strnicmp, strncmpi: letters a to z folded to upper
// case; the difference of the first differing pair.
void bi_stricmp(CallContext& ctx) {
  TextView ta = text_arg(ctx, 0), tb = text_arg(ctx, 1);
  int32_t limit = INT32_MAX;
  if (arg_count(ctx) > 2) limit = number_arg(ctx, 2);
  int32_t result = 0;
  for (int32_t i = 0; i < limit; ++i) {
    uint8_t x = i < ta.len ? fold_upper((uint8_t)ta.p[i]) : 0;
    uint8_t y = i < tb.len ? fold_upper((uint8_t)tb.p[i]) : 0;
    if (x != y) {
      result = (int32_t)x - (int32_t)y;
      break;
    }
    if (x == 0) break;
  }
  return_long(ctx, result);
}

// strlwr and strupr: in place over the string's characters.
void change_case(CallContext& ctx, bool upper) {
  Variable* s = arg_get_checked(ctx, 0, ARG_STRING);
  TextView t = text_of(s);
  // Letters only change into letters, so the text keeps its end.
  for (int i = 0; i < t.len; ++i) {
    uint8_t c = (uint8_t)t.p[i];
    t.p[i] = (char)(upper ? fold_upper(c) : fold_lower(c));
  }
  return_var(ctx, s, RETURN_COPY);
}

void bi_strlwr(CallContext& ctx) { change_case(ctx, false); }
void bi_strupr(CallContext& ctx) { change_case(ctx, true); }

// ---- tokenizing -------------------------------------------------------------

// The string of the tokenizing under way: a view holding a counted
// reference to its array, and the index where the next search starts.
Variable* g_tok_string = nullptr;
int g_tok_next = 0;

void bi_strtok(CallContext& ctx) {
  if (arg_is_number(ctx, 0) && arg_long(ctx, 0) == 0) {
    // 0: continue with the remembered string.
  } else {
    Variable* s = arg_get(ctx, 0);
    if (var_dims(s) >= 1 && var_is_null(s)) {
      // An array without storage keeps the tokenizing as it is.
    } else if (var_dims(s) == 0 && var_is_numeric(s) && var_is_null(s)) {
      // (a zero that is not a plain number: continue as well)
    } else {
      s = arg_get_checked(ctx, 0, ARG_STRING);
      Variable* held = view_at(s, 0);
      var_free(g_tok_string);
      g_tok_string = held;
      g_tok_next = 0;
    }
  }
  TextView delims = text_arg(ctx, 1);
  if (!g_tok_string || var_is_null(g_tok_string)) {
    return_long(ctx, 0);
    return;
  }
  CharSet set(delims);
  // The rest of the string from where the last call stopped, up to its
  // next zero byte; the array may have been cut short meanwhile.
  int avail = length_of(g_tok_string);
  if (g_tok_next > avail) g_tok_next = avail;
  int i = g_tok_next;
  const uint8_t* p = static_cast<const uint8_t*>(var_elem_address(g_tok_string, 0));
  const void* z = memchr(p + i, 0, (size_t)(avail - i));
  int len = z ? (int)(static_cast<const uint8_t*>(z) - p) : avail;
  while (i < len && set.has[p[i]]) ++i;
  if (i >= len) {
    g_tok_next = i;
    return_long(ctx, 0);
    return;
  }
  int start = i;
  while (i < len && !set.has[p[i]]) ++i;
  if (i < len) {
    var_set_elem_byte(g_tok_string, i, 0);
    g_tok_next = i + 1;
  } else {
    g_tok_next = i;
  }
  return_view(ctx, g_tok_string, start);
}

void bi_strerror(CallContext& ctx) {
  const char* text = strerror(number_arg(ctx, 0));
  return_var(ctx, new_string(text, (int)strlen(text)), RETURN_OWNED);
}

const BuiltinEntry kRows[] = {
    {"memchr", bi_memchr, 2, 3},      {"memcmp", bi_memcmp, 2, 3},
    {"memcpy", bi_memcpy, 2, 3},      {"memicmp", bi_memicmp, 2, 3},
    {"memmove", bi_memcpy, 2, 3},     {"memset", bi_memset, 2, 3},
    {"strcat", bi_strcat, 2, 2},      {"strchr", bi_strchr, 2, 2},
    {"strcmp", bi_strcmp, 2, 2, fast_strcmp},      {"strcmpi", bi_stricmp, 2, 2},
    {"strcpy", bi_strcpy, 2, 2},      {"strcspn", bi_strcspn, 2, 2},
    {"strerror", bi_strerror, 1, 1},  {"stricmp", bi_stricmp, 2, 2},
    {"strlen", bi_strlen, 1, 1},      {"strlwr", bi_strlwr, 1, 1},
    {"strncat", bi_strcat, 3, 3},     {"strncmp", bi_strcmp, 3, 3, fast_strcmp},
    {"strncmpi", bi_stricmp, 3, 3},   {"strncpy", bi_strcpy, 3, 3},
    {"strnicmp", bi_stricmp, 3, 3},   {"strpbrk", bi_strpbrk, 2, 2},
    {"strrchr", bi_strrchr, 2, 2},    {"strspn", bi_strspn, 2, 2},
    {"strstr", bi_strstr, 2, 2},      {"strtok", bi_strtok, 2, 2},
    {"strupr", bi_strupr, 1, 1},
};

}  // namespace

Rows string_rows() { return Rows(kRows); }
