// Contracts of the value semantics: assignment by value, by reference and
// member by member, comparison, array differences, literal text and
// parse_long.
#include "data/value.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <string>
#include <vector>

namespace {

using Vars = std::vector<Variable*>;
// Callers list their handles newest first, so views and element handles go before the arrays they
// were made from. Members got through member() are never listed, because they belong to their
// structure and go with it.
void free_all(const Vars& vs) {
  for (Variable* v : vs) var_free(v);
}

// The value of a literal (fails the test when the text is not one).
Variable* lit(const char* text) {
  // The destination starts undefined so that it takes the literal's own type; a numeric one would
  // keep its type and convert. A bad text is reported with EXPECT, as gtest's ASSERT macros cannot
  // be used in a function that returns a value.
  Variable* v = var_new(nullptr, QEL_UNKNOWN, 0);
  EXPECT_TRUE(var_from_text(text, true, nullptr, v)) << text;
  return v;
}

// Both ends of the span are inclusive, so a string's closing zero is part of the result: "hello"
// gives 6 bytes. The loop starts at the reported low, which is negative for a view that begins
// inside its array, and an emptied array gives no bytes.
std::string bytes(Variable* v) {
  int low;
  int high = var_span(v, &low);
  std::string out;
  for (int i = low; i <= high; i++) out.push_back((char)var_get_elem_byte(v, i));
  return out;
}

// Finds the member or creates it without dimensions; the type matters for the creation. With the
// default type a new member stays undefined until something is assigned to it.
Variable* member(Variable* s, const char* name, VarType t = QEL_UNKNOWN) {
  return member_find(var_members(s), name, true, t, 0);
}

}  // namespace

// ---- assignment -----------------------------------------------------------------

TEST(Assign, NumericScalarsKeepTheirType) {
  // A numeric destination keeps its type and the source is converted: fractions are cut toward
  // zero, then a byte keeps the low 8 bits. So 300 becomes 300 - 256 = 44, and -1.5 becomes -1 and
  // then 255. Undefined and structure destinations take the source's type instead.
  struct Case {
    VarType dst;
    double src;
    bool src_float;
    VarType type;
    double expect;
  } cases[] = {
      {QEL_INT, 2.5, true, QEL_INT, 2},
      {QEL_INT, -2.9, true, QEL_INT, -2},
      {QEL_FLOAT, 7, false, QEL_FLOAT, 7.0},
      {QEL_BYTE, 300, false, QEL_BYTE, 44},
      {QEL_BYTE, -1.5, true, QEL_BYTE, 255},
      {QEL_UNKNOWN, 2.5, true, QEL_FLOAT, 2.5},
      {QEL_STRUCT, 2.5, true, QEL_FLOAT, 2.5},
      {QEL_UNKNOWN, 3, false, QEL_INT, 3},
  };
  for (const Case& c : cases) {
    Variable* d = var_new("d", c.dst, 0);
    Variable* s = c.src_float ? var_new_float(c.src) : var_new_long((int32_t)c.src);
    var_assign(d, s);
    EXPECT_EQ(var_type(d), c.type);
    EXPECT_EQ(var_get_float(d), c.expect) << c.src;
    // The name belongs to the handle, so an assignment must leave it alone.
    EXPECT_STREQ(d->name, "d");
    free_all({s, d});
  }
}

TEST(Assign, ArrayBecomesANumberAgain) {
  Variable* d = lit("\"text\"");
  Variable* n = var_new_long(5);
  var_assign(d, n);
  // Only numeric scalars keep their type. The byte array is dropped as a whole, so the result is
  // an int and not a byte holding 5.
  EXPECT_EQ(var_dims(d), 0);
  EXPECT_EQ(var_type(d), QEL_INT);
  EXPECT_EQ(var_get_long(d), 5);
  free_all({n, d});
}

