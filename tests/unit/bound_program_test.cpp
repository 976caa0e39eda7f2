// Bound programs: the BindStats record in the built interpreter, the data a
// bind appends, the reader's answer to damaged data, and bound files that
// were cut or changed after binding.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "data/environment.h"
#include "data/memory.h"
#include "data/variable.h"
#include "driver/bound_program.h"
#include "frontend/function.h"
#include "frontend/token.h"
#include "frontend/tokenizer.h"

#ifndef TOLVA_BINARY
#error "TOLVA_BINARY names the interpreter under test"
#endif

namespace {

using Bytes = std::vector<uint8_t>;

// A file that cannot be opened gives an empty vector rather than an error, so callers notice only
// through their own checks.
Bytes read_file(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  return Bytes(std::istreambuf_iterator<char>(f), {});
}

void write_file(const std::string& path, const Bytes& data, mode_t mode) {
  // The unnamed stream is closed at the end of this statement, before the mode is set. That
  // matters for copies about to be run, since Linux refuses to execute a file that is still open
  // for writing.
  std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(data.data()), data.size());
  chmod(path.c_str(), mode);
}

// The 18 bytes of an unbound record: zero offset and length, then the tag.
Bytes unbound_pattern() {
  // Four bytes of offset, four of length and ten of tag make 18; the tenth tag byte is the
  // terminating NUL.
  Bytes p(18, 0);
  memcpy(p.data() + 8, "BindStats", 10);
  return p;
}

// The search resumes one byte after the start of each match, so overlapping occurrences count too.
size_t count_matches(const Bytes& hay, const Bytes& needle) {
  size_t n = 0;
  for (auto it = hay.begin(); (it = std::search(it, hay.end(), needle.begin(), needle.end())) != hay.end(); ++it) ++n;
  return n;
}

// The cast on the top byte keeps the shift out of signed arithmetic, where a value of 0x80 or more
// would not fit an int.
uint32_t le32(const uint8_t* b) { return b[0] | b[1] << 8 | b[2] << 16 | (uint32_t)b[3] << 24; }

// Runs a shell command in `dir`; answers its exit status and, through `out`,
// its standard output and error together.
int run_in(const std::string& dir, const std::string& command, std::string* out) {
  std::string full = "cd '" + dir + "' && " + command + " 2>&1";
  FILE* p = popen(full.c_str(), "r");
  if (!p) return -1;
  char buf[4096];
  size_t n;
  out->clear();
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) out->append(buf, n);
  // The pipe has been read to its end by now, so the command cannot be stuck on a full pipe while
  // pclose waits. An answer of -1 means the shell did not start or did not exit normally.
  int st = pclose(p);
  return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
}

// A temporary directory with one program bound in it, shared by the tests.
class Bound : public ::testing::Test {
 protected:
  // These are filled once, before the first test of the suite, and every test reads them. Tests
  // that need altered bytes work on copies, so that the order of the tests does not matter.
  static std::string dir;
  static Bytes exe;          // the bound file
  static size_t data_at;     // where the appended data begins
  static size_t data_size;
  static size_t record_at;   // where the record lies

  static void SetUpTestSuite() {
    env_init();
    char tmpl[] = "/tmp/tolva-bound-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir = tmpl;
    // The program mixes what the tests look for: a global used from several functions, one
    // constant of each kind, and conditionals nested in both branches, in a loop head and in a
    // case.
    std::ofstream(dir + "/prog.qel") << "count = 2;\n"
                                        "add(n) { count = count + n; return count; }\n"
                                        "main(argc, argv) {\n"
                                        "  x = add(3); y = count;\n"
                                        "  s = \"str\"; b = 'ab'; c = 'c'; f = 1.5; rec.m = x;\n"
                                        "  printf(\"%d %d %s\\n\", x, y, argv[1]);\n"
                                        "  z = x > 1 ? (y > 2 ? 1 : 2) : add(x ? 3 : 4);\n"
                                        "  for (i = x ? 0 : 1; i < (y ? 1 : 2); i++) z = i ? z : -z;\n"
                                        "  switch (z) { case 1: z = y ? x ? 5 : 6 : 7; break; }\n"
                                        "}\n";
    std::string out;
    ASSERT_EQ(run_in(dir, std::string("'") + TOLVA_BINARY + "' /BIND=prog prog", &out), 0) << out;
    exe = read_file(dir + "/prog.exe");
    const char tag[] = "BindStats";
    // The array's size includes the NUL, so all ten tag bytes are searched for. The tag follows
    // the two 4-byte numbers, which is why the record starts 8 bytes earlier.
    Bytes t(tag, tag + sizeof tag);
    auto it = std::search(exe.begin(), exe.end(), t.begin(), t.end());
    ASSERT_NE(it, exe.end());
    record_at = (size_t)(it - exe.begin()) - 8;
    data_at = le32(&exe[record_at]);
    data_size = le32(&exe[record_at + 4]);
  }

