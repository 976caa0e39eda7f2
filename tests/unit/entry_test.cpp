// Command-line preparation: the command text, /BIND= options and the
// argument vector handed to the loader.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "data/memory.h"
#include "driver/entry.h"

namespace {

// Hands argument vectors and typed lines to the command-line code and compares the resulting text,
// words and bind target with tables of expected values. prepare() runs the whole preparation and
// copies the results into a Prepared before release() gives the buffers back. Two further tests
// call split_command_text and join_arguments directly, so splitting and quoting are checked apart
// from the rest.
struct Prepared {
  std::string text;
  std::vector<std::string> argv;
  std::string bind;
};

// argv_built tells whether argv and its strings are heap blocks. While it is false, argv may still
// be the caller's own array, as the stack array in WordsOfATypedLine is at first, and must not be
// freed.
void release(CommandLine& cl) {
  if (cl.argv_built) {
    for (int i = 0; i < cl.argc; ++i) mem_free(cl.argv[i]);
    mem_free(cl.argv);
  }
  mem_free(cl.text_buffer);
  mem_free(cl.bind_target);
}

Prepared prepare(std::vector<std::string> args) {
  std::vector<char*> argv;
  // The pointers lead into the strings of args, which live until prepare() returns. The null added
  // after the loop ends the vector as main's argv does.
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  CommandLine cl;
  prepare_command_line(cl, (int)args.size(), argv.data());
  Prepared p;
  // Copies by length and must come before release(), which frees text_buffer.
  p.text.assign(cl.text, cl.length);
  for (int i = 0; i < cl.argc; ++i) p.argv.push_back(cl.argv[i]);
  if (cl.bind_target) p.bind = cl.bind_target;
  release(cl);
  return p;
}

using Args = std::vector<std::string>;

TEST(CommandLine, TextAndVector) {
  mem_install_failure_handler();
  struct {
    Args in;
    std::string text;
    Args argv;
    std::string bind;
  } cases[] = {
      {{"t", "hello", "world"}, "hello world", {"t", "hello.QEL", "world"}, ""},
      {{"t", "x", "=", "5"}, "x = 5", {"t", "x", "=", "5"}, ""},
      {{"t", "foo", ""}, "foo \"\"", {"t", "foo", ""}, ""},
      {{"t", ".foo"}, ".foo", {"t", ".foo"}, ""},
      {{"t", "foo."}, "foo.", {"t", "foo."}, ""},
      {{"t", "C:\\work\\prog"}, "C:\\work\\prog", {"t", "C:\\work\\prog.QEL"}, ""},
      {{"t", "dir/prog", "a"}, "dir/prog a", {"t", "dir/prog.QEL", "a"}, ""},
      {{"t", "dir/", "a"}, "dir/ a", {"t", "dir/", "a"}, ""},
      {{"t", "test.bat", "a"}, "test.bat a", {"t", "test.bat", "a"}, ""},
      {{"t", "printf(\"hi\")"}, "printf(\"hi\")", {"t", "printf(\"hi\")"}, ""},
      {{"t", "x=1"}, "x=1", {"t", "x=1"}, ""},
      {{"t", "\"x=1\""}, "x=1", {"t", "\"x=1\""}, ""},
      {{"t", "'x = 1'"}, "'x = 1'", {"t", "'x = 1'"}, ""},
      {{"t", "a b"}, "a b", {"t", "a b.QEL"}, ""},
      {{"t", "/bind=OUT.COM", "prog"}, "prog", {"t", "prog.QEL"}, "OUT.COM"},
      {{"t", "/BIND=a", "/BIND=b", "p"}, "p", {"t", "p.QEL"}, "b.exe"},
      {{"t", "/BIND=dir.d/out", "x"}, "x", {"t", "x.QEL"}, "dir.d/out.exe"},
      {{"t", "/BIND=", "1"}, "/BIND= 1", {"t", "/BIND=", "1"}, ""},
      {{"t", "/BIND=q  p"}, "p", {"t"}, "q.exe"},
  };
  // The failure labels read c.in[1], so a case needs at least one argument after the program name.
  for (auto& c : cases) {
    Prepared p = prepare(c.in);
    EXPECT_EQ(p.text, c.text) << c.in[1];
    EXPECT_EQ(p.argv, c.argv) << c.in[1];
    EXPECT_EQ(p.bind, c.bind) << c.in[1];
  }
}

TEST(CommandLine, WordsOfATypedLine) {
  struct {
    const char* line;
    Args argv;
  } cases[] = {
      {"hello world", {"t", "hello.QEL", "world"}},
      {"a \"b c\" d", {"t", "a", "b c", "d"}},
      {"\"unclosed words", {"t", "unclosed words"}},
      {"x\t\t y", {"t", "x", "y"}},
      {"\"\" z", {"t", "", "z"}},
  };
  for (auto& c : cases) {
    CommandLine cl;
    char t[] = "t";
    char* argv[] = {t, nullptr};
    // Starts with the program name alone; the splitter has to add the words of the line behind it.
    cl.argc = 1;
    cl.argv = argv;
    cl.text = c.line;
    cl.length = strlen(c.line);
    split_command_text(cl);
    Args got;
    for (int i = 0; i < cl.argc; ++i) got.push_back(cl.argv[i]);
    // The .QEL rule is not part of the splitting.
    Args want = c.argv;
    // Cuts the suffix from the expected words, so "hello.QEL" is compared as "hello".
    for (auto& w : want)
      if (w.size() > 4 && w.substr(w.size() - 4) == ".QEL") w.resize(w.size() - 4);
    EXPECT_EQ(got, want) << c.line;
    release(cl);
  }
}

TEST(CommandLine, ArgumentsAreJoinedWithQuotesWhereNeeded) {
  char a0[] = "t", a1[] = "x", a2[] = "", a3[] = "two words", a4[] = "tab\there";
  char* argv[] = {a0, a1, a2, a3, a4, nullptr};
  // Argument 0 is left out of the text; the empty argument and those with a space or tab get
  // quotes, while x stays bare.
  char* text = join_arguments(5, argv);
  EXPECT_STREQ(text, "x \"\" \"two words\" \"tab\there\"");
  mem_free(text);
}

}  // namespace