TEST(Assign, StringsAreSharedByReference) {
  Variable* a = var_new("a", QEL_UNKNOWN, 0);
  Variable* b = var_new("b", QEL_UNKNOWN, 0);
  Variable* t = lit("\"hello\"");
  var_assign(a, t);
  var_assign(b, a);
  // Assigning an array copies no elements: both handles point at one body, which is why the write
  // through b below shows up in a.
  EXPECT_EQ(a->body, b->body);
  EXPECT_TRUE(var_is_string(b));
  var_set_elem_byte(b, 0, 'J');
  // The explicit length of 6 keeps the closing zero in the expected string, which would otherwise
  // end at the first zero.
  EXPECT_EQ(bytes(a), std::string("Jello\0", 6));
  Variable* t2 = lit("\"other\"");
  var_assign(a, t2);
  // Assigning to a points a at another body; it does not write into the shared one, so b keeps its
  // text.
  EXPECT_EQ(bytes(b), std::string("Jello\0", 6));
  EXPECT_EQ(bytes(a), std::string("other\0", 6));
  // A view keeps its offset.
  Variable* v = var_view(b, 2);
  Variable* c = var_new(nullptr, QEL_UNKNOWN, 0);
  var_assign(c, v);
  // Element 0 of c is element 2 of "Jello", since the offset travels with the assignment.
  EXPECT_EQ(var_get_elem_byte(c, 0), 'l');
  EXPECT_EQ(c->index, 2);
  free_all({c, v, t2, t, b, a});
}

TEST(Assign, AStringLeavesTheDestinationsOldArrayAlone) {
  // a shares a byte array with b that is not a string; giving a a string
  // must not mark or grow b's array.
  Variable* b = lit("'xy'");
  Variable* a = var_new("a", QEL_UNKNOWN, 0);
  // Two characters in single quotes give a plain byte array, with no string mark and no closing
  // zero, so any change to b's mark or length would show.
  var_assign(a, b);
  Variable* s = lit("\"s\"");
  var_assign(a, s);
  EXPECT_EQ(a->body, s->body);
  EXPECT_FALSE(var_is_string(b));
  EXPECT_EQ(bytes(b), "xy");
  // A row does take the flag, through its array.
  Variable* m = var_new(nullptr, QEL_BYTE, 2);
  // Unlike a, this handle stands for a slot inside m. The assignment changes m itself, so the
  // string mark has to reach the whole array.
  Variable* row = var_element(m, 1);
  var_assign(row, s);
  EXPECT_TRUE(var_is_string(m));
  free_all({row, m, s, a, b});
}

TEST(Assign, IntoElementsConverts) {
  Variable* f = var_new(nullptr, QEL_FLOAT, 1);
  // An element handle writes into its array, whose type wins over the source's: 7 is stored as 7.0
  // here, and 2.9 as 2 in the int array below. Asking for element 2 also grows the array to cover
  // it.
  Variable* fe = var_element(f, 2);
  Variable* seven = var_new_long(7);
  var_assign(fe, seven);
  EXPECT_EQ(var_get_elem_float(f, 2), 7.0);
  Variable* i = var_new(nullptr, QEL_INT, 1);
  Variable* ie = var_element(i, 0);
  Variable* x = var_new_float(2.9);
  var_assign(ie, x);
  EXPECT_EQ(var_get_elem_long(i, 0), 2);
  EXPECT_EQ(var_type(i), QEL_INT);
  free_all({x, ie, i, seven, fe, f});
}

TEST(AssignDeath, StringIntoAnIntegerElement) {
  // The statement runs in a child process that ends with exit code 1, so the handles it creates
  // need no release. The text is matched against what the child wrote to stderr.
  EXPECT_EXIT(
      {
        Variable* i = var_new(nullptr, QEL_INT, 1);
        var_assign(var_element(i, 0), lit("\"s\""));
      },
      testing::ExitedWithCode(1), "Cannot change variable type if it is an element of array");
}

