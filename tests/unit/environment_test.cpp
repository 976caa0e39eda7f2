// Environment variables: reading entries into values and writing values back
// as entries in their canonical text forms.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include "data/environment.h"
#include "data/memory.h"
#include "data/scope.h"
#include "data/value.h"
#include "data/variable.h"

// Moves values in both directions between environment entries and typed variables. For reading,
// load() puts entries into the table and env_load builds a variable from them; for writing, tests
// create globals, call env_sync and look at the entries through entry(). The variable list behind
// env_list() is shared, so the fixture empties it before and after a test. The entries themselves
// live in the process environment, where getenv sees them too.
extern char** environ;

namespace {

// Puts a backslash before regex metacharacters so that an entry matches literally inside a
// death-test pattern: B1[-1]=5 becomes B1\[-1\]=5. The loop ends before the terminator reaches
// strchr, which would count it as found.
std::string regex_quote(const char* text) {
  std::string out;
  for (; *text; ++text) {
    if (strchr("[].\\*+?(){}|^$", *text)) out += '\\';
    out += *text;
  }
  return out;
}

class Environment : public ::testing::Test {
 protected:
  void SetUp() override {
    mem_install_failure_handler();
    // Old variables go first, so env_init starts from an empty list.
    varlist_release(env_list());
    env_init();
  }
  void TearDown() override { varlist_release(env_list()); }

  // Loads `name` after giving the table exactly the entries `entries`
  // (name=text pairs as "NAME=text").
  static Variable* load(const char* name, std::initializer_list<const char*> entries) {
    // Splits at the first '=', which an entry must contain. "VE=" therefore puts an empty text,
    // and "B3.=5" puts the name "B3.".
    for (const char* e : entries) {
      std::string s = e;
      size_t eq = s.find('=');
      env_put(s.substr(0, eq).c_str(), s.c_str() + eq + 1);
    }
    return env_load(name);
  }

  // Stops at a zero byte or after the last index, whichever comes first, so an array without a
  // terminator is read as well. var_span gives the highest index, hence the <= in the loop.
  static std::string text_of(Variable* v) {
    std::string out;
    int high = var_span(v);
    for (int i = 0; i <= high; ++i) {
      uint8_t b = var_get_elem_byte(v, i);
      if (!b) break;
      out += (char)b;
    }
    return out;
  }

  static Variable* new_string(const char* text) {
    Variable* s = var_new(nullptr, QEL_BYTE, 1);
    // The count includes the terminator, so even an empty text stores one element.
    var_put_elems(s, text, 0, (int)strlen(text) + 1);
    var_mark_string(s);
    return s;
  }

