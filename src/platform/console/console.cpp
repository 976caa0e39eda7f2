// console.cpp - the console's state: the cell copy of the screen, the
// cursor, the key buffer and the getch protocol, over the terminal
// (terminal.cpp, keys.cpp) or, without one, over standard input and a
// virtual 80x25 screen.
//
// Which is which is decided on the first console call: keys come from the
// terminal when standard input is one, the screen is the terminal when
// standard output is one.  Choices for Linux, beside those in console.h:
// - Without a terminal the virtual screen changes only through the
//   console's own operations (printf does not move its cursor, as
//   redirected output never moved the DOS cursor); clearing and cell writes
//   print nothing, teletype prints its bytes.
// - On a terminal, the line feed of teletype is the VT100 index (down one
//   row, same column, scrolling at the bottom), as the BIOS does, a NUL
//   shows as a blank, and a character in the last column moves the cursor
//   to the next row at once.  Teletype counts the cursor on from where the
//   console last knew it (printf is not seen) and asks the terminal before
//   it moves on at the right edge.
// - The cursor position is asked of the terminal (the cursor-position
//   report) when both standard input and output are terminals; a terminal
//   that does not answer within half a second is not asked again.
// - getche echoes what getch returned, as DOS does: for a function key the
//   0 (a blank on a terminal) and then the scan code's character.
// - Characters beyond ASCII typed on a UTF-8 terminal reach getch as their
//   bytes, so printing them back shows them as typed.
#include "platform/console/console.h"

#include <chrono>
#include <cstdio>
#include <cstring>
#include <poll.h>
#include <unistd.h>
#include <vector>

#include "platform/console/keys.h"
#include "platform/console/terminal.h"

