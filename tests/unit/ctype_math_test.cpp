// Unit tests of the character classes over the whole 16-bit argument range
// (against the host C library in the "C" locale, which has the same classes
// for 0..127 and none above) and of the error state the math builtins leave
// in errno.  Run under the sanitizer build to see that no value reads
// outside the class table.
#include <gtest/gtest.h>

#include <cctype>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <string>
#include <vector>

#include "builtin_call.h"
#include "builtins/tables.h"

namespace {

// Calls builtin `name` with the handles (which stay the caller's) and
// answers the result, which the caller frees.
Variable* call(const char* name, std::vector<Variable*> args) {
  return call_row({ctype_rows(), math_rows()}, name, std::move(args));
}

int32_t call_long(const char* name, int32_t x) {
  Variable* a = var_new_long(x);
  Variable* r = call(name, {a});
  EXPECT_EQ(var_type(r), QEL_INT);
  int32_t v = var_get_long(r);
  var_free(r);
  var_free(a);
  return v;
}

double call_float(const char* name, double x) {
  Variable* a = var_new_float(x);
  Variable* r = call(name, {a});
  EXPECT_EQ(var_type(r), QEL_FLOAT);
  double v = var_get_float(r);
  var_free(r);
  var_free(a);
  return v;
}

struct ClassCase {
  const char* name;
  int (*host)(int);
  int bit;  // the one non-zero result for a member of the class
};

// isalnum and isalpha give the bit of the letter's case or digit, so they
// are checked by their parts below.
const ClassCase CLASSES[] = {
    {"iscntrl", iscntrl, 32}, {"isdigit", isdigit, 2},  {"islower", islower, 8},
    {"ispunct", ispunct, 64}, {"isspace", isspace, 1},  {"isupper", isupper, 4},
};

// The byte the 16-bit argument designates, or -1 for EOF, or 1000 when it
// is outside -1..255.
int designated(int32_t x) {
  int16_t v = (int16_t)(uint16_t)(uint32_t)x;
  return (v >= -1 && v <= 255) ? v : 1000;
}

bool host_class(int (*host)(int), int c) { return c >= -1 && c <= 127 && host(c) != 0; }

TEST(Ctype, ClassesMatchTheCLocaleOverTheWholeRange) {
  for (int32_t x = -70000; x <= 70000; x++) {
    int c = designated(x);
    for (const ClassCase& k : CLASSES) {
      int want = host_class(k.host, c) ? k.bit : 0;
      ASSERT_EQ(call_long(k.name, x), want) << k.name << "(" << x << ")";
    }
    int upper = host_class(isupper, c) ? 4 : 0;
    int lower = host_class(islower, c) ? 8 : 0;
    int digit = host_class(isdigit, c) ? 2 : 0;
    int hex = host_class(isxdigit, c) && !digit ? 16 : 0;
    ASSERT_EQ(call_long("isalpha", x), upper | lower) << x;
    ASSERT_EQ(call_long("isalnum", x), upper | lower | digit) << x;
    ASSERT_EQ(call_long("isxdigit", x), digit | hex) << x;
  }
}

TEST(Ctype, PrintRangeAndAsciiUseTheSixteenBitValue) {
  struct {
    int32_t x;
    int print, graph, ascii, toascii;
  } cases[] = {
      {32, 1, 0, 1, 32},       {33, 1, 1, 1, 33},          {126, 1, 1, 1, 126},
      {127, 0, 0, 1, 127},     {-1, 0, 0, 0, 127},         {200, 0, 0, 0, 72},
      {65536 + 65, 1, 1, 1, 65}, {65535, 0, 0, 0, 127},    {32768, 0, 0, 0, 0},
      {-32768 + 65, 0, 0, 0, 65},
  };
  for (const auto& k : cases) {
    EXPECT_EQ(call_long("isprint", k.x), k.print) << k.x;
    EXPECT_EQ(call_long("isgraph", k.x), k.graph) << k.x;
    EXPECT_EQ(call_long("isascii", k.x), k.ascii) << k.x;
    EXPECT_EQ(call_long("toascii", k.x), k.toascii) << k.x;
  }
}

TEST(Ctype, CaseConversionWorksOnTheLowByte) {
  for (int32_t x = -70000; x <= 70000; x++) {
    int16_t v = (int16_t)(uint16_t)(uint32_t)x;
    int b = (uint8_t)v;
    int lo = v == -1 ? -1 : (b >= 'A' && b <= 'Z' ? b + 32 : b);
    int up = v == -1 ? -1 : (b >= 'a' && b <= 'z' ? b - 32 : b);
    ASSERT_EQ(call_long("tolower", x), lo) << x;
    ASSERT_EQ(call_long("toupper", x), up) << x;
  }
}

TEST(Math, SuccessLeavesErrnoAsItWas) {
  errno = 1234;
  testing::internal::CaptureStderr();
  EXPECT_EQ(call_float("sqrt", 4), 2.0);
  EXPECT_EQ(call_float("floor", -0.5), -1.0);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
  EXPECT_EQ(errno, 1234);
}

TEST(Math, UnderflowIsSilentAndGivesZero) {
  errno = 77;
  testing::internal::CaptureStderr();
  EXPECT_EQ(call_float("exp", -1000), 0.0);
  // A result that underflows to a denormal is also given as 0.
  EXPECT_EQ(call_float("exp", -740), 0.0);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
  EXPECT_EQ(errno, 77);
}

TEST(Math, ErrorsAreReportedWithTheirKindAndErrno) {
  struct {
    const char* name;
    double x;
    const char* line;
    int err;
  } cases[] = {
      {"sqrt", -1, "sqrt: DOMAIN error\n", EDOM},
      {"log", 0, "log: SING error\n", EDOM},
      {"log", -2, "log: DOMAIN error\n", EDOM},
      {"exp", 1000, "exp: OVERFLOW error\n", ERANGE},
      {"asin", 1.5, "asin: DOMAIN error\n", EDOM},
      {"sinh", -1000, "sinh: OVERFLOW error\n", ERANGE},
  };
  for (const auto& k : cases) {
    errno = 0;
    testing::internal::CaptureStderr();
    call_float(k.name, k.x);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), k.line);
    EXPECT_EQ(errno, k.err) << k.name;
  }
}

TEST(Math, TwoArgumentErrors) {
  Variable* zero = var_new_float(0);
  Variable* one = var_new_float(1);
  Variable* big = var_new_float(1e300);
  errno = 0;
  testing::internal::CaptureStderr();
  var_free(call("fmod", {one, zero}));
  var_free(call("pow", {big, big}));
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "fmod: DOMAIN error\npow: OVERFLOW error\n");
  EXPECT_EQ(errno, ERANGE);
  var_free(zero);
  var_free(one);
  var_free(big);
}

}  // namespace