  static void TearDownTestSuite() {
    std::string out;
    run_in("/tmp", "rm -rf '" + dir + "'", &out);
  }

  // Writes `data` as an executable `name` in the directory and runs it.
  static int run_copy(const char* name, const Bytes& data, std::string* out) {
    write_file(dir + "/" + name, data, 0755);
    return run_in(dir, std::string("./") + name + " arg", out);
  }
};

std::string Bound::dir;
Bytes Bound::exe;
size_t Bound::data_at, Bound::data_size, Bound::record_at;

// The pattern includes the eight zero bytes before the tag, so a mere mention of the name
// elsewhere in the binary would not normally count.
TEST(BindStatsRecord, UnboundPatternOccursOnceInTheInterpreter) {
  EXPECT_EQ(count_matches(read_file(TOLVA_BINARY), unbound_pattern()), 1u);
}

TEST_F(Bound, CopyOfTheInterpreterWithTheRecordPatchedAndDataAppended) {
  Bytes tolva = read_file(TOLVA_BINARY);
  // The data starts exactly where the interpreter's own bytes end and, by the next check, runs to
  // the last byte of the file, with no padding or trailer.
  ASSERT_EQ(data_at, tolva.size());
  EXPECT_EQ(data_at + data_size, exe.size());
  // Apart from the record's two numbers the copy is the interpreter.
  Bytes head(exe.begin(), exe.begin() + (long)data_at);
  // Zeroing the offset and length undoes the only change expected in the copied part, so the whole
  // prefix can be compared with the interpreter.
  std::fill(head.begin() + (long)record_at, head.begin() + (long)record_at + 8, 0);
  EXPECT_TRUE(head == tolva);
  EXPECT_EQ(count_matches(exe, unbound_pattern()), 0u);

  struct stat st;
  ASSERT_EQ(stat((dir + "/prog.exe").c_str(), &st), 0);
  EXPECT_TRUE(st.st_mode & S_IXUSR);

  // The first record is the top-level code's.
  const uint8_t* d = &exe[data_at];
  const char name[] = "_GlobalInitialization";
  // A function record opens with the marker 0xFFFF, then a 16-bit name length and the name without
  // a terminator, all low byte first.
  EXPECT_EQ(d[0] | d[1] << 8, 0xFFFF);
  EXPECT_EQ(d[2] | d[3] << 8, (int)strlen(name));
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(d + 4), strlen(name)), name);

  std::string out;
  EXPECT_EQ(run_in(dir, "./prog.exe hello", &out), 0);
  // The global starts at 2 and add(3) raises it to 5, which is both the returned x and the y read
  // afterwards. The rest of main prints nothing.
  EXPECT_EQ(out, "5 5 hello\n");
}

// Each partner link of a list from its '{' on, as pairs of token positions
// (markers not counted).
std::vector<std::pair<int, int>> links_of(Token* body) {
  std::vector<Token*> tokens;
  // Entries with codes below TC_EMPTY are skipped, so that lists from source and from bound data
  // number their tokens alike. Positions can be compared between two lists, while the match
  // pointers cannot.
  for (Token* t = body; t; t = t->next)
    if (t->code >= TC_EMPTY) tokens.push_back(t);
  std::vector<std::pair<int, int>> links;
  for (size_t i = 0; i < tokens.size(); ++i) {
    if (!tokens[i]->match) continue;
    auto at = std::find(tokens.begin(), tokens.end(), tokens[i]->match);
    // A partner outside the list becomes -1 instead of being dropped, so a stray link shows in the
    // comparison.
    links.emplace_back((int)i, at == tokens.end() ? -1 : (int)(at - tokens.begin()));
  }
  return links;
}