  static std::string entry(const char* name) {
    const char* v = env_get(name);
    return v ? v : "<none>";
  }
};

TEST_F(Environment, ScalarsAndStringsAreRead) {
  struct {
    const char* entry;
    VarType type;
    int dims;
  } cases[] = {
      {"VN=12", QEL_INT, 0},      {"VS=12abc", QEL_BYTE, 1}, {"VW=  7", QEL_INT, 0},
      {"VF=2.5", QEL_FLOAT, 0},   {"VL={1,2,3}", QEL_INT, 1}, {"VC='x'", QEL_BYTE, 0},
      {"VQ=\"a b\"", QEL_BYTE, 1}, {"VP=C:\\DOS", QEL_BYTE, 1}, {"VE=", QEL_BYTE, 1},
  };
  // A text that is a number as a whole becomes a number, leading blanks included; 12abc stays a
  // string. Quotes are stripped, and braces give a one-dimensional array.
  for (auto& c : cases) {
    std::string name(c.entry, strchr(c.entry, '=') - c.entry);
    Variable* v = load(name.c_str(), {c.entry});
    EXPECT_EQ(var_type(v), c.type) << c.entry;
    EXPECT_EQ(var_dims(v), c.dims) << c.entry;
  }
  // The loaded variables are looked up again by name, which shows that env_load leaves them among
  // the globals.
  EXPECT_EQ(var_get_long(global_find("VN")), 12);
  EXPECT_EQ(var_get_long(global_find("VW")), 7);
  EXPECT_EQ(text_of(global_find("VS")), "12abc");
  EXPECT_EQ(text_of(global_find("VQ")), "a b");
  EXPECT_EQ(text_of(global_find("VP")), "C:\\DOS");
  EXPECT_TRUE(var_is_string(global_find("VS")));
  EXPECT_EQ(var_get_elem_long(global_find("VL"), 2), 3);
  EXPECT_EQ(var_get_byte(global_find("VC")), 'x');
}

TEST_F(Environment, ElementsAndMembersBuildArraysAndStructures) {
  Variable* a = load("A", {"A[0]=1", "A[2]=3"});
  ASSERT_EQ(var_dims(a), 1);
  // Indexes 0 and 2 were given, so the highest index is 2 and the gap at index 1 reads as zero.
  EXPECT_EQ(var_span(a), 2);
  EXPECT_EQ(var_get_elem_long(a, 0), 1);
  EXPECT_EQ(var_get_elem_long(a, 1), 0);
  EXPECT_EQ(var_get_elem_long(a, 2), 3);

  Variable* p = load("P", {"P.X=1", "P.Y[1]='c'"});
  ASSERT_EQ(var_type(p), QEL_STRUCT);
  Variable* x = member_find(var_members(p), "x", false);
  ASSERT_NE(x, nullptr);
  EXPECT_EQ(var_get_long(x), 1);
  Variable* y = member_find(var_members(p), "Y", false);
  ASSERT_NE(y, nullptr);
  EXPECT_EQ(var_get_elem_byte(y, 1), 'c');
}

TEST_F(Environment, MatchingIgnoresCaseAndNeedsADelimiter) {
  Variable* v = load("ABC", {"abc=5", "ABCD=6"});
  // ABCD=6 must not be taken for ABC, because its name goes on with D where '=', '[' or '.' would
  // have to follow.
  EXPECT_EQ(var_get_long(v), 5);
  Variable* none = load("NOPE", {});
  EXPECT_EQ(var_type(none), QEL_UNKNOWN);
}

TEST_F(Environment, BadEntriesEndTheRun) {
  const char* bad[] = {"B1[-1]=5", "B2.1=5", "B3.=5", "B4[1=5", "B5[99999]=1", "B6[1]x=1"};
  for (const char* e : bad) {
    // The variable name ends at the first '[', '.' or '=', so "B2.1=5" is loaded as B2.
    std::string name(e, strcspn(e, "[.="));
    // The statement runs in a child process. If load() accepts the entry, exit(0) ends the child
    // with a code other than the expected 1 and the test fails.
    EXPECT_EXIT(
        {
          load(name.c_str(), {e});
          exit(0);
        },
        ::testing::ExitedWithCode(1), "Error parsing Environment Variable \"" + regex_quote(e) + "\"\\.")
        << e;
  }
}

TEST_F(Environment, ValuesAreWrittenInTextForms) {
  Variable* f = global_create("WF", QEL_FLOAT, 0);
  var_set_float(f, 2.5);
  Variable* n = global_create("WN", QEL_INT, 0);
  var_set_long(n, -42);
  Variable* q = global_create("WQ", QEL_BYTE, 0);
  // 39 is the single quote itself, so it is written as the octal escape \47 inside the quotes.
  var_set_byte(q, 39);
  Variable* bs = global_create("WB", QEL_BYTE, 1);
  // This array is not marked as a string, so it is written in quotes with its zero byte visible,
  // unlike WS below, whose text appears bare.
  uint8_t bytes[] = {65, 0};
  var_put_elems(bs, bytes, 0, 2);
  Variable* esc = global_create("WX", QEL_BYTE, 1);
  // Codes 7 to 13 and the backslash have named escapes; others are octal. Byte 1 is followed by
  // the digit 5 and needs the full \001, since \15 would read back as byte 13. Byte 2 is followed
  // by a letter, so the short \2 is enough.
  uint8_t ebytes[] = {7, 8, 9, 10, 11, 12, 13, 92, 1, '5', 255, 2, 'a', 39};
  var_put_elems(esc, ebytes, 0, (int)sizeof ebytes);
  Variable* l = global_create("WL", QEL_INT, 1);
  for (int i = 0; i < 3; ++i) var_set_elem_long(l, i, i * 10);
  Variable* fl = global_create("WG", QEL_FLOAT, 1);
  var_set_elem_float(fl, 0, 1.5);
  var_set_elem_float(fl, 1, -2);
  Variable* s = global_create("WS", QEL_UNKNOWN, 0);
  Variable* text = new_string("tab\there");
  var_assign(s, text);
  var_free(text);
  env_sync();
  EXPECT_EQ(entry("WF"), "2.500000");
  EXPECT_EQ(entry("WN"), "-42");
  EXPECT_EQ(entry("WQ"), "'\\47'");
  EXPECT_EQ(entry("WB"), "'A\\0'");
  EXPECT_EQ(entry("WX"), "'\\a\\b\\t\\n\\v\\f\\r\\\\\\0015\\377\\2a\\47'");
  EXPECT_EQ(entry("WL"), "{0,10,20}");
  EXPECT_EQ(entry("WG"), "{1.500000,-2.000000}");
  EXPECT_EQ(entry("WS"), "tab\there");
}

TEST_F(Environment, StructuresAndDeepArraysGetOneEntryPerScalar) {
  Variable* a = global_create("WA", QEL_STRUCT, 0);
  var_set_long(member_find(var_members(a), "name", true, QEL_INT, 0), 1);
  member_find(var_members(a), "unset", true);  // undefined: skipped
  Variable* y = member_find(var_members(a), "y", true, QEL_BYTE, 1);
  var_set_elem_byte(y, 0, 'c');
  Variable* m = global_create("WM", QEL_INT, 2);
  // Writes through the row reach WM itself, so the row can be freed before env_sync and {3,4} is
  // still written.
  Variable* row1 = var_element(m, 1);
  var_set_elem_long(row1, 0, 3);
  var_set_elem_long(row1, 1, 4);
  var_free(row1);
  env_sync();
  EXPECT_EQ(entry("WA.NAME"), "1");
  EXPECT_EQ(entry("WA.Y"), "'c'");
  EXPECT_EQ(entry("WA.UNSET"), "<none>");
  // Row 0 was not assigned, yet it gets an entry with a single zero.
  EXPECT_EQ(entry("WM[0]"), "{0}");
  EXPECT_EQ(entry("WM[1]"), "{3,4}");

  // Read back, the member is found under its original spelling.
  varlist_release(env_list());
  // The list was emptied just before, so WA has to be rebuilt from the entries that env_sync
  // wrote.
  Variable* back = env_load("WA");
  Variable* name = member_find(var_members(back), "name", false);
  ASSERT_NE(name, nullptr);
  EXPECT_EQ(var_get_long(name), 1);
}

TEST_F(Environment, SyncReplacesOldEntriesAndDropsEmptyOrUndefinedOnes) {
  // RF is first a float, then a structure; it is written back as it ends.
  Variable* f = load("RF", {"RF=2.5", "rf.x=1", "RFX=9"});
  // The later rf.x entry turns the float into a structure, so RF=2.5 no longer describes the
  // variable.
  EXPECT_EQ(var_type(f), QEL_STRUCT);
  Variable* e = load("RE", {"RE=text"});
  Variable* empty = new_string("");
  var_assign(e, empty);
  var_free(empty);
  Variable* u = load("RU", {"RU=1"});
  var_undefine(u);
  env_sync();
  EXPECT_EQ(entry("RF.X"), "1");
  // Both old spellings, RF and rf.x, must go when RF.X is written. RFX merely shares the first
  // letters and keeps its 9.
  EXPECT_EQ(entry("RF"), "<none>");
  EXPECT_EQ(entry("rf.x"), "<none>");
  EXPECT_EQ(entry("RFX"), "9");
  EXPECT_EQ(entry("RE"), "<none>");
  EXPECT_EQ(entry("RU"), "<none>");
}

TEST_F(Environment, TableIsTheProcessEnvironment) {
  env_put("TOLVA_UNIT", "one");
  EXPECT_STREQ(getenv("TOLVA_UNIT"), "one");
  env_put("TOLVA_UNIT", "two");
  EXPECT_STREQ(getenv("TOLVA_UNIT"), "two");
  EXPECT_STREQ(env_get("TOLVA_UNIT"), "two");
  // Direct lookup respects case, unlike the matching done by env_load.
  EXPECT_EQ(env_get("tolva_unit"), nullptr);
  // A null text removes the entry.
  env_put("TOLVA_UNIT", nullptr);
  EXPECT_EQ(getenv("TOLVA_UNIT"), nullptr);
}

}  // namespace
