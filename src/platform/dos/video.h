// video.h - the text video memory at B800:0000 and its display.
//
// The 80x25 cells (character, attribute) live in emulated memory.  A write
// there marks the screen changed; the change is shown on the console when
// the builtin that made it returns (video_show).
#pragma once

#include <cstdint>

constexpr uint32_t kVideoFirst = 0xB8000;
constexpr uint32_t kVideoColumns = 80;
constexpr uint32_t kVideoRows = 25;
constexpr uint32_t kVideoEnd = kVideoFirst + kVideoColumns * kVideoRows * 2;

// Records a write into the video memory at linear address `linear`.
void video_touched(uint32_t linear);

// Shows the cells changed since the last call on the console.
void video_show();
