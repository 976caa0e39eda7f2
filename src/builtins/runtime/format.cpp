// format.cpp - formatted output and input: the printf and scanf families.
//
// Script values are bytes, 32-bit integers, doubles and strings, so a
// script format carries no length modifiers; the engine supplies the right
// native types itself and rejects anything it does not know.
//
// Output walks the script format once.  Literal text is copied; each
// conversion is rebuilt as a one-conversion native format and handed to
// snprintf together with one typed value (and the '*' values), the text
// collecting in a reused buffer that grows as measured.  Nothing reaches
// the stream or the destination before every argument of the call has been
// checked, so a bad argument anywhere stops the script before anything is
// written.  Text for a stream is not all held, though: once it passes
// 64 KiB, or at a field whose written width or precision passes 65535, the
// rest of the format is checked without formatting, and from then on the
// text goes out as the walk goes; such a wide field the C library writes
// to the stream itself.  A string destination never holds more than 65534
// characters, so a wide field there is measured (or, by its width, known
// too long) rather than built.  A number with such a precision would make
// the C library build all its digits in memory, so its text is made from
// the library's text at a precision that already holds every exact digit,
// and the zeros the library would add are written, or counted, as runs.
// sprintf(s, "%s...", s, ...) onto a string
// whose end is known leaves that text in place and formats only the rest
// after it, so such an append costs the bytes it adds.
//
// Input first translates the whole format into pieces, one per conversion,
// fetching the receiving variables and giving them their types; every
// format error is reported before anything is read.  Then the C library's
// scanner runs piece by piece ("literal%n%conv%n"), the %n counts telling
// how far each piece read; strings are received into buffers the scanner
// allocates to fit ('m') and character fields into buffers of exactly their
// width, so no input can overrun one.
// Finally the first R results are stored into their variables.
#include "builtins/runtime/format.h"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <climits>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <vector>

#include "builtins/runtime/stream.h"
#include "builtins/runtime/text_arg.h"
#include "builtins/runtime/varargs.h"
#include "builtins/tables.h"
#include "data/variable.h"
#include "driver/errors.h"
#include "platform/console/console.h"

namespace {

// ---- shared -----------------------------------------------------------------

// Where the conversion arguments come from: the builtin's own arguments
// from a position on, or the arguments of the call a va_list names.
struct ArgFeed {
  CallContext* call;
  int next;

  // The next argument, checked (message 50 when there is none).
  Variable* get(int check) { return arg_get_checked(*call, next++, check); }
  // The next argument as a number (ARG_NUMBER), without a handle for it.
  int32_t get_long() { return arg_long(*call, next++); }
  double get_float() { return arg_float(*call, next++); }
  uint8_t get_byte() { return arg_byte(*call, next++); }
};

ArgFeed make_feed(CallContext& ctx, int format_index, bool use_va) {
  if (!use_va) return ArgFeed{&ctx, format_index + 1};
  VaSource src = va_read(arg_get(ctx, format_index + 1));
  return ArgFeed{src.call, src.index};
}

// The characters of a string variable from its current position up to its
// terminator (or the end of its storage), copied into `into` so that no
// later change of the variable can move them.
const char* copy_text(Variable* v, std::string& into) {
  int avail;
  if (const char* q = reinterpret_cast<const char*>(var_view_fast(v, &avail))) {
    const void* z = memchr(q, 0, static_cast<size_t>(avail));
    into.clear();  // the storage is kept, so a short text is copied in place
    into.append(q, z ? static_cast<size_t>(static_cast<const char*>(z) - q) : static_cast<size_t>(avail));
    return into.c_str();
  }
  const char* p = static_cast<const char*>(var_data_address(v));
  int high = var_span(v);
  size_t limit = p && high >= 0 ? static_cast<size_t>(high) + 1 : 0;
  into.assign(p ? p : "", p ? strnlen(p, limit) : 0);
  return into.c_str();
}

// The characters of a %s argument where they lie; a copy only when the
// storage holds no terminator (a marked string always does).
const char* string_arg(Variable* v, std::string& spare) {
  const char* p = static_cast<const char*>(var_data_address(v));
  int high = var_span(v);
  if (!p || high < 0) return "";
  size_t limit = static_cast<size_t>(high) + 1;
  if (memchr(p, 0, limit)) return p;
  spare.assign(p, limit);
  return spare.c_str();
}

// ---- output -----------------------------------------------------------------

// A conversion whose written width or precision passes this is never built
// in memory: to a stream the C library writes it itself, and a string
// destination cannot hold it (or is measured first).
constexpr unsigned long kWideField = 65535;
// Text bound for a stream is written out once it passes this much.
constexpr size_t kFlushAt = 64 * 1024;
// The longest text a string destination holds, terminator excluded.
constexpr size_t kMaxText = 65534;

// The text of one output call; kept between calls so that steady printing
// does not allocate.  `data` always has room for a terminator after `len`.
// With a `stream`, text is written there as the walk goes once everything
// after it has been checked; `total` counts what was written so far.
struct OutBuf {
  std::vector<char> data = std::vector<char>(512);
  size_t len = 0;
  FILE* stream = nullptr;
  bool checked = false;    // the rest of the format and its arguments are known good
  bool too_long = false;   // a destination's text passed kMaxText
  bool write_failed = false;
  bool has_zero = false;   // a %c wrote a zero byte
  int kept = 0;            // sprintf: characters of the destination's own
                           // text left in place before this text
  size_t total = 0;

