// The console without a terminal (the virtual screen's cells, scrolling,
// teletype, keys from a pipe that stays open) and the decoding of terminal
// key sequences into DOS codes.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <unistd.h>

#include "platform/console/console.h"
#include "platform/console/keys.h"

namespace {

// Every test runs with standard input a pipe that the test writes and
// standard output thrown away, so the console never sees a terminal.
class Console : public ::testing::Test {
 protected:
  void SetUp() override {
    int p[2];
    ASSERT_EQ(pipe(p), 0);
    dup2(p[0], STDIN_FILENO);
    close(p[0]);
    feed_ = p[1];
    clearerr(stdin);
    fflush(stdout);
    saved_out_ = dup(STDOUT_FILENO);
    int null = open("/dev/null", O_WRONLY);
    dup2(null, STDOUT_FILENO);
    close(null);
    console_clear();
  }
  void TearDown() override {
    if (feed_ >= 0) close(feed_);
    fflush(stdout);
    dup2(saved_out_, STDOUT_FILENO);
    close(saved_out_);
  }
  void feed(const char* bytes) { ASSERT_EQ(write(feed_, bytes, strlen(bytes)), (ssize_t)strlen(bytes)); }
  void end_input() {
    close(feed_);
    feed_ = -1;
  }
  // The characters of row `row` from column 0 to `cols`.
  std::string row_text(uint16_t row, uint16_t cols) {
    std::string s;
    for (uint16_t c = 0; c < cols; c++) s += (char)console_get_cell(c, row).ch;
    return s;
  }
  int feed_ = -1;
  int saved_out_ = -1;
};

TEST_F(Console, VirtualScreenIs80By25AndClampsTheCursor) {
  EXPECT_FALSE(console_on_terminal());
  ConsoleSize s = console_size();
  EXPECT_EQ(s.cols, 80);
  EXPECT_EQ(s.rows, 25);
  console_set_cursor(200, 300);
  EXPECT_EQ(console_cursor().col, 79);
  EXPECT_EQ(console_cursor().row, 24);
  console_clear(0x1E);
  EXPECT_EQ(console_cursor().col, 0);
  EXPECT_EQ(console_cursor().row, 0);
  EXPECT_EQ(console_get_cell(79, 24).attr, 0x1E);
  EXPECT_EQ(console_get_cell(79, 24).ch, ' ');
}

TEST_F(Console, CellsAreKeptAndReadBack) {
  console_put_cell(3, 4, {'A', 0x4F});
  console_put_cell(80, 4, {'B', 0x4F});  // outside: ignored
  EXPECT_EQ(console_get_cell(3, 4).ch, 'A');
  EXPECT_EQ(console_get_cell(3, 4).attr, 0x4F);
  EXPECT_EQ(console_get_cell(80, 4).ch, ' ');
  EXPECT_EQ(console_get_cell(0, 25).attr, 0x07);
  console_update();
  EXPECT_EQ(console_cursor().col, 0);  // putting cells does not move the cursor
}

TEST_F(Console, WindowsScrollUpAndDownAndClear) {
  for (uint16_t r = 0; r < 5; r++)
    for (uint16_t c = 0; c < 4; c++) console_put_cell(c, r, {(uint8_t)('a' + r), 0x07});
  // Window columns 1..2, rows 1..3.
  console_scroll({1, 1}, {2, 3}, 1, 0x70);
  EXPECT_EQ(row_text(0, 4), "aaaa");
  EXPECT_EQ(row_text(1, 4), "bccb");
  EXPECT_EQ(row_text(2, 4), "cddc");
  EXPECT_EQ(row_text(3, 4), "d  d");
  EXPECT_EQ(console_get_cell(1, 3).attr, 0x70);
  EXPECT_EQ(console_get_cell(0, 3).attr, 0x07);
  EXPECT_EQ(row_text(4, 4), "eeee");
  console_scroll({0, 0}, {3, 4}, -2, 0x07);
  EXPECT_EQ(row_text(0, 4), "    ");
  EXPECT_EQ(row_text(1, 4), "    ");
  EXPECT_EQ(row_text(2, 4), "aaaa");
  EXPECT_EQ(row_text(4, 4), "cddc");
  // 0 lines, or the window's height or more, clears it; a corner past the
  // screen is cut to it.
  console_scroll({2, 2}, {900, 900}, 0, 0x07);
  EXPECT_EQ(row_text(2, 4), "aa  ");
  EXPECT_EQ(console_get_cell(79, 24).ch, ' ');
  console_scroll({0, 0}, {3, 4}, 5, 0x07);
  EXPECT_EQ(row_text(2, 4), "    ");
}

TEST_F(Console, TeletypeTracksTheCursorWrapsAndScrolls) {
  console_set_cursor(78, 0);
  console_teletype('x');
  console_teletype('y');
  EXPECT_EQ(console_cursor().col, 0);
  EXPECT_EQ(console_cursor().row, 1);
  EXPECT_EQ(console_get_cell(79, 0).ch, 'y');
  console_teletype(8);  // BS stops at column 0
  EXPECT_EQ(console_cursor().col, 0);
  console_teletype('a');
  console_teletype('b');
  console_teletype(8);
  EXPECT_EQ(console_cursor().col, 1);
  console_teletype(10);  // LF keeps the column
  EXPECT_EQ(console_cursor().col, 1);
  EXPECT_EQ(console_cursor().row, 2);
  console_teletype(13);
  EXPECT_EQ(console_cursor().col, 0);
  console_teletype(7);  // BEL puts nothing
  EXPECT_EQ(console_get_cell(0, 2).ch, ' ');
  // A line feed on the last row scrolls the whole screen up.
  console_put_cell(0, 24, {'z', 0x07});
  console_set_cursor(5, 24);
  console_teletype(10);
  EXPECT_EQ(console_cursor().row, 24);
  EXPECT_EQ(console_get_cell(0, 23).ch, 'z');
  EXPECT_EQ(console_get_cell(0, 0).ch, 'a');  // row 1 moved up
}

TEST_F(Console, KeysFromAnOpenPipeNeitherWaitNorGetLost) {
  auto t0 = std::chrono::steady_clock::now();
  EXPECT_FALSE(console_kbhit());  // nothing yet, but not the end: no wait
  ConsoleKey k{};
  EXPECT_FALSE(console_peek_key(&k));
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(1));
  feed("Q\r");
  EXPECT_TRUE(console_kbhit());
  EXPECT_TRUE(console_kbhit());
  ASSERT_TRUE(console_peek_key(&k));
  EXPECT_EQ(k.ch, 'Q');
  EXPECT_EQ(k.scan, 0x10);
  EXPECT_EQ(console_shift_flags(), CONSOLE_SHIFT);
  EXPECT_EQ(console_getch(), 'Q');
  ASSERT_TRUE(console_read_key(&k));
  EXPECT_EQ(k.ch, 13);
  EXPECT_EQ(k.scan, 0x1C);
  feed("z");
  EXPECT_EQ(fgetc(stdin), 'z');  // the stream and the keys share the bytes
  end_input();
  EXPECT_FALSE(console_kbhit());
  EXPECT_EQ(console_getch(), -1);
  EXPECT_EQ(console_getche(), -1);
  EXPECT_FALSE(console_read_key(&k));
}

