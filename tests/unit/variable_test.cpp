// Contracts of the data model: spans growing at both ends, views, element
// handles, rows and their parent links, the string rule and known text
// lengths, conversions, shapes, truth values, structures and the size
// limits.
#include "data/variable.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

#include "data/value.h"
#include "driver/run.h"

namespace {

struct Span {
  int low;
  int high;
};

Span span(Variable* v) {
  Span s;
  s.high = var_span(v, &s.low);
  return s;
}

std::vector<int32_t> longs(Variable* v) {
  Span s = span(v);
  std::vector<int32_t> out;
  for (int i = s.low; i <= s.high; i++) out.push_back(var_get_elem_long(v, i));
  return out;
}

// A one-dimensional byte array holding `text` and its zero, marked a string.
Variable* string_of(const char* text) {
  Variable* v = var_new(nullptr, QEL_BYTE, 1);
  var_put_elems(v, text, 0, (int)strlen(text) + 1);
  var_mark_string(v);
  return v;
}

std::string bytes(Variable* v) {
  Span s = span(v);
  std::string out;
  for (int i = s.low; i <= s.high; i++) out.push_back((char)var_get_elem_byte(v, i));
  return out;
}

using Vars = std::vector<Variable*>;
void free_all(const Vars& vs) {
  for (Variable* v : vs) var_free(v);
}

}  // namespace

// ---- creation ---------------------------------------------------------------

TEST(VarNew, ShapesAndElementSizes) {
  struct Case {
    VarType type;
    int dims;
    int elem_size;
  } cases[] = {
      {QEL_UNKNOWN, 0, 1}, {QEL_BYTE, 0, 1},  {QEL_INT, 0, 4}, {QEL_FLOAT, 0, 8},
      {QEL_STRUCT, 0, 8},  {QEL_INT, 1, 4},   {QEL_FLOAT, 3, 8}, {QEL_STRUCT, 1, 8},
  };
  for (const Case& c : cases) {
    Variable* v = var_new("name", c.type, c.dims);
    EXPECT_STREQ(v->name, "name");
    EXPECT_EQ(var_type(v), c.type);
    EXPECT_EQ(var_dims(v), c.dims);
    EXPECT_EQ(v->body->elem_size, c.elem_size);
    EXPECT_EQ(v->body->ref_count, 1u);
    if (c.dims > 0) {
      Span s = span(v);
      EXPECT_EQ(s.low, 0);
      EXPECT_EQ(s.high, 0);
    }
    if (c.type == QEL_STRUCT) {
      Variable* e = c.dims ? var_element(v, 0) : nullptr;
      MemberList* l = var_members(e ? e : v);
      ASSERT_NE(l, nullptr);
      EXPECT_EQ(l->count, 0);
      var_free(e);
    }
    var_free(v);
  }
}

TEST(VarNew, NumbersAndFreshArrayHoldZero) {
  Variable* a = var_new(nullptr, QEL_INT, 1);
  EXPECT_EQ(var_get_elem_long(a, 0), 0);
  Variable* l = var_new_long(-5);
  Variable* f = var_new_float(2.5);
  Variable* b = var_new_byte(200);
  EXPECT_EQ(var_get_long(l), -5);
  EXPECT_EQ(var_get_float(f), 2.5);
  EXPECT_EQ(var_get_long(b), 200);
  EXPECT_TRUE(var_is_plain_int(l));
  EXPECT_TRUE(var_is_plain_float(f));
  EXPECT_FALSE(var_is_plain_int(a));
  free_all({a, l, f, b});
}

// ---- spans -------------------------------------------------------------------

TEST(Span, GrowsAtEitherEnd) {
  struct Case {
    std::vector<int> writes;  // element = index * 10 + 1 written in order
    int low, high;
    std::vector<int32_t> expect;
  } cases[] = {
      {{}, 0, 0, {0}},
      {{-2}, -2, 0, {-19, 0, 0}},
      {{5}, 0, 5, {0, 0, 0, 0, 0, 51}},
      {{0, -2}, -2, 0, {-19, 0, 1}},
      {{2, -1, 4}, -1, 4, {-9, 0, 0, 21, 0, 41}},
  };
  for (const Case& c : cases) {
    Variable* a = var_new(nullptr, QEL_INT, 1);
    for (int i : c.writes) var_set_elem_long(a, i, i * 10 + 1);
    Span s = span(a);
    EXPECT_EQ(s.low, c.low);
    EXPECT_EQ(s.high, c.high);
    EXPECT_EQ(a->body->count, c.high - c.low + 1);
    EXPECT_EQ(longs(a), c.expect);
    var_free(a);
  }
}

TEST(Span, ReadingAlsoGrows) {
  Variable* a = var_new(nullptr, QEL_FLOAT, 1);
  EXPECT_EQ(var_get_elem_float(a, -3), 0.0);
  EXPECT_EQ(span(a).low, -3);
  EXPECT_EQ(span(a).high, 0);
  var_free(a);
}