TEST_F(Bound, PartnersAreThoseOfTheTokenizedSourceConditionalsIncluded) {
  std::vector<BoundFunction> fns;
  ASSERT_EQ(parse_bound_data(&exe[data_at], data_size, &fns), BoundDataFault::none);
  // Tokenizing the source defines the same functions in this process, which find_function then
  // returns as the reference. The bound ones stay separate in fns.
  mem_free(tokenize((dir + "/prog.qel").c_str(), nullptr));
  for (const BoundFunction& f : fns) {
    FunctionDef* fn = find_function(f.name, true);
    ASSERT_TRUE(fn->is_script);
    auto want = links_of(static_cast<ScriptFunction*>(fn)->body);
    EXPECT_EQ(links_of(f.body), want) << f.name;
    if (!strcmp(f.name, "main")) {
      int paired = 0;
      for (Token* t = f.body; t; t = t->next)
        if (t->code == TC_QUESTION && t->match && t->match->code == TC_COND_COLON) ++paired;
      // Three conditionals are in the assignment to z, three in the for statement (start, limit
      // and body) and two nested in the case, which makes eight.
      EXPECT_EQ(paired, 8);
    }
  }
  free_bound_functions(&fns);
}

// The literal and global values of a function's token list.
std::vector<Variable*> values_of(const BoundFunction& f) {
  // The pointers are borrowed from the token list, so they may be used only until
  // free_bound_functions is called on it.
  std::vector<Variable*> v;
  for (Token* t = f.body; t; t = t->next)
    if (t->code == TC_VALUE) v.push_back(t->data.var);
  return v;
}

TEST_F(Bound, ReadBackGlobalsAreSharedAndConstantsKeepTheirFlag) {
  std::vector<BoundFunction> fns;
  ASSERT_EQ(parse_bound_data(&exe[data_at], data_size, &fns), BoundDataFault::none);
  ASSERT_EQ(fns.size(), 3u);
  EXPECT_STREQ(fns[0].name, "_GlobalInitialization");
  const BoundFunction *add = nullptr, *main_fn = nullptr;
  for (const BoundFunction& f : fns) {
    if (!strcmp(f.name, "add")) add = &f;
    if (!strcmp(f.name, "main")) main_fn = &f;
  }
  ASSERT_TRUE(add && main_fn);
  // Parameters are not part of this count: add uses only its parameter n and a global, so it has
  // none, and main's argc and argv are left out of its nine.
  EXPECT_EQ(add->local_count, 0);
  EXPECT_EQ(main_fn->local_count, 9);  // x y s b c f rec z i

  // The top-level code begins with the assignment to count, so its first value token is that
  // global. Uses elsewhere are found by address, which proves that the functions share one
  // variable and not equal copies.
  Variable* count = values_of(fns[0])[0];
  ASSERT_TRUE(count->name);
  int uses = 0;
  for (const BoundFunction* f : {add, main_fn})
    for (Variable* v : values_of(*f)) uses += v == count;
  EXPECT_EQ(uses, 4);  // three times in add, once in main

  bool saw_string = false, saw_bytes = false, saw_byte = false, saw_float = false;
  for (Variable* v : values_of(*main_fn)) {
    // Variables with a name are globals; only the unnamed ones are literals. "str" takes four
    // bytes with its NUL and so has span 3, while 'ab' is two bytes, span 1, without the string
    // flag.
    if (v->name) continue;
    if (var_dims(v) == 1 && var_is_string(v) && var_span(v) == 3) saw_string = true;
    if (var_dims(v) == 1 && !var_is_string(v) && var_span(v) == 1) saw_bytes = true;
    if (var_dims(v) == 0 && var_type(v) == QEL_BYTE && var_get_byte(v) == 'c') saw_byte = true;
    if (var_dims(v) == 0 && var_type(v) == QEL_FLOAT && var_get_float(v) == 1.5) saw_float = true;
  }
  EXPECT_TRUE(saw_string && saw_bytes && saw_byte && saw_float);

  // Partners: every closing bracket is linked both ways.
  for (const BoundFunction& f : fns) {
    EXPECT_EQ(f.body->code, TC_BLOCK_BEGIN);
    for (Token* t = f.body; t; t = t->next)
      if (t->match) {
        // Following a link and then its partner's must lead back to the start, which holds for
        // conditionals as well as brackets.
        EXPECT_EQ(t->match->match, t);
      }
  }
  free_bound_functions(&fns);
}