TEST(Assign, RowsTakeTheSourceArrayAndZeroClearsThem) {
  Variable* m = var_new("m", QEL_INT, 2);
  Variable* r = var_new("r", QEL_INT, 1);
  var_set_elem_long(r, 0, 10);
  var_set_elem_long(r, 1, 11);
  Variable* row1 = var_element(m, 1);
  var_assign(row1, r);
  // One reference is r's own handle, the other is the row slot in m. The handle row1 refers to m's
  // array and adds nothing here.
  EXPECT_EQ(r->body->ref_count, 2u);
  Variable* cell = var_element(row1, 0);
  EXPECT_EQ(var_data_address(cell), var_elem_address(r, 0));
  ASSERT_NE(r->body->parents, nullptr);
  // The row's body records which array holds it and at which index, so that a change of type or
  // dimensions made through the row can reach the parent.
  EXPECT_EQ(r->body->parents->parent, m->body);
  EXPECT_EQ(r->body->parents->index, 1);
  var_set_long(cell, 99);
  EXPECT_EQ(var_get_elem_long(r, 0), 99);

  Variable* zero = var_new_long(0);
  // A row slot must go on holding an array, so a zero cannot turn it into a number as it does for
  // a whole variable. It empties the body instead, and r sees that because it shares the body.
  var_assign(row1, zero);  // the shared array is emptied
  EXPECT_EQ(r->body->count, 0);
  EXPECT_TRUE(var_is_null(r));
  EXPECT_EQ(var_dims(m), 2);

  // A view as source: the row takes the body at the view's offset.
  Variable* s = lit("\"abc\"");
  Variable* sv = var_view(s, 1);
  Variable* bm = var_new(nullptr, QEL_UNKNOWN, 2);
  Variable* brow = var_element(bm, 0);
  var_assign(brow, sv);
  EXPECT_EQ(var_type(bm), QEL_BYTE);
  EXPECT_TRUE(var_is_string(bm));
  // The view starts at 'b' in "abc", so the row's element 0 is 'b' as well. The row and the view
  // share body and offset, which makes them compare equal below.
  EXPECT_EQ(var_get_elem_byte(brow, 0), 'b');
  EXPECT_EQ(var_compare(brow, sv), 0);

  // Replacing the row releases the old one (its link goes with it).
  var_free(cell);
  Variable* r2 = var_new(nullptr, QEL_INT, 1);
  var_assign(row1, r2);
  // Only r's own handle is left. The count would be higher if cell were still alive, because an
  // element handle holds a reference to the array it lies in.
  EXPECT_EQ(r->body->ref_count, 1u);
  EXPECT_EQ(r->body->parents, nullptr);
  free_all({r2, brow, bm, sv, s, zero, row1, r, m});
}

TEST(Assign, ARowCannotHoldItsOwnArray) {
  // m[0] = m on an undefined array would make the array its own row.
  EXPECT_EXIT(
      {
        Variable* m = var_new(nullptr, QEL_UNKNOWN, 1);
        var_assign(var_element(m, 0), m);
      },
      testing::ExitedWithCode(1), "Cannot change variable type if it is an element of array");
}

TEST(Assign, StructuresMemberByMember) {
  Variable* s = var_new("s", QEL_STRUCT, 0);
  var_set_long(member(s, "a", QEL_INT), 1);
  // This creates the member without giving it a value, so s has four members while the copy is
  // expected to have three.
  member(s, "undef");
  Variable* inner = member(s, "in", QEL_STRUCT);
  var_set_float(member(inner, "f", QEL_FLOAT), 1.5);
  Variable* str = lit("\"xy\"");
  var_assign(member(s, "text"), str);

  // The destination starts as an int to show that a structure source replaces the type instead of
  // being converted.
  Variable* d = var_new("d", QEL_INT, 0);
  var_assign(d, s);
  MemberList* l = var_members(d);
  ASSERT_EQ(l->count, 3);  // undefined members are not copied
  EXPECT_STREQ(l->first->name, "a");
  EXPECT_EQ(var_get_long(member_find(l, "a", false)), 1);
  Variable* din = member_find(l, "in", false);
  // A nested structure is copied into a member list of its own, while arrays inside a structure
  // stay shared.
  EXPECT_NE(var_members(din), var_members(inner));
  EXPECT_EQ(var_get_float(member_find(var_members(din), "f", false)), 1.5);
  // Members that are arrays share their bodies.
  EXPECT_EQ(member_find(l, "text", false)->body, str->body);
  // The copy is independent.
  var_set_long(member(s, "a"), 2);
  EXPECT_EQ(var_get_long(member_find(l, "a", false)), 1);
  EXPECT_EQ(var_compare(d, d), 0);
  var_assign(d, d);  // the same list: nothing happens
  EXPECT_EQ(var_members(d)->count, 3);
  free_all({d, str, s});
}

