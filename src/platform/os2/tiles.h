// tiles.h - tiled memory below 512 MB and its 16-bit selectors.
//
// As on OS/2, the 64 KB tile at linear address L (L < 512 MB) is reached
// from 16-bit code through the LDT selector ((L >> 16) << 3) | 7 with base
// (L >> 16) << 16 and limit 0xFFFF.  Descriptors are made on demand through
// modify_ldt: a data tile for stacks and data, a code tile for 16-bit code.
// Tiled memory is handed out from the range 0x10000000-0x1BFFFFFF in whole
// tiles; the shared arena above it, up to 512 MB, is tiled as its objects
// are mapped.
#pragma once

#include <cstddef>
#include <cstdint>

namespace os2 {

constexpr uint32_t TILE_SIZE = 0x10000;

// The selector of the tile holding linear address `linear`.
constexpr uint16_t tile_selector(uint32_t linear) {
  return (uint16_t)(((linear >> 16) << 3) | 7);
}

// Maps `size` bytes (rounded up to whole tiles) of private read-write memory
// in the tiled range, each tile with a 16-bit data descriptor; nullptr when
// the range is full or the kernel refuses the descriptors.
void* tiled_alloc(size_t size);

// Unmaps memory from tiled_alloc and drops the descriptors of its tiles.
void tiled_free(void* base, size_t size);

// Gives the tiles covering [linear, linear + size), all below 512 MB,
// 16-bit data descriptors; false when the kernel refuses one.
bool tile_describe(uint32_t linear, size_t size);

// Drops the descriptors of the tiles covering [linear, linear + size).
void tile_forget(uint32_t linear, size_t size);

// Copies `size` bytes (at most 64 KB) of 16-bit code into a fresh tile and
// makes that tile a 16-bit code segment.  Returns the tile's linear base,
// or 0 on failure.  Free it with code16_free.
uint32_t code16_load(const void* code, size_t size);
void code16_free(uint32_t base);

}  // namespace os2
