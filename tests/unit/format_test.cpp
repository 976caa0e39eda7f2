// format_test.cpp - the output formatter against the host C library.
//
// Each value is formatted through format_output with many conversions
// (flags, widths, precisions) and compared with what snprintf prints for the
// same conversion and the value in the type the formatter is documented to
// use: integers as 32-bit int (o u x X as the 32-bit pattern), %c as the low
// 8 bits, numbers given to %d or %x truncated toward zero, '*' values cut to
// 16 bits.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "builtin_call.h"
#include "builtins/core/registry.h"
#include "builtins/runtime/format.h"
#include "builtins/tables.h"
#include "data/variable.h"

namespace {

// The stored length is s.size() + 1, so the terminating zero becomes an element too: "ab" fills
// three. The caller frees the result.
Variable* make_string(const std::string& s) {
  Variable* v = var_new(nullptr, QEL_BYTE, 1);
  var_mark_string(v);
  var_put_elems(v, s.c_str(), 0, static_cast<int>(s.size() + 1));
  return v;
}

// Formats `fmt` with `values` through the engine.
std::string engine(const std::string& fmt, const std::vector<Variable*>& values) {
  // Builds the argument list a script call would have, with the format at index 0 and the values
  // after it. Only the format made here is freed; the values stay the caller's, so one variable
  // may be passed several times.
  std::vector<Variable*> args;
  args.push_back(make_string(fmt));
  args.insert(args.end(), values.begin(), values.end());
  CallContext ctx;
  // Before "::" the lookup considers only namespaces, types and templates of types, so "engine"
  // means the namespace here although the function around this line has the same name.
  std::vector<engine::Value> slots;
  set_args(ctx, slots, args);
  std::string out;
  // A non-fatal check: a failed format still reaches the var_free below.
  EXPECT_TRUE(format_output(ctx, 0, false, out)) << fmt;
  var_free(args[0]);
  return out;
}

// Gives the expected text. The value goes through C varargs unconverted, so T must be the type the
// conversion reads, and callers cast to int, unsigned or double. Longer text would be cut at 511
// characters; the longest here, 1e300 with "%+f", takes 309.
template <class T>
std::string host(const char* fmt, T value) {
  char buf[512];
  snprintf(buf, sizeof buf, fmt, value);
  return buf;
}

// Edge cases come from pairing these with kInts: "%.0d" prints nothing for 0, "%#x" gives 0 no
// prefix, and a precision switches off the '0' flag. A letter d or i anywhere in an entry marks it
// as signed for the test below, so literal text must avoid both.
const char* const kIntSpecs[] = {
    "%d", "%i", "%5d", "%-5d|", "%05d", "%+d", "% d", "%+05d", "%-+8d|", "%.3d", "%8.3d",
    "%-8.3d|", "%.0d", "%x", "%X", "%#x", "%#X", "%08x", "%-#10x|", "%o", "%#o", "%12o",
    "%u", "%10u", "%-10u|", "%.12u", "%#.3o", "%+u",
};

// "%#.0f" keeps the decimal point with no digits after it, and "%#g" keeps the trailing zeros that
// "%g" drops.
const char* const kFloatSpecs[] = {
    "%f", "%.0f", "%.2f", "%5.2f", "%-12.4f|", "%+f", "% f", "%012.3f", "%#.0f", "%e",
    "%.3e", "%E", "%+12.2E", "%g", "%.10g", "%G", "%#g", "%-10g|", "%010g", "%.0e",
};

// Values on both sides of the 8-bit, 16-bit and 32-bit limits, where a result cut to a narrower
// type would differ: 65536 cut to 16 bits would print as 0.
const int32_t kInts[] = {0, 1, -1, 7, 42, -42, 255, 256, 321, 65535, 65536, -32768,
                         123456789, INT32_MAX, INT32_MIN};

// -0.0 must keep its sign, 0.5 and 2.5 are exact ties for "%.0f", 1e300 has 301 digits before the
// point, and 4.9e-324 is the smallest denormal.
const double kFloats[] = {0.0, -0.0, 1.0, 3.9, -3.9, 0.5, 2.5, 1.0 / 3, 1e-5, 123456.789,
                          -98765.4321, 1e10, 1e300, 4.9e-324, 2147483647.0};

TEST(FormatDifferential, IntegersAgreeWithHost) {
  for (const char* spec : kIntSpecs) {
    bool is_signed = strpbrk(spec, "di") != nullptr;
    for (int32_t v : kInts) {
      Variable* a = var_new_long(v);
      // The unsigned conversions show the same 32 bits: -1 becomes 4294967295 for "%u" and
      // ffffffff for "%x".
      std::string want = is_signed ? host(spec, static_cast<int>(v)) : host(spec, static_cast<unsigned>(v));
      EXPECT_EQ(engine(spec, {a}), want) << spec << " " << v;
      var_free(a);
    }
  }
}

TEST(FormatDifferential, FloatsAgreeWithHost) {
  for (const char* spec : kFloatSpecs) {
    for (double v : kFloats) {
      Variable* a = var_new_float(v);
      EXPECT_EQ(engine(spec, {a}), host(spec, v)) << spec << " " << v;
      var_free(a);
    }
    // An integer given to a floating conversion is its exact double.
    for (int32_t v : kInts) {
      Variable* a = var_new_long(v);
      // The host needs the cast, since an int passed to a floating conversion is undefined in C. A
      // double holds every 32-bit integer exactly, so no rounding enters the comparison.
      EXPECT_EQ(engine(spec, {a}), host(spec, static_cast<double>(v))) << spec << " " << v;
      var_free(a);
    }
  }
}

TEST(FormatDifferential, NumbersToIntegerConversionsTruncate) {
  const char* const specs[] = {"%d", "%5d", "%x", "%u", "%o"};
  for (const char* spec : specs) {
    // Each value lies within int32_t once truncated, which keeps the cast below defined. -3.9
    // becomes -3, hence fffffffd for "%x", and -0.5 becomes 0.
    for (double v : {3.9, -3.9, 0.5, -0.5, 255.99, -2147483648.0, 2147483647.0}) {
      Variable* a = var_new_float(v);
      int32_t t = static_cast<int32_t>(std::trunc(v));
      std::string want = strpbrk(spec, "d") ? host(spec, static_cast<int>(t)) : host(spec, static_cast<unsigned>(t));
      EXPECT_EQ(engine(spec, {a}), want) << spec << " " << v;
      var_free(a);
    }
    // A byte is unsigned: 200 prints as 200, not as -56.
    Variable* b = var_new_byte(200);
    EXPECT_EQ(engine(spec, {b}), strpbrk(spec, "d") ? host(spec, 200) : host(spec, 200u)) << spec;
    var_free(b);
  }
}

TEST(FormatDifferential, CharactersUseTheLowEightBits) {
  const char* const specs[] = {"%c", "%3c", "%-3c|"};
  for (const char* spec : specs) {
    // 321 is 256 + 65 and -191 is 65 - 256, so both print 'A'; 97 + 256 * 7 prints 'a'. Zero can't
    // be in this list because host returns its buffer as a C string, which would end at that byte.
    for (int32_t v : {65, 321, 97 + 256 * 7, -191, 126}) {
      Variable* a = var_new_long(v);
      EXPECT_EQ(engine(spec, {a}), host(spec, static_cast<int>(static_cast<uint8_t>(v)))) << spec << " " << v;
      var_free(a);
    }
    Variable* f = var_new_float(66.9);
    EXPECT_EQ(engine(spec, {f}), host(spec, 'B')) << spec;
    var_free(f);
  }
  // A zero byte is part of the output.
  Variable* z = var_new_long(0);
  // The explicit length 3 keeps the zero and the 'b' in the expected string.
  EXPECT_EQ(engine("a%cb", {z}), std::string("a\0b", 3));
  var_free(z);
}

TEST(FormatDifferential, StringsAgreeWithHost) {
  // The precision cuts the text before the width pads it: "%8.3s" turns "hello" into five blanks
  // and "hel", and "%-8.0s|" prints eight blanks and the bar.
  const char* const specs[] = {"%s", "%10s", "%-10s|", "%.2s", "%8.3s", "%-8.0s|", "[%s]"};
  for (const char* spec : specs) {
    for (const char* s : {"", "a", "hello", "hello, world"}) {
      Variable* a = make_string(s);
      EXPECT_EQ(engine(spec, {a}), host(spec, s)) << spec << " " << s;
      var_free(a);
    }
  }
  // A view shows the characters from its position on.
  Variable* a = make_string("abcdef");
  Variable* view = var_view(a, 2);
  EXPECT_EQ(engine("%s", {view}), "cdef");
  var_free(view);
  var_free(a);
}

TEST(FormatDifferential, StarWidthsAndPrecisions) {
  // With a single '*' its value is in width, even when it serves as the precision: "%.*d" with 4
  // prints 0042. prec is then not used.
  struct Case {
    const char* spec;
    int width;
    int prec;
  };
  // A negative width means left justification, so -5 gives "42" and three blanks. A negative
  // precision counts as none, so 6 and -1 give four blanks and "42".
  const Case cases[] = {{"%*d", 5, 0}, {"%*d", -5, 0}, {"%*d", 0, 0}, {"%.*d", 4, 0}, {"%*.*d", 8, 3},
                        {"%*.*d", -8, 3}, {"%*.*d", 6, -1}};
  for (const Case& c : cases) {
    bool two = strstr(c.spec, "*.*") != nullptr;
    Variable* w = var_new_long(c.width);
    Variable* p = var_new_long(c.prec);
    Variable* v = var_new_long(42);
    char buf[64];
    if (two) snprintf(buf, sizeof buf, c.spec, c.width, c.prec, 42);
    else snprintf(buf, sizeof buf, c.spec, c.width, 42);
    std::vector<Variable*> args = two ? std::vector<Variable*>{w, p, v} : std::vector<Variable*>{w, v};
    EXPECT_EQ(engine(c.spec, args), buf) << c.spec << " " << c.width << " " << c.prec;
    var_free(w);
    var_free(p);
    var_free(v);
  }
  // The '*' value is a 16-bit integer: 65541 is a width of 5.
  Variable* w = var_new_long(65541);
  Variable* f = var_new_float(2.5);
  EXPECT_EQ(engine("%*.1f|", {w, f}), "  2.5|");
  var_free(w);
  var_free(f);
}

TEST(FormatDifferential, MixedFormatsAndLongOutput) {
  Variable* i = var_new_long(-1);
  Variable* s = make_string("str");
  Variable* d = var_new_float(1.5);
  // "%%" takes no argument, and the "d" after it is plain text.
  EXPECT_EQ(engine("i=%d x=%x s=%s d=%g %%d end", {i, i, s, d}), "i=-1 x=ffffffff s=str d=1.5 %d end");
  // Output far past any fixed work buffer arrives whole.
  std::string big(3000, 'q');
  Variable* b = make_string(big);
  // The expected text is built by hand because host's buffer is too small for it. "-1" fills two
  // of the 5000 columns, leaving 4998 blanks.
  std::string out = engine("<%s>%5000d<%s>", {b, i, b});
  EXPECT_EQ(out, "<" + big + ">" + std::string(4998, ' ') + "-1<" + big + ">");
  var_free(b);
  var_free(i);
  var_free(s);
  var_free(d);
}

// ---- the builtins themselves, called through their rows ----------------------

int32_t call_builtin(const char* name, std::vector<Variable*> args) {
  // The arguments stay the caller's; only the result is freed here.
  Variable* result = call_row({format_rows()}, name, std::move(args));
  int32_t r = var_get_long(result);
  var_free(result);
  return r;
}

// Returns every element, the terminator and any bytes behind it included, so expected strings need
// an explicit length. var_span is the highest index, not the count, hence the "<=".
std::string text_of(Variable* v) {
  EXPECT_EQ(var_type(v), QEL_BYTE);
  EXPECT_EQ(var_dims(v), 1);
  std::string out;
  int high = var_span(v);
  for (int i = 0; i <= high; ++i) out.push_back(static_cast<char>(var_get_elem_byte(v, i)));
  return out;
}

// A receiver with no type yet, which takes its type from the conversion that fills it.
Variable* undefined() { return var_new(nullptr, QEL_UNKNOWN, 0); }

// Returns the builtin's own result. The receivers stay the caller's, to be examined and freed
// after the call.
int32_t sscan(const std::string& text, const std::string& fmt, std::vector<Variable*> receivers) {
  Variable* t = make_string(text);
  Variable* f = make_string(fmt);
  std::vector<Variable*> args{t, f};
  args.insert(args.end(), receivers.begin(), receivers.end());
  int32_t r = call_builtin("sscanf", args);
  var_free(t);
  var_free(f);
  return r;
}

TEST(Scan, NumbersAndTheirTypes) {
  struct Case {
    const char* text;
    const char* fmt;
    int32_t result;
    VarType type;
    double value;
  };
  // The result is -1 when the text ends before the first conversion and 0 when it doesn't match.
  // In both cases an undefined receiver still gets the conversion's type and the value 0. "%d"
  // clamps 3000000000 to the largest int, while "%x" keeps the bit pattern of ffffffff.
  const Case cases[] = {
      {"42", "%d", 1, QEL_INT, 42},           {"  -7x", "%i", 1, QEL_INT, -7},
      {"0x1f", "%i", 1, QEL_INT, 31},         {"3000000000", "%d", 1, QEL_INT, 2147483647},
      {"ffffffff", "%x", 1, QEL_INT, -1},     {"-1", "%u", 1, QEL_INT, -1},
      {"17", "%o", 1, QEL_INT, 15},           {"1.5e3", "%f", 1, QEL_FLOAT, 1500},
      {"2.25", "%g", 1, QEL_FLOAT, 2.25},     {"42", "%D", 1, QEL_INT, 42},
      {"1.5", "%E", 1, QEL_FLOAT, 1.5},       {"a=5", "a=%d", 1, QEL_INT, 5},
      {"b=5", "a=%d", 0, QEL_INT, 0},         {"x", "%d", 0, QEL_INT, 0},
      {"", "%d", -1, QEL_INT, 0},             {"   ", "%d", -1, QEL_INT, 0},
      {"123", "%2d", 1, QEL_INT, 12},         {"Q", "%c", 1, QEL_BYTE, 'Q'},
      {"a", "%*d%d", 0, QEL_INT, 0},          {"5 6", "%*d%d", 1, QEL_INT, 6},
  };
  for (const Case& c : cases) {
    Variable* v = undefined();
    EXPECT_EQ(sscan(c.text, c.fmt, {v}), c.result) << c.text << " " << c.fmt;
    // When the suppressed field itself fails, as with "a", the receiver isn't examined; "5 6" with
    // the same format is.
    if (!strstr(c.fmt, "%*d%d") || c.result > 0) {
      EXPECT_EQ(var_type(v), c.type) << c.text << " " << c.fmt;
      EXPECT_EQ(var_get_float(v), c.value) << c.text << " " << c.fmt;
    }
    var_free(v);
  }
}

TEST(Scan, NumericReceiversKeepTheirType) {
  Variable* f = var_new_float(2.5);
  // A failed match leaves a numeric receiver's value alone, where an undefined one would become 0.
  EXPECT_EQ(sscan("x", "%d", {f}), 0);
  EXPECT_EQ(var_type(f), QEL_FLOAT);
  EXPECT_EQ(var_get_float(f), 2.5);
  Variable* i = var_new_long(9);
  EXPECT_EQ(sscan("1.75", "%f", {i}), 1);
  EXPECT_EQ(var_type(i), QEL_INT);
  EXPECT_EQ(var_get_long(i), 1);
  Variable* b = var_new_byte(0);
  // 300 keeps its low eight bits: 300 - 256 = 44.
  EXPECT_EQ(sscan("300", "%d", {b}), 1);
  EXPECT_EQ(var_type(b), QEL_BYTE);
  EXPECT_EQ(var_get_long(b), 44);
  // An array receiving a number becomes a scalar.
  Variable* a = make_string("abc");
  EXPECT_EQ(sscan("8", "%d", {a}), 1);
  EXPECT_EQ(var_dims(a), 0);
  EXPECT_EQ(var_get_long(a), 8);
  for (Variable* v : {f, i, b, a}) var_free(v);
}

TEST(Scan, StringsAndCharacterFields) {
  Variable* n = undefined();
  Variable* s = undefined();
  EXPECT_EQ(sscan("12 ab", "%d %s", {n, s}), 2);
  EXPECT_EQ(var_get_long(n), 12);
  EXPECT_EQ(text_of(s), std::string("ab\0", 3));
  EXPECT_TRUE(var_is_string(s));

  // %2c stores exactly two bytes, no terminator.
  Variable* c = undefined();
  EXPECT_EQ(sscan("abc", "%2c", {c}), 1);
  EXPECT_EQ(text_of(c), "ab");
  EXPECT_FALSE(var_is_string(c));
  // Fewer characters than the width: only what was received is stored.
  Variable* c2 = undefined();
  EXPECT_EQ(sscan("xy", "%5c", {c2}), 1);
  EXPECT_EQ(text_of(c2), "xy");

  Variable* a = undefined();
  Variable* b = undefined();
  EXPECT_EQ(sscan("abcdefgh", "%5s%s", {a, b}), 2);
  EXPECT_EQ(text_of(a), std::string("abcde\0", 6));
  EXPECT_EQ(text_of(b), std::string("fgh\0", 4));

  Variable* set = undefined();
  Variable* rest = undefined();
  // A ']' right after '^' belongs to the set, the next one closes it, and the third is literal
  // text that consumes the ']' of the input, leaving "def" for "%s".
  EXPECT_EQ(sscan("abc]def", "%[^]]]%s", {set, rest}), 2);
  EXPECT_EQ(text_of(set), std::string("abc\0", 4));
  EXPECT_EQ(text_of(rest), std::string("def\0", 4));

  // A longer old string keeps its bytes after the new terminator.
  Variable* old = make_string("zzzzzz");
  EXPECT_EQ(sscan("hi", "%s", {old}), 1);
  EXPECT_EQ(text_of(old), std::string("hi\0zzz\0", 7));

  // Input far longer than any fixed buffer arrives whole.
  std::string big(5000, 'k');
  Variable* l = undefined();
  EXPECT_EQ(sscan(big + " tail", "%s", {l}), 1);
  EXPECT_EQ(text_of(l), big + std::string(1, '\0'));
  for (Variable* v : {n, s, c, c2, a, b, set, rest, old, l}) var_free(v);
}

TEST(Sprintf, StoresIntoAGrowingString) {
  Variable* d = var_new_float(1.0);
  Variable* f = make_string("%d");
  Variable* seven = var_new_long(7);
  // The result counts characters without the terminator, and the float destination becomes a byte
  // string.
  EXPECT_EQ(call_builtin("sprintf", {d, f, seven}), 1);
  EXPECT_EQ(text_of(d), std::string("7\0", 2));
  Variable* g = make_string("abcdef");
  EXPECT_EQ(call_builtin("sprintf", {g, f, seven}), 1);
  EXPECT_EQ(text_of(g), std::string("7\0cdef\0", 7));
  // The source may be the destination.
  Variable* fs = make_string("<%s>");
  // "%s" reads g up to its first zero, which is "7", so the output is "<7>". It must be complete
  // before g is overwritten; its four bytes then leave "ef" and the old terminator behind.
  EXPECT_EQ(call_builtin("sprintf", {g, fs, g}), 3);
  EXPECT_EQ(text_of(g), std::string("<7>\0ef\0", 7));
  std::string big(4000, 'w');
  Variable* b = make_string(big);
  Variable* fb = make_string("%s!");
  EXPECT_EQ(call_builtin("sprintf", {d, fb, b}), 4001);
  EXPECT_EQ(text_of(d), big + "!" + std::string(1, '\0'));
  for (Variable* v : {d, f, seven, g, fs, b, fb}) var_free(v);
}

// Format errors end the run with the numbered message before anything is
// read or written.
TEST(FormatErrorsDeathTest, MessagesAndNothingWritten) {
  // f is not freed, because the call is expected to end the process.
  auto print = [](const char* fmt, std::vector<Variable*> values) {
    Variable* f = make_string(fmt);
    std::vector<Variable*> args{f};
    args.insert(args.end(), values.begin(), values.end());
    call_builtin("printf", args);
  };
  Variable* one = var_new_long(1);
  Variable* u = undefined();
  // EXPECT_EXIT runs its statement in a child process and searches that child's standard error for
  // the pattern, so one and u stay usable here and are freed at the end.
  EXPECT_EXIT(print("x%ld", {one}), testing::ExitedWithCode(1), "Unknown Format Type Specifier \"l\"");
  EXPECT_EXIT(print("%hd", {one}), testing::ExitedWithCode(1), "Specifier \"h\"");
  EXPECT_EXIT(print("%p", {one}), testing::ExitedWithCode(1), "Specifier \"p\"");
  // Parameters are counted from the format as number 1, so the value missing for the second "%d"
  // is parameter 3.
  EXPECT_EXIT(print("%d %d", {one}), testing::ExitedWithCode(1), "Expected parameter 3 has not been passed");
  EXPECT_EXIT(print("%s", {one}), testing::ExitedWithCode(1), "parameter 2 .*Must be an array of characters");
  EXPECT_EXIT(print("%d", {u}), testing::ExitedWithCode(1), "parameter 2 .*Must be numeric");
  EXPECT_EXIT(sscan("1", "%0d", {u}), testing::ExitedWithCode(1), "Zero width is invalid");
  EXPECT_EXIT(sscan("1", "%[abc", {u}), testing::ExitedWithCode(1), "\"]\" character not found");
  EXPECT_EXIT(sscan("1", "%n", {u}), testing::ExitedWithCode(1), "Unrecognized Type character \"n\"");
  EXPECT_EXIT(sscan("1", "%ld", {u}), testing::ExitedWithCode(1), "Unrecognized Type character \"l\"");
  var_free(one);
  var_free(u);
}

}  // namespace
