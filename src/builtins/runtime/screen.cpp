// screen.cpp - the screen builtins of the core table: ScreenSize,
// ScreenCursor, ScreenClear.
//
// The text window is the whole console screen (platform/console/console.h):
// the terminal, or a virtual 80x25 screen without one.  Positions are
// delivered as a new ScreenPos structure with the integer members col and
// row, created in that order, counted from 0.
#include <cstdint>

#include "builtins/tables.h"
#include "data/variable.h"
#include "platform/console/console.h"

namespace {

void return_pos(CallContext& ctx, unsigned col, unsigned row) {
  Variable* s = var_new(nullptr, QEL_STRUCT, 0);
  MemberList* list = var_members(s);
  var_set_long(member_find(list, "col", true, QEL_INT, 0), (int32_t)col);
  var_set_long(member_find(list, "row", true, QEL_INT, 0), (int32_t)row);
  return_var(ctx, s, RETURN_OWNED);
}

// ScreenSize(): the screen's width in col and its height in row.
void bi_ScreenSize(CallContext& ctx) {
  ConsoleSize s = console_size();
  return_pos(ctx, s.cols, s.rows);
}

// ScreenClear(): clears the screen and puts the cursor at its top left.
void bi_ScreenClear(CallContext& ctx) { console_clear(); }

// ScreenCursor([col [, row]]): the given column and row replace the
// cursor's; each is read as a 16-bit value compared unsigned, so one past
// the screen (or negative) becomes the last column or row.  Without
// arguments the cursor stays.  Delivers the position used.
void bi_ScreenCursor(CallContext& ctx) {
  int argc = arg_count(ctx);
  // Two arguments replace the whole position: the terminal need not be asked.
  ConsolePos p = argc < 2 ? console_cursor() : ConsolePos{0, 0};
  if (argc == 0) return return_pos(ctx, p.col, p.row);
  ConsoleSize s = console_size();
  unsigned col = (uint16_t)arg_long(ctx, 0);
  unsigned row = argc > 1 ? (uint16_t)arg_long(ctx, 1) : p.row;
  if (col >= s.cols) col = s.cols - 1u;
  if (row >= s.rows) row = s.rows - 1u;
  console_set_cursor((uint16_t)col, (uint16_t)row);
  return_pos(ctx, col, row);
}

const BuiltinEntry kRows[] = {
    {"ScreenSize", bi_ScreenSize, 0, 0},
    {"ScreenClear", bi_ScreenClear, 0, 0},
    {"ScreenCursor", bi_ScreenCursor, 0, 2},
};

}  // namespace

Rows screen_rows() { return kRows; }