TEST(Assign, StructureFromInsideOrAroundItself) {
  Variable* x = var_new("x", QEL_STRUCT, 0);
  var_set_long(member(x, "n", QEL_INT), 1);
  Variable* in = member(x, "in", QEL_STRUCT);
  var_set_long(member(in, "k", QEL_INT), 2);

  // The member "self" is created before the assignment runs and is still undefined while x is
  // copied. Undefined members are skipped, so the snapshot has n and in but no self, and no
  // endless nesting arises.
  var_assign(member(x, "self"), x);  // x.self = x: a snapshot of x
  Variable* self = member_find(var_members(x), "self", false);
  EXPECT_EQ(var_get_long(member_find(var_members(self), "n", false)), 1);
  EXPECT_EQ(member_find(var_members(self), "self", false), nullptr);

  Variable* y = var_new("y", QEL_STRUCT, 0);
  Variable* yin = member(y, "in", QEL_STRUCT);
  var_set_long(member(yin, "k", QEL_INT), 3);
  // The source lies inside the members that are being replaced, so its contents must be taken
  // before the old list is released. Afterwards yin must not be used, as it belonged to that old
  // list.
  var_assign(y, yin);  // y = y.in
  EXPECT_EQ(var_members(y)->count, 1);
  EXPECT_EQ(var_get_long(member_find(var_members(y), "k", false)), 3);
  free_all({y, x});
}

TEST(Assign, UndefinedSourceMakesTheDestinationUndefined) {
  Variable* d = var_new_long(4);
  Variable* u = var_new(nullptr, QEL_UNKNOWN, 0);
  // The rule that a numeric destination keeps its type does not hold for an undefined source.
  var_assign(d, u);
  EXPECT_FALSE(var_is_defined(d, false));
  free_all({u, d});
}

// ---- comparison -----------------------------------------------------------------

TEST(Compare, Numbers) {
  // Mixed types compare by value. A byte counts as 0 to 255, so '\xff' is 255 and greater than -1.
  // The last row guards against comparing by 32-bit subtraction: 2147483647 - (-2147483648) would
  // wrap to -1 and give the wrong sign.
  struct Case {
    const char* a;
    const char* b;
    int expect;
  } cases[] = {
      {"1", "2", -1},       {"2", "1", 1},        {"3", "3", 0},       {"3", "3.0", 0},
      {"2.5", "2", 1},      {"-1", "1", -1},      {"'a'", "97", 0},    {"'\\xff'", "-1", 1},
      {"1e300", "1", 1},    {"2147483647", "-2147483648", 1},
  };
  for (const Case& c : cases) {
    Variable* a = lit(c.a);
    Variable* b = lit(c.b);
    EXPECT_EQ(var_compare(a, b), c.expect) << c.a << " vs " << c.b;
    free_all({b, a});
  }
  Variable* nan = var_new_float(std::nan(""));
  Variable* one = var_new_long(1);
  // NaN is neither less nor greater than anything, so the result is 0, although the == operator of
  // C++ would call the values unequal.
  EXPECT_EQ(var_compare(nan, one), 0);
  EXPECT_EQ(var_compare(one, nan), 0);
  EXPECT_EQ(var_compare(nan, nan), 0);
  free_all({one, nan});
}