TEST_F(Bound, CutOrDamagedFilesEndWithAMessage) {
  struct {
    const char* what;
    Bytes data;
    const char* message;
  } cases[] = {
      {"data cut short", Bytes(exe.begin(), exe.end() - 5), "Unable to open"},
      {"appended data missing", Bytes(exe.begin(), exe.begin() + (long)data_at), "Unable to open"},
      {"length past the end", exe, "Unable to open"},
      {"unknown token code", exe, "Error in source file"},
  };
  // Byte 7 is the highest byte of the length, so the length becomes at least 0x40000000, a
  // gigabyte, far beyond the end of the file.
  cases[2].data[record_at + 7] = 0x40;
  // The first token code of the first function (after marker, name, count).
  size_t code_at = data_at + 2 + 2 + strlen("_GlobalInitialization") + 2;
  // The code sits behind the marker (2 bytes), the name length (2), the 21 letters of the name and
  // the local count (2), so 27 bytes into the data. Both of its bytes change, giving 0x7777.
  cases[3].data[code_at] = 0x77;
  cases[3].data[code_at + 1] = 0x77;
  for (auto& c : cases) {
    std::string out;
    // The status must be exactly 1: a crash would come back from the shell as 128 plus the signal
    // number.
    EXPECT_EQ(run_copy("damaged.exe", c.data, &out), 1) << c.what;
    EXPECT_NE(out.find(c.message), std::string::npos) << c.what << ": " << out;
    EXPECT_EQ(out.find("Error near"), std::string::npos) << c.what;
  }
}

// ---- the reader on data built by hand ---------------------------------------

struct Data {
  Bytes b;
  // Each writer returns the object itself, so a record can be spelled out as one chain in file
  // order. Words go low byte first whatever the host's byte order.
  Data& w(uint16_t v) {
    b.push_back((uint8_t)v);
    b.push_back((uint8_t)(v >> 8));
    return *this;
  }
  // The length word counts the characters only and no NUL is stored. String values need theirs
  // inside the counted bytes and are therefore built with raw or fill.
  Data& s(const char* t) {
    w((uint16_t)strlen(t));
    b.insert(b.end(), t, t + strlen(t));
    return *this;
  }
  Data& raw(std::initializer_list<uint8_t> bytes) {
    b.insert(b.end(), bytes);
    return *this;
  }
  Data& fill(size_t n, uint8_t byte) {
    b.insert(b.end(), n, byte);
    return *this;
  }
  // A function record head: marker, name, local count, and its '{'.
  Data& fn(const char* name, uint16_t locals) { return w(0xFFFF).s(name).w(locals).w(TC_BLOCK_BEGIN); }
};

BoundDataFault parse(const Bytes& b) {
  std::vector<BoundFunction> fns;
  BoundDataFault f = parse_bound_data(b.data(), b.size(), &fns);
  // On a fault the list must come back empty, even if earlier functions were read without trouble,
  // as in the case whose second function is damaged. The free below therefore also runs on an
  // empty list.
  if (f != BoundDataFault::none) {
    EXPECT_TRUE(fns.empty());
  }
  free_bound_functions(&fns);
  return f;
}