namespace {

constexpr ConsoleCell kBlank{' ', 0x07};
constexpr int kEscWaitMs = 50;     // a lone Esc is Esc after this
constexpr int kQueryWaitMs = 500;  // longest wait for a position report
constexpr size_t kInCap = 512;

struct Console {
  bool started = false;
  bool keys_tty = false;
  bool screen_tty = false;
  bool query_ok = true;  // the terminal may be asked for the position
  ConsoleSize size{80, 25};
  std::vector<ConsoleCell> cells;
  std::vector<uint8_t> dirty;
  bool any_dirty = false;
  ConsolePos cursor{0, 0};
  int pending_scan = -1;  // getch's kept scan code
  uint8_t last_shift = 0;
  // Terminal keys: bytes read but not yet taken, and the key at their
  // front once decoded by a look without consuming (and its length).
  uint8_t in[kInCap];
  size_t in_len = 0;
  bool in_end = false;
  bool have_peeked = false;
  ConsoleKey peeked{};
  size_t peeked_len = 0;
  KeyDecoder decoder;
};

Console* g = nullptr;

ConsoleCell& cell_at(uint16_t col, uint16_t row) { return g->cells[(size_t)row * g->size.cols + col]; }

void resize_to(ConsoleSize s) {
  if (s.cols == g->size.cols && s.rows == g->size.rows && !g->cells.empty()) return;
  std::vector<ConsoleCell> cells((size_t)s.cols * s.rows, kBlank);
  if (!g->cells.empty()) {
    uint16_t rows = s.rows < g->size.rows ? s.rows : g->size.rows;
    uint16_t cols = s.cols < g->size.cols ? s.cols : g->size.cols;
    for (uint16_t r = 0; r < rows; r++)
      for (uint16_t c = 0; c < cols; c++) cells[(size_t)r * s.cols + c] = cell_at(c, r);
  }
  g->cells.swap(cells);
  g->dirty.assign(g->cells.size(), 0);
  g->any_dirty = false;
  g->size = s;
  if (g->cursor.col >= s.cols) g->cursor.col = (uint16_t)(s.cols - 1);
  if (g->cursor.row >= s.rows) g->cursor.row = (uint16_t)(s.rows - 1);
}

// Sets the console up on first use; on a terminal, follows resizes.
void start() {
  if (!g) {
    g = new Console;
    g->started = true;
    g->keys_tty = isatty(STDIN_FILENO);
    g->screen_tty = isatty(STDOUT_FILENO);
    if (g->keys_tty || g->screen_tty) term_setup();
    if (g->keys_tty) term_add_keys(g->decoder);
    resize_to({80, 25});
  }
  if (g->screen_tty && term_size_changed()) resize_to(term_size());
}

void mark(uint16_t col, uint16_t row) {
  if (!g->screen_tty) return;
  g->dirty[(size_t)row * g->size.cols + col] = 1;
  g->any_dirty = true;
}

// Draws the changed cells; leaves the terminal's cursor anywhere.
void draw_cells() {
  if (!g->any_dirty) return;
  g->any_dirty = false;
  int attr = -1;
  for (uint16_t r = 0; r < g->size.rows; r++) {
    bool placed = false;
    for (uint16_t c = 0; c < g->size.cols; c++) {
      size_t i = (size_t)r * g->size.cols + c;
      if (!g->dirty[i]) {
        placed = false;
        continue;
      }
      g->dirty[i] = 0;
      // A terminal that wraps by itself would scroll after the last cell.
      if (r == g->size.rows - 1 && c == g->size.cols - 1 && term_wraps_itself()) continue;
      if (!placed) term_move(c, r);
      placed = true;
      ConsoleCell cell = g->cells[i];
      if (cell.attr != attr) {
        attr = cell.attr;
        if (attr == 0x07) term_reset_attr();
        else term_set_attr((uint8_t)attr);
      }
      term_glyph(cell.ch);
    }
  }
  if (attr != 0x07) term_reset_attr();
}

// Puts the terminal's cursor back where it was before `saved` (the result
// of term_save_cursor), or, when it could not be saved, where the console
// last put it.
void put_cursor_back(bool saved) {
  if (saved) term_restore_cursor();
  else term_move(g->cursor.col, g->cursor.row);
}

// Draws the changed cells, leaving the terminal's cursor where it is (text
// printed since the console last moved it counts).
void draw() {
  if (!g->any_dirty) return;
  bool saved = term_save_cursor();
  draw_cells();
  put_cursor_back(saved);
}

enum class Mark { ALL, INCOMING, NONE };  // which moved cells the terminal must be sent

void scroll_cells(uint16_t c0, uint16_t r0, uint16_t c1, uint16_t r1, int lines, uint8_t attr,
                  Mark marks) {
  int height = r1 - r0 + 1;
  bool clear = lines == 0 || lines >= height || -lines >= height;
  ConsoleCell blank{' ', attr};
  for (int k = 0; k < height; k++) {
    int r = lines > 0 ? r0 + k : r1 - k;  // row being filled, in fill order
    int from = r + lines;                   // the row it takes its cells from
    bool incoming = clear || from < r0 || from > r1;
    for (uint16_t c = c0; c <= c1; c++) {
      cell_at(c, (uint16_t)r) = incoming ? blank : cell_at(c, (uint16_t)from);
      if (marks == Mark::ALL || (marks == Mark::INCOMING && incoming)) mark(c, (uint16_t)r);
    }
  }
}

// Moves the tracked cursor one row down, scrolling the cells at the bottom
// (the terminal scrolls by itself: only the copy follows).
void line_feed() {
  if (g->cursor.row + 1 < g->size.rows) {
    g->cursor.row++;
    return;
  }
  scroll_cells(0, 0, (uint16_t)(g->size.cols - 1), (uint16_t)(g->size.rows - 1), 1, 0x07, Mark::NONE);
}

// ---- keys ----

void drop_input(size_t n) {
  std::memmove(g->in, g->in + n, g->in_len - n);
  g->in_len -= n;
}

// Decodes the next terminal key, reading as needed: `wait_ms` -1 waits
// without limit, 0 only takes what has already arrived.  Bytes are read
// one at a time, so no more is taken from the terminal than the key needs
// (the rest stays there for the stream builtins).  Without `consume` the
// key stays at the front.
bool fetch_terminal_key(ConsoleKey* key, int wait_ms, bool consume) {
  if (!g->have_peeked) {
    for (;;) {
      if (g->in_len > 0) {
        size_t used = 0;
        KeyMatch m = g->decoder.decode(g->in, g->in_len, false, key, &used);
        if (m == KeyMatch::PARTIAL) {
          int n = g->in_len < kInCap ? term_read(g->in + g->in_len, 1, kEscWaitMs) : 0;
          if (n > 0) {
            g->in_len += (size_t)n;
            continue;
          }
          if (n < 0) g->in_end = true;
          m = g->decoder.decode(g->in, g->in_len, true, key, &used);
        }
        if (m == KeyMatch::KEY) {
          g->have_peeked = true;
          g->peeked = *key;
          g->peeked_len = used;
          break;
        }
        drop_input(used);
        continue;
      }
      if (g->in_end) return false;
      int n = term_read(g->in, 1, wait_ms);
      if (n < 0) g->in_end = true;
      if (n <= 0) return false;
      g->in_len = (size_t)n;
    }
  }
  *key = g->peeked;
  if (consume) {
    drop_input(g->peeked_len);
    g->have_peeked = false;
  }
  return true;
}

// Bytes of standard input waiting in stdio's buffer (glibc keeps them
// between its read pointers).
bool stdin_buffered() {
#ifdef __GLIBC__
  return stdin->_IO_read_ptr < stdin->_IO_read_end;
#else
  return false;
#endif
}

// Whether a byte of standard input can be had without waiting; consumes
// nothing (the byte read to find out goes back with ungetc).
bool stdin_ready() {
  if (stdin_buffered()) return true;
  if (feof(stdin)) return false;
  pollfd p{STDIN_FILENO, POLLIN, 0};
  if (poll(&p, 1, 0) <= 0) return false;
  int c = getc(stdin);
  if (c == EOF) return false;
  ungetc(c, stdin);
  return true;
}

// The next key event, waiting for it when `wait`; false when none.
// Without `consume` it stays the next one.
bool next_key(ConsoleKey* key, bool wait, bool consume = true) {
  if (!g->keys_tty) {
    if (!wait && !stdin_ready()) return false;
    int c = getc(stdin);
    if (c == EOF) return false;
    if (!consume) ungetc(c, stdin);
    *key = key_for_char((uint8_t)c);
    return true;
  }
  if (wait) term_set_mode(TermMode::WAIT);
  else term_set_mode(TermMode::PROGRAM);
  bool ok = fetch_terminal_key(key, wait ? -1 : 0, consume);
  term_set_mode(TermMode::PROGRAM);
  return ok;
}

// Everything written so far is shown before the console waits or asks.
void before_input() {
  draw();
  fflush(stdout);
}

// Finds a cursor-position report "ESC [ row ; col R" in bytes[from, n):
// its first byte and length, and the row and column counted from 1.
bool find_position_report(const uint8_t* bytes, size_t from, size_t n, size_t* at, size_t* len,
                          unsigned* row, unsigned* col) {
  for (size_t i = from; i + 1 < n; i++) {
    if (bytes[i] != 27 || bytes[i + 1] != '[') continue;
    size_t j = i + 2;
    unsigned v[2] = {0, 0};
    bool ok = true;
    for (int k = 0; k < 2 && ok; k++) {
      size_t first = j;
      while (j < n && bytes[j] >= '0' && bytes[j] <= '9') {
        if (v[k] < 100000) v[k] = v[k] * 10 + (bytes[j] - '0');
        j++;
      }
      ok = j > first && j < n && bytes[j] == (k == 0 ? ';' : 'R');
      j++;
    }
    if (!ok) continue;
    *at = i;
    *len = j - i;
    *row = v[0];
    *col = v[1];
    return true;
  }
  return false;
}

// Asks the terminal where its cursor is.  Keys typed meanwhile stay in the
// key buffer.
bool query_cursor(ConsolePos* pos) {
  const char* req = term_cursor_request();
  if (!g->keys_tty || !g->screen_tty || !g->query_ok || !req) return false;
  term_set_mode(TermMode::PROGRAM);
  before_input();
  std::fputs(req, stdout);
  fflush(stdout);
  size_t from = g->in_len;  // the report comes after what is already here
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kQueryWaitMs);
  for (;;) {
    size_t at, len;
    unsigned row, col;
    if (find_position_report(g->in, from, g->in_len, &at, &len, &row, &col)) {
      std::memmove(g->in + at, g->in + at + len, g->in_len - (at + len));
      g->in_len -= len;
      row = row < 1 ? 0 : row - 1;
      col = col < 1 ? 0 : col - 1;
      pos->row = (uint16_t)(row < g->size.rows ? row : g->size.rows - 1u);
      pos->col = (uint16_t)(col < g->size.cols ? col : g->size.cols - 1u);
      return true;
    }
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0 || g->in_len >= kInCap || g->in_end) break;
    int n = term_read(g->in + g->in_len, kInCap - g->in_len, (int)left.count());
    if (n < 0) g->in_end = true;
    if (n > 0) g->in_len += (size_t)n;
  }
  g->query_ok = false;  // a terminal that does not answer is not asked again
  return false;
}

}  // namespace