TEST(Compare, OtherScalars) {
  Variable* u1 = var_new(nullptr, QEL_UNKNOWN, 0);
  Variable* u2 = var_new(nullptr, QEL_UNKNOWN, 0);
  Variable* n = var_new_long(0);
  Variable* s = var_new(nullptr, QEL_STRUCT, 0);
  EXPECT_EQ(var_compare(u1, u2), 0);
  // The result is 1 in both orders, so between different kinds it means "not equal" and gives no
  // ordering.
  EXPECT_EQ(var_compare(u1, n), 1);
  EXPECT_EQ(var_compare(n, u1), 1);
  EXPECT_EQ(var_compare(s, n), 1);
  EXPECT_EQ(var_compare(n, s), 1);
  free_all({s, n, u2, u1});
}

TEST(Compare, Structures) {
  auto make = [](std::vector<std::pair<const char*, int>> members) {
    Variable* s = var_new(nullptr, QEL_STRUCT, 0);
    for (auto& m : members) var_set_long(member(s, m.first, QEL_INT), m.second);
    return s;
  };
  Variable* ab = make({{"a", 1}, {"b", 2}});
  // Neither the order of the members nor the case of their names matters.
  Variable* ba = make({{"B", 2}, {"A", 1}});
  Variable* abc = make({{"a", 1}, {"b", 2}, {"c", 3}});
  Variable* ac = make({{"a", 1}, {"c", 2}});
  Variable* ab3 = make({{"a", 1}, {"b", 3}});
  member(ba, "ignored");  // undefined members do not count
  EXPECT_EQ(var_compare(ab, ba), 0);
  // With different numbers of defined members the larger structure is the greater one, here 3
  // against 2.
  EXPECT_EQ(var_compare(abc, ab), 1);
  EXPECT_EQ(var_compare(ab, abc), -1);
  EXPECT_EQ(var_compare(ab, ac), 1);  // b missing in ac
  // The names match, so the first differing value decides: b is 2 against 3, which gives -1.
  EXPECT_EQ(var_compare(ab, ab3), -1);
  EXPECT_EQ(var_compare(ab3, ab), 1);
  free_all({ab3, ac, abc, ba, ab});
}

TEST(Compare, ArraysByIdentityAndOffset) {
  Variable* s1 = lit("\"same\"");
  Variable* s2 = lit("\"same\"");
  // Equal text in two separate arrays is not equal. Which one is greater is left open, so only a
  // nonzero, repeatable result with opposite signs in the two orders is checked.
  EXPECT_NE(var_compare(s1, s2), 0);
  EXPECT_EQ(var_compare(s1, s2), -var_compare(s2, s1));
  EXPECT_EQ(var_compare(s1, s2), var_compare(s1, s2));
  EXPECT_EQ(var_compare(s1, s1), 0);
  Variable* v3 = var_view(s1, 3);
  Variable* v1 = var_view(s1, 1);
  // Within one body the result is the distance between the offsets, 3 - 1 = 2, and not just a
  // sign.
  EXPECT_EQ(var_compare(v3, v1), 2);
  EXPECT_EQ(var_compare(v1, v3), -2);
  EXPECT_EQ(var_difference(v3, v1), 2);
  EXPECT_EQ(var_difference(s1, v3), -3);

  Variable* empty = var_new(nullptr, QEL_INT, 1);
  var_clear(empty);
  Variable* zero = var_new_long(0);
  Variable* fzero = var_new_float(0.25);  // read as an integer it is 0
  Variable* one = var_new_long(1);
  // An emptied array acts as a null pointer and equals a number that reads as integer 0.
  EXPECT_EQ(var_compare(empty, zero), 0);
  EXPECT_EQ(var_compare(zero, empty), 0);
  EXPECT_EQ(var_compare(fzero, empty), 0);
  EXPECT_EQ(var_compare(s1, zero), 1);
  EXPECT_EQ(var_compare(zero, s1), -1);
  EXPECT_EQ(var_compare(s1, one), 1);   // dimension difference
  EXPECT_EQ(var_compare(one, s1), -1);
  Variable* m = var_new(nullptr, QEL_INT, 2);
  // Two dimensions against one: the difference 2 - 1 is the result.
  EXPECT_EQ(var_compare(m, s1), 1);
  free_all({m, one, fzero, zero, empty, v1, v3, s2, s1});
}

