// blob.cpp - the binary value codec and the BLOb builtins.
//
// The codec turns a value into the bytes of one binary layout and back.
// Every layout is little-endian and is assembled byte by byte, so the host's
// byte order and its long double never matter: FLOAT80 is converted between
// IEEE doubles and the x87 extended layout by bit arithmetic here.
#include "builtins/core/blob.h"

#include <cfloat>
#include <cmath>
#include <cstring>
#include <limits>

#include "builtins/tables.h"
#include "data/memory.h"
#include "driver/errors.h"
#include "platform/dos/memory.h"

static_assert(std::numeric_limits<double>::is_iec559, "doubles must be IEEE 754");
static_assert(std::numeric_limits<float>::is_iec559, "floats must be IEEE 754");

namespace {

// Largest body, in bytes, that a byte array can hold.
constexpr int kMaxBodyBytes = 65535;

inline int cut16(int32_t v) { return (int16_t)(uint16_t)(uint32_t)v; }

void put_le(uint8_t* p, uint64_t v, int n) {
  for (int i = 0; i < n; ++i) {
    p[i] = (uint8_t)v;
    v >>= 8;
  }
}

uint64_t get_le(const uint8_t* p, int n) {
  uint64_t v = 0;
  for (int i = n - 1; i >= 0; --i) v = (v << 8) | p[i];
  return v;
}

uint64_t bits_of(double d) {
  uint64_t b;
  memcpy(&b, &d, sizeof b);
  return b;
}

double double_of(uint64_t b) {
  double d;
  memcpy(&d, &b, sizeof d);
  return d;
}

// `x` shifted right by `s` bits, rounded to nearest with ties to even.
uint64_t shift_round(uint64_t x, int s) {
  if (s <= 0) return x;
  if (s > 64) return 0;
  if (s == 64) return x > (UINT64_C(1) << 63) ? 1 : 0;
  uint64_t q = x >> s;
  uint64_t rem = x & ((UINT64_C(1) << s) - 1);
  uint64_t half = UINT64_C(1) << (s - 1);
  if (rem > half || (rem == half && (q & 1))) ++q;
  return q;
}

// The single-precision bits nearest to `d`, without the undefined cast of
// an out-of-range double.
uint32_t float32_bits(double d) {
  uint64_t db = bits_of(d);
  uint32_t sign = (uint32_t)(db >> 32) & 0x80000000u;
  if (std::isnan(d)) return sign | 0x7FC00000u | (uint32_t)((db >> 29) & 0x3FFFFFu);
  double a = std::fabs(d);
  if (a > (double)FLT_MAX) {
    // Halfway between FLT_MAX and 2^128 rounds to the even neighbour: infinity.
    const double halfway = (double)FLT_MAX + std::ldexp(1.0, 103);
    return sign | (a >= halfway ? 0x7F800000u : 0x7F7FFFFFu);
  }
  float f = (float)d;
  uint32_t fb;
  memcpy(&fb, &f, sizeof fb);
  return fb;
}

double float32_value(uint32_t fb) {
  float f;
  memcpy(&f, &fb, sizeof f);
  return (double)f;
}

// The bytes of a numeric scalar `value` in layout `type` (-1 .. -9).
void encode_layout(Variable* value, int type, uint8_t* out) {
  switch (type) {
    case -1: case -2: put_le(out, (uint32_t)var_get_long(value), 1); break;
    case -3: case -4: put_le(out, (uint32_t)var_get_long(value), 2); break;
    case -5: case -6: put_le(out, (uint32_t)var_get_long(value), 4); break;
    case -7: put_le(out, float32_bits(var_get_float(value)), 4); break;
    case -8: put_le(out, bits_of(var_get_float(value)), 8); break;
    case -9: blob_encode_float80(var_get_float(value), out); break;
  }
}

// A new handle holding the value of `size` bytes at `p` read as `type`.
Variable* decode(const uint8_t* p, int type, int size) {
  switch (type) {
    case -1: return var_new_byte(p[0]);
    case -2: return var_new_long((int8_t)p[0]);
    case -3: return var_new_long((int32_t)get_le(p, 2));
    case -4: return var_new_long((int16_t)(uint16_t)get_le(p, 2));
    case -5: case -6: return var_new_long((int32_t)(uint32_t)get_le(p, 4));
    case -7: return var_new_float(float32_value((uint32_t)get_le(p, 4)));
    case -8: return var_new_float(double_of(get_le(p, 8)));
    case -9: return var_new_float(blob_decode_float80(p));
  }
  Variable* v = var_new(nullptr, QEL_BYTE, 1);
  if (size > 0) var_put_elems(v, p, 0, size);
  return v;
}

// Address of the `n` bytes of byte view `v` from element `first` on, after
// making the body cover them.
uint8_t* view_bytes(Variable* v, int first, int n) {
  int low = 0;
  int high = var_span(v, &low);
  if (first < low) var_get_elem_byte(v, first);
  if (first + n - 1 > high) var_get_elem_byte(v, first + n - 1);
  return static_cast<uint8_t*>(var_elem_address(v, first));
}

}  // namespace