TEST(Span, SetSpanCutsAndGrowsExactly) {
  struct Case {
    int low, high;
    std::vector<int32_t> expect;
  } cases[] = {
      {-2, 5, {0, 0, 1, 2, 3, 4, 0, 0}},  // both ends grow
      {1, 2, {2, 3}},                      // both ends cut
      {3, 8, {4, 0, 0, 0, 0, 0}},          // cut front, grow end
      {-4, 0, {0, 0, 0, 0, 1}},            // grow front, cut end
      {10, 11, {0, 0}},                    // nothing kept
      {0, 3, {1, 2, 3, 4}},                // unchanged
  };
  for (const Case& c : cases) {
    Variable* a = var_new(nullptr, QEL_INT, 1);
    for (int i = 0; i < 4; i++) var_set_elem_long(a, i, i + 1);
    var_set_span(a, c.low, c.high);
    // Read the body directly: resolving `a` would grow it back to its base.
    const VarData* b = a->body;
    EXPECT_EQ(b->low, c.low);
    EXPECT_EQ(b->count, c.high - c.low + 1);
    std::vector<int32_t> got(b->count);
    memcpy(got.data(), b->u.storage, got.size() * 4);
    EXPECT_EQ(got, c.expect) << c.low << ".." << c.high;
    var_free(a);
  }
}

TEST(Span, SetSpanIsRelativeToTheView) {
  Variable* a = var_new(nullptr, QEL_INT, 1);
  var_set_elem_long(a, 5, 55);
  Variable* v = var_view(a, 2);
  var_set_span(v, -1, 3);  // body indices 1 .. 5
  EXPECT_EQ(a->body->low, 1);
  EXPECT_EQ(a->body->count, 5);
  EXPECT_EQ(span(v).low, -1);
  EXPECT_EQ(span(v).high, 3);
  EXPECT_EQ(var_get_elem_long(v, 3), 55);
  // Resolving `a` (base 0) grows the body back to cover its base.
  EXPECT_EQ(span(a).low, 0);
  free_all({v, a});
}

TEST(Span, SetSpanReleasesStructuresAndRows) {
  // Structure elements and rows that are cut off are released (the
  // sanitizer build reports anything left behind).
  Variable* s = var_new(nullptr, QEL_STRUCT, 1);
  for (int i = 0; i < 4; i++) {
    Variable* e = var_element(s, i);
    var_set_long(member_find(var_members(e), "x", true, QEL_INT, 0), i);
    var_free(e);
  }
  var_set_span(s, 2, 3);
  Variable* e = var_element(s, 2);
  EXPECT_EQ(var_get_long(member_find(var_members(e), "x", false)), 2);
  var_free(e);

  Variable* m = var_new(nullptr, QEL_INT, 2);
  Variable* row = var_element(m, 3);
  var_set_elem_long(row, 1, 7);
  var_set_span(m, 3, 3);
  EXPECT_EQ(m->body->count, 1);
  EXPECT_EQ(var_get_elem_long(row, 1), 7);
  free_all({row, m, s});
}

TEST(Span, ClearKeepsLowAndRegrows) {
  Variable* a = var_new(nullptr, QEL_INT, 1);
  var_set_elem_long(a, -2, 9);
  var_clear(a);
  EXPECT_EQ(a->body->count, 0);
  EXPECT_EQ(a->body->low, -2);
  EXPECT_EQ(a->body->u.storage, nullptr);
  EXPECT_TRUE(var_is_null(a));
  EXPECT_FALSE(var_truth(a));
  EXPECT_EQ(var_span(a), -3);  // one below the lowest
  var_set_elem_long(a, 0, 4);  // grows from the kept low
  EXPECT_EQ(span(a).low, -2);
  EXPECT_EQ(longs(a), (std::vector<int32_t>{0, 0, 4}));
  var_free(a);
}

// ---- views and element handles ---------------------------------------------------

TEST(View, SharesTheBodyFromAnOffset) {
  Variable* a = var_new(nullptr, QEL_INT, 1);
  var_set_elem_long(a, 5, 0);
  Variable* v = var_view(a, 3);
  EXPECT_EQ(a->body->ref_count, 2u);
  Span s = span(v);
  EXPECT_EQ(s.high, 5 - 3);
  EXPECT_EQ(s.low, 0 - 3);
  var_set_elem_long(v, 0, 33);
  EXPECT_EQ(var_get_elem_long(a, 3), 33);
  // A view before the start grows the body at the front.
  Variable* w = var_view(a, -2);
  EXPECT_EQ(span(a).low, -2);
  EXPECT_EQ(var_get_elem_long(w, 5), 33);
  free_all({w, v, a});
}

TEST(View, OfAnElementStartsThereAndIgnoresTheOffset) {
  Variable* a = var_new(nullptr, QEL_INT, 1);
  var_set_elem_long(a, 4, 44);
  Variable* e = var_element(a, 4);
  Variable* v = var_view(e, 100);
  EXPECT_FALSE(v->is_element);
  EXPECT_EQ(var_dims(v), 1);
  EXPECT_EQ(var_get_elem_long(v, 0), 44);
  free_all({v, e, a});
}

TEST(View, OfARowMovesAlongTheRow) {
  Variable* m = var_new(nullptr, QEL_INT, 2);
  Variable* r1 = var_element(m, 1);
  var_set_elem_long(r1, 5, 7);
  Variable* v = var_view(r1, 3);  // m[1] + 3
  EXPECT_FALSE(v->is_element);
  EXPECT_EQ(v->body, m->body->u.rows[1].body);
  EXPECT_EQ(v->index, 3);
  EXPECT_EQ(var_get_elem_long(v, 2), 7);
  EXPECT_EQ(var_difference(v, r1), 3);
  EXPECT_NE(var_compare(v, r1), 0);
  // Moving before the row's start grows the row at the front.
  Variable* w = var_view(r1, -2);
  EXPECT_EQ(span(r1).low, -2);
  EXPECT_EQ(var_get_elem_long(w, 7), 7);
  free_all({w, v, r1, m});
}

