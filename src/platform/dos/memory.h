// memory.h - the emulated real-mode address space and the windows that map
// script storage into it.
//
// The space is 1 MiB of emulated memory, addressed by linear addresses
// (segment * 16 + offset, wrapped at 1 MiB as a real-mode machine without
// the A20 line does).  Scripts name places with 32-bit address values whose
// high 16 bits are a segment and low 16 bits an offset.
//
// A window maps the storage of one script body (the elements of a
// one-dimensional numeric array, or the value of a numeric scalar) at a
// paragraph-aligned place of the window area (segments 2000h to 9FFFh).
// Reads and writes there reach the body itself.  A window dies when its
// body is destroyed (the body tells the window through its `windowed` flag)
// or when an access finds the storage moved, resized, re-typed or
// re-shaped; from then on its addresses reach only the emulated memory
// below it, never the host storage it used to map.  The paragraphs of dead
// windows are given to new windows only when the area has no other room, so
// a stale address keeps reaching plain emulated memory as long as possible.
// A write into the last slot of a string body is dropped: that slot holds
// the string's terminating zero.
//
// Everything is made on first use.
#pragma once

#include <cstddef>
#include <cstdint>

#include "data/variable.h"

constexpr uint32_t kDosMemorySize = 1u << 20;

// The linear address of a segment:offset address value.
inline uint32_t dos_linear(uint32_t address) {
  return (((address >> 16) << 4) + (address & 0xFFFF)) & (kDosMemorySize - 1);
}

// The linear address of segment `seg` and offset `off`.
inline uint32_t dos_linear(uint16_t seg, uint32_t off) {
  return (((uint32_t)seg << 4) + off) & (kDosMemorySize - 1);
}

// The emulated memory itself (1 MiB, zero on first use), windows not
// applied.  Machine set-up writes its tables here.
uint8_t* dos_ram();

// One byte at a linear address (wrapped), through any live window.
uint8_t dos_read8(uint32_t linear);
void dos_write8(uint32_t linear, uint8_t value);
uint16_t dos_read16(uint32_t linear);
void dos_write16(uint32_t linear, uint16_t value);

// `n` bytes from / to the address value `address`: the offset advances and
// wraps within its segment, as a far pointer's does.
void dos_read_far(uint32_t address, void* out, size_t n);
void dos_write_far(uint32_t address, const void* in, size_t n);

// The address value (segment:offset) of what `v` designates: element 0 of
// a one-dimensional numeric view, or a numeric scalar's value; the storage
// is mapped by a window, made on first use and the same while the storage
// lives unchanged.  0 for an array without storage.  The caller has checked
// that v is numeric with at most one dimension.  Message 71 when the window
// area is full.
uint32_t dos_window_address(Variable* v);

// True when some window maps host storage (for tests).
size_t dos_live_windows();