// ---- FLOAT80 ----------------------------------------------------------------

void blob_encode_float80(double value, uint8_t out[10]) {
  uint64_t b = bits_of(value);
  uint16_t sign = (uint16_t)((b >> 48) & 0x8000);
  int e = (int)((b >> 52) & 0x7FF);
  uint64_t m = b & ((UINT64_C(1) << 52) - 1);
  uint64_t sig;
  int exp80;
  if (e == 0x7FF) {  // infinity, or a NaN keeping its payload
    exp80 = 0x7FFF;
    sig = (UINT64_C(1) << 63) | (m << 11);
  } else if (e == 0) {
    if (m == 0) {
      exp80 = 0;
      sig = 0;
    } else {  // a subnormal double is a normal extended value
      int lz = 0;
      while (!(m & (UINT64_C(1) << (63 - lz)))) ++lz;
      sig = m << lz;
      exp80 = 16383 - 1011 - lz;
    }
  } else {
    exp80 = e - 1023 + 16383;
    sig = (UINT64_C(1) << 63) | (m << 11);
  }
  put_le(out, sig, 8);
  put_le(out + 8, (uint16_t)(sign | exp80), 2);
}

double blob_decode_float80(const uint8_t in[10]) {
  uint64_t sig = get_le(in, 8);
  uint16_t se = (uint16_t)get_le(in + 8, 2);
  uint64_t sign = (uint64_t)(se & 0x8000) << 48;
  int exp80 = se & 0x7FFF;
  const uint64_t frac_mask = (UINT64_C(1) << 52) - 1;
  if (exp80 == 0x7FFF) {
    if ((sig & ~(UINT64_C(1) << 63)) == 0) return double_of(sign | (UINT64_C(0x7FF) << 52));
    uint64_t payload = ((sig >> 11) & frac_mask) | (UINT64_C(1) << 51);
    return double_of(sign | (UINT64_C(0x7FF) << 52) | payload);
  }
  if (sig == 0) return double_of(sign);
  // Normalize (denormals and unnormals alike): value = 1.f * 2^E.
  int lz = 0;
  while (!(sig & (UINT64_C(1) << (63 - lz)))) ++lz;
  sig <<= lz;
  int E = (exp80 == 0 ? 1 : exp80) - 16383 - lz;
  if (E > 1023) return double_of(sign | (UINT64_C(0x7FF) << 52));
  if (E >= -1022) {
    uint64_t q = shift_round(sig, 11);  // 53 bits with the integer bit
    if (q >> 53) {
      q >>= 1;
      ++E;
    }
    if (E > 1023) return double_of(sign | (UINT64_C(0x7FF) << 52));
    return double_of(sign | ((uint64_t)(E + 1023) << 52) | (q & frac_mask));
  }
  // Subnormal result; a rounding carry into bit 52 makes the least normal.
  int shift = 11 + (-1022 - E);
  return double_of(sign | shift_round(sig, shift));
}

// ---- the codec --------------------------------------------------------------

int blob_type_size(int type) {
  if (type >= 0) return type;
  static const int sizes[] = {0, 1, 1, 2, 2, 4, 4, 4, 8, 10};
  if (type < -9) report_error(MSG_BLOB_TYPE_INVALID, type);
  return sizes[-type];
}

Variable* blob_value_arg(CallContext& ctx, int i, int type) {
  blob_type_size(type);
  return arg_get_checked(ctx, i, type >= 0 ? ARG_CHARS : ARG_NUMBER);
}

int blob_put(const BlobPlace& place, Variable* value, int type) {
  if (place.kind == BlobPlace::BLOB_VARIABLE && place.offset < 0) report_error(MSG_BLOB_NEGATIVE_OFFSET, place.offset);
  int size = blob_type_size(type);
  uint8_t layout[10];
  const uint8_t* bytes = layout;
  if (type >= 0) {
    if (size > 0 && var_span(value) < size - 1) report_error(MSG_BLOB_BUFFER_TOO_BIG);
    bytes = size > 0 ? view_bytes(value, 0, size) : nullptr;
  } else {
    encode_layout(value, type, layout);
  }
  switch (place.kind) {
    case BlobPlace::BLOB_VARIABLE: {
      if (size == 0) return 0;
      // The source may be the BLOb itself, whose storage moves as it grows.
      uint8_t* copy = nullptr;
      if (type >= 0) {
        copy = static_cast<uint8_t*>(mem_alloc((size_t)size));
        memcpy(copy, bytes, (size_t)size);
        bytes = copy;
      }
      var_put_elems(place.blob, bytes, place.offset, size);
      mem_free(copy);
      return size;
    }
    case BlobPlace::BLOB_STREAM:
      if (type >= 0) return size > 0 ? (int)fwrite(bytes, 1, (size_t)size, place.stream) : 0;
      return fwrite(bytes, (size_t)size, 1, place.stream) == 1 ? size : 0;
    case BlobPlace::BLOB_MEMORY:
      break;
  }
  if (size > 0) {
    // The source may lie in a window onto the very bytes being written.
    uint8_t* copy = nullptr;
    if (type >= 0) {
      copy = static_cast<uint8_t*>(mem_alloc((size_t)size));
      memcpy(copy, bytes, (size_t)size);
      bytes = copy;
    }
    dos_write_far(place.address, bytes, (size_t)size);
    mem_free(copy);
  }
  return size;
}