TEST(Element, OfAScalarMakesItAnArray) {
  Variable* x = var_new_long(9);
  Variable* e = var_element(x, 2);
  EXPECT_EQ(var_dims(x), 1);
  EXPECT_EQ(var_dims(e), 0);
  EXPECT_EQ(span(x).high, 2);
  EXPECT_EQ(var_get_long(e), 0);  // the former scalar value is not kept
  var_set_long(e, 12);
  EXPECT_EQ(var_get_elem_long(x, 2), 12);
  EXPECT_EQ(var_data_address(e), var_elem_address(x, 2));
  free_all({e, x});
}

TEST(Element, WritesConvertToTheBodyType) {
  Variable* f = var_new(nullptr, QEL_FLOAT, 1);
  Variable* e = var_element(f, 1);
  var_set_long(e, 7);
  EXPECT_EQ(var_get_elem_float(f, 1), 7.0);
  EXPECT_EQ(var_type(f), QEL_FLOAT);
  free_all({e, f});
}

// ---- rows ---------------------------------------------------------------------

TEST(Rows, FreshRowsHaveParentLinksAndOwnSpans) {
  Variable* m = var_new(nullptr, QEL_INT, 2);
  Variable* r2 = var_element(m, 2);  // rows 1 and 2 are fresh
  EXPECT_EQ(m->body->count, 3);
  for (int i = 0; i < 3; i++) {
    VarData* row = m->body->u.rows[i].body;
    EXPECT_EQ(row->dims, 1);
    EXPECT_EQ(row->type, QEL_INT);
    EXPECT_EQ(row->ref_count, 1u);  // the element handle holds the array
    ASSERT_NE(row->parents, nullptr);
    EXPECT_EQ(row->parents->parent, m->body);
    EXPECT_EQ(row->parents->index, i);
  }
  EXPECT_EQ(m->body->ref_count, 2u);
  var_set_elem_long(r2, 4, 8);
  EXPECT_EQ(span(r2).high, 4);
  Variable* r0 = var_element(m, 0);
  EXPECT_EQ(span(r0).high, 0);
  Variable* cell = var_element(r2, 4);
  EXPECT_EQ(var_get_long(cell), 8);
  // Growth of the parent at the front keeps the row indices in the links.
  Variable* rm1 = var_element(m, -1);
  EXPECT_EQ(m->body->u.rows[3].body->parents->index, 2);
  EXPECT_EQ(var_get_elem_long(r2, 4), 8);
  free_all({rm1, cell, r0, r2, m});
}

TEST(Rows, RaisingAnElementRaisesTheWholeArray) {
  Variable* a = var_new(nullptr, QEL_BYTE, 1);
  var_set_elem_byte(a, 1, 5);
  Variable* e = var_element(a, 1);
  Variable* cell = var_element(e, 3);  // a[1][3]: a becomes two-dimensional
  EXPECT_EQ(var_dims(a), 2);
  EXPECT_EQ(var_dims(e), 1);
  EXPECT_EQ(a->body->count, 2);
  EXPECT_EQ(var_get_long(cell), 0);
  var_set_long(cell, 6);
  Variable* row = var_element(a, 1);
  EXPECT_EQ(var_get_elem_long(row, 3), 6);
  EXPECT_EQ(span(row).high, 3);
  free_all({row, cell, e, a});
}

TEST(Rows, TypeOfAnUndefinedRowReachesParentAndSiblings) {
  Variable* m = var_new(nullptr, QEL_UNKNOWN, 2);
  Variable* r0 = var_element(m, 0);
  Variable* r1 = var_element(m, 1);
  var_set_shape(r1, QEL_FLOAT, 1);
  EXPECT_EQ(var_type(m), QEL_FLOAT);
  EXPECT_EQ(var_type(r0), QEL_FLOAT);
  EXPECT_EQ(m->body->u.rows[0].body->elem_size, 8);
  var_set_elem_float(r0, 0, 1.5);
  EXPECT_EQ(var_get_elem_float(r0, 0), 1.5);
  free_all({r1, r0, m});
}

TEST(Rows, RaisingASharedRowRaisesEveryParent) {
  Variable* m = var_new(nullptr, QEL_UNKNOWN, 2);
  Variable* n = var_new(nullptr, QEL_UNKNOWN, 2);
  Variable* r = var_new(nullptr, QEL_UNKNOWN, 1);
  Variable* m0 = var_element(m, 0);
  Variable* n1 = var_element(n, 1);
  var_assign(m0, r);
  var_assign(n1, r);
  EXPECT_EQ(r->body->ref_count, 3u);
  var_set_shape(r, QEL_UNKNOWN, 2);  // undefined body: raised in place
  EXPECT_EQ(var_dims(r), 2);
  EXPECT_EQ(var_dims(m), 3);
  EXPECT_EQ(var_dims(n), 3);
  EXPECT_EQ(m->body->u.rows[0].body, r->body);
  // The other rows of both parents were raised with them.
  EXPECT_EQ(n->body->u.rows[0].body->dims, 2);
  free_all({n1, m0, r, n, m});
}

// ---- strings -------------------------------------------------------------------

