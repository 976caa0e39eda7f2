// Unit tests of the binary value codec: the byte layouts, FLOAT80 against
// known encodings and the host's x87 format, and the places (BLOb variable,
// stream) with their error reports.
#include <gtest/gtest.h>

#include <array>
#include <cfloat>
#include <cmath>
#include <cstring>
#include <limits>
#include <random>
#include <vector>

#include "builtins/core/blob.h"
#include "data/variable.h"

namespace {

using Bytes = std::vector<uint8_t>;

Bytes f80(double d) {
  uint8_t out[10];
  blob_encode_float80(d, out);
  return Bytes(out, out + 10);
}

// Builds the ten expected bytes without the encoder: the significand lowest byte first in bytes 0
// to 7, then the word holding sign and 15-bit exponent, low byte first. 1.0 is seven zero bytes,
// then 80 FF 3F.
Bytes f80_of(uint64_t sig, uint16_t sign_exp) {
  Bytes b(10);
  for (int i = 0; i < 8; ++i) b[i] = (uint8_t)(sig >> (8 * i));
  b[8] = (uint8_t)sign_exp;
  b[9] = (uint8_t)(sign_exp >> 8);
  return b;
}

// Tests compare doubles through their bit patterns because == would take -0.0 for 0.0 and would
// fail for a NaN against itself.
uint64_t bits(double d) {
  uint64_t b;
  memcpy(&b, &d, 8);
  return b;
}

double from_bits(uint64_t b) {
  double d;
  memcpy(&d, &b, 8);
  return d;
}

// The exponent word is 0x3FFF plus the power of two, with 0x8000 added for a negative sign. So
// -2.0 gives 0x4000 | 0x8000 = 0xC000. A double's subnormals are normal numbers here: 2^-1074
// gives 16383 - 1074 = 15309 = 0x3BCD with only the top significand bit set.
TEST(Float80, KnownLayouts) {
  struct Case {
    double value;
    uint64_t sig;
    uint16_t sign_exp;
  } cases[] = {
      {1.0, 0x8000000000000000u, 0x3FFF},
      {-2.0, 0x8000000000000000u, 0xC000},
      {0.0, 0, 0},
      {-0.0, 0, 0x8000},
      {3.141592653589793, 0xC90FDAA22168C000u, 0x4000},
      {DBL_MAX, 0xFFFFFFFFFFFFF800u, 0x43FE},
      {DBL_MIN, 0x8000000000000000u, 0x3C01},
      {std::ldexp(1.0, -1074), 0x8000000000000000u, 0x3BCD},     // least subnormal
      {std::ldexp(3.0, -1074), 0xC000000000000000u, 0x3BCE},     // subnormal, normalized
      {std::numeric_limits<double>::infinity(), 0x8000000000000000u, 0x7FFF},
      {-std::numeric_limits<double>::infinity(), 0x8000000000000000u, 0xFFFF},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(f80(c.value), f80_of(c.sig, c.sign_exp)) << c.value;
    Bytes b = f80_of(c.sig, c.sign_exp);
    EXPECT_EQ(bits(blob_decode_float80(b.data())), bits(c.value)) << c.value;
  }
  // A NaN is checked by its fixed bits alone: the masks leave the sign and the rest of the payload
  // open, and the exponent must be all ones.
  Bytes nan = f80(std::numeric_limits<double>::quiet_NaN());
  EXPECT_EQ(nan[9] & 0x7F, 0x7F);
  EXPECT_EQ(nan[8], 0xFF);
  EXPECT_EQ(nan[7] & 0xC0, 0xC0);  // integer bit and quiet bit
  EXPECT_TRUE(std::isnan(blob_decode_float80(nan.data())));
}

TEST(Float80, EveryDoubleRoundTripsExactly) {
  std::mt19937_64 rng(12345);
  for (int i = 0; i < 200000; ++i) {
    uint64_t b = rng();
    // The mask clears the 11 exponent bits and keeps sign and fraction. Random patterns would give
    // a zero exponent only about once in 2048, so every fourth value is forced into that range.
    if (i % 4 == 1) b &= 0x800FFFFFFFFFFFFFu;  // subnormals
    double d = from_bits(b);
    Bytes e = f80(d);
    double back = blob_decode_float80(e.data());
    if (std::isnan(d))
      EXPECT_TRUE(std::isnan(back));
    else
      ASSERT_EQ(bits(back), b) << std::hexfloat << d;
  }
}

// A double keeps 53 of the 64 significand bits, so the low 11 are rounded away: 0x400 is exactly
// half and 0x800 is the last bit kept. With 0xC00 the kept bit is odd, so the tie goes up to
// 0x1000, which is 2 * 2^-52 above 1.
TEST(Float80, DecodeRoundsToNearestEven) {
  const uint64_t one = 0x8000000000000000u;
  struct Case {
    uint64_t sig;
    uint16_t sign_exp;
    double want;
  } cases[] = {
      {one | 0x400, 0x3FFF, 1.0},                                      // 1 + 2^-53: tie, to even
      {one | 0xC00, 0x3FFF, 1.0 + std::ldexp(2.0, -52)},               // 1 + 3*2^-53: tie, up to even
      {one | 0x401, 0x3FFF, 1.0 + std::ldexp(1.0, -52)},               // above the tie
      {0xFFFFFFFFFFFFFC00u, 0x43FE, std::numeric_limits<double>::infinity()},  // rounds past DBL_MAX
      {one, 0x7FFE, std::numeric_limits<double>::infinity()},          // far too large
      {one, 0x3BCC, 0.0},                                              // 2^-1075: tie to even 0
      {0xC000000000000000u, 0x3BCC, std::ldexp(1.0, -1074)},           // 1.5 * 2^-1075
      {0xFFFFFFFFFFFFFFFFu, 0x3C00, DBL_MIN},                          // carries into the normals
      {one, 0x0001, 0.0},                                              // least extended normal
      {0x0000000000000001u, 0x0000, 0.0},                              // extended denormal
      {0x4000000000000000u, 0x3FFF, 0.5},                              // unnormal
  };
  for (const Case& c : cases) {
    Bytes b = f80_of(c.sig, c.sign_exp);
    EXPECT_EQ(bits(blob_decode_float80(b.data())), bits(c.want)) << std::hex << c.sig << " " << c.sign_exp;
  }
}

// On a host whose long double is the x87 format, both directions agree with
// the hardware conversions.
TEST(Float80, AgreesWithHostExtended) {
  // Both limits are needed: a long double that is a plain double has 53 digits, and the IEEE quad
  // format has the same largest exponent but 113 digits.
  if (std::numeric_limits<long double>::digits != 64 || std::numeric_limits<long double>::max_exponent != 16384)
    GTEST_SKIP() << "long double is not the x87 format here";
  std::mt19937_64 rng(99);
  for (int i = 0; i < 100000; ++i) {
    double d = from_bits(rng());
    if (std::isnan(d)) continue;
    long double ld = d;
    uint8_t host[sizeof(long double)] = {};
    memcpy(host, &ld, sizeof ld);
    // Only the first ten bytes of a long double carry its value; the rest of its 12 or 16 bytes is
    // padding with no defined content.
    ASSERT_EQ(f80(d), Bytes(host, host + 10)) << std::hexfloat << d;
  }
  for (int i = 0; i < 100000; ++i) {
    // The top bit is the explicit integer bit. The x87 treats a nonzero exponent without it as an
    // invalid operand, so such patterns have no hardware answer to compare with.
    uint64_t sig = rng() | 0x8000000000000000u;
    // The range reaches past both ends of double: 0x3BB0 stands for 2^-1103, which rounds to zero,
    // and the last value, 0x43FF, for 2^1024, which overflows to infinity.
    uint16_t exp = (uint16_t)(0x3BB0 + rng() % (0x4400 - 0x3BB0));
    uint16_t se = (uint16_t)(exp | ((rng() & 1) ? 0x8000 : 0));
    Bytes b = f80_of(sig, se);
    long double ld = 0;
    memcpy(&ld, b.data(), 10);
    double want = (double)ld;
    ASSERT_EQ(bits(blob_decode_float80(b.data())), bits(want)) << std::hex << sig << " " << se;
  }
}

// ---- places -----------------------------------------------------------------

Bytes blob_bytes(Variable* blob) {
  // var_span gives the highest index, not the count, so a one-element array has span 0 and yields
  // one byte.
  int n = var_span(blob) + 1;
  const uint8_t* p = static_cast<const uint8_t*>(var_elem_address(blob, 0));
  return Bytes(p, p + n);
}

// The terminator is stored as an element of its own, so "ab" makes an array of three bytes. The
// byte counts and error cases below depend on that.
Variable* byte_string(const char* text) {
  Variable* v = var_new(nullptr, QEL_BYTE, 1);
  var_put_elems(v, text, 0, (int)strlen(text) + 1);
  var_mark_string(v);
  return v;
}

// One row serves both directions: value is written with type and must give bytes, and reading
// those gives read_back, which differs where the layout is narrower. 300 in one byte leaves 300 -
// 256 = 44, and -1 written as type -3 returns as 65535, while type -4 keeps the sign.
struct Layout {
  int type;
  bool is_float;
  double value;
  Bytes bytes;
  VarType read_type;
  double read_back;
};

// The two rows near FLT_MAX sit on either side of a rounding limit. Neighbouring floats there are
// 2^104 apart, so an excess of 2^102 rounds back to FLT_MAX, while 2^103 is a tie that goes to
// infinity.
const Layout kLayouts[] = {
    {-1, false, 300, {0x2C}, QEL_BYTE, 44},
    {-2, false, -2, {0xFE}, QEL_INT, -2},
    {-3, false, 258, {0x02, 0x01}, QEL_INT, 258},
    {-3, false, -1, {0xFF, 0xFF}, QEL_INT, 65535},
    {-4, false, -1, {0xFF, 0xFF}, QEL_INT, -1},
    {-5, false, -1, {0xFF, 0xFF, 0xFF, 0xFF}, QEL_INT, -1},
    {-6, false, 0x12345678, {0x78, 0x56, 0x34, 0x12}, QEL_INT, 0x12345678},
    {-7, true, 3.5, {0x00, 0x00, 0x60, 0x40}, QEL_FLOAT, 3.5},
    {-7, true, 1e39, {0x00, 0x00, 0x80, 0x7F}, QEL_FLOAT, INFINITY},
    {-7, true, (double)FLT_MAX + 0x1p102, {0xFF, 0xFF, 0x7F, 0x7F}, QEL_FLOAT, FLT_MAX},
    {-7, true, -((double)FLT_MAX + 0x1p103), {0x00, 0x00, 0x80, 0xFF}, QEL_FLOAT, -INFINITY},
    {-8, true, 1.5, {0, 0, 0, 0, 0, 0, 0xF8, 0x3F}, QEL_FLOAT, 1.5},
    {-9, true, 1.0, {0, 0, 0, 0, 0, 0, 0, 0x80, 0xFF, 0x3F}, QEL_FLOAT, 1.0},
};

Variable* layout_value(const Layout& l) {
  return l.is_float ? var_new_float(l.value) : var_new_long((int32_t)l.value);
}

void expect_read_back(Variable* got, const Layout& l) {
  EXPECT_EQ(var_type(got), l.read_type) << l.type;
  EXPECT_EQ(var_dims(got), 0);
  EXPECT_EQ(var_get_float(got), l.read_back) << l.type;
}

TEST(BlobCodec, EveryLayoutInAVariable) {
  for (const Layout& l : kLayouts) {
    Variable* blob = var_new(nullptr, QEL_BYTE, 1);
    Variable* value = layout_value(l);
    // Offset 3 lies beyond the new one-element array, so the write has to grow it and leave zeros
    // in the gap. The same place then serves the read, which must find the value at the same
    // offset.
    BlobPlace at{BlobPlace::BLOB_VARIABLE, blob, 3};
    EXPECT_EQ(blob_put(at, value, l.type), (int)l.bytes.size());
    Bytes want = {0, 0, 0};
    want.insert(want.end(), l.bytes.begin(), l.bytes.end());
    EXPECT_EQ(blob_bytes(blob), want) << l.type;
    Variable* got = blob_get(at, l.type, nullptr);
    expect_read_back(got, l);
    var_free(got);
    var_free(value);
    var_free(blob);
  }
}

TEST(BlobCodec, ByteCounts) {
  Variable* blob = var_new(nullptr, QEL_BYTE, 1);
  Variable* src = byte_string("ab");
  BlobPlace at{BlobPlace::BLOB_VARIABLE, blob, 0};
  EXPECT_EQ(blob_put(at, src, 3), 3);  // the terminator counts
  EXPECT_EQ(blob_bytes(blob), (Bytes{'a', 'b', 0}));
  BlobPlace one{BlobPlace::BLOB_VARIABLE, blob, 1};
  // A positive type is a byte count. The two bytes from offset 1 are 'b' and the terminator, yet
  // the result is a plain byte array: a trailing zero does not make it a string.
  Variable* got = blob_get(one, 2, nullptr);
  EXPECT_EQ(var_type(got), QEL_BYTE);
  EXPECT_EQ(var_dims(got), 1);
  EXPECT_FALSE(var_is_string(got));
  EXPECT_EQ(blob_bytes(got), (Bytes{'b', 0}));
  var_free(got);
  got = blob_get(one, 0, nullptr);  // nothing read: one element holding 0
  EXPECT_EQ(blob_bytes(got), (Bytes{0}));
  var_free(got);
  // A BLOb copied into itself further on.
  BlobPlace later{BlobPlace::BLOB_VARIABLE, blob, 5};
  // Source and target are one variable, and the write grows it from 3 to 5 + 3 = 8 elements. The
  // three bytes must be the ones it held before, with zeros at 3 and 4.
  EXPECT_EQ(blob_put(later, blob, 3), 3);
  EXPECT_EQ(blob_bytes(blob), (Bytes{'a', 'b', 0, 0, 0, 'a', 'b', 0}));
  var_free(src);
  var_free(blob);
}

TEST(BlobCodec, EveryLayoutThroughAStream) {
  FILE* fp = tmpfile();
  ASSERT_TRUE(fp);
  BlobPlace at{BlobPlace::BLOB_STREAM};
  at.stream = fp;
  Bytes all;
  for (const Layout& l : kLayouts) {
    Variable* value = layout_value(l);
    EXPECT_EQ(blob_put(at, value, l.type), (int)l.bytes.size());
    all.insert(all.end(), l.bytes.begin(), l.bytes.end());
    var_free(value);
  }
  Variable* src = byte_string("xyz");
  EXPECT_EQ(blob_put(at, src, 4), 4);
  var_free(src);
  // C requires a repositioning call between writing and reading on the same update stream. Unlike
  // a variable place, the stream carries its own position, so the reads must follow the order of
  // the writes.
  rewind(fp);
  for (const Layout& l : kLayouts) {
    int n = -1;
    Variable* got = blob_get(at, l.type, &n);
    EXPECT_EQ(n, (int)l.bytes.size());
    expect_read_back(got, l);
    var_free(got);
  }
  int n = -1;
  // A stream that runs short is no error: the array shrinks to what was read, and the count
  // reports it. At the end a scalar reads as 0, and only the count of 0 tells it from a stored
  // zero.
  Variable* got = blob_get(at, 10, &n);  // asks for 10, 4 are left
  EXPECT_EQ(n, 4);
  EXPECT_EQ(blob_bytes(got), (Bytes{'x', 'y', 'z', 0}));
  var_free(got);
  got = blob_get(at, -5, &n);  // nothing left: zero
  EXPECT_EQ(n, 0);
  EXPECT_EQ(var_get_long(got), 0);
  var_free(got);
  got = blob_get(at, 5, &n);
  EXPECT_EQ(n, 0);
  EXPECT_EQ(blob_bytes(got), (Bytes{0}));
  var_free(got);
  fclose(fp);
}

TEST(BlobCodecDeath, Errors) {
  // This style starts the test program anew for each death test instead of only forking, and each
  // failing call ends in its child process, so nothing built for it needs freeing.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  auto put = [](int offset, Variable* v, int type) {
    Variable* blob = var_new(nullptr, QEL_BYTE, 1);
    BlobPlace at{BlobPlace::BLOB_VARIABLE, blob, offset};
    blob_put(at, v, type);
  };
  auto get = [](const char* text, int offset, int type) {
    Variable* blob = byte_string(text);
    BlobPlace at{BlobPlace::BLOB_VARIABLE, blob, offset};
    blob_get(at, type, nullptr);
  };
  EXPECT_EXIT(put(0, var_new_long(1), -10), testing::ExitedWithCode(1), "BLOb type -10 is invalid\\.");
  EXPECT_EXIT(put(-1, var_new_long(1), -1), testing::ExitedWithCode(1),
              "Negative offsets are invalid on a BLOb; you specified -1\\.");
  // "ab" has three elements with its terminator, so 4 is the smallest count that is too large.
  EXPECT_EXIT(put(0, byte_string("ab"), 4), testing::ExitedWithCode(1),
              "The buffer size you specified is bigger than its source\\.");
  // "abcd" holds five bytes, so three remain from offset 2. In a variable a short read is fatal,
  // where a stream would return what it had.
  EXPECT_EXIT(get("abcd", 2, 4), testing::ExitedWithCode(1),
              "You specified reading more bytes than the BLOb contains\\.");
  EXPECT_EXIT(get("abcd", 0, -10), testing::ExitedWithCode(1), "BLOb type -10 is invalid\\.");
  EXPECT_EXIT(get("abcd", -1, 1), testing::ExitedWithCode(1), "you specified -1\\.");
}

}  // namespace