Variable* blob_get(const BlobPlace& place, int type, int* bytes_read) {
  if (place.kind == BlobPlace::BLOB_VARIABLE && place.offset < 0) report_error(MSG_BLOB_NEGATIVE_OFFSET, place.offset);
  int size = blob_type_size(type);
  uint8_t layout[10] = {0};
  const uint8_t* bytes = layout;
  uint8_t* heap = nullptr;
  int got = size;
  switch (place.kind) {
    case BlobPlace::BLOB_VARIABLE:
      if ((int64_t)var_span(place.blob) + 1 < (int64_t)place.offset + size) report_error(MSG_BLOB_READ_PAST_END);
      if (size > 0) bytes = view_bytes(place.blob, place.offset, size);
      break;
    case BlobPlace::BLOB_STREAM:
      if (type >= 0) {
        // One byte more than an array can hold tells an oversized read.
        int cap = size > kMaxBodyBytes ? kMaxBodyBytes + 1 : size;
        heap = static_cast<uint8_t*>(mem_alloc((size_t)cap));
        got = cap > 0 ? (int)fread(heap, 1, (size_t)cap, place.stream) : 0;
        if (got > kMaxBodyBytes) mem_fail();
        bytes = heap;
      } else {
        // A short read leaves the rest of the layout zero.
        got = (int)fread(layout, 1, (size_t)size, place.stream);
      }
      break;
    case BlobPlace::BLOB_MEMORY:
      if (size > (int)sizeof layout) {
        heap = static_cast<uint8_t*>(mem_alloc((size_t)size));
        bytes = heap;
      }
      if (size > 0) dos_read_far(place.address, const_cast<uint8_t*>(bytes), (size_t)size);
      break;
  }
  Variable* v = decode(bytes, type, type >= 0 ? got : size);
  mem_free(heap);
  if (bytes_read) *bytes_read = got;
  return v;
}

// ---- builtins ---------------------------------------------------------------

namespace {

inline bool is_byte_array(Variable* v) { return var_type(v) == QEL_BYTE && var_dims(v) == 1; }

// BLObPut(blob, [offset,] value, type): the offset just past the value.
void bi_BLObPut(CallContext& ctx) {
  int argc = arg_count(ctx);
  Variable* blob = arg_get(ctx, 0);
  int offset = 0;
  if (argc == 4)
    offset = cut16(arg_long(ctx, 1));
  else if (is_byte_array(blob))
    offset = var_span(blob) + 1;
  var_set_shape(blob, QEL_BYTE, 1);
  int type = cut16(arg_long(ctx, argc - 1));
  if (offset < 0) report_error(MSG_BLOB_NEGATIVE_OFFSET, offset);
  Variable* value = blob_value_arg(ctx, argc - 2, type);
  BlobPlace place{BlobPlace::BLOB_VARIABLE, blob, offset};
  int n = blob_put(place, value, type);
  return_long(ctx, offset + n);
}

// BLObGet(blob, offset, type): the value read at the offset.
void bi_BLObGet(CallContext& ctx) {
  Variable* blob = arg_get(ctx, 0);
  var_set_shape(blob, QEL_BYTE, 1);
  var_mark_string(blob);
  int offset = cut16(arg_long(ctx, 1));
  int type = cut16(arg_long(ctx, 2));
  BlobPlace place{BlobPlace::BLOB_VARIABLE, blob, offset};
  return_var(ctx, blob_get(place, type, nullptr), RETURN_OWNED);
}

// BLObSize(blob, [size]): the BLOb's size in bytes, after resizing.
void bi_BLObSize(CallContext& ctx) {
  Variable* blob = arg_get(ctx, 0);
  if (arg_count(ctx) == 2) {
    var_set_shape(blob, QEL_BYTE, 1);
    int32_t size = arg_long(ctx, 1);
    if (size < 1) report_error(MSG_SPAN_MAXIMUM);
    if (size > 32768) mem_fail();  // beyond the 16-bit index range
    var_set_span(blob, 0, (int)size - 1);
    // A cut string keeps its terminating zero: rewriting the last byte
    // applies the string rule.
    if (var_is_string(blob)) {
      uint8_t last = var_get_elem_byte(blob, (int)size - 1);
      if (last) var_set_elem_byte(blob, (int)size - 1, last);
    }
  }
  var_set_shape(blob, QEL_BYTE, 1);
  var_mark_string(blob);
  return_long(ctx, var_span(blob) + 1);
}

const BuiltinEntry rows[] = {
    {"BLObPut", bi_BLObPut, 3, 4},
    {"BLObGet", bi_BLObGet, 3, 3},
    {"BLObSize", bi_BLObSize, 1, 2},
};

}  // namespace

Rows core_blob_rows() { return rows; }