TEST(String, RuleKeepsAZeroAfterTheLastWrite) {
  struct Case {
    int index;
    int count;  // slots after the write
  } cases[] = {{3, 5}, {10, 12}, {1, 4}, {-1, 5}};
  for (const Case& c : cases) {
    Variable* s = string_of("abc");
    ASSERT_EQ(s->body->count, 4);
    var_set_elem_byte(s, c.index, 'd');
    EXPECT_EQ(s->body->count, c.count) << c.index;
    EXPECT_EQ(s->body->u.storage[s->body->count - 1], 0);
    var_free(s);
  }
  Variable* s = string_of("abc");
  var_set_elem_byte(s, 3, 'd');
  EXPECT_EQ(bytes(s), std::string("abcd\0", 5));
  var_set_elem_long(s, 4, 0x165);  // low byte 'e' is stored
  EXPECT_EQ(bytes(s), std::string("abcde\0", 6));
  var_free(s);
}

TEST(String, RuleAppliesToEveryKindOfWrite) {
  Variable* s = string_of("ab");
  Variable* e = var_element(s, 2);
  var_set_byte(e, 'c');  // through an element handle
  EXPECT_EQ(s->body->count, 4);
  var_put_elems(s, "xyz", 3, 3);
  EXPECT_EQ(bytes(s), std::string("abcxyz\0", 7));
  var_set_elem_float(s, 7, 65.9);
  EXPECT_EQ(bytes(s), std::string("abcxyz\0A\0", 9));
  // A zero written at the end needs no extra byte.
  var_set_elem_byte(s, 9, 0);
  EXPECT_EQ(s->body->count, 10);
  free_all({e, s});
}

TEST(String, MarkingARowMarksTheArrayAndItsRows) {
  Variable* m = var_new(nullptr, QEL_BYTE, 2);
  Variable* r1 = var_element(m, 1);
  var_set_elem_byte(r1, 0, 'q');
  Variable* r0 = var_element(m, 0);
  var_set_elem_byte(r0, 0, 'p');
  Variable* row = var_view(r1, 0);  // a handle on the row body itself
  var_mark_string(row);
  EXPECT_TRUE(var_is_string(m));
  EXPECT_TRUE(var_is_string(r0));
  EXPECT_TRUE(m->body->u.rows[0].body->is_string);
  EXPECT_TRUE(m->body->u.rows[1].body->is_string);
  // Marking applied the rule to each row.
  EXPECT_EQ(span(r0).high, 1);
  EXPECT_EQ(span(r1).high, 1);
  free_all({row, r0, r1, m});
}

TEST(String, ByteStorageIsFollowedByAHiddenZero) {
  // A byte array without a terminator (and a string cut short) can still be
  // read with the C string routines without running past its storage.
  Variable* a = var_new(nullptr, QEL_BYTE, 1);
  var_put_elems(a, "hello", 0, 5);
  EXPECT_EQ(strlen(static_cast<char*>(var_elem_address(a, 0))), 5u);
  Variable* s = string_of("abcdef");
  var_set_span(s, 0, 2);
  EXPECT_EQ(strlen(static_cast<char*>(var_elem_address(s, 0))), 3u);
  var_set_elem_byte(a, -1, 'x');
  EXPECT_STREQ(static_cast<char*>(var_elem_address(a, -1)), "xhello");
  free_all({s, a});
}

TEST(Growth, SpareRoomNeverShowsInTheSpan) {
  // Storage blocks hold spare room; growing into it, cutting and growing
  // again show only zero slots and keep the hidden zero after the bytes.
  Variable* a = var_new(nullptr, QEL_BYTE, 1);
  for (int i = 0; i < 300; i++) {
    var_set_elem_byte(a, i, (uint8_t)('a' + i % 26));
    ASSERT_EQ(span(a).high, i);
    ASSERT_EQ(strlen(static_cast<char*>(var_elem_address(a, 0))), (size_t)i + 1);
  }
  var_set_span(a, 0, 4);
  EXPECT_EQ(strlen(static_cast<char*>(var_elem_address(a, 0))), 5u);
  var_set_elem_byte(a, 40, 'z');  // over bytes the cut left in the block
  EXPECT_EQ(bytes(a), std::string("abcde") + std::string(35, '\0') + "z");
  var_set_span(a, -3, 2);  // cut at the end, grown at the front
  EXPECT_EQ(bytes(a), std::string("\0\0\0abc", 6));
  EXPECT_EQ(strlen(static_cast<char*>(var_elem_address(a, -3)) + 3), 3u);
  var_set_span(a, 0, 250);
  EXPECT_EQ(bytes(a).substr(0, 3), "abc");
  EXPECT_EQ(bytes(a).find_first_not_of('\0', 3), std::string::npos);

  Variable* n = var_new(nullptr, QEL_INT, 1);
  for (int i = 0; i < 200; i++) var_set_elem_long(n, i, i + 1);
  var_set_span(n, 0, 9);
  var_set_elem_long(n, 20, -1);
  std::vector<int32_t> want = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10};
  want.resize(20, 0);
  want.push_back(-1);
  EXPECT_EQ(longs(n), want);

  // A new type over a long untyped array: every slot is a zero of that type.
  Variable* u = var_new(nullptr, QEL_UNKNOWN, 1);
  var_set_span(u, 0, 99);
  var_set_shape(u, QEL_FLOAT, 1);
  EXPECT_EQ(span(u).high, 99);
  for (int i = 0; i <= 99; i++) ASSERT_EQ(var_get_elem_float(u, i), 0.0);
  var_set_elem_float(u, 150, 2.5);
  EXPECT_EQ(var_get_elem_float(u, 149), 0.0);
  EXPECT_EQ(var_get_elem_float(u, 150), 2.5);
  free_all({u, n, a});
}