int console_getch() {
  start();
  if (g->pending_scan >= 0) {
    int scan = g->pending_scan;
    g->pending_scan = -1;
    return scan;
  }
  // The terminal is in its waiting mode before the last output shows, so
  // a key answering that output is never echoed.
  if (g->keys_tty) term_set_mode(TermMode::WAIT);
  before_input();
  if (!g->keys_tty) {
    int c = getc(stdin);
    if (c == EOF) return -1;
    g->last_shift = key_for_char((uint8_t)c).shift;
    return c;
  }
  ConsoleKey k;
  if (!next_key(&k, true)) return -1;
  g->last_shift = k.shift;
  if (k.ch == 0) {
    g->pending_scan = k.scan;
    return 0;
  }
  return k.ch;
}

int console_getche() {
  int c = console_getch();
  if (c >= 0) console_teletype((uint8_t)c);
  return c;
}

bool console_kbhit() {
  start();
  if (g->pending_scan >= 0) return true;
  if (g->keys_tty) term_set_mode(TermMode::PROGRAM);
  draw();
  fflush(stdout);
  if (!g->keys_tty) return stdin_ready();
  ConsoleKey k;
  return next_key(&k, false, false);
}

bool console_read_key(ConsoleKey* key) {
  start();
  if (g->keys_tty) term_set_mode(TermMode::WAIT);
  before_input();
  if (!next_key(key, true)) return false;
  g->last_shift = key->shift;
  return true;
}