TEST(CompareDeath, DifferenceOfTwoArrays) {
  // The two literals have the same text but separate bodies, so there is no common array to
  // measure a distance in.
  EXPECT_EXIT(var_difference(lit("\"a\""), lit("\"a\"")), testing::ExitedWithCode(1),
              "Array differences only allowed for offsets into the same array");
}

// ---- literal text -----------------------------------------------------------------

TEST(FromText, Numbers) {
  // The rows fit one rule: the text is a float only if that reading takes more characters than the
  // integer one. "08" reads as octal 0 after one character but as 8.0 after two, so it is a float.
  // "010" ties at three and stays octal 8. In "1e" the exponent has no digits and is left out, and
  // "0x1p3" stops after "0x1" because hexadecimal floats are not read.
  struct Case {
    const char* text;
    VarType type;
    double value;
    int length;  // characters of the literal, from the start of the text
  } cases[] = {
      {"12", QEL_INT, 12, 2},          {"  42", QEL_INT, 42, 4},
      {"12.0", QEL_FLOAT, 12, 4},      {"1e3", QEL_FLOAT, 1000, 3},
      {".5", QEL_FLOAT, 0.5, 2},       {"5.", QEL_FLOAT, 5, 2},
      {"0x1F", QEL_INT, 31, 4},        {"010", QEL_INT, 8, 3},
      {"08", QEL_FLOAT, 8, 2},         {"-3", QEL_INT, -3, 2},
      {"+.5e-1", QEL_FLOAT, 0.05, 6},  {"1e", QEL_INT, 1, 1},
      {"1e+", QEL_INT, 1, 1},          {"2e-2x", QEL_FLOAT, 0.02, 4},
      {"0x1p3", QEL_INT, 1, 3},        {"0x", QEL_FLOAT, 0, 1},
      {"0xffffffff", QEL_INT, -1, 10}, {"4294967296", QEL_INT, 2147483647, 10},
      {"2147483648", QEL_INT, 2147483647, 10},
      {"12abc", QEL_INT, 12, 2},
  };
  for (const Case& c : cases) {
    Variable* v = var_new(nullptr, QEL_UNKNOWN, 0);
    const char* end = nullptr;
    ASSERT_TRUE(var_from_text(c.text, false, &end, v)) << c.text;
    EXPECT_EQ(var_type(v), c.type) << c.text;
    EXPECT_DOUBLE_EQ(var_get_float(v), c.value) << c.text;
    EXPECT_EQ(end - c.text, c.length) << c.text;
    var_free(v);
  }
}

// A refused text must leave both the destination and the end pointer as they were, hence the
// marker values 77 and "unchanged". Words such as "inf" and "nan", which strtod would accept, are
// refused, and so are empty lists and empty single quotes.
TEST(FromText, NotLiterals) {
  const char* cases[] = {"",        "   ",      "inf",   "nan",      "INFINITY", "-",
                         ".",       "abc",      "{}",    "{1,}",     "{1 2}",    "{1",
                         "{x}",     "{1,2",     "''",    "\"abc",    "'a",       "`abc",
                         "\"a\\",   "e5",       "{2.5, 0x10}"};
  for (const char* text : cases) {
    Variable* v = var_new_long(77);
    const char* end = "unchanged";
    EXPECT_FALSE(var_from_text(text, false, &end, v)) << text;
    EXPECT_EQ(var_get_long(v), 77) << text;
    EXPECT_STREQ(end, "unchanged");
    var_free(v);
  }
}