TEST(String, PutElemsFromTheSameStorage) {
  Variable* a = var_new(nullptr, QEL_BYTE, 1);
  var_put_elems(a, "abcd", 0, 4);
  // The source lies in the body, which moves when it grows at the front.
  var_put_elems(a, var_elem_address(a, 0), -3, 4);
  EXPECT_EQ(bytes(a), "abcdbcd");
  var_put_elems(a, var_elem_address(a, -3), 2, 5);  // grows at the end
  EXPECT_EQ(bytes(a), "abcdbabcdb");
  var_free(a);
}

// ---- known text lengths ----------------------------------------------------------

TEST(KnownText, FollowsEveryElementWriteAndGrowthAtTheEnd) {
  Variable* v = string_of("abcdef");
  var_note_text_len(v, 6);
  Variable* w = var_view(v, 2);
  EXPECT_EQ(var_known_text_len(v), 6);
  EXPECT_EQ(var_known_text_len(w), 4);  // a later position in the same text
  var_get_elem_byte(v, 40);              // growth at the end moves no slot
  EXPECT_EQ(var_known_text_len(v), 6);
  var_set_elem_byte(v, 20, 'q');         // after the terminator
  EXPECT_EQ(var_known_text_len(v), 6);
  var_set_elem_byte(v, 3, 0);            // inside: the text ends there
  EXPECT_EQ(var_known_text_len(v), 3);
  var_set_elem_byte(v, 4, 'x');          // after the new end
  EXPECT_EQ(var_known_text_len(v), 3);
  var_set_elem_byte(v, 3, 'D');          // over the terminator, before a character:
  EXPECT_EQ(var_known_text_len(v), -1);  // the end is not known
  EXPECT_EQ(bytes(v).substr(0, 7), std::string("abcDxf\0", 7));
  var_note_text_len(v, 6);
  var_set_elem_byte(v, 6, 'g');          // over the terminator before a zero
  EXPECT_EQ(var_known_text_len(v), 7);
  var_set_elem_byte(v, 50, 'z');         // a string that grows for a byte past its end
  EXPECT_EQ(var_known_text_len(v), 7);

  // Everything the data layer cannot follow forgets the text.
  var_put_elems(v, "12", 0, 2);
  EXPECT_EQ(var_known_text_len(v), -1);
  var_note_text_len(v, 7);
  var_elem_address(v, 0);
  EXPECT_EQ(var_known_text_len(v), -1);
  var_note_text_len(v, 7);
  body_forget_text(v->body);
  EXPECT_EQ(var_known_text_len(v), -1);
  var_note_text_len(v, 7);
  var_get_elem_byte(v, -3);  // growth at the front moves every slot
  EXPECT_EQ(var_known_text_len(v), -1);
  free_all({w, v});
}

TEST(KnownText, AWriteWhereATextEndsContinuesIt) {
  Variable* v = string_of("abc");
  var_note_text_len(v, 3);
  Variable* end = var_view(v, 3);     // at the terminator
  Variable* inside = var_view(v, 1);  // inside the text
  Variable* head = var_view(v, 0);
  EXPECT_EQ(var_text_start(end), 0);
  EXPECT_EQ(var_text_start(inside), 0);
  EXPECT_EQ(var_text_start(head), kNoTextStart);  // nothing before its position
  int start = var_text_start(end);
  // The body grows at the front before the write (a view before the
  // array): the start is an element index, so it still names 'a'.
  var_get_elem_byte(v, -2);
  ASSERT_EQ(span(v).low, -2);
  var_put_elems(end, "de", 0, 3);
  var_note_text_len(end, 2, start);
  EXPECT_EQ(var_known_text_len(v), 5);
  EXPECT_EQ(var_known_text_len(end), 2);
  EXPECT_EQ(var_known_text_len(inside), 4);

  // Past the terminator nothing is continued.
  Variable* past = var_view(v, 7);
  EXPECT_EQ(var_text_start(past), kNoTextStart);
  var_put_elems(past, "f", 0, 2);
  var_note_text_len(past, 1, var_text_start(past));
  EXPECT_EQ(var_known_text_len(past), 1);
  EXPECT_EQ(var_known_text_len(v), -1);
  free_all({past, head, inside, end, v});
}

// ---- conversions ---------------------------------------------------------------

TEST(Convert, FloatsTruncateTowardZeroThenKeepLowBits) {
  const double inf = std::numeric_limits<double>::infinity();
  struct Case {
    double f;
    int32_t l;
    uint8_t b;
  } cases[] = {
      {-2.7, -2, 254},
      {300.0, 300, 44},
      {2.9, 2, 2},
      {-0.5, 0, 0},
      {4294967296.0 + 5, 5, 5},              // low 32 bits of a 64-bit integer
      {2147483648.0, INT32_MIN, 0},          // wraps
      {-1.0, -1, 255},
      {std::nan(""), 0, 0},                  // no undefined behaviour
      {inf, 0, 0},
      {-inf, 0, 0},
      {1e300, 0, 0},
      {9223372036854774784.0, -1024, 0},     // largest below 2^63
  };
  for (const Case& c : cases) {
    Variable* f = var_new_float(c.f);
    EXPECT_EQ(var_get_long(f), c.l) << c.f;
    EXPECT_EQ(var_get_byte(f), c.b) << c.f;
    Variable* i = var_new_long(0);
    var_set_float(i, c.f);
    EXPECT_EQ(var_get_long(i), c.l) << c.f;
    Variable* a = var_new(nullptr, QEL_BYTE, 1);
    var_set_elem_float(a, 0, c.f);
    EXPECT_EQ(var_get_elem_byte(a, 0), c.b) << c.f;
    free_all({a, i, f});
  }
}