TEST(KeyForChar, UsKeyboardScanCodes) {
  struct Row {
    uint8_t ch, scan, shift;
  } rows[] = {
      {'a', 0x1E, 0},    {'A', 0x1E, CONSOLE_SHIFT}, {'1', 0x02, 0},    {'!', 0x02, CONSOLE_SHIFT},
      {'0', 0x0B, 0},    {'=', 0x0D, 0},             {'m', 0x32, 0},    {'/', 0x35, 0},
      {'~', 0x29, CONSOLE_SHIFT}, {'|', 0x2B, CONSOLE_SHIFT}, {' ', 0x39, 0}, {13, 0x1C, 0},
      {27, 0x01, 0},     {8, 0x0E, 0},               {9, 0x0F, 0},      {3, 0x2E, CONSOLE_CTRL},
      {26, 0x2C, CONSOLE_CTRL}, {0, 0x03, CONSOLE_CTRL}, {200, 0, 0},
  };
  for (const Row& r : rows) {
    ConsoleKey k = key_for_char(r.ch);
    EXPECT_EQ(k.ch, r.ch) << (int)r.ch;
    EXPECT_EQ(k.scan, r.scan) << (int)r.ch;
    EXPECT_EQ(k.shift, r.shift) << (int)r.ch;
  }
}

struct Decoded {
  KeyMatch match;
  ConsoleKey key;
  size_t used;
};

Decoded decode(const KeyDecoder& d, const std::string& s, bool complete) {
  Decoded r{};
  r.match = d.decode(reinterpret_cast<const uint8_t*>(s.data()), s.size(), complete, &r.key, &r.used);
  return r;
}

