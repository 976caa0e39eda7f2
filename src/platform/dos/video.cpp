// video.cpp - the video memory and the BIOS cursor bytes mapped onto the
// console's cells and cursor.
#include "platform/dos/video.h"

#include "platform/console/console.h"

namespace {

bool g_changed = false;  // cells were put since the last video_show

// The cell of video memory byte offset `k`, when it lies on the screen.
bool cell_of(uint32_t k, uint16_t* col, uint16_t* row) {
  ConsoleSize size = console_size();
  uint32_t index = k / 2;
  if (size.cols == 0 || index >= (uint32_t)size.cols * size.rows) return false;
  *col = (uint16_t)(index % size.cols);
  *row = (uint16_t)(index / size.cols);
  return true;
}

}  // namespace

bool video_read8(uint32_t lin, uint8_t* value) {
  if (lin >= kVideoFirst && lin < kVideoEnd) {
    uint16_t col, row;
    if (!cell_of(lin - kVideoFirst, &col, &row)) return false;
    ConsoleCell c = console_get_cell(col, row);
    *value = (lin & 1) ? c.attr : c.ch;
    return true;
  }
  switch (lin) {
    case 0x44A: *value = (uint8_t)console_size().cols; return true;
    case 0x44B: *value = (uint8_t)(console_size().cols >> 8); return true;
    case 0x450: *value = (uint8_t)console_cursor().col; return true;
    case 0x451: *value = (uint8_t)console_cursor().row; return true;
    case 0x484: *value = (uint8_t)(console_size().rows - 1); return true;
    case 0x417: *value = console_shift_flags(); return true;
    default: return false;
  }
}

bool video_write8(uint32_t lin, uint8_t value) {
  if (lin >= kVideoFirst && lin < kVideoEnd) {
    uint16_t col, row;
    if (!cell_of(lin - kVideoFirst, &col, &row)) return false;
    ConsoleCell c = console_get_cell(col, row);
    if (lin & 1)
      c.attr = value;
    else
      c.ch = value;
    console_put_cell(col, row, c);
    g_changed = true;
    return true;
  }
  switch (lin) {
    case 0x450: console_set_cursor(value, console_cursor().row); return true;
    case 0x451: console_set_cursor(console_cursor().col, value); return true;
    case 0x44A: case 0x44B: case 0x484: case 0x417: return true;  // the console's own
    default: return false;
  }
}

void video_show() {
  if (!g_changed) return;
  g_changed = false;
  console_update();
}