TEST(Convert, IntegersAndBytes) {
  Variable* b = var_new_byte(0);
  var_set_long(b, 0x1234);
  EXPECT_EQ(var_get_long(b), 0x34);
  var_set_long(b, -1);
  EXPECT_EQ(var_get_long(b), 255);  // zero-extended
  EXPECT_EQ(var_get_float(b), 255.0);
  Variable* i = var_new_long(INT32_MIN);
  EXPECT_EQ(var_get_float(i), -2147483648.0);
  EXPECT_EQ(var_get_byte(i), 0);
  var_set_byte(i, 200);
  EXPECT_EQ(var_get_long(i), 200);
  EXPECT_EQ(var_type(i), QEL_INT);
  free_all({i, b});
}

TEST(Convert, UndefinedAndStructuresConvertNothing) {
  Variable* u = var_new(nullptr, QEL_UNKNOWN, 0);
  var_set_long(u, 5);
  EXPECT_EQ(var_type(u), QEL_UNKNOWN);
  EXPECT_EQ(var_get_long(u), 0);
  Variable* s = var_new(nullptr, QEL_STRUCT, 0);
  MemberList* before = var_members(s);
  var_set_float(s, 1.0);
  EXPECT_EQ(var_members(s), before);
  EXPECT_EQ(var_get_long(s), 0);
  free_all({s, u});
}

// ---- shape ----------------------------------------------------------------------

TEST(Shape, RetypingAHandleDetachesItFromTheSharedBody) {
  Variable* a = var_new(nullptr, QEL_BYTE, 1);
  var_put_elems(a, "wxyz", 0, 4);
  Variable* b = var_share(a);
  var_set_shape(a, QEL_INT, 1);
  EXPECT_EQ(bytes(b), "wxyz");
  EXPECT_EQ(var_type(b), QEL_BYTE);
  EXPECT_EQ(var_type(a), QEL_INT);
  EXPECT_EQ(span(a).high, 0);
  EXPECT_EQ(var_get_elem_long(a, 0), 0);
  EXPECT_EQ(b->body->ref_count, 1u);
  free_all({b, a});
}

TEST(Shape, UndefinedBodiesAreShapedInPlace) {
  Variable* u = var_new(nullptr, QEL_UNKNOWN, 0);
  Variable* w = var_share(u);
  var_set_shape(u, QEL_INT, 2);
  EXPECT_EQ(u->body, w->body);
  EXPECT_EQ(var_dims(w), 2);
  EXPECT_EQ(var_type(w), QEL_INT);
  Variable* same = var_share(u);
  var_set_shape(same, QEL_INT, 2);  // already so: nothing changes
  EXPECT_EQ(same->body, u->body);
  free_all({same, w, u});
}

TEST(ShapeDeath, Messages76And77) {
  EXPECT_EXIT(
      {
        Variable* u = var_new(nullptr, QEL_UNKNOWN, 1);
        var_set_shape(u, QEL_INT, 0);
      },
      testing::ExitedWithCode(1), "Cannot set Array to lower dimension");
  EXPECT_EXIT(
      {
        Variable* a = var_new(nullptr, QEL_INT, 1);
        var_set_shape(var_element(a, 0), QEL_FLOAT, 0);
      },
      testing::ExitedWithCode(1), "Cannot change variable type if it is an element of array");
}

// ---- undefine, truth, null -----------------------------------------------------------

TEST(Undefine, ByKind) {
  Variable* s = var_new("s", QEL_STRUCT, 0);
  member_find(var_members(s), "m", true, QEL_INT, 0);
  Variable* keep = var_share(s);
  var_undefine(s);
  EXPECT_EQ(var_type(s), QEL_UNKNOWN);
  EXPECT_EQ(var_members(keep)->count, 0);  // the shared structure lost its members

  Variable* a = var_new(nullptr, QEL_INT, 1);
  var_set_elem_long(a, 0, 3);
  Variable* e = var_element(a, 0);
  var_undefine(e);
  EXPECT_EQ(var_get_long(e), 3);  // an element keeps its place and value
  EXPECT_EQ(var_type(a), QEL_INT);

  Variable* arr = var_new(nullptr, QEL_STRUCT, 1);
  Variable* se = var_element(arr, 0);
  member_find(var_members(se), "m", true, QEL_INT, 0);
  var_undefine(se);
  EXPECT_EQ(var_members(se)->count, 0);
  EXPECT_EQ(var_type(arr), QEL_STRUCT);

  Variable* v = var_view(a, 0);
  var_undefine(v);
  EXPECT_EQ(var_type(v), QEL_UNKNOWN);
  EXPECT_EQ(var_dims(v), 0);
  EXPECT_EQ(var_get_elem_long(a, 0), 3);
  free_all({v, se, arr, e, a, keep, s});
}

