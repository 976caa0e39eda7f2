// terminal.h - the Linux terminal under the console: modes, raw reads,
// size and the terminfo strings for cursor, clearing and colours.
// Internal to the console layer (console.cpp is its only user).
//
// Key modes: the terminal on standard input is either in its own modes,
// in the program mode (no echo, no line editing, Enter gives CR, signals
// on), or in the wait mode (the same with Ctrl-C, Ctrl-Z, Ctrl-\ and
// Ctrl-S/Ctrl-Q delivered as keys).  While it is not in its own modes a
// handler for fatal signals puts the modes back before the process ends
// (and Ctrl-Z stops the process with its modes back, taking them again on
// continue).  Terminal output goes through stdio's stdout.
#pragma once

#include <cstddef>
#include <cstdint>

#include "platform/console/console.h"

class KeyDecoder;

enum class TermMode { OWN, PROGRAM, WAIT };

// Reads the terminal description (once; TERM from the environment).  Falls
// back to VT100/ANSI sequences when there is none.
void term_setup();

// Puts the key terminal (standard input) into a mode.
void term_set_mode(TermMode mode);

// True while the key terminal is not in its own modes.
bool term_taken();

// True when the terminal's own modes turn a typed CR into a line feed.
bool term_own_maps_cr();

// Restores the terminal's own modes and forgets the signal handlers.
void term_restore();

// Reads up to `max` bytes from the key terminal, waiting at most
// `timeout_ms` (-1: no limit; the wait sleeps in poll).  Returns the number
// read, 0 when the time passed, -1 at hang-up or end of input.
int term_read(uint8_t* buf, size_t max, int timeout_ms);

// True once after the window changed size (SIGWINCH), and on the first call.
bool term_size_changed();

// The window size of the screen terminal (standard output).
ConsoleSize term_size();

// Adds the key sequences the terminal description names.
void term_add_keys(KeyDecoder& decoder);

// Output (buffered in stdout; the caller flushes).
void term_move(uint16_t col, uint16_t row);
void term_clear_screen(uint8_t attr);
void term_set_attr(uint8_t attr);  // DOS attribute as colours
void term_reset_attr();
void term_index();
// Saves the cursor position (false, with nothing sent, when the terminal
// cannot); term_restore_cursor returns to it.
bool term_save_cursor();
void term_restore_cursor();
// Scrolls rows top..bottom (full width) by `lines` (up when positive) on
// the terminal; false, with nothing sent, when it cannot.  The cursor is
// left anywhere.
bool term_scroll_rows(uint16_t top, uint16_t bottom, int lines, uint16_t screen_rows);                 // cursor down one row, scrolling at the bottom
void term_glyph(uint8_t ch);
// True when writing the last column moves the terminal's cursor to the next
// row by itself (automatic margins without the VT100 delay).
bool term_wraps_itself();       // one code page 437 cell character

// The terminal's cursor-position request, or null when it has none.
const char* term_cursor_request();
