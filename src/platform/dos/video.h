// video.h - the text video memory at B800:0000 and the BIOS cursor, on the
// console.
//
// The video memory is not a copy: its cells (character, attribute; the
// console's width per row, as many rows as the console has) are the
// console's own cells, so a poke there shows on the screen and a peek reads
// what INT 10h, the screen builtins and teletype output put there.  Bytes of
// the 32 KiB window past the screen's cells are plain emulated memory.  The
// cursor bytes of page 0 in the BIOS data area (0040:0050) and its screen
// width and height (0040:004A, 0040:0084) and the shift flags (0040:0017,
// those of the key read last) are the console's as well.  A
// script that never touches them never touches the terminal.
#pragma once

#include <cstdint>

constexpr uint32_t kVideoFirst = 0xB8000;
constexpr uint32_t kVideoEnd = 0xC0000;

// True when `linear` lies in the video memory or the console's part of the
// BIOS data area.
inline bool video_owns(uint32_t linear) {
  return (linear >= kVideoFirst && linear < kVideoEnd) || (linear >= 0x44A && linear < 0x485) ||
         linear == 0x417;
}

// Reads a byte the console owns; false when `linear` is not one of them
// (the caller then uses emulated memory).
bool video_read8(uint32_t linear, uint8_t* value);

// Writes a byte the console owns; false when it is not one of them.
bool video_write8(uint32_t linear, uint8_t value);

// Draws what the video memory writes changed (nothing when none was made).
void video_show();
