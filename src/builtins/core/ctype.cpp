// ctype.cpp - character classification and case conversion.
//
// Each builtin reads its one numeric argument as an integer cut to a signed
// 16-bit value x and returns a 16-bit result, sign-extended.  The class
// functions mask the class bits of x from a 257-entry table (EOF and the
// bytes 0..255); any other x has no class bits, so the table is never read
// outside its bounds.
#include <array>
#include <cstdint>

#include "builtins/tables.h"

namespace {

enum : uint8_t {
  C_SPACE = 1,
  C_DIGIT = 2,
  C_UPPER = 4,
  C_LOWER = 8,
  C_HEX = 16,
  C_CNTRL = 32,
  C_PUNCT = 64,
};

// Entry 0 is EOF (-1); entry c + 1 is byte c.
constexpr std::array<uint8_t, 257> make_class_table() {
  std::array<uint8_t, 257> t{};
  for (int c = 0; c < 256; c++) {
    uint8_t bits = 0;
    if ((c >= 9 && c <= 13) || c == 32) bits |= C_SPACE;
    if (c >= '0' && c <= '9') bits |= C_DIGIT;
    if (c >= 'A' && c <= 'Z') bits |= C_UPPER;
    if (c >= 'a' && c <= 'z') bits |= C_LOWER;
    if ((c >= 'A' && c <= 'F') || (c >= 'a' && c <= 'f')) bits |= C_HEX;
    if (c < 32 || c == 127) bits |= C_CNTRL;
    if ((c >= 33 && c <= 47) || (c >= 58 && c <= 64) || (c >= 91 && c <= 96) ||
        (c >= 123 && c <= 126))
      bits |= C_PUNCT;
    t[c + 1] = bits;
  }
  return t;
}

constexpr std::array<uint8_t, 257> CLASS_TABLE = make_class_table();

static_assert(CLASS_TABLE['a' + 1] == (C_LOWER | C_HEX));
static_assert(CLASS_TABLE['\t' + 1] == (C_SPACE | C_CNTRL));
static_assert(CLASS_TABLE[0] == 0);

int16_t char_arg(CallContext& ctx) { return (int16_t)(uint16_t)(uint32_t)arg_long(ctx, 0); }

int class_bits(int16_t x) {
  if (x < -1 || x > 255) return 0;
  return CLASS_TABLE[x + 1];
}

#define CLASS_BUILTIN(name, mask) \
  void bi_##name(CallContext& ctx) { return_long(ctx, class_bits(char_arg(ctx)) & (mask)); }

CLASS_BUILTIN(isalnum, C_DIGIT | C_UPPER | C_LOWER)
CLASS_BUILTIN(isalpha, C_UPPER | C_LOWER)
CLASS_BUILTIN(iscntrl, C_CNTRL)
CLASS_BUILTIN(isdigit, C_DIGIT)
CLASS_BUILTIN(islower, C_LOWER)
CLASS_BUILTIN(ispunct, C_PUNCT)
CLASS_BUILTIN(isspace, C_SPACE)
CLASS_BUILTIN(isupper, C_UPPER)
CLASS_BUILTIN(isxdigit, C_DIGIT | C_HEX)

#undef CLASS_BUILTIN

void bi_isascii(CallContext& ctx) {
  return_long(ctx, (uint16_t)char_arg(ctx) < 128 ? 1 : 0);
}

void bi_isgraph(CallContext& ctx) {
  int16_t x = char_arg(ctx);
  return_long(ctx, x >= 33 && x <= 126 ? 1 : 0);
}

void bi_isprint(CallContext& ctx) {
  int16_t x = char_arg(ctx);
  return_long(ctx, x >= 32 && x <= 126 ? 1 : 0);
}

void bi_toascii(CallContext& ctx) {
  return_long(ctx, char_arg(ctx) & 127);
}

void bi_tolower(CallContext& ctx) {
  int16_t x = char_arg(ctx);
  if (x == -1) {
    return_long(ctx, -1);
    return;
  }
  int c = (uint8_t)x;
  return_long(ctx, (c >= 'A' && c <= 'Z') ? c + 32 : c);
}

void bi_toupper(CallContext& ctx) {
  int16_t x = char_arg(ctx);
  if (x == -1) {
    return_long(ctx, -1);
    return;
  }
  int c = (uint8_t)x;
  return_long(ctx, (c >= 'a' && c <= 'z') ? c - 32 : c);
}

const BuiltinEntry CTYPE_ROWS[] = {
    {"isalnum", bi_isalnum, 1, 1},   {"isalpha", bi_isalpha, 1, 1},
    {"isascii", bi_isascii, 1, 1},   {"iscntrl", bi_iscntrl, 1, 1},
    {"isdigit", bi_isdigit, 1, 1},   {"isgraph", bi_isgraph, 1, 1},
    {"islower", bi_islower, 1, 1},   {"isprint", bi_isprint, 1, 1},
    {"ispunct", bi_ispunct, 1, 1},   {"isspace", bi_isspace, 1, 1},
    {"isupper", bi_isupper, 1, 1},   {"isxdigit", bi_isxdigit, 1, 1},
    {"toascii", bi_toascii, 1, 1},   {"tolower", bi_tolower, 1, 1},
    {"toupper", bi_toupper, 1, 1},
};

}  // namespace

Rows ctype_rows() { return CTYPE_ROWS; }
