// video.cpp - the text video memory's changes and their display.
//
// Writes into B800:0000 mark the changed cells; video_show draws them on the
// console.  The drawing waits for the console layer: until it is there the
// cells are kept in emulated memory only (read back with peek or INT 10h).
#include "platform/dos/video.h"

namespace {

uint32_t g_dirty_first = kVideoEnd;  // changed cells: [first, end)
uint32_t g_dirty_end = kVideoFirst;

}  // namespace

void video_touched(uint32_t linear) {
  if (linear < g_dirty_first) g_dirty_first = linear & ~1u;
  if (linear + 1 > g_dirty_end) g_dirty_end = (linear | 1u) + 1;
}

void video_show() {
  g_dirty_first = kVideoEnd;
  g_dirty_end = kVideoFirst;
}
