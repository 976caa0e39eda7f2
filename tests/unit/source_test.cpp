// Source readers, the line filter, #define and the macro table, the host
// file-name service and the script search.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "data/memory.h"
#include "driver/location.h"
#include "frontend/function.h"
#include "frontend/source.h"
#include "frontend/token.h"
#include "frontend/tokenizer.h"
#include "platform/files.h"
#include "temp_dir.h"

namespace {

using Lines = std::vector<std::pair<unsigned, std::string>>;

// Every accepted line (from the cursor, line feed dropped) with its number.
Lines read_all(SourceReader* r) {
  Lines out;
  while (read_line(r)) {
    // The text at the cursor may be a whole line or one 1000-character piece of a long one; just
    // one closing line feed is dropped, so a piece without one is kept as it stands.
    std::string s = r->cursor;
    if (!s.empty() && s.back() == '\n') s.pop_back();
    out.push_back({r->line, s});
    // Leaves the cursor on the terminating null, marking the line as consumed before read_line is
    // called again.
    r->cursor += strlen(r->cursor);
  }
  return out;
}

Lines filtered(const std::string& path, const char* prefix, const char* start, const char* end) {
  SourceReader* r = open_source_file(nullptr, path.c_str(), "", nullptr);
  set_line_filter(r, prefix, start, end);
  Lines l = read_all(r);
  close_source(r);
  return l;
}

using SourceTest = TempDir;

TEST_F(SourceTest, LineFilter) {
  write("plain.txt", "a\n\n   \n  b c\n");
  // Blank lines are skipped but still counted, so "b c" keeps number 4; its leading blanks are
  // gone.
  EXPECT_EQ(filtered(dir_ + "/plain.txt", nullptr, nullptr, nullptr), (Lines{{1, "a"}, {4, "b c"}}));

  write("prefix.txt", "  // a\nb\n//c\n// d\n");
  // Blanks may stand before the prefix, but the prefix must match in full: "//c" lacks the space
  // of "// " and is dropped like "b".
  EXPECT_EQ(filtered(dir_ + "/prefix.txt", "// ", nullptr, nullptr), (Lines{{1, "a"}, {4, "d"}}));

  // Sections between markers, compared without regard to case; reading
  // resumes after every further start line.
  write("markers.txt", "x\nBEGIN\na\nEND\ny\n  begin more\nb\nend\nz\n");
  EXPECT_EQ(filtered(dir_ + "/markers.txt", nullptr, "BEGIN", "END"), (Lines{{3, "a"}, {7, "b"}}));

  // An end marker without a start marker finishes the reader.
  write("endonly.txt", "a\nEND\nb\n");
  EXPECT_EQ(filtered(dir_ + "/endonly.txt", nullptr, nullptr, "END"), (Lines{{1, "a"}}));

  // Long lines arrive in pieces of 1000 characters, each counted.
  write("long.txt", std::string(2500, 'x') + "\ny\n");
  // 2500 characters make pieces of 1000, 1000 and 500, numbered 1 to 3, so "y" gets number 4
  // although it is the file's second line.
  Lines l = filtered(dir_ + "/long.txt", nullptr, nullptr, nullptr);
  ASSERT_EQ(l.size(), 4u);
  EXPECT_EQ(l[0].second.size(), 1000u);
  EXPECT_EQ(l[1].second.size(), 1000u);
  EXPECT_EQ(l[2].second.size(), 500u);
  EXPECT_EQ(l[3], (std::pair<unsigned, std::string>{4, "y"}));
}

TEST_F(SourceTest, FileReadOnceAndTextReaders) {
  write("once.qel", "x\n");
  SourceReader* a = open_source_file(nullptr, (dir_ + "/once.qel").c_str(), "qel", nullptr);
  EXPECT_NE(a->file, nullptr);
  EXPECT_STREQ(a->file_name, "once.qel");
  // The name part is registered: another spelling or directory reads nothing.
  SourceReader* b = open_source_file(a, "elsewhere/ONCE", ".QEL", nullptr);
  // A file already read still gives a reader, just one with no file behind it. It delivers no
  // lines and has to be closed like any other.
  EXPECT_EQ(b->file, nullptr);
  // Compares the pointers, not the text: both readers share one registered name.
  EXPECT_EQ(b->file_name, a->file_name);
  EXPECT_FALSE(read_line(b));
  close_source(b);

  ASSERT_TRUE(read_line(a));
  SourceReader* t = open_text_source(a, "1 + 2");
  EXPECT_EQ(t->file_name, a->file_name);
  EXPECT_EQ(t->line, 1);
  // The text is at the cursor from the start, so the first read_line already reports the end.
  EXPECT_STREQ(t->cursor, "1 + 2");
  EXPECT_FALSE(read_line(t));
  close_source(t);
  close_source(a);
}

TEST_F(SourceTest, MainSourceEndingsAndShebang) {
  write("prog.QEL", "#!/usr/bin/env tolva\n x = 1;\n");
  char* path = nullptr;
  SourceReader* r = open_main_source("prog.qel.QEL", nullptr, &path);
  // The doubled ending collapses into a single one: prog.qel.QEL becomes prog.QEL.
  EXPECT_STREQ(path, "prog.QEL");
  // Stops the test on null, since the next check builds a std::string from this pointer.
  ASSERT_NE(g_script_dir, nullptr);
  EXPECT_EQ(std::string(g_script_dir), dir_.c_str());
  EXPECT_EQ(read_all(r), (Lines{{2, "x = 1;"}}));
  close_source(r);
  mem_free(path);

  // Any other ending is code text.
  r = open_main_source("notes.txt", "notes.txt", &path);
  // The call overwrites path, which still held the pointer freed above; with code text there is
  // nothing to free.
  EXPECT_EQ(path, nullptr);
  EXPECT_EQ(r->file_name, nullptr);
  EXPECT_EQ(r->line, 0);
  EXPECT_STREQ(r->cursor, "notes.txt");
  close_source(r);
}

TEST_F(SourceTest, BatchFileSections) {
  write("Test.BAT",
        "@echo off\nGOTO TOLVA_EXIT\nx = 1;\n:TOLVA_EXIT\necho hi\n  goto tolva_exit now\ny = 2;\n:tolva_exit\n");
  char* path = nullptr;
  SourceReader* r = open_main_source("test.bat", nullptr, &path);
  // The ending is put in capitals while the stem stays as asked for, not as in Test.BAT on disk.
  EXPECT_STREQ(path, "test.BAT");
  // The first line is read at once.
  EXPECT_EQ(r->line, 3);
  std::string first = r->cursor;
  // Steps over the waiting line by hand, because read_all begins with read_line and would not
  // record it.
  r->cursor += strlen(r->cursor);
  EXPECT_EQ(first, "x = 1;\n");
  EXPECT_EQ(read_all(r), (Lines{{7, "y = 2;"}}));
  close_source(r);
  mem_free(path);
}

TEST_F(SourceTest, DefineRules) {
  tokenize(nullptr, "#define X");
  // A name defined without a value is replaced by one space.
  EXPECT_STREQ(find_macro("X", 1), " ");
  tokenize(nullptr, "#define X 1 // one");
  EXPECT_STREQ(find_macro("x", 1), "1");
  tokenize(nullptr, "#define X 1 /* one */ + 2");
  // The comment turns into one space between the two around it, hence three before the plus sign.
  EXPECT_STREQ(find_macro("X", 1), "1   + 2");
  tokenize(nullptr, "#define U \"a//b\"");
  // The cut at // is made inside quotes as well.
  EXPECT_STREQ(find_macro("U", 1), "\"a");
  tokenize(nullptr, "#DEFINE x 5");
  EXPECT_STREQ(find_macro("X", 1), "5");
  tokenize(nullptr, "#define  \tLONG_NAME   a  b  ");
  // The length, not a null, ends the name: 9 covers LONG_NAME and leaves XYZ out. Blanks around
  // the value are trimmed, those inside it kept.
  EXPECT_STREQ(find_macro("long_nameXYZ", 9), "a  b");
  // Eight of the nine characters are no match; a name is compared in its full length.
  EXPECT_EQ(find_macro("LONG_NAM", 8), nullptr);
}

TEST(Macros, ManyNamesReplaceAndFind) {
  char name[32], text[32];
  for (int i = 0; i < 5000; i++) {
    snprintf(name, sizeof name, "Const_%d", i);
    snprintf(text, sizeof text, "%d", i);
    // Both buffers are overwritten on the next round, so the table must hold copies of its own for
    // the lookups below to succeed.
    define_macro(name, text);
  }
  // Differs from Const_77 in case alone, so it replaces the value "77" instead of adding a name.
  define_macro("CONST_77", "seventy-seven");
  EXPECT_STREQ(find_macro("const_77", 8), "seventy-seven");
  EXPECT_STREQ(find_macro("CONST_4999", 10), "4999");
  EXPECT_STREQ(find_macro("Const_0 trailing", 7), "0");
  EXPECT_EQ(find_macro("Const_5000", 10), nullptr);
}

// ---- include and positions --------------------------------------------------

std::string lit(const std::string& text) {
  // Puts a backslash before characters special in a regular expression, because EXPECT_EXIT
  // matches the error output against a pattern and the messages contain brackets, dots and
  // question marks.
  std::string out;
  for (char c : text) {
    if (strchr(".[]{}()*+?^$|\\", c)) out += '\\';
    out += c;
  }
  return out;
}

std::string report(const std::string& message, const std::string& file, unsigned line) {
  // The anchors cover the whole error output, so any text before or after the report fails the
  // test.
  return "^\n\r" + lit(message) + "\n\r\a\a" + lit("Error near: File \"" + file + "\", Line Number ") +
         std::to_string(line) + "\n$";
}

using IncludeDeathTest = TempDir;

TEST_F(IncludeDeathTest, PositionsNameTheFileBeingRead) {
  write("main.qel", "x = 1;\n#include \"lib.qel\"\ny = (2;\n}\n");
  write("lib.qel", "\n\nz = 3;\n");
  EXPECT_EXIT(tokenize("main.qel", nullptr), ::testing::ExitedWithCode(1),
              report("Mismatched \"}\" in function \"_GlobalInitialization\".", "main.qel", 4));

  write("main2.qel", "x = 1;\n#include <lib2.qel>\n");
  write("lib2.qel", "\n\nf() {\n  x ? : y;\n}\n");
  // Here the error is inside the included file, so its own name and line are reported.
  EXPECT_EXIT(tokenize("main2.qel", nullptr), ::testing::ExitedWithCode(1),
              report("No matching conditional \"?\" or CASE for \":\" in function \"f\".", "lib2.qel", 4));

  write("main3.qel", "\n#define\n");
  EXPECT_EXIT(tokenize("main3.qel", nullptr), ::testing::ExitedWithCode(1),
              report("Unrecognized Preprocessor Directive \"#define\n\".", "main3.qel", 2));

  write("main4.qel", "\n\n#include 'missing'\n");
  EXPECT_EXIT(tokenize("main4.qel", nullptr), ::testing::ExitedWithCode(1),
              report("Unable to open source file \"missing\" for reading.", "main4.qel", 3));

  write("main5.qel", "\nf(a,\n  B) {\n}\n");
  EXPECT_EXIT(tokenize("main5.qel", nullptr), ::testing::ExitedWithCode(1),
              report("Invalid parameter 2 declaration for function: f.", "main5.qel", 3));

  write("main6.qel", "x = \"abc\n");
  // The unterminated string takes in the line feed, which therefore shows in the message before
  // the period.
  EXPECT_EXIT(tokenize("main6.qel", nullptr), ::testing::ExitedWithCode(1),
              report("No terminating <\"> for string \"abc\n.", "main6.qel", 1));

  // Positions name the file as it is on disk, whatever case it was asked
  // for in.
  write("Lower.qel", "\n(\n");
  EXPECT_EXIT(tokenize("LOWER.QEL", nullptr), ::testing::ExitedWithCode(1),
              report("Unmatched grouping \"(\" in function \"_GlobalInitialization\"; \")\" expected.",
                     "Lower.qel", 2));
  // The main script itself cannot be opened: no position yet.
  EXPECT_EXIT(tokenize("nothere.qel", nullptr), ::testing::ExitedWithCode(1),
              "^" + lit("\n\rUnable to open source file \"nothere.QEL\" for reading.\n\r\a\a") + "$");
}

using IncludeTest = TempDir;

TEST_F(IncludeTest, IncludeWithMarkersPrefixAndOnce) {
  // The include fields go by position: the third is the line prefix, the fourth and fifth the
  // start and end markers. Code may follow on the same line, as a = 1; does.
  write("inc_main.qel",
        "#include <inc_lib.h,,,BEGIN,END> a = 1;\n"
        "#include \"inc_doc.txt,,// \"\n"
        "#include 'inc_lib.h'\n"
        "#include 'inc_main.qel'\n"
        "b = 2;\n");
  // The open "(" and "[" lie outside the markers and would stop tokenizing if read. The later
  // include without markers would read them, were the file not already registered.
  write("inc_lib.h", "garbage (\nBEGIN\nlib1() { }\nEND\nmore garbage [\nbegin\nlib2() { }\nend\n");
  write("inc_doc.txt", "Text that is no code.\n  // doc() { }\n//not() { }\n");
  char* path = tokenize("inc_main.qel", nullptr);
  EXPECT_STREQ(path, "inc_main.QEL");
  mem_free(path);
  EXPECT_NE(find_function("lib1", false), nullptr);
  EXPECT_NE(find_function("lib2", false), nullptr);
  EXPECT_NE(find_function("doc", false), nullptr);
  EXPECT_EQ(find_function("not", false), nullptr);

  // The top level: a = 1; b = 2; with markers naming the files in turn.
  ScriptFunction* g = static_cast<ScriptFunction*>(find_function("_GlobalInitialization", true));
  std::vector<uint16_t> codes;
  std::vector<std::string> files;
  for (Token* t = g->body->next; t != g->body->match; t = t->next) {
    // Codes below 4, TC_FILE among them, are left out, so the list holds just the tokens of the
    // two statements.
    if (t->code >= 4) codes.push_back(t->code);
    // Notes a file when it differs from the last one noted, so repeated markers for the same file
    // add nothing.
    if (t->code == TC_FILE && (files.empty() || files.back() != t->data.file)) files.push_back(t->data.file);
  }
  EXPECT_EQ(codes, (std::vector<uint16_t>{TC_NAME, TC_ASSIGN, TC_VALUE, TC_SEMICOLON, TC_NAME, TC_ASSIGN,
                                          TC_VALUE, TC_SEMICOLON}));
  EXPECT_EQ(files.front(), "inc_main.qel");
  EXPECT_EQ(files.back(), "inc_main.qel");

  // The markers of a function name the file and line of its '{'.
  ScriptFunction* lib2 = static_cast<ScriptFunction*>(find_function("lib2", true));
  // body is the "{" token; its markers come before it, so the walk goes back to the head of the
  // list.
  Token* first = lib2->body;
  while (first->prev) first = first->prev;
  ASSERT_EQ(first->code, TC_FILE);
  EXPECT_STREQ(first->data.file, "inc_lib.h");
  ASSERT_EQ(first->next->code, TC_LINE);
  EXPECT_EQ(first->next->data.line, 7);
}

TEST_F(IncludeTest, SearchAlongQelPath) {
  ASSERT_EQ(mkdir("one", 0755), 0);
  ASSERT_EQ(mkdir("two", 0755), 0);
  write("two/Found.qel", "found() { }\n");
  // Directories are separated by semicolons. "one" stays empty, so the search has to go on to
  // "two".
  setenv("QELPATH", (dir_ + "/one;" + dir_ + "/two").c_str(), 1);
  char* path = nullptr;
  SourceReader* r = open_source_file(nullptr, "FOUND", "QEL", &path);
  EXPECT_NE(r->file, nullptr);
  // The path keeps the spelling asked for, with the ending added, while file_name below takes the
  // spelling on disk.
  EXPECT_EQ(std::string(path), dir_ + "/two/FOUND.QEL");
  EXPECT_STREQ(r->file_name, "Found.qel");  // the name on disk, for positions
  close_source(r);
  mem_free(path);
  // The environment belongs to the whole process; left set, it would steer the searches of later
  // tests.
  unsetenv("QELPATH");
}

// ---- host file names ----------------------------------------------------------

using FilesTest = TempDir;

TEST_F(FilesTest, HostPathMatchesWithoutCase) {
  ASSERT_EQ(mkdir("Data", 0755), 0);
  write("Data/Out.txt", "x");
  EXPECT_EQ(host_path("DATA\\OUT.TXT"), "Data/Out.txt");
  // The drive letter is dropped and the rest taken relative to the current directory.
  EXPECT_EQ(host_path("c:data/out.txt"), "Data/Out.txt");
  EXPECT_EQ(host_path("data\\new.TXT"), "Data/new.TXT");  // a new file keeps its spelling
  // With no such directory to match, the name comes back unchanged.
  EXPECT_EQ(host_path("nodir/File"), "nodir/File");
  EXPECT_EQ(host_path((dir_ + "/DATA/out.TXT").c_str()), dir_ + "/Data/Out.txt");
  FILE* f = open_host_file("data\\OUT.txt", "r");
  ASSERT_NE(f, nullptr);
  fclose(f);
}

TEST(Files, FullPathAndAbsoluteNames) {
  std::string out;
  ASSERT_TRUE(full_path("/a/./b//c/../d/", &out));
  // "." and empty parts vanish, ".." removes "c", and the closing slash goes.
  EXPECT_EQ(out, "/a/b/d");
  ASSERT_TRUE(full_path("C:\\", &out));
  EXPECT_EQ(out, "/");
  ASSERT_TRUE(full_path("\\..\\x", &out));
  // ".." at the root stays at the root.
  EXPECT_EQ(out, "/x");
  char cwd[4096];
  ASSERT_NE(getcwd(cwd, sizeof cwd), nullptr);
  ASSERT_TRUE(full_path("C:", &out));
  // A drive without a backslash means the current directory, while "C:\" above means the root.
  EXPECT_EQ(out, cwd);
  ASSERT_TRUE(full_path("sub\\f.qel", &out));
  EXPECT_EQ(out, std::string(cwd) + "/sub/f.qel");
  // Far longer than DOS's 80 characters is fine; beyond the host's limit not.
  std::string deep(300, 'd');
  ASSERT_TRUE(full_path(("/" + deep + "/" + deep).c_str(), &out));
  EXPECT_FALSE(full_path(std::string(5000, 'x').c_str(), &out));

  EXPECT_TRUE(is_absolute_name("/x"));
  EXPECT_TRUE(is_absolute_name("\\x"));
  // A drive letter is enough to count as absolute, even with no slash after it.
  EXPECT_TRUE(is_absolute_name("C:x"));
  EXPECT_FALSE(is_absolute_name("x/y"));
  EXPECT_FALSE(is_absolute_name(""));
}

TEST(Location, DirectoryOf) {
  auto dir = [](const char* p) {
    char* d = directory_of(p);
    // Copies the text so that d can be freed before returning; "(none)" stands for a null result.
    std::string s = d ? d : "(none)";
    mem_free(d);
    return s;
  };
  EXPECT_EQ(dir("C:\\A\\B.QEL"), "/A");
  // A file in the root gives "/", not an empty name.
  EXPECT_EQ(dir("C:\\B.QEL"), "/");
  EXPECT_EQ(dir("/usr/lib/x.qel"), "/usr/lib");
  EXPECT_EQ(dir("/x.qel"), "/");
  char cwd[4096];
  ASSERT_NE(getcwd(cwd, sizeof cwd), nullptr);
  // A bare name, with or without a drive, lies in the current directory.
  EXPECT_EQ(dir("x.qel"), cwd);
  EXPECT_EQ(dir("C:x.qel"), cwd);
}

}  // namespace