TEST(Truth, Table) {
  Variable* nan = var_new_float(std::nan(""));
  Variable* half = var_new_float(0.5);
  Variable* zero = var_new_float(0.0);
  Variable* negzero = var_new_float(-0.0);
  Variable* one = var_new_long(1);
  Variable* byte0 = var_new_byte(0);
  Variable* arr = var_new(nullptr, QEL_INT, 1);
  EXPECT_FALSE(var_truth(nan));
  EXPECT_TRUE(var_truth(half));
  EXPECT_FALSE(var_truth(zero));
  EXPECT_FALSE(var_truth(negzero));
  EXPECT_TRUE(var_truth(one));
  EXPECT_FALSE(var_truth(byte0));
  EXPECT_TRUE(var_truth(arr));  // holds storage, even all zero
  EXPECT_FALSE(var_is_null(arr));
  EXPECT_TRUE(var_is_null(half));  // read as an integer it is 0
  var_clear(arr);
  EXPECT_FALSE(var_truth(arr));
  EXPECT_TRUE(var_is_null(arr));
  Variable* s = var_new(nullptr, QEL_STRUCT, 0);
  EXPECT_FALSE(var_is_null(s));
  free_all({s, arr, byte0, one, negzero, zero, half, nan});
}

TEST(TruthDeath, Messages73To75) {
  EXPECT_EXIT(var_truth(var_new(nullptr, QEL_STRUCT, 0)), testing::ExitedWithCode(1),
              "Cannot evaluate Boolean value of a structure");
  EXPECT_EXIT(var_truth(var_new("count", QEL_UNKNOWN, 0)), testing::ExitedWithCode(1),
              "Variable \"count\" is undefined");
  EXPECT_EXIT(var_truth(var_new(nullptr, QEL_UNKNOWN, 0)), testing::ExitedWithCode(1),
              "Function returned no value");
  Variable* u = var_new(nullptr, QEL_UNKNOWN, 0);
  EXPECT_FALSE(var_is_defined(u, false));
  var_free(u);
}

// ---- structures -----------------------------------------------------------------

TEST(Members, CaseInsensitiveAndInCreationOrder) {
  Variable* s = var_new(nullptr, QEL_STRUCT, 0);
  MemberList* l = var_members(s);
  Variable* b = member_find(l, "beta", true, QEL_INT, 0);
  Variable* a = member_find(l, "Alpha", true, QEL_FLOAT, 1);
  EXPECT_EQ(member_find(l, "BETA", false), b);
  EXPECT_EQ(member_find(l, "alpha", true), a);
  EXPECT_EQ(member_find(l, "gamma", false), nullptr);
  EXPECT_EQ(l->count, 2);
  EXPECT_STREQ(l->first->name, "beta");
  EXPECT_STREQ(l->first->next->name, "Alpha");
  EXPECT_EQ(var_type(a), QEL_FLOAT);
  EXPECT_EQ(var_dims(a), 1);
  EXPECT_EQ(a->name, nullptr);
  EXPECT_EQ(member_defined_count(l), 2);
  member_find(l, "u", true);
  EXPECT_EQ(member_defined_count(l), 2);

  // member_set replaces in place or appends, taking ownership.
  member_set(l, "ALPHA", var_new_long(4));
  EXPECT_EQ(l->count, 3);
  EXPECT_EQ(var_get_long(l->first->next->var), 4);
  member_set(l, "delta", var_new_long(5));
  EXPECT_EQ(l->count, 4);
  EXPECT_EQ(var_get_long(l->last->var), 5);
  member_clear(l);
  EXPECT_EQ(l->count, 0);
  EXPECT_EQ(l->first, nullptr);
  var_free(s);
}

TEST(Members, StructureArraysHaveOneListPerElement) {
  Variable* arr = var_new(nullptr, QEL_STRUCT, 1);
  Variable* e0 = var_element(arr, 0);
  Variable* e3 = var_element(arr, 3);
  EXPECT_NE(var_members(e0), var_members(e3));
  var_set_long(member_find(var_members(e3), "x", true, QEL_INT, 0), 3);
  Variable* e3b = var_element(arr, 3);
  EXPECT_EQ(var_get_long(member_find(var_members(e3b), "X", false)), 3);
  Variable* again = var_element(arr, -1);  // front growth moves the lists intact
  EXPECT_EQ(var_get_long(member_find(var_members(e3b), "x", false)), 3);
  free_all({again, e3b, e3, e0, arr});
}

// ---- limits -------------------------------------------------------------------

TEST(Limits, LargestBodiesFit) {
  Variable* b = var_new(nullptr, QEL_BYTE, 1);
  var_set_elem_byte(b, -32768, 1);
  var_set_elem_byte(b, 32766, 1);
  EXPECT_EQ(b->body->count, 65535);
  Variable* l = var_new(nullptr, QEL_INT, 1);
  var_set_elem_long(l, -16382, 1);
  EXPECT_EQ(l->body->count, 16383);
  Variable* f = var_new(nullptr, QEL_FLOAT, 1);
  var_set_span(f, -8190, 0);
  EXPECT_EQ(f->body->count, 8191);
  // Structure elements count 4 bytes, row slots 6.
  Variable* st = var_new(nullptr, QEL_STRUCT, 1);
  var_set_span(st, 0, 16382);
  Variable* rows = var_new(nullptr, QEL_BYTE, 2);
  var_set_span(rows, 0, 10921);
  Variable* row = var_element(rows, 10921);
  var_set_elem_byte(row, 3, 'x');
  free_all({row, rows, st});
  Variable* top = var_new(nullptr, QEL_BYTE, 1);
  var_set_span(top, 32000, 32767);
  EXPECT_EQ(span(top).high, 32767);
  free_all({top, f, l, b});
}