bool console_peek_key(ConsoleKey* key) {
  start();
  if (g->keys_tty) term_set_mode(TermMode::PROGRAM);
  draw();
  fflush(stdout);
  if (!next_key(key, false, false)) return false;
  g->last_shift = key->shift;
  return true;
}

uint8_t console_shift_flags() { return g ? g->last_shift : 0; }

bool console_on_terminal() {
  start();
  return g->screen_tty;
}

ConsoleSize console_size() {
  start();
  return g->size;
}

ConsolePos console_cursor() {
  start();
  ConsolePos p;
  if (query_cursor(&p)) g->cursor = p;
  return g->cursor;
}

void console_set_cursor(uint16_t col, uint16_t row) {
  start();
  if (col >= g->size.cols) col = (uint16_t)(g->size.cols - 1);
  if (row >= g->size.rows) row = (uint16_t)(g->size.rows - 1);
  g->cursor = {col, row};
  if (g->screen_tty) {
    draw();
    term_move(col, row);
    fflush(stdout);
  }
}

void console_clear(uint8_t attr) {
  start();
  std::fill(g->cells.begin(), g->cells.end(), ConsoleCell{' ', attr});
  std::fill(g->dirty.begin(), g->dirty.end(), 0);
  g->any_dirty = false;
  g->cursor = {0, 0};
  if (g->screen_tty) {
    term_clear_screen(attr);
    fflush(stdout);
  }
}

