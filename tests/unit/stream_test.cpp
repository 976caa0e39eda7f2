// File records at the end of a run and across references: what the exit
// callback leaves in each record, reopening a record by its saved state, and
// references that never reach a stream other than their own.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "builtin_call.h"
#include "builtins/runtime/stream.h"
#include "builtins/tables.h"
#include "data/memory.h"
#include "data/variable.h"

namespace {

// Strings made for arguments; freed after each test.
std::vector<Variable*> g_strings;

Variable* str(const char* text) {
  Variable* v = var_new(nullptr, QEL_BYTE, 1);
  g_strings.push_back(v);
  var_put_elems(v, text, 0, (int)strlen(text) + 1);
  var_mark_string(v);
  return v;
}

// Calls the stream builtin `name`; the result handle (null for none).
Variable* call(const char* name, std::vector<Variable*> args) {
  return call_row({stream_rows()}, name, std::move(args));
}

int32_t call_long(const char* name, std::vector<Variable*> args) {
  Variable* r = call(name, std::move(args));
  int32_t v = var_get_long(r);
  var_free(r);
  return v;
}

std::string bytes_of(Variable* rec, int from, int n) {
  std::string s;
  for (int i = from; i < from + n; ++i) s += (char)var_get_elem_byte(rec, i);
  return s;
}

uint32_t le32(Variable* rec, int at) {
  uint32_t v = 0;
  for (int i = 3; i >= 0; --i) v = v << 8 | var_get_elem_byte(rec, at + i);
  return v;
}

std::string file_text(const char* path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

class Streams : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { mem_install_failure_handler(); }
  void SetUp() override {
    char tmpl[] = "/tmp/stream-test-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    ASSERT_EQ(chdir(dir_.c_str()), 0);
  }
  void TearDown() override {
    stream_exit();
    for (Variable* v : g_strings) var_free(v);
    g_strings.clear();
    std::string cmd = "rm -rf '" + dir_ + "'";
    ASSERT_EQ(system(cmd.c_str()), 0);
  }
  std::string dir_;
};

TEST_F(Streams, EndOfRunRecordsStateAndPositionThenReopensThere) {
  std::ofstream("r.txt") << "abc";
  Variable* w = call("fopen", {str("w.txt"), str("w")});
  Variable* rw = call("fopen", {str("rw.txt"), str("w+")});
  Variable* r = call("fopen", {str("r.txt"), str("r")});
  ASSERT_EQ(var_dims(w), 1);
  call_long("fputs", {str("hello"), w});
  call_long("fputs", {str("abcdef"), rw});
  Variable* two = var_new_long(2);
  call_long("fseek", {rw, two});
  EXPECT_EQ(call_long("fgetc", {r}), 'a');
  EXPECT_EQ(bytes_of(rw, 0, 4), "t---");
  EXPECT_EQ(bytes_of(rw, 8, 4), "----");

  stream_exit();
  EXPECT_EQ(file_text("w.txt"), "hello");  // written out and closed
  EXPECT_EQ(bytes_of(w, 0, 4), "t-w-");
  EXPECT_EQ(le32(w, 8), 5u);
  EXPECT_EQ(bytes_of(rw, 0, 4), "trw-");
  EXPECT_EQ(le32(rw, 8), 2u);
  EXPECT_EQ(bytes_of(r, 0, 4), "tr--");
  EXPECT_EQ(le32(r, 8), 1u);
  EXPECT_NE(le32(r, 4), 0u);

  // Nothing is open now: each record is reopened by name at its position,
  // read and write for a record that was writable.
  EXPECT_EQ(call_long("fgetc", {r}), 'b');
  EXPECT_EQ(call_long("fgetc", {rw}), 'c');
  Variable* z = var_new_long('Z');
  EXPECT_EQ(call_long("fputc", {z, rw}), 'Z');
  EXPECT_EQ(call_long("fclose", {rw}), 0);
  EXPECT_EQ(file_text("rw.txt"), "abcZef");
  for (Variable* v : {w, rw, r, two, z}) var_free(v);
}

TEST_F(Streams, ReferencesReachOnlyTheirOwnRecord) {
  std::ofstream("f.txt") << "F";
  std::ofstream("g.txt") << "G";
  Variable* f = call("fopen", {str("f.txt"), str("r")});
  // A byte-for-byte copy, made while f is open, holds f's reference.
  Variable* copy = var_new(nullptr, QEL_BYTE, 1);
  int n = var_span(f) + 1;
  for (int i = 0; i < n; ++i) var_set_elem_byte(copy, i, var_get_elem_byte(f, i));
  uint32_t old_ref = le32(f, 4);
  EXPECT_EQ(call_long("fclose", {f}), 0);
  EXPECT_EQ(le32(f, 4), 0u);
  // g takes the freed slot, under a new reference.
  Variable* g = call("fopen", {str("g.txt"), str("r")});
  EXPECT_EQ(le32(g, 4) & 0xFFFF, old_ref & 0xFFFF);
  EXPECT_NE(le32(g, 4), old_ref);
  // The copy is reopened on f's file; g's stream does not move.
  EXPECT_EQ(call_long("fgetc", {copy}), 'F');
  EXPECT_NE(le32(copy, 4), old_ref);
  // Even a copy carrying g's current reference opens a stream of its own.
  Variable* gcopy = var_new(nullptr, QEL_BYTE, 1);
  n = var_span(g) + 1;
  for (int i = 0; i < n; ++i) var_set_elem_byte(gcopy, i, var_get_elem_byte(g, i));
  EXPECT_EQ(call_long("fgetc", {gcopy}), 'G');
  EXPECT_EQ(call_long("fgetc", {g}), 'G');
  EXPECT_EQ(call_long("fgetc", {gcopy}), EOF);
  for (Variable* v : {f, copy, g, gcopy}) var_free(v);
}

TEST_F(Streams, ClosedOrForgedRecordsStopTheRun) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  std::ofstream("f.txt") << "F";
  Variable* f = call("fopen", {str("f.txt"), str("r")});
  Variable* shared = var_share(f);
  call_long("fclose", {f});
  EXPECT_EXIT(call("fgetc", {shared}), testing::ExitedWithCode(1), "File variable is not valid");
  Variable* n = var_new_long(97);
  EXPECT_EXIT(call("fgetc", {n}), testing::ExitedWithCode(1), "File variable is not valid");
  // A well-formed record naming a missing file cannot be reopened.
  Variable* forged = var_new(nullptr, QEL_BYTE, 1);
  const char bytes[] = "t---\x01\x00\x01\x00----missing.txt";
  var_put_elems(forged, bytes, 0, (int)sizeof bytes);
  EXPECT_EXIT(call("fgetc", {forged}), testing::ExitedWithCode(1), "File variable is not valid");
  for (Variable* v : {f, shared, n, forged}) var_free(v);
}

}  // namespace