namespace {

// An operation that ends the run with message 71 must leave everything as
// it was: the exit callbacks (a script's atexit functions) still run and
// read the values.  The callback prints what `g_after` sees.
std::string (*g_after)();
void print_after() { fprintf(stderr, "after: %s\n", g_after().c_str()); }

Variable* g_m;
Variable* g_x;

// g_m: an undefined two-dimensional array whose row 0 holds 20001 slots and
// row 1 one slot.
void make_big_row() {
  g_m = var_new(nullptr, QEL_UNKNOWN, 2);
  Variable* r0 = var_element(g_m, 0);
  var_set_span(r0, 0, 20000);
  var_free(r0);
}

std::string describe_m() {
  Variable* r1 = var_element(g_m, 1);
  Variable* cell = var_element(r1, 0);
  std::string out = std::to_string(var_type(g_m)) + " " + std::to_string(var_dims(g_m)) + " " +
                    std::to_string(var_dims(r1)) + " " + std::to_string(var_get_long(cell)) + " " +
                    std::to_string(var_is_string(g_m)) + std::to_string(var_is_string(r1));
  free_all({cell, r1});
  return out;
}

}  // namespace

TEST(LimitsDeath, NothingChangesBeforeMessage71) {
  struct Case {
    const char* what;
    void (*run)();
    const char* after;
  } cases[] = {
      {"type of a row reaching a sibling too large for it",
       [] {
         make_big_row();
         g_after = describe_m;
         add_exit_callback(print_after);
         var_set_shape(var_element(var_element(g_m, 1), 0), QEL_INT, 0);
       },
       "after: 0 2 1 0 00"},
      {"raising a row whose sibling has too many slots for row slots",
       [] {
         make_big_row();
         g_after = describe_m;
         add_exit_callback(print_after);
         var_element(var_element(var_element(g_m, 1), 0), 0);
       },
       "after: 0 2 1 0 00"},
      {"marking a string whose sibling row has no room for its zero",
       [] {
         g_m = var_new(nullptr, QEL_BYTE, 2);
         Variable* r0 = var_element(g_m, 0);
         var_set_span(r0, -32767, 32767);
         var_set_elem_byte(r0, 32767, 'x');
         g_after = describe_m;
         add_exit_callback(print_after);
         var_mark_string(var_element(g_m, 1));
       },
       "after: 2 2 1 0 00"},
      {"an index of a scalar too far for its type",
       [] {
         g_x = var_new_float(1.5);
         g_after = [] { return std::to_string(var_dims(g_x)) + " " + std::to_string(var_get_float(g_x)); };
         add_exit_callback(print_after);
         var_element(g_x, 10000);
       },
       "after: 0 1.5"},
  };
  for (const Case& c : cases)
    EXPECT_EXIT(c.run(), testing::ExitedWithCode(1), std::string("Insufficient Memory.*") + c.after)
        << c.what;
}

TEST(LimitsDeath, Message71) {
  const char* msg = "Insufficient Memory to continue operation";
  struct Case {
    const char* what;
    void (*run)();
  } cases[] = {
      {"bytes 65536", [] { var_set_span(var_new(nullptr, QEL_BYTE, 1), -32768, 32767); }},
      {"int 16383", [] { var_set_elem_long(var_new(nullptr, QEL_INT, 1), 16383, 1); }},
      {"float front", [] { var_get_elem_float(var_new(nullptr, QEL_FLOAT, 1), -8191); }},
      {"index high", [] { var_element(var_new(nullptr, QEL_BYTE, 1), 32768); }},
      {"index low", [] { var_set_span(var_new(nullptr, QEL_BYTE, 1), -32769, 0); }},
      {"view", [] { var_view(var_view(var_new(nullptr, QEL_BYTE, 1), 30000), 3000); }},
      {"string terminator", [] {
         Variable* s = var_new(nullptr, QEL_BYTE, 1);
         var_mark_string(s);
         var_set_span(s, -32768, 32765);
         var_set_elem_byte(s, 32766, 'x');  // fits, its terminator does not
       }},
      {"retype", [] {
         Variable* u = var_new(nullptr, QEL_UNKNOWN, 1);
         var_set_span(u, 0, 20000);
         var_set_shape(u, QEL_INT, 1);
       }},
      {"rows", [] {
         Variable* a = var_new(nullptr, QEL_UNKNOWN, 1);
         var_set_span(a, 0, 10922);
         var_set_shape(a, QEL_UNKNOWN, 2);
       }},
      {"row growth", [] { var_element(var_new(nullptr, QEL_INT, 2), 10922); }},
      {"structs", [] { var_element(var_new(nullptr, QEL_STRUCT, 1), 16383); }},
      {"any int index of a view", [] { var_get_elem_long(var_view(var_new(nullptr, QEL_INT, 1), 1), INT32_MAX); }},
  };
  for (const Case& c : cases) EXPECT_EXIT(c.run(), testing::ExitedWithCode(1), msg) << c.what;
}
