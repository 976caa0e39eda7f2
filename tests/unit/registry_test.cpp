// The builtin registry: lookup order and case, the argument checks with
// their failure texts, the count check and the result modes.
#include <gtest/gtest.h>

#include "builtin_call.h"

#include <cstring>
#include <string>
#include <vector>

#include "builtins/core/registry.h"
#include "data/memory.h"
#include "data/value.h"
#include "data/variable.h"
#include "frontend/function.h"
#include "frontend/source.h"

namespace {

// Returns 1 where handler_b returns 2. MissingArgumentAndCountChecks reads this 1 back as proof
// that the call reached the handler.
void handler_a(CallContext& ctx) { return_long(ctx, 1); }
void handler_b(CallContext& ctx) { return_long(ctx, 2); }

// The first name differs only in case from the row in newer, so the two collide in a lookup that
// ignores case. The numbers are the least and greatest argument counts: onlyOld takes 1 or 2.
const BuiltinEntry older[] = {{"Shared", handler_a, 0, 0}, {"onlyOld", handler_a, 1, 2}};
const BuiltinEntry newer[] = {{"shared", handler_b, 0, 0}};

class Registry : public ::testing::Test {
 protected:
  // Runs once for the whole suite, not before each test, because TablesListInRegistrationOrder
  // relies on a single pass of registrations.
  static void SetUpTestSuite() {
    mem_install_failure_handler();
    register_all_builtins();
    // The order of these two calls matters: newer has to come last for its row to hide the one in
    // older.
    register_builtins({older}, nullptr);
    register_builtins({newer}, nullptr);
  }
};

TEST_F(Registry, NewestTableWinsAndNamesIgnoreCase) {
  const BuiltinEntry* e = builtin_lookup("SHARED");
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(e->handler, handler_b);
  // A name absent from the newest table is still found in an earlier one. Comparing addresses
  // shows that the lookup gives the registered row itself, not a copy.
  EXPECT_EQ(builtin_lookup("ONLYOLD"), &older[1]);
  EXPECT_EQ(builtin_lookup("no_such_builtin"), nullptr);
  ASSERT_NE(builtin_lookup("GETARRAYSPAN"), nullptr);
  EXPECT_STREQ(builtin_lookup("getarrayspan")->name, "GetArraySpan");
}

TEST_F(Registry, TablesListInRegistrationOrder) {
  // The eleven tables of register_all_builtins, then the two of the fixture.
  std::vector<std::vector<const BuiltinEntry*>> tables = registered_tables();
  // Eleven plus two. This has to be an ASSERT, since the indexes below go up to 12 and would run
  // past a shorter list.
  ASSERT_EQ(tables.size(), 13u);
  ASSERT_FALSE(tables[0].empty());
  EXPECT_STREQ(tables[0].front()->name, "byte");
  // Compares with strcmp, so unlike builtin_lookup it needs the exact spelling of the table.
  auto holds = [](const std::vector<const BuiltinEntry*>& rows, const char* name) {
    for (const BuiltinEntry* e : rows)
      if (strcmp(e->name, name) == 0) return true;
    return false;
  };
  EXPECT_TRUE(holds(tables[2], "isdigit"));
  EXPECT_TRUE(holds(tables[7], "printf"));
  EXPECT_TRUE(holds(tables[7], "fopen"));  // both row segments of stdio
  EXPECT_TRUE(holds(tables[10], "clock"));
  EXPECT_EQ(tables[11].size(), 2u);
  EXPECT_EQ(tables[12].front(), &newer[0]);
}

TEST_F(Registry, ConstantsAreMacros) {
  // The texts are what the macro expands to, so a string constant keeps its quotes and errno
  // becomes a call.
  struct {
    const char* name;
    const char* text;
  } cases[] = {
      {"_DOS_", "1"},          {"UWORD8", "-1"},     {"FLOAT80", "-9"},       {"QEL_FLOAT", "4"},
      {"FATTR_ARCHIVE", "32"}, {"VERSION_MINOR", "9"}, {"P_OVERLAY", "2"},    {"errno", "__errno()"},
      {"EOF", "-1"},           {"stderr", "100"},    {"RAND_MAX", "32767"},   {"CLOCKS_PER_SEC", "18.2"},
      {"null", "0"},           {"VERSION_STRING", "\"tolva 1.9 for Linux\""},
  };
  for (auto& c : cases) {
    const char* text = find_macro(c.name, strlen(c.name));
    ASSERT_NE(text, nullptr) << c.name;
    EXPECT_STREQ(text, c.text) << c.name;
  }
}

// One value of each kind that the checks tell apart.
struct Kinds {
  Variable* undefined = var_new(nullptr, QEL_UNKNOWN, 0);
  Variable* byte = var_new_byte(7);
  Variable* integer = var_new_long(7);
  Variable* real = var_new_float(7.5);
  Variable* structure = var_new(nullptr, QEL_STRUCT, 0);
  Variable* chars = var_new(nullptr, QEL_BYTE, 1);
  Variable* ints = var_new(nullptr, QEL_INT, 1);
  Variable* cleared = var_new(nullptr, QEL_BYTE, 1);
  // Members are initialized in declaration order, so ints must stay above this line, and byte_rows
  // above byte_row.
  Variable* int_element = var_element(ints, 0);
  Variable* byte_rows = var_new(nullptr, QEL_BYTE, 2);
  Variable* byte_row = var_element(byte_rows, 0);
  // After the clear this is still an array to ARG_ARRAY, but ARG_CHARS no longer accepts it as one
  // of characters.
  Kinds() { var_clear(cleared); }
  ~Kinds() {
    // The elements got from var_element are released here as well as the arrays they came from.
    for (Variable* v : {undefined, byte, integer, real, structure, chars, ints, cleared, int_element, byte_rows,
                        byte_row})
      var_free(v);
  }
};

TEST_F(Registry, ArgumentChecks) {
  Kinds k;
  struct {
    Variable* v;
    const char* name;
  } values[] = {
      {k.undefined, "undefined"}, {k.byte, "byte"},       {k.integer, "integer"},
      {k.real, "float"},          {k.structure, "struct"}, {k.chars, "chars"},
      {k.ints, "ints"},           {k.cleared, "cleared"}, {k.int_element, "int element"},
      {k.byte_row, "byte row"},
  };
  // Expected failure text per check and value; "" passes.
  const char* NA = "Must not be an array";
  // Column i belongs to values[i], so a new value needs a new text in every row and a larger bound
  // here and in the loop. A row left short would end in null pointers, from which std::string must
  // not be built.
  struct {
    int check;
    const char* expect[10];
  } rows[] = {
      {ARG_WHOLE, {"Must be a whole number", "", "", "Must be a whole number", "Must be a whole number", NA, NA, NA, "", NA}},
      {ARG_NUMBER, {"Must be numeric", "", "", "", "Must be numeric", NA, NA, NA, "", NA}},
      {ARG_LONG, {"Must be LONG", "Must be LONG", "", "Must be LONG", "Must be LONG", NA, NA, NA, "", NA}},
      {ARG_CHARS,
       {"Must be an array of characters", "Must be an array of characters", "Must be an array of characters",
        "Must be an array of characters", "Must be an array of characters", "", "Must be an array of characters",
        "Must be an array of characters", "Must be an array of characters", ""}},
      {ARG_ARRAY,
       {"Must be an array", "Must be an array", "Must be an array", "Must be an array", "Must be an array", "", "",
        "", "Must be an array", ""}},
      {ARG_STRUCT, {"Must be a structure", "Must be a structure", "Must be a structure", "Must be a structure", "",
                    NA, NA, NA, "Must be a structure", NA}},
  };
  // Only supplies the name quoted in the failure texts; its handler is not called here.
  FunctionDef* fn = find_function("byte", true);
  for (auto& row : rows) {
    for (int i = 0; i < 10; ++i) {
      CallContext ctx;
      ctx.function = fn;
      std::vector<engine::Value> slots;
      // The value under test sits at index 1, behind a valid integer. Indexes count from 0 but
      // messages from 1, hence "parameter 2" below.
      set_args(ctx, slots, {k.integer, values[i].v});
      std::string want = row.expect[i];
      if (want.empty()) {
        // A passing check hands back the very same variable, not a converted copy. For example,
        // int element (i = 8) passes ARG_WHOLE, while 7.5 (i = 3) takes the other branch.
        EXPECT_EQ(arg_get_checked(ctx, 1, row.check), values[i].v) << row.check << " " << values[i].name;
      } else {
        // The failing check ends the process, so EXPECT_EXIT runs it in a child and the loop goes
        // on. The text is a regular expression, which is why the final dot is escaped.
        EXPECT_EXIT(arg_get_checked(ctx, 1, row.check), ::testing::ExitedWithCode(1),
                    "Error with parameter 2 to function \"byte\": " + want + "\\.")
            << row.check << " " << values[i].name;
      }
    }
  }
}

TEST_F(Registry, StringCheckMarksTheArray) {
  Kinds k;
  CallContext ctx;
  std::vector<engine::Value> slots;
  set_args(ctx, slots, {k.chars});
  EXPECT_FALSE(var_is_string(k.chars));
  // ARG_CHARS has to be tried before ARG_STRING, because the mark left by the latter would make
  // the check after this line fail.
  arg_get_checked(ctx, 0, ARG_CHARS);
  EXPECT_FALSE(var_is_string(k.chars));
  arg_get_checked(ctx, 0, ARG_STRING);
  EXPECT_TRUE(var_is_string(k.chars));
}

TEST_F(Registry, MissingArgumentAndCountChecks) {
  // Looked up in lower case, yet the messages below show the name as the table spells it.
  FunctionDef* fn = find_function("onlyold", true);
  Variable* one = var_new_long(1);
  CallContext ctx;
  ctx.function = fn;
  std::vector<engine::Value> slots;
  set_args(ctx, slots, {one, one, one});
  // Three slots are filled once and argc alone is changed from here on. Index 1 holds a variable
  // but counts as missing, because argc is 1.
  ctx.argc = 1;
  EXPECT_EXIT(arg_get(ctx, 1), ::testing::ExitedWithCode(1),
              "Expected parameter 2 has not been passed to function \"onlyOld\"\\.");
  ctx.argc = 0;
  EXPECT_EXIT(fn->call(ctx), ::testing::ExitedWithCode(1), "Invalid parameter count 0 passed to function \"onlyOld\"\\.");
  ctx.argc = 3;
  EXPECT_EXIT(fn->call(ctx), ::testing::ExitedWithCode(1), "Invalid parameter count 3 passed to function \"onlyOld\"\\.");
  // With limits 1 and 2, the counts 0 and 3 were refused above; 2 is the upper limit and is
  // accepted, so this call runs in the test process itself.
  ctx.argc = 2;
  fn->call(ctx);
  // Starts as true so that the false expected below can only come from take_result.
  bool by_ref = true;
  Variable* r = take_result(ctx, &by_ref);
  ASSERT_NE(r, nullptr);
  EXPECT_EQ(var_get_long(r), 1);
  EXPECT_FALSE(by_ref);
  var_free(r);
  var_free(one);
}

TEST_F(Registry, ResultModes) {
  CallContext ctx;
  Variable* arr = var_new(nullptr, QEL_INT, 1);
  var_set_elem_long(arr, 0, 5);
  return_var(ctx, arr, RETURN_COPY);
  bool by_ref = true;
  Variable* r = take_result(ctx, &by_ref);
  ASSERT_NE(r, arr);
  EXPECT_FALSE(by_ref);
  EXPECT_EQ(r->body, arr->body);  // a copied array shares its body
  var_free(r);
  ctx.result = engine::vnone();
  return_var(ctx, arr, RETURN_REF);
  r = take_result(ctx, &by_ref);
  // The result is arr itself, so r is not freed here; the test's own hold on arr ends with the
  // last var_free.
  EXPECT_EQ(r, arr);
  EXPECT_TRUE(by_ref);
  return_float(ctx, 2.5);  // replaces the reference, letting its hold go
  r = take_result(ctx, &by_ref);
  EXPECT_EQ(var_type(r), QEL_FLOAT);
  EXPECT_FALSE(by_ref);
  var_free(r);
  var_free(arr);
}

TEST_F(Registry, DefinedTexts) {
  // Written as a subtraction because 2147483648 does not fit a 32-bit int before the minus is
  // applied.
  define_long("T_NEG", -2147483647 - 1);
  define_float("T_FLOAT", 0.1);
  define_string("T_TEXT", "a b");
  EXPECT_STREQ(find_macro("T_NEG", 5), "-2147483648");
  // The text is the short form 0.1, not the longer digits of the nearest binary value.
  EXPECT_STREQ(find_macro("T_FLOAT", 7), "0.1");
  // Found in lower case too, and without quotes: define_string stores the bare text, whereas the
  // text of VERSION_STRING includes them.
  EXPECT_STREQ(find_macro("t_text", 6), "a b");
}

}  // namespace
