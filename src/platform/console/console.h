// console.h - the text console: keys in DOS codes and a text screen of
// cells, on a Linux terminal or, without one, on a virtual 80x25 screen.
//
// One console serves the keyboard and screen builtins and the emulated
// machine's BIOS video and keyboard services, so both see the same keys,
// the same cursor and the same cells.
//
// Keys.  When standard input is a terminal, keys are read raw and without
// echo (termios), and the byte sequences of function and cursor keys are
// decoded through terminfo into DOS codes: a key event carries the
// character code (0 for a key that has none) and the DOS scan code.  A lone
// Esc is Esc after a short wait.  While a key is waited for, break keys are
// keys: Ctrl-C is the character 3.  Outside a key wait Ctrl-C ends the run
// as usual.  Without a terminal, keys are the bytes of standard input (read
// through stdio's stdin, so they keep their order with the stream
// builtins); at the end of input there are no more keys.
//
// Screen.  When standard output is a terminal, the cursor is moved and the
// screen cleared through terminfo, the size is the terminal's and follows
// resizes.  Otherwise a virtual 80x25 screen keeps the cursor and the
// cells, so scripts behave the same in pipes.  In both cases the console
// holds a copy of the cells it has written (the terminal cannot be read
// back), which the cell reads answer from.  Cell writes are drawn on the
// terminal in batches: console_update() draws what changed; every other
// console operation and every key read draws first.
//
// Output of the console (getche's echo, teletype) goes to standard output
// through stdio, so it keeps its order with printf; standard output is
// flushed before keys are read or the terminal is queried.
//
// Terminal modes.  The terminal is taken on the first console operation
// that needs it and kept in a mode without echo or line editing between
// key reads (so keys typed while the script works are not echoed);
// console_release() and console_release_to_stdin() give it back its own
// modes, and the next key read takes it again.  console_restore() puts everything back at the end of
// the run; the console also restores the terminal itself when a fatal
// signal (Ctrl-C outside a key wait, SIGTERM, SIGHUP, a crash) ends the
// process.  A script that never uses the console never touches the
// terminal or reads terminfo.
#pragma once

#include <cstdint>

// BIOS shift-flag bits that a key event may carry.
enum : uint8_t {
  CONSOLE_SHIFT = 0x02,  // (left) Shift
  CONSOLE_CTRL = 0x04,
  CONSOLE_ALT = 0x08,
};

// One key as the BIOS keyboard service reports it.
struct ConsoleKey {
  uint8_t ch;     // character code; 0 for a function or cursor key
  uint8_t scan;   // DOS scan code (for a character, the key that gives it
                  // on a US keyboard; 0 when there is none)
  uint8_t shift;  // CONSOLE_* bits reported with the key (0 when unknown)
};

// One screen cell: a character code (code page 437) and its attribute
// (low nibble foreground, bits 4-6 background, bit 7 blink).
struct ConsoleCell {
  uint8_t ch;
  uint8_t attr;
};

struct ConsoleSize {
  uint16_t cols;
  uint16_t rows;
};

// A screen position counted from 0: column and row.
struct ConsolePos {
  uint16_t col;
  uint16_t row;
};

// ---- keys -------------------------------------------------------------

// The getch protocol: waits for a key and returns its character code
// (0..255); for a key without one returns 0 and keeps its scan code for the
// next call.  -1 at the end of input (no terminal).  Costs no CPU while it
// waits.
int console_getch();

// As console_getch, then writes the returned byte to the console (as
// console_teletype does); nothing is written for -1.
int console_getche();

// True when console_getch would return at once with a key (a kept scan
// code counts); consumes nothing.  False at the end of input.
bool console_kbhit();

// Waits for the next key event (a scan code kept by console_getch is not
// one: it belongs to the getch protocol).  False at the end of input.
bool console_read_key(ConsoleKey* key);

// The next key event without consuming or waiting; false when there is
// none (or at the end of input).
bool console_peek_key(ConsoleKey* key);

// The shift-flag bits of the key event read or peeked last (terminals
// report no modifier state of their own).
uint8_t console_shift_flags();

// ---- screen -----------------------------------------------------------

// True when the screen is a terminal; false for the virtual screen.
bool console_on_terminal();

// The screen's width and height (80x25 without a terminal).
ConsoleSize console_size();

// The cursor position.  On a terminal that answers position queries, the
// terminal's own (so text written by printf counts; each call asks the
// terminal, a round trip); otherwise the position the console itself has
// put it at.
ConsolePos console_cursor();

// Moves the cursor; a column or row past the screen becomes the last one.
void console_set_cursor(uint16_t col, uint16_t row);

// Clears the whole screen to blanks with attribute `attr` and puts the
// cursor at the top left.
void console_clear(uint8_t attr = 0x07);

// Scrolls the window from `top_left` to `bottom_right` (inclusive, clamped
// to the screen) by `lines` rows: up when positive, down when negative;
// rows that come in are blanks with `attr`.  0 lines, or at least the
// window's height, clears the window.  The cursor does not move.
void console_scroll(ConsolePos top_left, ConsolePos bottom_right, int lines, uint8_t attr);

// Puts a cell at a position (ignored outside the screen) without moving the
// cursor; drawn at the next console_update().
void console_put_cell(uint16_t col, uint16_t row, ConsoleCell cell);

// The cell at a position as the console last wrote it (blank, attribute 7,
// where it wrote nothing or outside the screen).
ConsoleCell console_get_cell(uint16_t col, uint16_t row);

// Writes one character at the cursor as the BIOS teletype does: BEL rings,
// BS moves left, CR to column 0, LF down a row; any other byte is put into
// the cell (keeping its attribute) and the cursor advances, wrapping at the
// right edge; past the bottom row the screen scrolls up.  The byte also goes
// to standard output (on a terminal that is the screen; in a pipe it keeps
// the text, which would otherwise be lost).
void console_teletype(uint8_t ch);

// Draws the cells put since the last update on the terminal.
void console_update();

// ---- terminal modes ---------------------------------------------------

// Gives the terminal back the modes it had (before a child program runs).
// Keys already read from it but not yet taken stay for the next key read;
// the rest stays in the terminal for whoever reads it.  Cheap when the
// terminal is not taken.
void console_release();

// The same before standard input is read through stdio: every key typed
// since the terminal was taken, and those read but not yet taken, goes on
// to stdin's stream in order (Enter as the line end the terminal's own
// modes would have made of it), so a line read gets them.
void console_release_to_stdin();

// Restores the terminal completely at the end of the run (modes, keypad,
// attributes); safe to call more than once and when nothing was taken.
void console_restore();