  void reserve(size_t more) {
    if (data.size() - len >= more + 1) return;
    grow(more);
  }
  [[gnu::noinline]] void grow(size_t more) {
    try {
      data.resize(std::max(data.size() * 2, len + more + 1));
    } catch (const std::bad_alloc&) {
      report_error(MSG_OUT_OF_MEMORY);
    }
  }
  void append(const char* p, size_t n) {
    reserve(n);
    memcpy(data.data() + len, p, n);
    len += n;
  }
  void terminate() { data[len] = 0; }
  // Writes the text held so far to the stream.
  void flush() {
    if (len && fwrite(data.data(), 1, len, stream) != len) write_failed = true;
    total += len;
    len = 0;
  }
};

OutBuf g_out;
std::string g_format;   // the script format of the current call
std::string g_spec;     // the native format of one conversion
std::string g_spare;    // an unterminated %s argument

template <class T>
int call_snprintf(char* at, size_t room, const char* spec, int stars, const int* star, T value) {
  if (stars == 0) return snprintf(at, room, spec, value);
  if (stars == 1) return snprintf(at, room, spec, star[0], value);
  return snprintf(at, room, spec, star[0], star[1], value);
}

// Appends one conversion formatted by the C library; false when it fails.
template <class T>
bool emit(OutBuf& out, const char* spec, int stars, const int* star, T value) {
  for (;;) {
    size_t room = out.data.size() - out.len;
    char* at = out.data.data() + out.len;
    int r = call_snprintf(at, room, spec, stars, star, value);
    if (r < 0) return false;
    if (static_cast<size_t>(r) < room) {
      out.len += static_cast<size_t>(r);
      return true;
    }
    out.reserve(static_cast<size_t>(r));
  }
}

// A conversion with a written width of `width` or precision of `precision`
// past kWideField: written by the C library straight to the stream, or for
// a destination measured first and kept only when it fits.
template <class T>
bool emit_wide(OutBuf& out, unsigned long width, const char* spec, int stars, const int* star,
               T value) {
  if (out.stream) {
    out.flush();
    int r;
    if (stars == 0) r = fprintf(out.stream, spec, value);
    else if (stars == 1) r = fprintf(out.stream, spec, star[0], value);
    else r = fprintf(out.stream, spec, star[0], star[1], value);
    if (r < 0) {
      if (ferror(out.stream)) out.write_failed = true;
      return false;
    }
    out.total += static_cast<size_t>(r);
    return true;
  }
  if (out.too_long) return true;
  if (width > kMaxText) {  // at least that long
    out.too_long = true;
    return true;
  }
  int r = call_snprintf(nullptr, 0, spec, stars, star, value);
  if (r < 0) return false;
  if (out.len + static_cast<size_t>(r) > kMaxText) {
    out.too_long = true;
    return true;
  }
  return emit(out, spec, stars, star, value);
}

// Every double's exact decimal form has at most 1074 digits after the
// point and 767 significant ones, so past this precision the C library
// only adds zeros: 1.0 with "%.N" is "1." and N zeros, and "%.Ng" takes
// those zeros away again.
constexpr unsigned long kExactDigits = 1100;

// Appends `n` copies of `c`: to the stream (false when the write failed)
// or to the text.
bool put_run(OutBuf& out, char c, size_t n) {
  if (!out.stream) {
    out.reserve(n);
    memset(out.data.data() + out.len, c, n);
    out.len += n;
    return true;
  }
  static char block[4096];
  while (n) {
    size_t k = std::min(n, sizeof block);
    memset(block, c, k);
    if (fwrite(block, 1, k, out.stream) != k) return false;
    n -= k;
  }
  return true;
}

bool put_text(OutBuf& out, const char* p, size_t n) {
  if (!out.stream) {
    out.append(p, n);
    return true;
  }
  return n == 0 || fwrite(p, 1, n, out.stream) == n;
}

// A finite float conversion (letter e, f, g, E or G) whose written
// precision passes kWideField, with the field `width` (negative: left
// aligned), the flags `flags` and the zero flag: the C library's text,
// made from its text at kExactDigits and the zeros it would add, without
// holding them.  False, with nothing written, when the field is longer
// than the C library can count (INT_MAX), as the library itself fails.
bool emit_long_precision(OutBuf& out, const std::string& flags, bool zero, long width,
                         unsigned long precision, char letter, double value) {
  char spec[16];
  snprintf(spec, sizeof spec, "%%%s.%lu%c", flags.c_str(), kExactDigits, letter);
  char text[kExactDigits + 400];
  int n = snprintf(text, sizeof text, spec, value);
  if (n < 0 || static_cast<size_t>(n) >= sizeof text) return false;
  bool alt = flags.find('#') != std::string::npos;
  bool left = width < 0 || flags.find('-') != std::string::npos;
  unsigned long field = static_cast<unsigned long>(width < 0 ? -width : width);
  // Where the zeros go: before an exponent, or at the end.
  size_t split = static_cast<size_t>(n);
  unsigned long extra = precision - kExactDigits;
  if (letter == 'g' || letter == 'G') {
    if (!alt) extra = 0;  // trailing zeros are taken away
  }
  if (letter != 'f') {
    const char* e = strpbrk(text, "eE");
    if (e) split = static_cast<size_t>(e - text);
  }
  unsigned long length = static_cast<unsigned long>(n) + extra;
  unsigned long total = std::max(field, length);
  if (total > INT_MAX) return false;
  unsigned long pad = total - length;
  size_t sign = (text[0] == '-' || text[0] == '+' || text[0] == ' ') ? 1 : 0;
  if (!out.stream) {
    if (out.too_long) return true;
    if (out.len + total > kMaxText) {
      out.too_long = true;
      return true;
    }
  } else {
    out.flush();
  }
  bool ok = true;
  if (!left && !zero) ok = put_run(out, ' ', pad);
  ok = ok && put_text(out, text, sign);
  if (!left && zero) ok = ok && put_run(out, '0', pad);
  ok = ok && put_text(out, text + sign, split - sign) && put_run(out, '0', extra) &&
       put_text(out, text + split, static_cast<size_t>(n) - split);
  if (left) ok = ok && put_run(out, ' ', pad);
  if (out.stream) {
    if (!ok) {
      out.write_failed = true;
      return false;
    }
    out.total += total;
  }
  return true;
}

// A '*' width or precision: the value cut to a 16-bit integer.
int star_value(ArgFeed& feed) {
  uint32_t v = static_cast<uint32_t>(feed.get_long());
  return static_cast<int16_t>(static_cast<uint16_t>(v));
}

// The conversions without flags, width or precision that are formatted
// here directly; false for the others.
bool plain_conversion(char letter, ArgFeed& feed, OutBuf& out) {
  switch (letter) {
    case 'd':
    case 'i': {
      int32_t v = feed.get_long();
      out.reserve(12);
      char* at = out.data.data() + out.len;
      out.len += static_cast<size_t>(std::to_chars(at, at + 12, v).ptr - at);
      return true;
    }
    case 's': {
      const char* s = string_arg(feed.get(ARG_STRING), g_spare);
      out.append(s, strlen(s));
      return true;
    }
    case 'c': {
      char c = static_cast<char>(feed.get_byte());
      if (c == 0) out.has_zero = true;
      out.append(&c, 1);
      return true;
    }
    default:
      return false;
  }
}

// Walks the format from `p` to its end as format_text does, fetching and
// checking every argument but formatting nothing, so that every error it
// can report is reported before any text of the call is written.
void check_rest(const char* p, ArgFeed feed) {
  while ((p = strchr(p, '%'))) {
    ++p;
    if (*p == '%') {
      ++p;
      continue;
    }
    while (*p == '+' || *p == '-' || *p == ' ' || *p == '#') ++p;
    if (*p == '*') {
      ++p;
      star_value(feed);
    } else {
      while (*p >= '0' && *p <= '9') ++p;
    }
    if (*p == '.') {
      ++p;
      if (*p == '*') {
        ++p;
        star_value(feed);
      } else {
        while (*p >= '0' && *p <= '9') ++p;
      }
    }
    switch (*p) {
      case 'c': case 'd': case 'i': case 'o': case 'u': case 'x': case 'X':
      case 'e': case 'f': case 'g': case 'E': case 'G':
        feed.get(ARG_NUMBER);
        break;
      case 's':
        feed.get(ARG_STRING);
        break;
      default:
        report_error(MSG_PRINTF_UNKNOWN_TYPE, *p);
    }
    ++p;
  }
}

// A written width or precision: its value, at most ULONG_MAX / 10.
unsigned long digits_value(const char* p, const char* end) {
  unsigned long v = 0;
  for (; p < end; ++p) v = std::min(v * 10 + static_cast<unsigned long>(*p - '0'), ULONG_MAX / 10);
  return v;
}

// Formats `fmt` (terminated) with arguments from `feed` onto `out`.  False
// when a conversion failed in the C library; the walk still completes so
// that every argument is checked.
bool format_text(const char* fmt, ArgFeed& feed, OutBuf& out) {
  bool ok = true;
  const char* p = fmt;
  for (;;) {
    const char* pct = strchr(p, '%');
    if (!pct) {
      if (*p) out.append(p, strlen(p));
      break;
    }
    if (pct != p) out.append(p, static_cast<size_t>(pct - p));
    // Text for a stream goes out as it grows, once the rest is known good.
    if (out.stream && out.len > kFlushAt) {
      if (!out.checked) check_rest(pct, feed);
      out.checked = true;
      out.flush();
    }
    p = pct + 1;
    // A bare %d, %i, %s or %c needs no native format.
    if ((*p == 'd' || *p == 'i' || *p == 's' || *p == 'c') && plain_conversion(*p, feed, out)) {
      ++p;
      continue;
    }
    if (*p == '%') {
      out.append("%", 1);
      ++p;
      continue;
    }
    const char* conversion = pct;
    ArgFeed at_conversion = feed;
    g_spec.assign(1, '%');
    while (*p == '+' || *p == '-' || *p == ' ' || *p == '#') g_spec.push_back(*p++);
    const size_t flags_end = g_spec.size();
    int star[2];
    int stars = 0;
    unsigned long width = 0, precision = 0;
    bool zero = *p == '0';  // a width written with a leading zero
    bool star_width = *p == '*';
    if (*p == '*') {
      g_spec.push_back(*p++);
      star[stars++] = star_value(feed);
    } else {
      const char* d = p;
      while (*p >= '0' && *p <= '9') g_spec.push_back(*p++);
      width = digits_value(d, p);
    }
    if (*p == '.') {
      g_spec.push_back(*p++);
      if (*p == '*') {
        g_spec.push_back(*p++);
        star[stars++] = star_value(feed);
      } else {
        const char* d = p;
        while (*p >= '0' && *p <= '9') g_spec.push_back(*p++);
        precision = digits_value(d, p);
      }
    }
    char letter = *p;
    // A bare %d, %s or %c needs no C library call.
    if (g_spec.size() == 1 && plain_conversion(letter, feed, out)) {
      ++p;
      continue;
    }
    // A field too wide to build: everything after it is checked first, so
    // that nothing is written for a call that then fails.
    bool wide = width > kWideField || precision > kWideField;
    if (wide && out.stream && !out.checked) {
      check_rest(conversion, at_conversion);
      out.checked = true;
    }
    switch (letter) {
      case 'c': {
        g_spec.push_back('c');
        int c = feed.get_byte();
        if (c == 0) out.has_zero = true;
        ok = (wide ? emit_wide(out, width, g_spec.c_str(), stars, star, c)
                   : emit(out, g_spec.c_str(), stars, star, c)) && ok;
        break;
      }
      case 'd':
      case 'i': {
        g_spec.push_back(letter);
        int v = feed.get_long();
        ok = (wide ? emit_wide(out, width, g_spec.c_str(), stars, star, v)
                   : emit(out, g_spec.c_str(), stars, star, v)) && ok;
        break;
      }
      case 'o':
      case 'u':
      case 'x':
      case 'X': {
        // The 32-bit two's-complement pattern.
        g_spec.push_back(letter);
        unsigned v = static_cast<uint32_t>(feed.get_long());
        ok = (wide ? emit_wide(out, width, g_spec.c_str(), stars, star, v)
                   : emit(out, g_spec.c_str(), stars, star, v)) && ok;
        break;
      }
      case 'e':
      case 'f':
      case 'g':
      case 'E':
      case 'G': {
        g_spec.push_back(letter);
        double v = feed.get_float();
        // A written precision too long to build, on a number: the C
        // library would build every digit in memory.
        if (precision > kWideField && std::isfinite(v)) {
          if (width > INT_MAX || precision > INT_MAX) {
            ok = false;  // as the C library answers a number it cannot count
            break;
          }
          long field = star_width ? star[0] : static_cast<long>(width);
          ok = emit_long_precision(out, g_spec.substr(1, flags_end - 1), zero, field, precision,
                                   letter, v) && ok;
          break;
        }
        ok = (wide ? emit_wide(out, width, g_spec.c_str(), stars, star, v)
                   : emit(out, g_spec.c_str(), stars, star, v)) && ok;
        break;
      }
      case 's': {
        g_spec.push_back('s');
        const char* s = string_arg(feed.get(ARG_STRING), g_spare);
        ok = (wide ? emit_wide(out, width, g_spec.c_str(), stars, star, s)
                   : emit(out, g_spec.c_str(), stars, star, s)) && ok;
        break;
      }
      default:
        report_error(MSG_PRINTF_UNKNOWN_TYPE, letter);
    }
    ++p;
  }
  out.terminate();
  return ok;
}

// Formats the format at argument `format_index` of `ctx` into g_out; with
// a `stream`, long text goes there as the walk goes (see OutBuf).  With a
// destination `dest` (sprintf), a format that starts with a bare %s whose
// argument is `dest` itself, at its own position and with a known end,
// leaves that text where it lies: g_out.kept receives its length and only
// the rest of the format is formatted, to be stored after it.
bool format_call(CallContext& ctx, int format_index, bool use_va, FILE* stream = nullptr,
                 Variable* dest = nullptr) {
  Variable* format = arg_get_checked(ctx, format_index, ARG_STRING);
  // Reading plain numbers changes no array, so with only those to follow
  // the format's own characters stay where they are while it is walked.
  bool steady = !use_va;
  for (int i = format_index + 1; steady && i < arg_count(ctx); ++i) steady = arg_is_number(ctx, i);
  const char* fmt = nullptr;
  if (steady) {
    TextView t = text_of(format);
    if (t.terminated) fmt = t.p;
  }
  if (!fmt) fmt = copy_text(format, g_format);
  ArgFeed feed = make_feed(ctx, format_index, use_va);
  g_out.kept = 0;
  if (dest && fmt[0] == '%' && fmt[1] == 's' && format_index + 1 < arg_count(ctx)) {
    const Variable* a = arg_get(ctx, format_index + 1);
    int at = var_known_text_len(dest);
    if (at >= 0 && a->body == dest->body && a->index == dest->index && !a->is_element) {
      feed.get(ARG_STRING);
      fmt += 2;
      g_out.kept = at;
    }
  }
  g_out.len = 0;
  g_out.stream = stream;
  g_out.checked = false;
  g_out.too_long = false;
  g_out.write_failed = false;
  g_out.has_zero = false;
  g_out.total = 0;
  if (stream == stderr) fflush(stdout);
  return format_text(fmt, feed, g_out);
}

// Writes what is left of g_out to its stream: the number of characters
// the call wrote, or -1.
int32_t write_out(bool ok) {
  g_out.flush();
  if (!ok || g_out.write_failed || ferror(g_out.stream)) return -1;
  return static_cast<int32_t>(std::min<size_t>(g_out.total, INT32_MAX));
}

// Stores g_out with its terminator at index g_out.kept of `dest`, made a
// string: after the text format_call left in place.
int32_t store_out(Variable* dest, bool ok) {
  const int kept = g_out.kept;
  if (var_type(dest) != QEL_BYTE || var_dims(dest) != 1) var_set_shape(dest, QEL_BYTE, 1);
  if (!var_is_string(dest)) var_mark_string(dest);
  const int start = var_text_start(dest);  // a text this one continues
  const size_t len = static_cast<size_t>(kept) + g_out.len;
  if (g_out.too_long || len > kMaxText) report_error(MSG_OUT_OF_MEMORY);
  // The text and its terminator go straight into a plain view that already
  // holds them; the last byte is the zero, so the string keeps its own.
  const int n = static_cast<int>(g_out.len + 1);
  int avail;
  if (uint8_t* d = var_view_fast(dest, &avail); d && avail - kept >= n) {
    var_forget_text(dest);
    memcpy(d + kept, g_out.data.data(), static_cast<size_t>(n));
  } else {
    var_put_elems(dest, g_out.data.data(), kept, n);
  }
  // The text ends at its own length unless a %c put a zero in it.
  if (!g_out.has_zero) var_note_text_len(dest, static_cast<int>(len), start);
  return ok ? static_cast<int32_t>(len) : -1;
}

void bi_printf(CallContext& ctx) {
  bool ok = format_call(ctx, 0, false, stdout);
  return_long(ctx, write_out(ok));
}

void bi_vprintf(CallContext& ctx) {
  bool ok = format_call(ctx, 0, true, stdout);
  return_long(ctx, write_out(ok));
}

void bi_fprintf(CallContext& ctx) {
  FILE* fp = stream_arg(ctx, 0);
  bool ok = format_call(ctx, 1, false, fp);
  return_long(ctx, write_out(ok));
}

void bi_vfprintf(CallContext& ctx) {
  FILE* fp = stream_arg(ctx, 0);
  bool ok = format_call(ctx, 1, true, fp);
  return_long(ctx, write_out(ok));
}

// sprintf(s, "%s...", s, ...) appends: the text s holds stays in place.
void bi_sprintf(CallContext& ctx) {
  Variable* dest = arg_get(ctx, 0);
  bool ok = format_call(ctx, 1, false, nullptr, dest);
  return_long(ctx, store_out(dest, ok));
}

void bi_vsprintf(CallContext& ctx) {
  bool ok = format_call(ctx, 1, true);
  return_long(ctx, store_out(arg_get(ctx, 0), ok));
}

// ---- input ------------------------------------------------------------------

enum ScanKind : uint8_t {
  SCAN_SKIP,      // suppressed conversion: nothing received
  SCAN_CHAR,      // %c: one byte
  SCAN_SIGNED,    // %d %i: a long, clamped to 32 bits
  SCAN_UNSIGNED,  // %o %u %x: a long, its low 32 bits
  SCAN_DOUBLE,    // %e %f %g
  SCAN_STRING,    // %s %[: text with its terminator
  SCAN_CHARS,     // %Nc: the bytes received, no terminator
  SCAN_TAIL,      // literal text after the last conversion
};

struct ScanPiece {
  uint32_t format;  // offset of the native format in g_scan_format
  ScanKind kind;
  bool received;
  Variable* var;
  int width;        // SCAN_CHARS: the field width
  int count;        // characters read by the conversion itself
  char c;
  long l;
  unsigned long ul;
  double d;
  char* text;       // allocated by the scanner (strings) or here (fields)
};

std::vector<ScanPiece> g_pieces;
std::string g_scan_format;  // the native pieces, each terminated
std::string g_source;       // the text of sscanf

bool is_numeric_scalar(Variable* v) { return var_dims(v) == 0 && var_is_numeric(v); }

void add_piece(ScanKind kind, Variable* var, int width = 0) {
  ScanPiece p{};
  p.kind = kind;
  p.var = var;
  p.width = width;
  g_pieces.push_back(p);
}

// Translates the input format into g_pieces: fetches every receiving
// variable and gives it its type; reports every format error.
void translate_scan(const char* fmt, ArgFeed& feed) {
  g_pieces.clear();
  g_scan_format.clear();
  uint32_t start = 0;
  const char* p = fmt;
  // Format characters up to `dead_end` were taken by the scanner into a
  // set that the script format closed earlier: they are still translated
  // (receiving variables fetched and typed, errors reported) but give the
  // scanner nothing more.
  const char* dead_end = nullptr;
  auto literal = [&](const char* from, const char* to) {
    if (dead_end && from <= dead_end) from = std::min(to, dead_end + 1);
    g_scan_format.append(from, static_cast<size_t>(to - from));
  };
  for (;;) {
    const char* pct = strchr(p, '%');
    if (!pct) {
      literal(p, p + strlen(p));
      break;
    }
    literal(p, pct);
    bool dead = dead_end && pct <= dead_end;
    size_t mark = g_scan_format.size();
    p = pct + 1;
    if (*p == '%') {
      if (!dead) g_scan_format.append("%%");
      ++p;
      continue;
    }
    if (*p == 0) report_error(MSG_SCANF_UNKNOWN_TYPE, 0);
    bool suppress = *p == '*';
    Variable* v = nullptr;
    if (suppress) ++p;
    else v = feed.get(ARG_ANY);
    bool has_width = false;
    unsigned long width = 0;
    while (*p >= '0' && *p <= '9') {
      has_width = true;
      width = std::min<unsigned long>(width * 10 + static_cast<unsigned long>(*p - '0'), INT_MAX);
      ++p;
    }
    if (has_width && width == 0) report_error(MSG_ZERO_WIDTH);
    g_scan_format.append(suppress ? "%n%*" : "%n%");
    if (has_width) g_scan_format.append(std::to_string(width));
    // Letters are matched without regard to case and reach the host scanner
    // in lower case: %D is %d, and %S or %C never become its wide-character
    // conversions.
    char letter = *p;
    ScanKind kind;
    switch (tolower(static_cast<unsigned char>(letter))) {
      case '[': {
        // The set of the script format ends at the first ']' after the
        // '['.  The scanner keeps a ']' right after the '[' (or "[^") in
        // the set and ends it at a later ']', or finds it open and fails
        // the conversion: it gets the set as it reads it, and the format
        // text it takes in beyond the script's set is dead for it.
        const char* end = strchr(p + 1, ']');
        if (!end) report_error(MSG_SCANF_NO_BRACKET);
        const char* scan_end = p + 1;
        if (*scan_end == '^') ++scan_end;
        if (*scan_end == ']') ++scan_end;
        while (*scan_end && *scan_end != ']') ++scan_end;
        if (!*scan_end) --scan_end;
        if (!suppress) g_scan_format.push_back('m');
        g_scan_format.append(p, static_cast<size_t>(scan_end - p + 1));
        if (scan_end != end && !dead) dead_end = scan_end;
        p = end;
        kind = SCAN_STRING;
        break;
      }
      case 's':
        if (!suppress) g_scan_format.push_back('m');
        g_scan_format.push_back('s');
        kind = SCAN_STRING;
        break;
      case 'c':
        // A character field is received into a buffer of exactly its width.
        if (has_width && !suppress && width > 65535) report_error(MSG_OUT_OF_MEMORY);  // more than an array holds
        g_scan_format.push_back('c');
        kind = has_width ? SCAN_CHARS : SCAN_CHAR;
        break;
      case 'd':
      case 'i':
        g_scan_format.push_back('l');
        g_scan_format.push_back(static_cast<char>(tolower(static_cast<unsigned char>(letter))));
        kind = SCAN_SIGNED;
        break;
      case 'o':
      case 'u':
      case 'x':
        g_scan_format.push_back('l');
        g_scan_format.push_back(static_cast<char>(tolower(static_cast<unsigned char>(letter))));
        kind = SCAN_UNSIGNED;
        break;
      case 'e':
      case 'f':
      case 'g':
        g_scan_format.push_back('l');
        g_scan_format.push_back(static_cast<char>(tolower(static_cast<unsigned char>(letter))));
        kind = SCAN_DOUBLE;
        break;
      default:
        report_error(MSG_SCANF_UNKNOWN_TYPE, letter);
    }
    ++p;
    if (dead) {
      g_scan_format.resize(mark);
    } else {
      g_scan_format.append("%n");
      g_scan_format.push_back(0);
    }
    if (suppress) {
      if (!dead) add_piece(SCAN_SKIP, nullptr);
    } else {
      switch (kind) {
        case SCAN_STRING:
          var_set_shape(v, QEL_BYTE, 1);
          var_mark_string(v);
          break;
        case SCAN_CHARS:
          var_set_shape(v, QEL_BYTE, 1);
          break;
        case SCAN_CHAR:
          if (!is_numeric_scalar(v)) var_set_shape(v, QEL_BYTE, 0);
          break;
        case SCAN_SIGNED:
        case SCAN_UNSIGNED:
          if (!is_numeric_scalar(v)) var_set_shape(v, QEL_INT, 0);
          break;
        default:
          if (!is_numeric_scalar(v)) var_set_shape(v, QEL_FLOAT, 0);
          break;
      }
      if (!dead) add_piece(kind, v, static_cast<int>(width));
    }
    if (dead) continue;
    g_pieces.back().format = start;
    start = static_cast<uint32_t>(g_scan_format.size());
  }
  if (g_scan_format.size() > start) {
    g_scan_format.append("%n");
    g_scan_format.push_back(0);
    add_piece(SCAN_TAIL, nullptr);
    g_pieces.back().format = start;
  }
}

// The input of one scan: a stream, or a text read from `pos` on.
struct ScanInput {
  FILE* fp;
  const char* text;
  size_t pos;
};

template <class... A>
int scan_call(ScanInput& in, const char* f, A... a) {
  return in.fp ? fscanf(in.fp, f, a...) : sscanf(in.text + in.pos, f, a...);
}

// Runs one piece; the scanner's result.
int scan_piece(ScanInput& in, ScanPiece& p, int* n1, int* n2) {
  const char* f = g_scan_format.data() + p.format;
  switch (p.kind) {
    case SCAN_CHAR: return scan_call(in, f, n1, &p.c, n2);
    case SCAN_SIGNED: return scan_call(in, f, n1, &p.l, n2);
    case SCAN_UNSIGNED: return scan_call(in, f, n1, &p.ul, n2);
    case SCAN_DOUBLE: return scan_call(in, f, n1, &p.d, n2);
    case SCAN_STRING: return scan_call(in, f, n1, &p.text, n2);
    case SCAN_CHARS: return scan_call(in, f, n1, p.text, n2);
    case SCAN_SKIP: return scan_call(in, f, n1, n2);
    case SCAN_TAIL: return scan_call(in, f, n2);
  }
  return EOF;
}

// Scans the pieces in order; the number of received values, or EOF when
// input ended before the first.
int scan_all(ScanInput& in) {
  int done = 0;
  for (ScanPiece& p : g_pieces) {
    int n1 = -1;
    int n2 = -1;
    if (p.kind == SCAN_TAIL) {
      if (in.fp) scan_piece(in, p, &n1, &n2);
      break;
    }
    if (p.kind == SCAN_CHARS && !p.text) {
      p.text = static_cast<char*>(malloc(static_cast<size_t>(p.width)));
      if (!p.text) report_error(MSG_OUT_OF_MEMORY);
    }
    int r = scan_piece(in, p, &n1, &n2);
    if (r == EOF) return done ? done : EOF;
    if (p.kind == SCAN_SKIP) {
      if (n2 < 0) break;
    } else {
      if (r < 1 || n2 < 0) break;
      p.received = true;
      p.count = n2 >= n1 && n1 >= 0 ? n2 - n1 : 0;
      ++done;
    }
    if (!in.fp) in.pos += static_cast<size_t>(n2);
  }
  return done;
}

int32_t clamp32(long v) {
  return static_cast<int32_t>(std::clamp<long>(v, INT32_MIN, INT32_MAX));
}

// Stores the received values into their variables and frees the buffers.
void store_received() {
  for (ScanPiece& p : g_pieces) {
    if (!p.received) continue;
    Variable* v = p.var;
    switch (p.kind) {
      case SCAN_CHAR: var_set_byte(v, static_cast<uint8_t>(p.c)); break;
      case SCAN_SIGNED: var_set_long(v, clamp32(p.l)); break;
      case SCAN_UNSIGNED: var_set_long(v, static_cast<int32_t>(static_cast<uint32_t>(p.ul))); break;
      case SCAN_DOUBLE: var_set_float(v, p.d); break;
      case SCAN_STRING: {
        // The same variable may have been given another type by a later
        // conversion of this format.
        if (var_type(v) != QEL_BYTE || var_dims(v) != 1) var_set_shape(v, QEL_BYTE, 1);
        var_mark_string(v);
        size_t n = p.text ? strlen(p.text) : 0;
        if (n >= 65535) report_error(MSG_OUT_OF_MEMORY);
        var_put_elems(v, p.text ? p.text : "", 0, static_cast<int>(n + 1));
        break;
      }
      case SCAN_CHARS:
        if (var_type(v) != QEL_BYTE || var_dims(v) != 1) var_set_shape(v, QEL_BYTE, 1);
        if (p.text && p.count > 0) var_put_elems(v, p.text, 0, p.count);
        break;
      default: break;
    }
  }
  for (ScanPiece& p : g_pieces) {
    free(p.text);
    p.text = nullptr;
  }
}

// Translates the format at argument `format_index` of `ctx`.
void scan_setup(CallContext& ctx, int format_index, bool use_va) {
  const char* fmt = copy_text(arg_get_checked(ctx, format_index, ARG_STRING), g_format);
  ArgFeed feed = make_feed(ctx, format_index, use_va);
  translate_scan(fmt, feed);
}

int32_t scan_stream(FILE* fp) {
  if (fp == stdin) {
    fflush(stdout);
    console_release_to_stdin();  // a terminal gets its line editing and echo back
  }
  ScanInput in{fp, nullptr, 0};
  int r = scan_all(in);
  store_received();
  return r;
}

int32_t scan_text(CallContext& ctx) {
  const char* text = copy_text(arg_get_checked(ctx, 0, ARG_STRING), g_source);
  ScanInput in{nullptr, text, 0};
  int r = scan_all(in);
  store_received();
  return r;
}

void bi_scanf(CallContext& ctx) {
  scan_setup(ctx, 0, false);
  return_long(ctx, scan_stream(stdin));
}

void bi_vscanf(CallContext& ctx) {
  scan_setup(ctx, 0, true);
  return_long(ctx, scan_stream(stdin));
}

void bi_fscanf(CallContext& ctx) {
  FILE* fp = stream_arg(ctx, 0);
  scan_setup(ctx, 1, false);
  return_long(ctx, scan_stream(fp));
}

void bi_vfscanf(CallContext& ctx) {
  FILE* fp = stream_arg(ctx, 0);
  scan_setup(ctx, 1, true);
  return_long(ctx, scan_stream(fp));
}

void bi_sscanf(CallContext& ctx) {
  scan_setup(ctx, 1, false);
  return_long(ctx, scan_text(ctx));
}

void bi_vsscanf(CallContext& ctx) {
  scan_setup(ctx, 1, true);
  return_long(ctx, scan_text(ctx));
}

const BuiltinEntry kRows[] = {
    {"fprintf", bi_fprintf, 2, ARGS_ANY},
    {"fscanf", bi_fscanf, 2, ARGS_ANY},
    {"printf", bi_printf, 1, ARGS_ANY},
    {"scanf", bi_scanf, 1, ARGS_ANY},
    {"sprintf", bi_sprintf, 2, ARGS_ANY},
    {"sscanf", bi_sscanf, 2, ARGS_ANY},
    {"vfprintf", bi_vfprintf, 3, 3},
    {"vprintf", bi_vprintf, 2, 2},
    {"vsprintf", bi_vsprintf, 3, 3},
    {"vfscanf", bi_vfscanf, 3, 3},
    {"vscanf", bi_vscanf, 2, 2},
    {"vsscanf", bi_vsscanf, 3, 3},
};

}  // namespace

bool format_output(CallContext& ctx, int format_index, bool use_va, std::string& out) {
  bool ok = format_call(ctx, format_index, use_va);
  if (g_out.too_long || g_out.len > kMaxText) report_error(MSG_OUT_OF_MEMORY);
  out.assign(g_out.data.data(), g_out.len);
  return ok;
}

Rows format_rows() { return kRows; }