TEST(KeyDecoder, TerminalSequencesGiveDosCodes) {
  KeyDecoder d;
  struct Row {
    const char* seq;
    uint8_t ch, scan;
  } rows[] = {
      {"\033[A", 0, 72},     {"\033OA", 0, 72},    {"\033[B", 0, 80},     {"\033[D", 0, 75},
      {"\033[C", 0, 77},     {"\033[H", 0, 71},    {"\033[1~", 0, 71},    {"\033[F", 0, 79},
      {"\033[4~", 0, 79},    {"\033[5~", 0, 73},   {"\033[6~", 0, 81},    {"\033[2~", 0, 82},
      {"\033[3~", 0, 83},    {"\033OP", 0, 59},    {"\033[11~", 0, 59},   {"\033[[A", 0, 59},
      {"\033[[E", 0, 63},    {"\033[15~", 0, 63},  {"\033[21~", 0, 68},   {"\033[23~", 0, 133},
      {"\033[24~", 0, 134},  {"\033[1;2P", 0, 84}, {"\033[1;5P", 0, 94},  {"\033[1;3P", 0, 104},
      {"\033[21;2~", 0, 93}, {"\033[24;5~", 0, 138}, {"\033[23;3~", 0, 139}, {"\033[1;2A", 0, 72},
      {"\033[1;5C", 0, 116}, {"\033[1;5D", 0, 115}, {"\033[1;5A", 0, 141}, {"\033[1;5B", 0, 145},
      {"\033[1;5H", 0, 119}, {"\033[1;5F", 0, 117}, {"\033[5;5~", 0, 132}, {"\033[6;5~", 0, 118},
      {"\033[2;5~", 0, 146}, {"\033[3;5~", 0, 147}, {"\033[1;3A", 0, 152}, {"\033[3;3~", 0, 163},
      {"\033[1;7A", 0, 152}, {"\033[Z", 0, 15},     {"\033x", 0, 45},      {"\033Q", 0, 16},
      {"\0331", 0, 120},     {"\0330", 0, 129},    {"\033-", 0, 130},     {"\033\t", 0, 165},
      {"\033Op", '0', 11},   {"\033OM", 13, 0x1C}, {"\033Ok", '+', 0x0D}, {"\x7f", 8, 0x0E},
      {"q", 'q', 0x10},      {"\x03", 3, 0x2E},
  };
  for (const Row& r : rows) {
    std::string s = r.seq;
    Decoded got = decode(d, s + "x", false);  // a following key is left alone
    ASSERT_EQ(got.match, KeyMatch::KEY) << s.substr(1);
    EXPECT_EQ(got.used, s.size()) << s.substr(1);
    EXPECT_EQ(got.key.ch, r.ch) << s.substr(1);
    EXPECT_EQ(got.key.scan, r.scan) << s.substr(1);
  }
}

TEST(KeyDecoder, EscWaitsThenStandsAlone) {
  KeyDecoder d;
  for (const char* part : {"\033", "\033[", "\033[1;5", "\033O", "\033[["}) {
    EXPECT_EQ(decode(d, part, false).match, KeyMatch::PARTIAL) << part + 1;
  }
  Decoded esc = decode(d, "\033", true);
  EXPECT_EQ(esc.match, KeyMatch::KEY);
  EXPECT_EQ(esc.key.ch, 27);
  EXPECT_EQ(esc.key.scan, 1);
  // Esc Esc is two Esc keys; Esc then a byte no Alt key gives is Esc alone.
  Decoded two = decode(d, "\033\033", false);
  EXPECT_EQ(two.key.ch, 27);
  EXPECT_EQ(two.used, 1u);
  Decoded odd = decode(d, "\033\xe9", false);
  EXPECT_EQ(odd.key.ch, 27);
  EXPECT_EQ(odd.used, 1u);
  // After the wait, Esc [ is Alt-[, and a cut sequence is dropped.
  Decoded alt = decode(d, "\033[", true);
  EXPECT_EQ(alt.key.ch, 0);
  EXPECT_EQ(alt.key.scan, 0x1A);
  EXPECT_EQ(decode(d, "\033[1;", true).match, KeyMatch::IGNORED);
}

TEST(KeyDecoder, UnknownSequencesAreDroppedWhole) {
  KeyDecoder d;
  for (const char* seq : {"\033[99~", "\033[?1;2c", "\033[200~", "\033[1;2;3;4;5A", "\033Oz", "\033[[Z",
                          "\033[ q", "\033[I"}) {
    Decoded got = decode(d, std::string(seq) + "a", false);
    EXPECT_EQ(got.match, KeyMatch::IGNORED) << seq + 1;
    EXPECT_EQ(got.used, strlen(seq)) << seq + 1;
  }
}

TEST(KeyDecoder, AddedSequencesComeFirstAndMayBeLonger) {
  KeyDecoder d;
  d.add("\033[A", {0, 80, 0});     // a terminal whose Up sends what others send for Down
  d.add("\033[Ab", {0, 59, 0});
  d.add("\033[A", {0, 81, 0});     // replaced, not added twice
  EXPECT_EQ(decode(d, "\033[A", false).match, KeyMatch::PARTIAL);
  Decoded got = decode(d, "\033[A", true);
  EXPECT_EQ(got.key.scan, 81);
  got = decode(d, "\033[Abq", false);
  EXPECT_EQ(got.key.scan, 59);
  EXPECT_EQ(got.used, 4u);
}

}  // namespace
