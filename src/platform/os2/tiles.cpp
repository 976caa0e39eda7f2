// tiles.cpp - tiled memory and LDT descriptors (tiles.h).
#include "platform/os2/tiles.h"

#include <asm/ldt.h>
#include <cstring>
#include <sys/mman.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace os2 {

namespace {

// The first two constants bound what tiled_alloc hands out. The third bounds descriptors:
// 0x20000000 >> 16 is 8192, the number of entries an LDT can hold.
constexpr uint32_t TILED_FIRST = 0x10000000;
constexpr uint32_t TILED_END = 0x1C000000;
constexpr uint32_t TILED_LIMIT = 0x20000000;

// The tile number doubles as the LDT index, which is what lets tile_selector work by arithmetic
// alone: tile 0x1000 has base 0x10000000 and selector 0x8007.
bool set_descriptor(uint32_t tile, bool code, bool present) {
  user_desc d{};
  d.entry_number = tile;
  d.base_addr = tile << 16;
  d.limit = 0xFFFF;
  d.seg_32bit = 0;
  d.contents = code ? MODIFY_LDT_CONTENTS_CODE : MODIFY_LDT_CONTENTS_DATA;
  d.read_exec_only = 0;
  d.limit_in_pages = 0;
  d.seg_not_present = present ? 0 : 1;
  d.useable = 1;
  if (!present) {
    // An empty descriptor (all fields zero but the number) clears the entry.
    std::memset(&d, 0, sizeof d);
    // The memset wiped the entry number too, so it is set again, or entry 0 would be cleared
    // instead.
    d.entry_number = tile;
    d.read_exec_only = 1;
    d.seg_not_present = 1;
  }
  return syscall(SYS_modify_ldt, 1, &d, sizeof d) == 0;
}

}  // namespace

void* tiled_alloc(size_t size) {
  if (size == 0 || size > TILED_END - TILED_FIRST) return nullptr;
  // 0x10001 bytes give a span of 0x20000. The size check above keeps this sum from overflowing.
  size_t span = (size + TILE_SIZE - 1) & ~(size_t)(TILE_SIZE - 1);
  static uint32_t next = TILED_FIRST;
  // Search from where the last allocation ended, wrapping once.
  for (int pass = 0; pass < 2; ++pass) {
    for (uint32_t at = pass == 0 ? next : TILED_FIRST; at + span <= TILED_END && (pass == 0 || at < next);
         at += TILE_SIZE) {
      // The mapping itself is the test for free space: it fails where anything is already mapped,
      // so no table of used tiles is kept.
      void* p = mmap((void*)(uintptr_t)at, span, PROT_READ | PROT_WRITE,
                     MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED_NOREPLACE, -1, 0);
      if (p == MAP_FAILED) continue;
      if (p != (void*)(uintptr_t)at) {  // a kernel that ignores the flag
        munmap(p, span);
        continue;
      }
      next = at + (uint32_t)span;
      // On failure some tiles may already have descriptors; tiled_free drops those along with the
      // memory.
      if (!tile_describe(at, span)) {
        tiled_free(p, span);
        return nullptr;
      }
      return p;
    }
  }
  return nullptr;
}

void tiled_free(void* base, size_t size) {
  size_t span = (size + TILE_SIZE - 1) & ~(size_t)(TILE_SIZE - 1);
  tile_forget((uint32_t)(uintptr_t)base, span);
  munmap(base, span);
}

bool tile_describe(uint32_t linear, size_t size) {
  if (size == 0) return true;
  // The last tile is included: 2 bytes at 0x1000FFFF touch tiles 0x1000 and 0x1001. A failure
  // leaves the earlier tiles described, for the caller to undo.
  for (uint32_t tile = linear >> 16; tile <= (uint32_t)((linear + size - 1) >> 16); ++tile)
    if (tile >= (TILED_LIMIT >> 16) || !set_descriptor(tile, false, true)) return false;
  return true;
}

void tile_forget(uint32_t linear, size_t size) {
  if (size == 0) return;
  for (uint32_t tile = linear >> 16; tile <= (uint32_t)((linear + size - 1) >> 16); ++tile)
    if (tile < (TILED_LIMIT >> 16)) set_descriptor(tile, false, false);
}

uint32_t code16_load(const void* code, size_t size) {
  if (size == 0 || size > TILE_SIZE) return 0;
  void* p = tiled_alloc(TILE_SIZE);
  if (!p) return 0;
  std::memcpy(p, code, size);
  uint32_t base = (uint32_t)(uintptr_t)p;
  // The copy has to come first, as the tile is read-only from here on. The code descriptor
  // replaces the data one that tiled_alloc set.
  if (mprotect(p, TILE_SIZE, PROT_READ | PROT_EXEC) != 0 || !set_descriptor(base >> 16, true, true)) {
    tiled_free(p, TILE_SIZE);
    return 0;
  }
  return base;
}

void code16_free(uint32_t base) {
  if (base != 0) tiled_free((void*)(uintptr_t)base, TILE_SIZE);
}

}  // namespace os2
