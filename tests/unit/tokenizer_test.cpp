// Tokenizer and function table: code sequences, partner links, literals,
// definitions cut out of the top-level code, and the load-time errors.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "data/memory.h"
#include "data/value.h"
#include "data/variable.h"
#include "frontend/function.h"
#include "frontend/source.h"
#include "frontend/token.h"
#include "frontend/tokenizer.h"

namespace {

using Codes = std::vector<uint16_t>;

// The real tokens (markers left out) of a function's list, from the token
// after the body's opening brace up to, not including, its closing brace.
std::vector<Token*> body_tokens(const char* function) {
  // An ASSERT macro can't be used here because the helper returns a value, so a wrong kind of
  // function is recorded as a failure and the helper goes on.
  FunctionDef* fn = find_function(function, true);
  EXPECT_TRUE(fn->is_script);
  Token* open = static_cast<ScriptFunction*>(fn)->body;
  std::vector<Token*> out;
  // The walk ends at the brace paired with the opening one, not at the first closing brace, so
  // nested blocks stay in the result. Codes below 4 are markers such as TC_LINE.
  for (Token* t = open->next; t && t != open->match; t = t->next)
    if (t->code >= 4) out.push_back(t);
  return out;
}

// Tokenizes code text rather than a file, which is why the returned path must be null. Statements
// outside any function land in the body of _GlobalInitialization, and each call yields the tokens
// of its own text only. Read one result before tokenizing the next text, as the tests here do.
std::vector<Token*> tokens_of(const char* code) {
  char* path = tokenize(nullptr, code);
  EXPECT_EQ(path, nullptr);
  return body_tokens("_GlobalInitialization");
}

// Runs the tokenizer on `code` and keeps the codes only, so names, values, partners and columns
// need tests of their own.
Codes codes_of(const char* code) {
  Codes out;
  for (Token* t : tokens_of(code)) out.push_back(t->code);
  return out;
}

// A regular expression that matches `text` literally.
std::string lit(const std::string& text) {
  // Each character special to a regular expression gets a backslash: `a[1` becomes `a\[1`. The
  // expected messages are full of brackets, question marks and stars that would otherwise act as
  // operators.
  std::string out;
  for (char c : text) {
    if (strchr(".[]{}()*+?^$|\\", c)) out += '\\';
    out += c;
  }
  return out;
}

// Counts from index 0 to the highest index, so it suits literals, whose arrays start at 0. A
// string's terminating zero is included: "abc" gives four bytes, while the character array 'ab'
// gives two.
std::string bytes_of(Variable* v) {
  std::string s;
  int n = var_span(v) + 1;
  for (int i = 0; i < n; i++) s += (char)var_get_elem_byte(v, i);
  return s;
}

struct SequenceCase {
  const char* code;
  Codes want;
};

// A sign is binary after a name, value, member or closing bracket and unary elsewhere, also after
// ++ and --. So `x+++y` reads as ++ and then TC_PLUS, while `.5 + 1.` has TC_ADD. A comma is
// TC_ARG_COMMA only directly inside a call's parentheses; within a group, an index, a block or
// between '?' and ':' it is TC_COMMA.
TEST(Tokenizer, CodeSequences) {
  define_macro("_DOS_", "1");
  // The text is inserted as tokens with no grouping, so `TWICE + 1` gives the five tokens of 2 * 2
  // + 1.
  define_macro("TWICE", "2 * 2");
  // Several source pieces can give one token: a name and its '(' become TC_CALL_BEGIN, '.' and a
  // name become TC_MEMBER, `goto` takes its label, and `default` takes its colon. The lists are
  // therefore shorter than the text suggests.
  const SequenceCase cases[] = {
      {"x+++y", {TC_NAME, TC_INC, TC_PLUS, TC_NAME}},
      {"a - -b", {TC_NAME, TC_SUB, TC_NEG, TC_NAME}},
      {"a &&= b", {TC_NAME, TC_LOG_AND, TC_ASSIGN, TC_NAME}},
      {"a <<= b >>= c", {TC_NAME, TC_SHL_ASSIGN, TC_NAME, TC_SHR_ASSIGN, TC_NAME}},
      {"a|=b^=c&=d%=e", {TC_NAME, TC_OR_ASSIGN, TC_NAME, TC_XOR_ASSIGN, TC_NAME, TC_AND_ASSIGN, TC_NAME,
                         TC_MOD_ASSIGN, TC_NAME}},
      {"a==b!=c<=d>=e<f>g", {TC_NAME, TC_EQ, TC_NAME, TC_NE, TC_NAME, TC_LE, TC_NAME, TC_GE, TC_NAME, TC_LT,
                             TC_NAME, TC_GT, TC_NAME}},
      {"a+=b-=c*=d/=e", {TC_NAME, TC_ADD_ASSIGN, TC_NAME, TC_SUB_ASSIGN, TC_NAME, TC_MUL_ASSIGN, TC_NAME,
                         TC_DIV_ASSIGN, TC_NAME}},
      {"a||b&&!c", {TC_NAME, TC_LOG_OR, TC_NAME, TC_LOG_AND, TC_NOT, TC_NAME}},
      {"~a<<b>>c", {TC_BIT_NOT, TC_NAME, TC_SHL, TC_NAME, TC_SHR, TC_NAME}},
      {"x = -=", {TC_NAME, TC_ASSIGN, TC_NEG, TC_ASSIGN}},  // a unary minus takes no '='
      {"x-- - y", {TC_NAME, TC_DEC, TC_NEG, TC_NAME}},
      {"(a)-b", {TC_GROUP_BEGIN, TC_NAME, TC_GROUP_END, TC_SUB, TC_NAME}},
      {"a[1]-f(2)-s.m-3", {TC_NAME, TC_INDEX_BEGIN, TC_VALUE, TC_INDEX_END, TC_SUB, TC_CALL_BEGIN, TC_VALUE,
                           TC_CALL_END, TC_SUB, TC_NAME, TC_MEMBER, TC_SUB, TC_VALUE}},
      {"IF (x) y; If (x) y; ELSE z;", {TC_IF, TC_GROUP_BEGIN, TC_NAME, TC_GROUP_END, TC_NAME, TC_SEMICOLON,
                                       TC_IF, TC_GROUP_BEGIN, TC_NAME, TC_GROUP_END, TC_NAME, TC_SEMICOLON,
                                       TC_ELSE, TC_NAME, TC_SEMICOLON}},
      {"while do for break continue return",
       {TC_WHILE, TC_DO, TC_FOR, TC_BREAK, TC_CONTINUE, TC_RETURN}},
      {"goto Done;", {TC_GOTO, TC_SEMICOLON}},
      {"if (x) Done: y;", {TC_IF, TC_GROUP_BEGIN, TC_NAME, TC_GROUP_END, TC_LABEL, TC_NAME, TC_SEMICOLON}},
      {"Top: x;", {TC_LABEL, TC_NAME, TC_SEMICOLON}},
      {"s.x", {TC_NAME, TC_MEMBER}},
      {"s.if", {TC_NAME, TC_MEMBER, TC_IF}},
      {"switch(x){case 1: y; default: z;}",
       {TC_SWITCH, TC_GROUP_BEGIN, TC_NAME, TC_GROUP_END, TC_BLOCK_BEGIN, TC_CASE, TC_VALUE, TC_CASE_COLON,
        TC_NAME, TC_SEMICOLON, TC_DEFAULT, TC_NAME, TC_SEMICOLON, TC_BLOCK_END}},
      {"f(a, (b, c), d)", {TC_CALL_BEGIN, TC_NAME, TC_ARG_COMMA, TC_GROUP_BEGIN, TC_NAME, TC_COMMA, TC_NAME,
                           TC_GROUP_END, TC_ARG_COMMA, TC_NAME, TC_CALL_END}},
      {"f(g(a, b), c[1, 2], x ? y, z : w)",
       {TC_CALL_BEGIN, TC_CALL_BEGIN, TC_NAME, TC_ARG_COMMA, TC_NAME, TC_CALL_END, TC_ARG_COMMA, TC_NAME,
        TC_INDEX_BEGIN, TC_VALUE, TC_COMMA, TC_VALUE, TC_INDEX_END, TC_ARG_COMMA, TC_NAME, TC_QUESTION,
        TC_NAME, TC_COMMA, TC_NAME, TC_COND_COLON, TC_NAME, TC_CALL_END}},
      {"a, b", {TC_NAME, TC_COMMA, TC_NAME}},
      {"12abc", {TC_VALUE, TC_NAME}},
      {"/* a /* b */ c */ x", {TC_NAME}},
      {"x // y\n z", {TC_NAME}},  // code text is one line: "//" ends it all
      {"x /* one\n two */ y", {TC_NAME, TC_NAME}},
      {"TWICE + 1", {TC_VALUE, TC_MUL, TC_VALUE, TC_ADD, TC_VALUE}},
      {"twice", {TC_VALUE, TC_MUL, TC_VALUE}},  // macro names ignore case
      {"$a@b\\c", {TC_NAME}},
      {".5 + 1.", {TC_VALUE, TC_ADD, TC_VALUE}},
      {"printf\n(1)", {TC_CALL_BEGIN, TC_VALUE, TC_CALL_END}},
      {"x = {1, 2};", {TC_NAME, TC_ASSIGN, TC_BLOCK_BEGIN, TC_VALUE, TC_COMMA, TC_VALUE, TC_BLOCK_END,
                       TC_SEMICOLON}},
  };
  for (const SequenceCase& c : cases) EXPECT_EQ(codes_of(c.code), c.want) << c.code;
}

// A merged token must keep the name it swallowed, since no separate name token is left to hold it.
TEST(Tokenizer, PayloadsOfMergedTokens) {
  auto t = tokens_of("goto Done; s.Field; s.field;");
  // goto Done, ';', s, .Field, ';', s, .field, ';' make eight tokens, which puts the two members
  // at 3 and 6. The size is asserted first because the indexing below relies on it.
  ASSERT_EQ(t.size(), 8u);
  EXPECT_STREQ(t[0]->data.text, "Done");
  EXPECT_EQ(t[3]->code, TC_MEMBER);
  EXPECT_STREQ(t[3]->data.text, "Field");
  // Member names are atoms: one pointer for both spellings.
  EXPECT_EQ(t[3]->data.ptr, t[6]->data.ptr);
  // With no name after `goto` or '.', the token is still made but its payload is null, so code
  // that reads these payloads has to allow for null.
  auto g = tokens_of("goto; x.;");
  EXPECT_EQ(g[0]->code, TC_GOTO);
  EXPECT_EQ(g[0]->data.text, nullptr);
  EXPECT_EQ(g[3]->code, TC_MEMBER);
  EXPECT_EQ(g[3]->data.ptr, nullptr);
  auto c = tokens_of("Print(1)");
  EXPECT_STREQ(c[0]->data.text, "Print");
}

// `match` links run both ways: from an opener to its closer and back, and likewise between '?' and
// ':'.
TEST(Tokenizer, PartnersPairBracketsAndConditionals) {
  // a ? b ? c : d : e  -  the first ':' belongs to the second '?'.
  auto t = tokens_of("a ? b ? c : d : e");
  ASSERT_EQ(t.size(), 9u);
  EXPECT_EQ(t[5]->code, TC_COND_COLON);
  EXPECT_EQ(t[5]->match, t[3]);
  EXPECT_EQ(t[3]->match, t[5]);
  EXPECT_EQ(t[7]->match, t[1]);
  EXPECT_EQ(t[1]->match, t[7]);

  // 0 f(  1 (  2 a  3 [  4 i  5 ]  6 )  7 ,  8 {  9 x  10 ;  11 }  12 )
  // 13 ?  14 (  15 y  16 )  17 :  18 z
  auto b = tokens_of("f((a[i]), {x;}) ? (y) : z");
  ASSERT_EQ(b.size(), 19u);
  const int pairs[][2] = {{0, 12}, {1, 6}, {3, 5}, {8, 11}, {14, 16}, {13, 17}};
  // Comparing in both directions catches a link that was set on one side only.
  for (auto& p : pairs) {
    EXPECT_EQ(b[p[0]]->match, b[p[1]]) << p[0];
    EXPECT_EQ(b[p[1]]->match, b[p[0]]) << p[1];
  }
  // Names, commas and semicolons have no partner, and their `match` must be null rather than left
  // unset.
  for (int i : {2, 4, 7, 9, 10, 15, 18}) EXPECT_EQ(b[i]->match, nullptr) << i;
  EXPECT_EQ(b[7]->code, TC_ARG_COMMA);

  // The whole top-level list is a block paired with its first token.
  FunctionDef* g = find_function("_GlobalInitialization", true);
  // Unlike a defined function, whose header tokens come before the brace, the top-level list
  // begins with its opening brace and ends with the closing one, so both outer links are null.
  Token* open = static_cast<ScriptFunction*>(g)->body;
  EXPECT_EQ(open->prev, nullptr);
  ASSERT_NE(open->match, nullptr);
  EXPECT_EQ(open->match->code, TC_BLOCK_END);
  EXPECT_EQ(open->match->next, nullptr);
}

// Seven literals separated by six semicolons, plus the joined forms counted once each, put the
// literals at the even indices 0 to 14.
TEST(Tokenizer, LiteralsAndJoining) {
  auto t = tokens_of("'ab'; 'a' \"bc\"; \"\"; \"abc\"\n  \"def\"; 'x'; `a\\n`; \"q\\\"q\"; 'a' 'b'");
  ASSERT_EQ(t.size(), 15u);
  // Several characters in single quotes form a byte array that is not a string and has no
  // terminating zero, unlike the double-quoted literals below.
  Variable* ab = t[0]->data.var;
  EXPECT_EQ(var_dims(ab), 1);
  EXPECT_FALSE(var_is_string(ab));
  EXPECT_EQ(bytes_of(ab), "ab");

  Variable* abc = t[2]->data.var;
  EXPECT_TRUE(var_is_string(abc));
  // The length is given explicitly because building a std::string from a plain literal would stop
  // at the zero that is being checked.
  EXPECT_EQ(bytes_of(abc), std::string("abc\0", 4));

  Variable* empty = t[4]->data.var;
  EXPECT_TRUE(var_is_string(empty));
  EXPECT_EQ(bytes_of(empty), std::string("\0", 1));

  // Joining drops the zero of the first piece: six characters and one final zero make seven bytes.
  EXPECT_EQ(bytes_of(t[6]->data.var), std::string("abcdef\0", 7));

  // One character in single quotes is a scalar byte with no dimensions, not an array of one.
  Variable* x = t[8]->data.var;
  EXPECT_EQ(var_dims(x), 0);
  EXPECT_EQ(var_type(x), QEL_BYTE);
  EXPECT_EQ(var_get_byte(x), 'x');

  EXPECT_EQ(bytes_of(t[10]->data.var), std::string("a\\n\0", 4));  // no escapes in backquotes
  EXPECT_EQ(bytes_of(t[12]->data.var), std::string("q\"q\0", 4));
  // A character written after a character constant is appended to it.
  EXPECT_EQ(bytes_of(t[14]->data.var), "ab");
}

// A leading 0 means octal, so 010 is 8, and 0x1F is 31. An exponent makes a float even when the
// value is whole, as in 1e3, and 08 also becomes a float because 8 is not an octal digit.
TEST(Tokenizer, Numbers) {
  auto t = tokens_of("10 010 0x1F 1.5 1e3 08");
  ASSERT_EQ(t.size(), 6u);
  EXPECT_EQ(var_type(t[0]->data.var), QEL_INT);
  EXPECT_EQ(var_get_long(t[0]->data.var), 10);
  EXPECT_EQ(var_get_long(t[1]->data.var), 8);
  EXPECT_EQ(var_get_long(t[2]->data.var), 31);
  EXPECT_EQ(var_type(t[3]->data.var), QEL_FLOAT);
  EXPECT_EQ(var_type(t[4]->data.var), QEL_FLOAT);
  EXPECT_EQ(var_type(t[5]->data.var), QEL_FLOAT);
}

// The tokenizer builds plain integers, text without escapes and single
// characters itself; each must equal what the literal reader makes of the
// same text.
TEST(Tokenizer, LiteralsEqualTheLiteralReader) {
  const char* cases[] = {
      "0",     "7",     "123456789", "1234567890", "2147483648", "99999999999", "00",       "007",
      "08",    "0x1F",  "0X1f",      "12e3",       "12E+2",      "12.5",        "5.",       ".5",
      "\"\"",  "\"abc\"", "\"a'b`\"",   "`a\\nb`",    "``",         "\"a\\tb\\\"\"",   "'x'",      "' '",
      "'\\n'", "'\\''", "'ab'",      "'a\\0b'",   "'\\t\\v'",    "\"x\\101y\\08\"", "\"\\x41\\q\\\\\"", "\"\\a\\b\\f\\r\\v\\e\"",
  };
  for (const char* text : cases) {
    auto t = tokens_of(text);
    ASSERT_EQ(t.size(), 1u) << text;
    ASSERT_EQ(t[0]->code, TC_VALUE) << text;
    Variable* got = t[0]->data.var;
    // Starts undefined, with no type or dimensions, so that the reader decides the shape from the
    // text alone.
    Variable* want = var_new(nullptr, QEL_UNKNOWN, 0);
    const char* end = nullptr;
    ASSERT_TRUE(var_from_text(text, false, &end, want)) << text;
    // The reader must have used up the whole text; otherwise the two results would come from
    // different input.
    EXPECT_EQ(*end, 0) << text;
    EXPECT_EQ(got->name, nullptr) << text;
    EXPECT_EQ(var_type(got), var_type(want)) << text;
    EXPECT_EQ(var_dims(got), var_dims(want)) << text;
    EXPECT_EQ(var_is_string(got), var_is_string(want)) << text;
    // The shape of `want` selects the accessor. The checks above have already compared type and
    // dimensions, so a mismatch there shows up on its own rather than only as a wrong value.
    if (var_dims(want) > 0) {
      EXPECT_EQ(bytes_of(got), bytes_of(want)) << text;
    } else if (var_type(want) == QEL_FLOAT) {
      // Compared without a tolerance: both paths have to arrive at the same double, not merely a
      // close one.
      EXPECT_EQ(var_get_float(got), var_get_float(want)) << text;
    } else {
      EXPECT_EQ(var_get_long(got), var_get_long(want)) << text;
    }
    // Only `want` belongs to the test. `got` is still held by its token and must not be freed
    // here.
    var_free(want);
  }
  // A number followed by what a floating reading could take is read whole.
  EXPECT_EQ(codes_of("1e5 3.e1 12e"), (Codes{TC_VALUE, TC_VALUE, TC_VALUE, TC_NAME}));
}

// Reads a function that is already in the table, where codes_of would tokenize new text first.
Codes body_codes(const char* fn) {
  Codes out;
  for (Token* t : body_tokens(fn)) out.push_back(t->code);
  return out;
}

TEST(Functions, DefinitionsAreCutOut) {
  // The definition leaves no trace between the two top-level statements. The comma after the last
  // parameter is accepted and adds no parameter.
  EXPECT_EQ(codes_of("x = 1;\nf(a, b,) { return a; }\ny = 2;"),
            (Codes{TC_NAME, TC_ASSIGN, TC_VALUE, TC_SEMICOLON, TC_NAME, TC_ASSIGN, TC_VALUE, TC_SEMICOLON}));
  // Looked up as "F" but stored as "f": the table ignores case, yet the name keeps the spelling of
  // its definition.
  ScriptFunction* f = static_cast<ScriptFunction*>(find_function("F", true));
  EXPECT_STREQ(f->name, "f");
  EXPECT_EQ(f->prepared, 0);
  // Header: call begin, parameters without their commas, call end; code
  // text gives no markers.
  Codes header;
  Token* first = f->body;
  // The body pointer stands at the opening brace in the middle of the list, so the header is
  // reached backwards through `prev`. Inserting at the front restores source order, and `first`
  // ends at the head of the list, the call token that carries the name.
  for (Token* t = f->body; t; t = t->prev) {
    header.insert(header.begin(), t->code);
    first = t;
  }
  EXPECT_EQ(header, (Codes{TC_CALL_BEGIN, TC_NAME, TC_NAME, TC_CALL_END, TC_BLOCK_BEGIN}));
  EXPECT_STREQ(first->data.text, "f");
  EXPECT_EQ(body_codes("f"), (Codes{TC_RETURN, TC_NAME, TC_SEMICOLON}));
  EXPECT_EQ(f->body->match->next, nullptr);
}

// Whether a call followed by '{' is a definition depends on what stands before the call and on the
// nesting depth. The ')' that closes an `if` condition counts as a statement boundary, so foo is
// defined here.
TEST(Functions, DefinitionRule) {
  // After a statement boundary a call with a block defines a function.
  codes_of("if (x) foo() { y(); }");
  EXPECT_EQ(body_codes("foo"), (Codes{TC_CALL_BEGIN, TC_CALL_END, TC_SEMICOLON}));
  // After an operator it is an ordinary block.
  EXPECT_EQ(codes_of("x = bar(a) { y; }"),
            (Codes{TC_NAME, TC_ASSIGN, TC_CALL_BEGIN, TC_NAME, TC_CALL_END, TC_BLOCK_BEGIN, TC_NAME,
                   TC_SEMICOLON, TC_BLOCK_END}));
  // Nothing may be entered in the table for a call that was taken as an expression.
  EXPECT_EQ(find_function("bar", false), nullptr);
  // A brace after a ';' is a block, and so is one nested in a block.
  EXPECT_EQ(codes_of("if (x) baz(); { y; } { qux() { } }"),
            (Codes{TC_IF, TC_GROUP_BEGIN, TC_NAME, TC_GROUP_END, TC_CALL_BEGIN, TC_CALL_END, TC_SEMICOLON,
                   TC_BLOCK_BEGIN, TC_NAME, TC_SEMICOLON, TC_BLOCK_END, TC_BLOCK_BEGIN, TC_CALL_BEGIN,
                   TC_CALL_END, TC_BLOCK_BEGIN, TC_BLOCK_END, TC_BLOCK_END}));
  EXPECT_EQ(find_function("qux", false), nullptr);
}

// The names differ only in case and so share one entry. Body and spelling both come from the later
// definition.
TEST(Functions, LaterDefinitionReplacesEarlier) {
  tokens_of("main() { return 1; } MAIN() { return 2; }");
  auto t = body_tokens("main");
  ASSERT_EQ(t.size(), 3u);
  EXPECT_EQ(var_get_long(t[1]->data.var), 2);
  int n = 0;
  FunctionDef* fn = find_function("Main", true);
  EXPECT_STREQ(fn->name, "MAIN");
  (void)n;
}

// ---- errors ---------------------------------------------------------------

struct ErrorCase {
  const char* code;
  // The report's plain text; LoadErrors escapes it with lit() and adds the line ends and bells
  // around it.
  const char* message;
};

TEST(TokenizerDeathTest, LoadErrors) {
  const ErrorCase cases[] = {
      {"f() { (a; }", "Unmatched grouping \"(\" in function \"f\"; \")\" expected."},
      {"f() { ( { ) }", "Unmatched block \"{\" in function \"f\"; \"}\" expected."},
      {"f() { g(a; }", "Unmatched function call \"(\" in function \"f\"; \")\" expected."},
      {"f() { a[1; }", "Unmatched array \"[\" in function \"f\"; \"]\" expected."},
      {"f() { a ? b; }", "Unmatched conditional \"?\" in function \"f\"; \":\" expected."},
      {"x = (1;", "Unmatched grouping \"(\" in function \"_GlobalInitialization\"; \")\" expected."},
      {"f(X) { }", "Invalid parameter 1 declaration for function: f."},
      {"f(a, 3) { }", "Invalid parameter 2 declaration for function: f."},
      {"f(a b) { }", "Invalid parameter 1 declaration for function: f."},
      {"x */ y", "End comment (\"*/\") found, but no begin comment (\"/*\")."},
      {"switch (x) { case: y; }", "CASE statement without value in function \"_GlobalInitialization\"."},
      {"f() { x ? : y; }", "No matching conditional \"?\" or CASE for \":\" in function \"f\"."},
      {"x = 1 : 2", "No matching conditional \"?\" or CASE for \":\" in function \"_GlobalInitialization\"."},
      {"x; }", "Mismatched \"}\" in function \"_GlobalInitialization\"."},
      {"f() { x); }", "No matching \"(\" for \")\" in function \"f\"."},
      {"x]", "No matching array \"[\" for \"]\" in function \"_GlobalInitialization\"."},
      {"x = \"abc", "No terminating <\"> for string \"abc."},
      {"x = 'a\\'", "No terminating <'> for string 'a\\'."},
      {"x /* a /* b */", "End-comment (\"*/\") never found."},
      {"f() { x;", "Function f is unfinished."},
      {"#foo x", "Unrecognized Preprocessor Directive \"#foo x\"."},
      {"#define", "Unrecognized Preprocessor Directive \"#define\"."},
      {"# define X", "Unrecognized Preprocessor Directive \"# define X\"."},
      {"#include x", "Initial \"<\" not found for #INCLUDE directive."},
      {"#include <x", "Terminating \">\" not found for #INCLUDE directive."},
      {"#include 'a,b,c,d,e,f'", "Too many arguments to #include directive."},
      {"#include <no_such_file,qel>", "Unable to open source file \"no_such_file.qel\" for reading."},
  };
  for (const ErrorCase& c : cases) {
    // Code text: the report has no position line.
    std::string want = "^\n\r" + lit(c.message) + "\n\r\a\a$";
    // tokenize ends the process on an error, so each case runs in a child process and the test
    // goes on. The anchors in `want` leave no room for other output before or after the report.
    EXPECT_EXIT(tokenize(nullptr, c.code), ::testing::ExitedWithCode(1), want) << c.code;
  }
}

TEST(TokenizerDeathTest, SelfExpandingMacroStops) {
  // Each expansion brings the name back: LOOP, LOOP + 1, LOOP + 1 + 1 and so on. The run must end
  // with the memory message instead of expanding forever.
  define_macro("LOOP", "LOOP + 1");
  EXPECT_EXIT(tokenize(nullptr, "x = LOOP;"), ::testing::ExitedWithCode(1),
              lit("Insufficient Memory to continue operation."));
}

// ---- columns --------------------------------------------------------------

std::vector<unsigned> columns_of(const std::vector<Token*>& tokens) {
  std::vector<unsigned> out;
  for (Token* t : tokens) out.push_back(t->column);
  return out;
}

// Columns count from 1, and a tab counts as one: the ';' is at 26, the tab at 27, `s` at 28. A
// merged token stands where its first piece starts: the call at its name (5), the joined strings
// at the first quote (13), the member at its dot (29).
TEST(Tokenizer, ColumnsOfTokens) {
  // Every kind of token, the call's name and the joined strings included.
  EXPECT_EQ(columns_of(tokens_of("x = foo(12, \"s\" \"t\") + .5;\ts.m++;")),
            (std::vector<unsigned>{1, 3, 5, 9, 11, 13, 20, 22, 24, 26, 28, 29, 31, 33}));
  // A macro's tokens stand at the macro's name, also through a macro in
  // its text.
  define_macro("COLSUM", "a + COLONE");
  // Defined after COLSUM, whose text already uses it: names inside a macro's text are looked up
  // when the macro is expanded, not when it is defined.
  define_macro("COLONE", "1");
  // The three tokens of the expansion share column 6, and the ';' after the six-letter name
  // returns to its real column, 12.
  EXPECT_EQ(columns_of(tokens_of("y  = COLSUM;")), (std::vector<unsigned>{1, 4, 6, 6, 6, 12}));
}

TEST(Tokenizer, ColumnsAndPositionInAFile) {
  char path[] = "/tmp/tolva_tok_columnsXXXXXX.qel";
  // The 4 is the length of the ".qel" suffix, which mkstemps leaves in place while it fills in the
  // X characters before it.
  int fd = mkstemps(path, 4);
  ASSERT_GE(fd, 0);
  FILE* f = fdopen(fd, "w");
  fputs("colf(a,\n  b)\n{\n  return a;\n}\ncolg(c) {\n}\n", f);
  fclose(f);
  // When given a path, tokenize returns the path it opened, and the caller frees it. The file can
  // be removed at once because the checks below use only the tokens.
  char* opened = tokenize(path, nullptr);
  remove(path);
  mem_free(opened);
  // The header's markers name the brace's line: the header tokens read on
  // an earlier line have no column, those on the brace's line keep theirs.
  auto header = [](const char* name) {
    // Goes back to the head of the list and then forward through header and body. Markers and
    // closing braces are skipped, so the result holds the header, the opening brace and the
    // statements.
    std::vector<unsigned> out;
    Token* t = static_cast<ScriptFunction*>(find_function(name, true))->body;
    while (t->prev) t = t->prev;
    for (; t; t = t->next)
      if (t->code >= 4 && t->code != TC_BLOCK_END) out.push_back(t->column);
    return out;
  };
  // In order: the call and `a` from the first line (0), `b` at 3, ')' at 4, '{' at 1, then
  // `return`, `a` and ';' at 3, 10 and 11.
  EXPECT_EQ(header("colf"), (std::vector<unsigned>{0, 0, 3, 4, 1, 3, 10, 11}));
  EXPECT_EQ(header("colg"), (std::vector<unsigned>{1, 6, 7, 9}));
  // The error position of a token: its file, line and column.
  Token* ret = body_tokens("colf")[0];
  // token_position takes no token argument; it reports on the one this global points to.
  g_last_visited = ret;
  const char* file = nullptr;
  unsigned line = 0, column = 0;
  ASSERT_TRUE(token_position(&file, &line, &column));
  // Only the base name is expected, without the directory. The length subtracts 5 for the slash
  // and the four characters of ".qel", which is then added back.
  EXPECT_EQ(std::string(file), std::string(strrchr(path, '/') + 1, strlen(strrchr(path, '/')) - 5) + ".qel");
  EXPECT_EQ(line, 4u);
  EXPECT_EQ(column, 3u);
  // A marker has no column of its own.
  g_last_visited = ret->prev;
  ASSERT_EQ(ret->prev->code, TC_LINE);
  ASSERT_TRUE(token_position(&file, &line, &column));
  EXPECT_EQ(column, 0u);
  // Cleared so that the global does not go on pointing at a token of this test.
  g_last_visited = nullptr;
}

// ---- speed ----------------------------------------------------------------

TEST(Tokenizer, TenThousandLinesAreFast) {
  char path[] = "/tmp/tolva_tok_speedXXXXXX.qel";
  int fd = mkstemps(path, 4);
  ASSERT_GE(fd, 0);
  FILE* f = fdopen(fd, "w");
  // Writes 200 functions of 50 statements each, named by their first index: fn0, fn50, up to
  // fn9950. The header and closing lines come on top of the 10000 statements.
  for (int i = 0; i < 10000; i++) {
    if (i % 50 == 0) fprintf(f, "fn%d(a, b) {\n", i);
    fprintf(f, "  x[%d] = f(a, (b + %d) * 2, \"text %d\") ? y.m : -z; // note\n", i, i, i);
    if (i % 50 == 49) fprintf(f, "}\n");
  }
  fclose(f);
  auto t0 = std::chrono::steady_clock::now();
  char* opened = tokenize(path, nullptr);
  // The clock is read right after tokenize returns, so the time covers reading the file as well as
  // tokenizing it, but none of the checks.
  auto ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
  EXPECT_EQ(strncmp(opened, path, strlen(path) - 4), 0);
  EXPECT_STREQ(opened + strlen(path) - 4, ".QEL");  // the name asked for; found as .qel
  remove(path);
  mem_free(opened);
  // The last function written; finding it shows that the input was read through to its final
  // definition.
  ASSERT_NE(find_function("fn9950", false), nullptr);
  // Generous enough for sanitizer builds; a release build takes a few ms.
  EXPECT_LT(ms, 500.0);
  printf("10000 lines tokenized in %.2f ms\n", ms);
}

}  // namespace