TEST(FromText, WholeText) {
  // Blanks before a literal are skipped, but with the whole-text flag set nothing may follow it,
  // not even a blank.
  struct Case {
    const char* text;
    bool whole_ok;
  } cases[] = {{"42", true}, {"42 ", false}, {" 42", true}, {"\"s\"", true},
               {"\"s\" ", false}, {"{1}x", false}, {"1.5", true}};
  for (const Case& c : cases) {
    Variable* v = var_new(nullptr, QEL_UNKNOWN, 0);
    EXPECT_EQ(var_from_text(c.text, true, nullptr, v), c.whole_ok) << c.text;
    // Without the flag the same text passes, since reading stops behind the literal.
    EXPECT_TRUE(var_from_text(c.text, false, nullptr, v)) << c.text;
    var_free(v);
  }
}

TEST(FromText, AssignsIntoTheDestination) {
  Variable* i = var_new_long(0);
  EXPECT_TRUE(var_from_text("2.75", true, nullptr, i));
  EXPECT_EQ(var_type(i), QEL_INT);  // a numeric destination keeps its type
  EXPECT_EQ(var_get_long(i), 2);
  var_free(i);
}

TEST(FromText, ArrayLiterals) {
  // A single float makes the whole array float, including integers read before it: in {1, 2, 3e1,
  // 4} the 1 and 2 are converted too.
  struct Case {
    const char* text;
    VarType type;
    std::vector<double> values;
  } cases[] = {
      {"{1}", QEL_INT, {1}},
      {"{ 1 , 2 ,3 }", QEL_INT, {1, 2, 3}},
      {"{1, 2.5}", QEL_FLOAT, {1, 2.5}},
      {"{1, 2, 3e1, 4}", QEL_FLOAT, {1, 2, 30, 4}},
      {"{0x10, -2}", QEL_INT, {16, -2}},
      {"{\t1,\n\r-1.5 }", QEL_FLOAT, {1, -1.5}},
  };
  for (const Case& c : cases) {
    Variable* v = var_new(nullptr, QEL_UNKNOWN, 0);
    const char* end;
    ASSERT_TRUE(var_from_text(c.text, true, &end, v)) << c.text;
    EXPECT_EQ(*end, 0);
    EXPECT_EQ(var_type(v), c.type) << c.text;
    EXPECT_EQ(var_dims(v), 1);
    int low;
    // Indices start at 0, so the highest is one less than the number of values.
    EXPECT_EQ(var_span(v, &low), (int)c.values.size() - 1) << c.text;
    EXPECT_EQ(low, 0);
    for (size_t k = 0; k < c.values.size(); k++)
      EXPECT_DOUBLE_EQ(var_get_elem_float(v, (int)k), c.values[k]) << c.text;
    EXPECT_FALSE(var_is_string(v));
    var_free(v);
  }
}