TEST(BoundReader, AnswersEachKindOfDamage) {
  env_init();
  using F = BoundDataFault;
  // This word closes a function's token list and is accepted only after the block's own closing
  // brace.
  const uint16_t END = 0xFFFE;
  // The word after a closing token is the distance back to its partner, counted in tokens without
  // their operands. In "nested partners" the call's end is token 6 and its start token 1, so it
  // stores 5. Truncated means that the data stops before something it announced is complete;
  // damaged means that what is there breaks a rule. An array value may hold 0x8000 bytes, and
  // 0x8001 is refused.
  struct {
    const char* what;
    Data d;
    F fault;
  } cases[] = {
      {"empty block", Data().fn("f", 0).w(TC_BLOCK_END).w(1).w(END), F::none},
      {"other words are passed over", Data().w(0x1234).fn("f", 0).w(TC_BLOCK_END).w(1).w(END), F::none},
      {"a local and a parameter",
       Data().fn("f", 1).w(TC_LOCAL).w(0).w(TC_LOCAL).w(0xFFFF).w(TC_BLOCK_END).w(3).w(END), F::none},
      {"values of every kind",
       Data().fn("f", 0).w(TC_VALUE).w(0xFFFA).s("PATH").w(TC_VALUE).w(0xFFFB).w(2)
           .w(TC_VALUE).w(0xFFFC).w(2).raw({'a', 0}).w(TC_VALUE).w(0xFFFD).w(0)
           .w(TC_VALUE).w(QEL_UNKNOWN).w(TC_VALUE).w(QEL_BYTE).raw({7})
           .w(TC_VALUE).w(QEL_INT).raw({1, 2, 3, 4}).w(TC_VALUE).w(QEL_FLOAT).raw({0, 0, 0, 0, 0, 0, 0xF0, 0x3F})
           .w(TC_MEMBER).s("m").w(TC_MEMBER).s("").w(TC_GOTO).s("").w(TC_BLOCK_END).w(12).w(END),
       F::none},
      {"nested partners",
       Data().fn("f", 0).w(TC_CALL_BEGIN).s("g").w(TC_GROUP_BEGIN).w(TC_GROUP_END).w(1)
           .w(TC_INDEX_BEGIN).w(TC_INDEX_END).w(1).w(TC_CALL_END).w(5).w(TC_BLOCK_END).w(7).w(END),
       F::none},
      {"the largest string and byte array",
       Data().fn("f", 0).w(TC_VALUE).w(0xFFFC).w(0x8000).fill(0x7FFF, 'x').raw({0})
           .w(TC_VALUE).w(0xFFFD).w(0x8000).fill(0x8000, 'y').w(TC_BLOCK_END).w(3).w(END),
       F::none},
      {"a string past the largest array",
       Data().fn("f", 0).w(TC_VALUE).w(0xFFFC).w(0x8001).fill(0x8000, 'x').raw({0}).w(TC_BLOCK_END).w(2).w(END),
       F::damaged},
      {"bytes past the largest array",
       Data().fn("f", 0).w(TC_VALUE).w(0xFFFD).w(0xFFFF).fill(0xFFFF, 'y').w(TC_BLOCK_END).w(2).w(END), F::damaged},
      {"string past the data", Data().w(0xFFFF).w(9).raw({'a', 'b'}), F::truncated},
      {"no end mark", Data().fn("f", 0).w(TC_BLOCK_END).w(1), F::truncated},
      {"odd byte at the end", Data().fn("f", 0).w(TC_BLOCK_END).w(1).w(END).raw({1}), F::truncated},
      {"value cut short", Data().fn("f", 0).w(TC_VALUE).w(QEL_FLOAT).raw({1, 2, 3}), F::truncated},
      {"distance past the start", Data().fn("f", 0).w(TC_BLOCK_END).w(2).w(END), F::damaged},
      {"distance 0", Data().fn("f", 0).w(TC_BLOCK_END).w(0).w(END), F::damaged},
      {"partner of another kind",
       Data().fn("f", 0).w(TC_GROUP_BEGIN).w(TC_INDEX_END).w(1).w(TC_BLOCK_END).w(3).w(END), F::damaged},
      {"crossing partners",
       Data().fn("f", 0).w(TC_GROUP_BEGIN).w(TC_INDEX_BEGIN).w(TC_GROUP_END).w(2).w(TC_INDEX_END).w(2)
           .w(TC_BLOCK_END).w(5).w(END),
       F::damaged},
      {"end mark inside the block", Data().fn("f", 0).w(TC_SEMICOLON).w(END), F::damaged},
      {"tokens after the block", Data().fn("f", 0).w(TC_BLOCK_END).w(1).w(TC_SEMICOLON).w(END), F::damaged},
      {"not opened by a brace", Data().w(0xFFFF).s("f").w(0).w(TC_SEMICOLON).w(END), F::damaged},
      {"empty token list", Data().w(0xFFFF).s("f").w(0).w(END), F::damaged},
      {"unknown token code", Data().fn("f", 0).w(0x7777).w(TC_BLOCK_END).w(2).w(END), F::damaged},
      {"line marker", Data().fn("f", 0).w(TC_LINE).w(TC_BLOCK_END).w(2).w(END), F::damaged},
      {"unbound name", Data().fn("f", 0).w(TC_NAME).s("x").w(TC_BLOCK_END).w(2).w(END), F::damaged},
      {"call bound to nothing", Data().fn("f", 0).w(TC_CALL_BOUND).w(TC_CALL_END).w(1).w(TC_BLOCK_END).w(3).w(END),
       F::damaged},
      {"local past the count", Data().fn("f", 1).w(TC_LOCAL).w(1).w(TC_BLOCK_END).w(2).w(END), F::damaged},
      {"structure value", Data().fn("f", 0).w(TC_VALUE).w(QEL_STRUCT).w(TC_BLOCK_END).w(2).w(END), F::damaged},
      {"unknown value kind", Data().fn("f", 0).w(TC_VALUE).w(9).w(TC_BLOCK_END).w(2).w(END), F::damaged},
      {"empty string", Data().fn("f", 0).w(TC_VALUE).w(0xFFFC).w(0).w(TC_BLOCK_END).w(2).w(END), F::damaged},
      {"string without its NUL",
       Data().fn("f", 0).w(TC_VALUE).w(0xFFFC).w(2).raw({'a', 'b'}).w(TC_BLOCK_END).w(2).w(END), F::damaged},
      {"bytes may end in anything",
       Data().fn("f", 0).w(TC_VALUE).w(0xFFFD).w(2).raw({'a', 'b'}).w(TC_BLOCK_END).w(2).w(END), F::none},
      {"environment name with lowercase",
       Data().fn("f", 0).w(TC_VALUE).w(0xFFFA).s("Path").w(TC_BLOCK_END).w(2).w(END), F::damaged},
      {"empty environment name", Data().fn("f", 0).w(TC_VALUE).w(0xFFFA).s("").w(TC_BLOCK_END).w(2).w(END),
       F::damaged},
      {"global past the list's limit",
       Data().fn("f", 0).w(TC_VALUE).w(0xFFFB).w(0xFFFF).w(TC_BLOCK_END).w(2).w(END), F::damaged},
      {"second function damaged",
       Data().fn("f", 0).w(TC_BLOCK_END).w(1).w(END).fn("g", 0).w(TC_BLOCK_END).w(3).w(END), F::damaged},
  };
  for (auto& c : cases) EXPECT_EQ(parse(c.d.b), c.fault) << c.what;
}

TEST(BoundReader, EveryCutOfAValidRecordIsTruncated) {
  env_init();
  Data d;
  // The record mixes counted strings, fixed-size values and distances, so cuts fall inside each
  // kind of field. The tokens run from 0 to 6: the call's end at 5 points back 2 to token 3, the
  // brace at 6 back to 0.
  d.fn("f", 1).w(TC_VALUE).w(0xFFFC).w(3).raw({'h', 'i', 0}).w(TC_LOCAL).w(0).w(TC_CALL_BEGIN).s("g");
  d.w(TC_VALUE).w(QEL_INT).raw({1, 0, 0, 0}).w(TC_CALL_END).w(2).w(TC_BLOCK_END).w(6).w(0xFFFE);
  ASSERT_EQ(parse(d.b), BoundDataFault::none);
  // Cuts start at 1, so empty input is not covered here. One function is used on purpose for the
  // rule: with two, a cut between them would leave a complete first record.
  for (size_t cut = 1; cut < d.b.size(); ++cut)
    EXPECT_EQ(parse(Bytes(d.b.begin(), d.b.begin() + (long)cut)), BoundDataFault::truncated) << cut;
}

}  // namespace