void console_scroll(ConsolePos tl, ConsolePos br, int lines, uint8_t attr) {
  start();
  uint16_t c1 = br.col < g->size.cols ? br.col : (uint16_t)(g->size.cols - 1);
  uint16_t r1 = br.row < g->size.rows ? br.row : (uint16_t)(g->size.rows - 1);
  if (tl.col > c1 || tl.row > r1) return;
  if (!g->screen_tty) {
    scroll_cells(tl.col, tl.row, c1, r1, lines, attr, Mark::NONE);
    return;
  }
  // A window as wide as the screen moves on the terminal itself, so text
  // the console did not write (printf's) moves with it; other windows are
  // drawn again from the copy.
  bool saved = term_save_cursor();
  draw_cells();
  int height = r1 - tl.row + 1;
  bool moved = tl.col == 0 && c1 == g->size.cols - 1 && lines != 0 && lines < height &&
               -lines < height && term_scroll_rows(tl.row, r1, lines, g->size.rows);
  scroll_cells(tl.col, tl.row, c1, r1, lines, attr, moved ? Mark::INCOMING : Mark::ALL);
  draw_cells();
  put_cursor_back(saved);
  fflush(stdout);
}

void console_put_cell(uint16_t col, uint16_t row, ConsoleCell cell) {
  start();
  if (col >= g->size.cols || row >= g->size.rows) return;
  ConsoleCell& c = cell_at(col, row);
  if (c.ch == cell.ch && c.attr == cell.attr) return;
  c = cell;
  mark(col, row);
}

ConsoleCell console_get_cell(uint16_t col, uint16_t row) {
  start();
  if (col >= g->size.cols || row >= g->size.rows) return kBlank;
  return cell_at(col, row);
}

void console_teletype(uint8_t ch) {
  start();
  draw();
  switch (ch) {
    case 7:
      putc(7, stdout);
      break;
    case 8:
      putc(8, stdout);
      if (g->cursor.col > 0) g->cursor.col--;
      break;
    case 13:
      putc(13, stdout);
      g->cursor.col = 0;
      break;
    case 10:
      if (g->screen_tty) term_index();
      else putc(10, stdout);
      line_feed();
      break;
    default:
      if (g->screen_tty && ch == 0) putc(' ', stdout);
      else putc(ch, stdout);
      cell_at(g->cursor.col, g->cursor.row).ch = ch;
      if (++g->cursor.col >= g->size.cols) {
        // The BIOS moves on to the next row at once; most terminals wait
        // for the next character, so the console moves them on itself,
        // once the terminal (when it can be asked) confirms that it is at
        // the right edge: printf may have moved it since the console knew.
        ConsolePos real;
        if (g->screen_tty && !term_wraps_itself() && query_cursor(&real) &&
            real.col < g->size.cols - 1) {
          g->cursor = real;
          break;
        }
        if (g->screen_tty && !term_wraps_itself()) {
          putc('\r', stdout);
          term_index();
        }
        g->cursor.col = 0;
        line_feed();
      }
      break;
  }
  if (g->screen_tty) fflush(stdout);
}

void console_update() {
  if (!g || !g->screen_tty) return;
  draw();
  fflush(stdout);
}

void console_release() {
  if (!g || !g->keys_tty) return;
  term_set_mode(TermMode::OWN);
}

void console_release_to_stdin() {
  if (!g || !g->keys_tty) return;
  if (term_taken()) {
    // Typed while the terminal was taken: no line editing made a line of it.
    while (g->in_len < kInCap && !g->in_end) {
      int n = term_read(g->in + g->in_len, kInCap - g->in_len, 0);
      if (n <= 0) break;
      g->in_len += (size_t)n;
    }
    term_set_mode(TermMode::OWN);
  }
  bool crnl = term_own_maps_cr();
  for (size_t i = g->in_len; i-- > 0;) ungetc(crnl && g->in[i] == 13 ? 10 : g->in[i], stdin);
  g->in_len = 0;
  g->have_peeked = false;
}

void console_restore() {
  if (!g) return;
  if (g->screen_tty) {
    draw();
    fflush(stdout);
  }
  if (g->keys_tty) term_restore();
}