TEST(FromText, QuotedLiterals) {
  // \x takes at most two hex digits, so \x4142 is 'A' followed by "42"; without digits it gives a
  // zero byte. Octal takes up to three digits, so \0123 is a newline and '3', but \400, which
  // exceeds a byte, gives a zero byte and leaves its last 0 as text. Some expected strings are
  // split in two so that the C++ compiler does not join a digit to the \0 before it.
  struct Case {
    const char* text;
    std::string expect;  // the bytes of the array (or of the byte scalar)
    bool scalar;
    bool string;
  } cases[] = {
      {"\"abc\"", std::string("abc\0", 4), false, true},
      {"\"\"", std::string("\0", 1), false, true},
      {"\"a\\x41\\101\"", std::string("aAA\0", 4), false, true},
      {"\"\\a\\b\\f\\n\\r\\t\\v\"", std::string("\a\b\f\n\r\t\v\0", 8), false, true},
      {"\"\\\\\\'\\\"\\q\"", std::string("\\'\"q\0", 5), false, true},
      {"\"\\x\\xg\"", std::string("\0\0g\0", 4), false, true},
      {"\"\\x4142\"", std::string("A42\0", 4), false, true},
      {"\"\\0a\\12\\0123\"", std::string("\0a\n\n3\0", 6), false, true},
      {"\"\\377\\400\"", std::string("\xff\0" "0\0", 4), false, true},
      {"\"\\777\"", std::string("\0" "7\0", 3), false, true},
      {"`a\\n'\"`", std::string("a\\n'\"\0", 6), false, true},
      {"'ab'", "ab", false, false},
      {"'\\n\\0'", std::string("\n\0", 2), false, false},
      {"'x'", "x", true, false},
      {"'\\''", "'", true, false},
      {"'\\0'", std::string("\0", 1), true, false},
      {"'\"'", "\"", true, false},
  };
  for (const Case& c : cases) {
    Variable* v = var_new(nullptr, QEL_UNKNOWN, 0);
    const char* end;
    ASSERT_TRUE(var_from_text(c.text, false, &end, v)) << c.text;
    EXPECT_EQ(*end, 0) << c.text;
    EXPECT_EQ(var_type(v), QEL_BYTE) << c.text;
    // In single quotes one character is a byte scalar and several are an array; double quotes and
    // backquotes give an array even for empty text.
    EXPECT_EQ(var_dims(v), c.scalar ? 0 : 1) << c.text;
    EXPECT_EQ(var_is_string(v), c.string) << c.text;
    if (c.scalar)
      EXPECT_EQ(std::string(1, (char)var_get_byte(v)), c.expect) << c.text;
    else
      EXPECT_EQ(bytes(v), c.expect) << c.text;
    var_free(v);
  }
}

TEST(ParseLong, Table) {
  // Hexadecimal wraps and the other bases saturate: 0x1FFFFFFFF keeps its low 32 bits and gives
  // -1, while 2147483648 stops at INT32_MAX. Of 0x12345678123456789 only 16 digits are read, so
  // the end is 2 + 16 = 18 and the low half 0x12345678 remains. A minus sign works with "-0x10" in
  // base 0 but not with "-ff" in base 16.
  struct Case {
    const char* text;
    int base;
    int32_t value;
    int end;  // offset of the end position
  } cases[] = {
      {"0x", 0, 0, 0},
      {"  0x", 0, 0, 0},              // no digit: the very start of the text
      {"0xFFFFFFFF", 0, -1, 10},
      {"0x1FFFFFFFF", 0, -1, 11},     // nine digits, wrapped
      {"0x80000000", 16, INT32_MIN, 10},
      {"0x12345678123456789", 0, 0x12345678, 18},  // at most 16 digits
      {" \t0Xab", 0, 171, 6},
      {"ff", 16, 255, 2},
      {"-ff", 16, 0, 0},              // the hexadecimal reader takes no sign
      {"12", 0, 12, 2},
      {"  -12x", 0, -12, 5},
      {"010", 0, 8, 3},
      {"08", 0, 0, 1},
      {"-0x10", 0, -16, 5},
      {"0x10", 10, 0, 1},
      {"777", 8, 511, 3},
      {"z", 36, 35, 1},
      {"2147483647", 0, INT32_MAX, 10},
      {"2147483648", 0, INT32_MAX, 10},
      {"-2147483648", 0, INT32_MIN, 11},
      {"-2147483649", 10, INT32_MIN, 11},
      {"99999999999999999999999", 0, INT32_MAX, 23},
      {"abc", 0, 0, 0},
      {"12", 1, 0, 0},                // no such base
      {"12", 37, 0, 0},
  };
  for (const Case& c : cases) {
    const char* end = nullptr;
    EXPECT_EQ(parse_long(c.text, &end, c.base), c.value) << c.text << " base " << c.base;
    // The end offset is what separates a real zero from no number: "08" gives 0 with end 1, "abc"
    // gives 0 with end 0.
    EXPECT_EQ(end - c.text, c.end) << c.text << " base " << c.base;
    // The end pointer is optional, and leaving it out must not change the value.
    EXPECT_EQ(parse_long(c.text, nullptr, c.base), c.value);
  }
}
