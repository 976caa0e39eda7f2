// Unit tests of the emulated address space's windows onto script storage:
// the address stays while the storage lives unchanged, reads and writes
// reach the variable, and a window dies with its body, with growth, with a
// change of type or shape; after that its address reaches emulated memory
// only (the sanitizer build catches any touch of freed storage).
#include <gtest/gtest.h>

#include "data/variable.h"
#include "platform/dos/memory.h"

namespace {

Variable* int_array(int n) {
  Variable* a = var_new(nullptr, QEL_INT, 1);
  var_set_span(a, 0, n - 1);
  for (int i = 0; i < n; ++i) var_set_elem_long(a, i, i * 10);
  return a;
}

int32_t read32(uint32_t address) {
  int32_t v;
  dos_read_far(address, &v, 4);
  return v;
}

void write32(uint32_t address, int32_t v) { dos_write_far(address, &v, 4); }

TEST(DosWindows, ReadsAndWritesReachTheArrayAndTheAddressStays) {
  Variable* a = int_array(4);
  uint32_t p = dos_window_address(a);
  EXPECT_EQ(p & 0xFFFF, 0u);
  EXPECT_GE(p >> 16, 0x2000u);
  EXPECT_LT(p >> 16, 0xA000u);
  EXPECT_EQ(read32(p + 8), 20);
  write32(p + 12, -7);
  EXPECT_EQ(var_get_elem_long(a, 3), -7);
  EXPECT_EQ(dos_window_address(a), p);
  Variable* view = var_view(a, 2);
  EXPECT_EQ(dos_window_address(view), p + 8);
  var_free(view);
  var_free(a);
}

TEST(DosWindows, AWindowDiesWithItsBodyGrowthOrNewType) {
  size_t before = dos_live_windows();
  Variable* a = int_array(4);
  uint32_t p = dos_window_address(a);
  EXPECT_EQ(dos_live_windows(), before + 1);
  var_set_elem_long(a, 100, 1);  // moves or at least resizes the storage
  write32(p, 99);                // reaches emulated memory, not the array
  EXPECT_EQ(var_get_elem_long(a, 0), 0);
  EXPECT_EQ(read32(p), 99);
  uint32_t q = dos_window_address(a);
  EXPECT_NE(q, p);
  var_set_shape(a, QEL_FLOAT, 1);
  write32(q, 5);
  EXPECT_EQ(var_get_elem_float(a, 0), 0.0);
  uint32_t r = dos_window_address(a);
  var_free(a);
  EXPECT_EQ(dos_live_windows(), before);
  write32(r, 1234);
  EXPECT_EQ(read32(r), 1234);
}

TEST(DosWindows, ScalarsAndTheStringTerminator) {
  Variable* x = var_new_long(5);
  uint32_t p = dos_window_address(x);
  write32(p, 77);
  EXPECT_EQ(var_get_long(x), 77);
  Variable* s = var_new(nullptr, QEL_BYTE, 1);
  var_put_elems(s, "ab", 0, 3);
  var_mark_string(s);
  uint32_t t = dos_window_address(s);
  dos_write_far(t, "xyz", 3);
  EXPECT_EQ(var_get_elem_byte(s, 0), 'x');
  EXPECT_EQ(var_get_elem_byte(s, 1), 'y');
  EXPECT_EQ(var_get_elem_byte(s, 2), 0);
  var_free(s);
  var_free(x);
}

TEST(DosWindows, AddressesWrapAtOneMebibyteAndOffsetsWithinTheirSegment) {
  EXPECT_EQ(dos_linear(0xFFFF0010u), 0u);
  EXPECT_EQ(dos_linear(0xB8000000u), 0xB8000u);
  dos_write16(0x3FFFF, 0x1234);  // the word's second byte is at 40000h
  EXPECT_EQ(dos_read8(0x40000), 0x12);
  uint8_t two[2] = {1, 2};
  dos_write_far(0x5000FFFFu, two, 2);
  EXPECT_EQ(dos_read8(dos_linear(0x5000, 0)), 2);
}

}  // namespace
