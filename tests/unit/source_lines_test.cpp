// Kept source lines: what read_line keeps, and the context lines a report
// shows on a terminal (tabs, characters that could act on a terminal, the
// caret).
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "data/memory.h"
#include "frontend/function.h"
#include "frontend/source_lines.h"
#include "frontend/token.h"
#include "frontend/tokenizer.h"

namespace {

// Each case notes its line under a name of its own (names are told apart
// by address).
struct ContextCase {
  const char* line;
  unsigned column;
  const char* shown;
};

TEST(SourceLines, ContextOfALine) {
  static char names[16][8];
  const ContextCase cases[] = {
      {"x = 1 / 0;\n", 5, "x = 1 / 0;\n    ^\n"},
      {"x = 1;\r\n", 1, "x = 1;\n^\n"},
      // Tabs go to every eighth column, the caret follows them.
      {"\tx = 1;\tq = 3;\n", 9, "        x = 1;  q = 3;\n                ^\n"},
      {"\t\ty;\n", 3, "                y;\n                ^\n"},
      // A caret past the line, or no column: the line alone.
      {"abc\n", 9, "abc\n"},
      {"abc\n", 0, "abc\n"},
      // UTF-8 characters take one column each; control characters, bytes
      // of no UTF-8 sequence and the C1 controls are shown as '?'.
      {"s = \"\xc3\xa9t\xc3\xa9\"; z;\n", 14, "s = \"\xc3\xa9t\xc3\xa9\"; z;\n           ^\n"},
      {"a\x1b[2Jb c\n", 8, "a?[2Jb c\n       ^\n"},
      {"s = \"\xe9\"; z\n", 10, "s = \"?\"; z\n         ^\n"},
      {"s = \"\xc2\x9b\"; z\n", 11, "s = \"??\"; z\n          ^\n"},
      {"\xed\xa0\x80 \xf4\x90\x80\x80 \xf0\x9f\x99\x82 x\n", 14, "??? ???? \xf0\x9f\x99\x82 x\n          ^\n"},
  };
  int i = 0;
  for (const ContextCase& c : cases) {
    const char* name = names[i++];
    note_source_line(name, 7, c.line);
    EXPECT_EQ(source_context(name, 7, c.column), c.shown) << c.line;
  }
  // A line that was not kept, or a file that was not, shows nothing.
  EXPECT_EQ(source_context(names[0], 6, 1), "");
  EXPECT_EQ(source_context(names[0], 8, 1), "");
  EXPECT_EQ(source_context(names[15], 7, 1), "");
  EXPECT_EQ(source_context(nullptr, 7, 1), "");
}

TEST(SourceLines, ReadLinesAreKeptAsInTheFile) {
  keep_source_lines();
  char path[] = "/tmp/tolva_lines_XXXXXX.qel";
  int fd = mkstemps(path, 4);
  ASSERT_GE(fd, 0);
  FILE* f = fdopen(fd, "w");
  std::string long_line(1200, 'y');
  // A byte-order mark, a line comment the tokenizer cuts off, a blank
  // line, and a line that arrives in two pieces.
  fprintf(f, "\xef\xbb\xbfx = 1; // one\n\ny = 2;\n%s = 3;\n", long_line.c_str());
  fclose(f);
  char* opened = tokenize(path, nullptr);
  remove(path);
  mem_free(opened);
  // The file's registered name, from the marker that opens its code.
  const char* name = nullptr;
  Token* body = static_cast<ScriptFunction*>(find_function("_GlobalInitialization", true))->body;
  for (Token* t = body; t && !name; t = t->next)
    if (t->code == TC_FILE) name = t->data.file;
  ASSERT_NE(name, nullptr);
  EXPECT_STREQ(source_line(name, 1), "x = 1; // one\n");
  EXPECT_STREQ(source_line(name, 2), "\n");
  EXPECT_STREQ(source_line(name, 3), "y = 2;\n");
  EXPECT_EQ(source_line(name, 4), std::string(1000, 'y'));
  EXPECT_EQ(source_line(name, 5), std::string(200, 'y') + " = 3;\n");
  EXPECT_EQ(source_line(name, 6), nullptr);
}

}  // namespace
