// Unit tests of the string, memory and conversion builtins: results against
// the host C library on a table of inputs, views into the argument arrays,
// growing destinations, and that counts beyond an array never reach outside
// it (run under the sanitizer build to see the last).
#include <gtest/gtest.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "builtins/runtime/text_arg.h"
#include "builtin_call.h"
#include "builtins/tables.h"
#include "data/value.h"

namespace {

// Calls builtin `name` with the handles; answers the result (owned by the
// caller) or null when none was delivered.
Variable* call(const char* name, std::vector<Variable*> args) {
  bool by_ref = false;
  Variable* r = call_row({string_rows(), stdlib_rows()}, name, std::move(args), &by_ref);
  EXPECT_FALSE(by_ref);
  return r;
}

// A result read as an integer; the result is freed.
int32_t call_long(const char* name, std::vector<Variable*> args) {
  Variable* r = call(name, args);
  EXPECT_NE(r, nullptr);
  EXPECT_EQ(var_dims(r), 0);
  int32_t v = var_get_long(r);
  var_free(r);
  return v;
}

struct Str {
  Variable* v;
  explicit Str(const char* text) : v(new_string(text, (int)strlen(text))) {}
  ~Str() { var_free(v); }
  operator Variable*() const { return v; }
};

struct Num {
  Variable* v;
  explicit Num(int32_t n) : v(var_new_long(n)) {}
  ~Num() { var_free(v); }
  operator Variable*() const { return v; }
};

// A byte array without the string flag holding exactly `bytes`.
Variable* raw_bytes(const std::string& bytes) {
  Variable* v = var_new(nullptr, QEL_BYTE, 1);
  var_put_elems(v, bytes.data(), 0, (int)bytes.size());
  var_set_span(v, 0, (int)bytes.size() - 1);
  return v;
}

std::string text(Variable* v) {
  TextView t = text_of(v);
  return std::string(t.p, (size_t)t.len);
}

// The offset of a view result into `base` (its body index minus base's),
// or -1 for the integer 0.
int view_offset(Variable* r, Variable* base) {
  if (var_dims(r) == 0) {
    EXPECT_EQ(var_get_long(r), 0);
    return -1;
  }
  return var_difference(r, base);
}

int sign(long v) { return v < 0 ? -1 : v > 0 ? 1 : 0; }

const char* const kTexts[] = {
    "", "a", "abc", "abd", "ab", "abcdef", "  42", "-17xyz", "+9", "0777", "z9",
    "Hello, World", "hello, world", "1e5", "  -2.5e-3tail", ".5", "inf", "nan",
    "9999999999", "-9999999999", "2147483647", "-2147483648", "\t\n 12 ", "xyz",
    "\x80\xff", "a,b,,c", "1010", "zz", "Zz",
};

TEST(StringDifferential, ComparisonsAndSearchesMatchTheCLibrary) {
  for (const char* a : kTexts) {
    for (const char* b : kTexts) {
      Str sa(a), sb(b);
      SCOPED_TRACE(std::string("a=\"") + a + "\" b=\"" + b + "\"");
      EXPECT_EQ(call_long("strcmp", {sa, sb}), sign(strcmp(a, b)));
      for (int n : {0, 1, 2, 5}) {
        Num cn(n);
        EXPECT_EQ(call_long("strncmp", {sa, sb, cn}), sign(strncmp(a, b, (size_t)n)));
      }
      EXPECT_EQ(call_long("strspn", {sa, sb}), (int32_t)strspn(a, b));
      EXPECT_EQ(call_long("strcspn", {sa, sb}), (int32_t)strcspn(a, b));
      struct {
        const char* name;
        const char* hit;
      } searches[] = {{"strstr", strstr(a, b)}, {"strpbrk", strpbrk(a, b)}};
      for (auto& s : searches) {
        Variable* r = call(s.name, {sa, sb});
        EXPECT_EQ(view_offset(r, sa), s.hit ? (int)(s.hit - a) : -1) << s.name;
        var_free(r);
      }
    }
    for (int ch : {0, (int)'a', (int)'b', (int)',', (int)'z', 0xff, 'a' + 256}) {
      Str sa(a);
      Num c(ch);
      SCOPED_TRACE(std::string("a=\"") + a + "\" ch=" + std::to_string(ch));
      const char* h1 = strchr(a, ch & 0xff);
      const char* h2 = strrchr(a, ch & 0xff);
      Variable* r1 = call("strchr", {sa, c});
      Variable* r2 = call("strrchr", {sa, c});
      EXPECT_EQ(view_offset(r1, sa), h1 ? (int)(h1 - a) : -1);
      EXPECT_EQ(view_offset(r2, sa), h2 ? (int)(h2 - a) : -1);
      var_free(r1);
      var_free(r2);
    }
  }
}

TEST(StringDifferential, ConversionsMatchTheCLibrary) {
  for (const char* a : kTexts) {
    SCOPED_TRACE(std::string("text=\"") + a + "\"");
    Str s(a);
    // strtod with its end view.
    char* cend = nullptr;
    double want = strtod(a, &cend);
    Variable* end = var_new(nullptr, QEL_UNKNOWN, 0);
    Variable* r = call("strtod", {s, end});
    double got = var_get_float(r);
    if (want != want)
      EXPECT_NE(got, got);
    else
      EXPECT_EQ(got, want);
    EXPECT_EQ(var_difference(end, s), cend - a);
    var_free(r);
    var_free(end);
    // atoi: the C conversion, saturated to 32 bits.
    long long l = strtoll(a, nullptr, 10);
    if (l > INT_MAX) l = INT_MAX;
    if (l < INT_MIN) l = INT_MIN;
    EXPECT_EQ(call_long("atoi", {s}), (int32_t)l);
    // strtol with bases that the C conversion serves (no 0x texts here).
    for (int base : {2, 8, 10, 36}) {
      Num b(base);
      Variable* e = var_new(nullptr, QEL_UNKNOWN, 0);
      errno = 0;
      long long want_l = strtoll(a, &cend, base);
      if (want_l > INT_MAX) want_l = INT_MAX;
      if (want_l < INT_MIN) want_l = INT_MIN;
      EXPECT_EQ(call_long("strtol", {s, e, b}), (int32_t)want_l) << "base " << base;
      EXPECT_EQ(var_difference(e, s), cend - a) << "base " << base;
      var_free(e);
    }
  }
}

TEST(Strtol, HexadecimalReadingAndEndViews) {
  struct {
    const char* text;
    int base;
    int32_t value;
    int end;
  } cases[] = {
      {"0x1F", 0, 31, 4},          {"0x1F", 10, 0, 1},     {"ffffffff", 16, -1, 8},
      {"4294967295", 0, INT_MAX, 10}, {"-0x10", 0, -16, 5}, {"-10", 16, 0, 0},
      {"  0x", 0, 0, 0},           {"0x1ffffffff", 16, -1, 11}, {"12", 1, 0, 0},
      {"12", 37, 0, 0},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(std::string(c.text) + " base " + std::to_string(c.base));
    Str s(c.text);
    Num b(c.base);
    Variable* e = var_new(nullptr, QEL_UNKNOWN, 0);
    EXPECT_EQ(call_long("strtol", {s, e, b}), c.value);
    EXPECT_EQ(var_difference(e, s), c.end);
    EXPECT_TRUE(var_is_string(e));
    var_free(e);
  }
}

TEST(Rand, FixedSequenceAndSeedRule) {
  Num seed(1);
  call("srand", {seed});
  // The classic generator: 16838, 5758, 10113 after seeding with 1.
  EXPECT_EQ(call_long("rand", {}), 16838);
  EXPECT_EQ(call_long("rand", {}), 5758);
  EXPECT_EQ(call_long("rand", {}), 10113);
  Num big(0x10001);  // only the low 16 bits seed
  call("srand", {big});
  EXPECT_EQ(call_long("rand", {}), 16838);
}

TEST(Copies, DestinationsGrowAndStayTerminated) {
  Str src("abcdef");
  Variable* dst = var_new_long(7);  // an integer is replaced by the string
  var_free(call("strcpy", {dst, src}));
  EXPECT_EQ(text(dst), "abcdef");
  EXPECT_TRUE(var_is_string(dst));

  Num four(4);
  var_free(call("strncpy", {dst, src, four}));
  EXPECT_EQ(text(dst), "abc");

  Str ab("ab");
  Num five(5);
  Variable* d2 = var_new(nullptr, QEL_UNKNOWN, 0);
  var_free(call("strncpy", {d2, ab, five}));
  EXPECT_EQ(var_span(d2), 4);
  for (int i = 2; i < 5; ++i) EXPECT_EQ(var_get_elem_byte(d2, i), 0);

  // Appending a string to itself reads the source before it moves.
  Str s("xy");
  var_free(call("strcat", {s, s}));
  EXPECT_EQ(text(s), "xyxy");
  Num one(1);
  Str cd("cd");
  var_free(call("strncat", {s, cd, one}));
  EXPECT_EQ(text(s), "xyxyc");
  EXPECT_EQ(var_get_elem_byte(s, 5), 0);

  // Copying a string into a view of itself one place on.
  Str t("hello");
  Variable* t1 = view_at(t, 1);
  var_free(call("strcpy", {t1, t}));
  EXPECT_EQ(text(t), "hhello");
  var_free(t1);
  var_free(dst);
  var_free(d2);
}

TEST(Memory, CountsBeyondAnArrayStayInsideIt) {
  Variable* a = raw_bytes("\x01\x02");
  Variable* b = raw_bytes("\x01\x03\x05");
  Num big(1000), one(1);
  EXPECT_EQ(call_long("memcmp", {a, b}), -1);
  EXPECT_EQ(call_long("memcmp", {a, b, one}), 0);
  EXPECT_EQ(call_long("memcmp", {a, b, big}), -1);
  Num ch5(5);
  Variable* r = call("memchr", {a, ch5, big});
  EXPECT_EQ(var_get_long(r), 0);
  var_free(r);
  EXPECT_FALSE(var_is_string(a));

  // memcpy takes no more than the source holds.
  Variable* d = var_new(nullptr, QEL_UNKNOWN, 0);
  var_free(call("memcpy", {d, b, big}));
  EXPECT_EQ(var_span(d), 2);
  EXPECT_EQ(var_get_elem_byte(d, 2), 5);
  EXPECT_FALSE(var_is_string(d));

  // memset grows a plain byte array to the count, a string one further.
  Num ten(10), x('x');
  var_free(call("memset", {a, x, ten}));
  EXPECT_EQ(var_span(a), 9);
  Str s("abc");
  var_free(call("memset", {s, x, ten}));
  EXPECT_EQ(var_span(s), 10);
  EXPECT_EQ(text(s), "xxxxxxxxxx");
  var_free(a);
  var_free(b);
  var_free(d);
}

TEST(Strtok, HoldsItsStringAndSurvivesChanges) {
  Variable* s = new_string("a,b", 3);
  Str comma(",");
  Num zero(0);
  Variable* r1 = call("strtok", {s, comma});
  EXPECT_EQ(text(r1), "a");
  var_free(s);  // the tokenizing keeps the array alive
  Variable* r2 = call("strtok", {zero, comma});
  EXPECT_EQ(text(r2), "b");
  EXPECT_EQ(view_offset(r2, r1), 2);
  Variable* r3 = call("strtok", {zero, comma});
  EXPECT_EQ(var_dims(r3), 0);
  EXPECT_EQ(var_get_long(r3), 0);
  var_free(r1);
  var_free(r2);
  var_free(r3);

  // A remembered string cut short between calls ends the tokens.
  Variable* t = new_string("one two three", 13);
  Str space(" ");
  var_free(call("strtok", {t, space}));
  var_set_span(t, 0, 1);
  Variable* r = call("strtok", {zero, space});
  EXPECT_EQ(var_dims(r), 0);
  var_free(r);
  var_free(t);
}

}  // namespace
