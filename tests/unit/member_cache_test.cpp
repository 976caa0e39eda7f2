// Contract of the cached member lookup: a valid cache answers without a
// search, every change of a member list's entries makes the next lookup
// search again, and the answer (with creation, types and the count limit)
// is always the one member_find_atom gives.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "data/value.h"
#include "data/variable.h"

namespace {

const Atom kA = atom_of("a");
const Atom kB = atom_of("b");
const Atom kC = atom_of("c");

// A structure holding a = 1 and b = 2, in that order.
Variable* pair_struct() {
  Variable* s = var_new(nullptr, QEL_STRUCT, 0);
  var_set_long(member_find_atom(var_members(s), kA, true, QEL_INT, 0), 1);
  var_set_long(member_find_atom(var_members(s), kB, true, QEL_INT, 0), 2);
  return s;
}

// The integer value of member `name` of `s` read through the cache, or -1
// when there is no such member.
int32_t cached_long(Variable* s, Atom name, MemberCache* c) {
  Variable* m = member_find_cached(var_members(s), name, false, c);
  return m ? var_get_long(m) : -1;
}

}  // namespace

TEST(MemberCache, FillsOnAMissAndAnswersFromTheCacheAfter) {
  Variable* s = pair_struct();
  MemberList* l = var_members(s);
  MemberCache c{};
  Variable* b = member_find_cached(l, kB, false, &c);
  ASSERT_NE(b, nullptr);
  EXPECT_EQ(b, member_find_atom(l, kB, false));
  EXPECT_EQ(c.list, l);
  EXPECT_EQ(c.gen, l->gen);
  ASSERT_NE(c.entry, nullptr);
  EXPECT_EQ(c.entry->var, b);
  EXPECT_EQ(member_find_cached(l, kB, true, &c), b);
  EXPECT_EQ(l->count, 2);  // found, so nothing was made

  // While list and generation match the list is not searched: a cache
  // pointed at another entry of the same list answers with that entry.
  c.entry = l->first;
  EXPECT_EQ(member_find_cached(l, kB, false, &c), member_find_atom(l, kA, false));

  // A miss without creation leaves the cache as it was: here, holding c of
  // another structure.
  Variable* t = pair_struct();
  MemberCache cc{};
  Variable* tc = member_find_cached(var_members(t), kC, true, &cc);
  MemberCache before = cc;
  EXPECT_EQ(member_find_cached(l, kC, false, &cc), nullptr);
  EXPECT_EQ(cc.list, before.list);
  EXPECT_EQ(cc.gen, before.gen);
  EXPECT_EQ(cc.entry, before.entry);
  EXPECT_EQ(l->count, 2);
  EXPECT_EQ(member_find_cached(var_members(t), kC, false, &cc), tc);
  var_free(t);
  var_free(s);
}

TEST(MemberCache, OneCacheMeetingManyLists) {
  Variable* s = pair_struct();
  Variable* t = pair_struct();
  var_set_long(member_find_atom(var_members(t), kB, false), 20);
  MemberCache c{};
  // The same member node reading b of two structures in turn.
  for (int round = 0; round < 3; round++) {
    EXPECT_EQ(cached_long(s, kB, &c), 2);
    EXPECT_EQ(cached_long(t, kB, &c), 20);
  }
  var_free(t);
  var_free(s);
}

TEST(MemberCache, CreatesAsMemberFindAtomDoes) {
  Variable* s = pair_struct();
  MemberList* l = var_members(s);
  MemberCache c{};
  uint64_t gen = l->gen;
  Variable* m = member_find_cached(l, kC, true, &c, QEL_FLOAT, 1);
  ASSERT_NE(m, nullptr);
  EXPECT_EQ(l->count, 3);
  EXPECT_EQ(l->last->name, kC);
  EXPECT_EQ(l->last->var, m);
  EXPECT_EQ(var_type(m), QEL_FLOAT);
  EXPECT_EQ(var_dims(m), 1);
  EXPECT_EQ(m->name, nullptr);
  EXPECT_NE(l->gen, gen);
  EXPECT_EQ(c.gen, l->gen);  // the cache holds the list as it is after the creation
  EXPECT_EQ(c.entry, l->last);
  EXPECT_EQ(member_find_cached(l, kC, true, &c), m);
  EXPECT_EQ(member_find_atom(l, atom_of("C"), false), m);
  EXPECT_EQ(l->count, 3);

  // Defaults: an undefined scalar, as member_find_atom(list, name, true) makes.
  MemberCache d{};
  Variable* u = member_find_cached(l, atom_of("dd"), true, &d);
  EXPECT_EQ(var_type(u), QEL_UNKNOWN);
  EXPECT_EQ(var_dims(u), 0);
  EXPECT_EQ(l->count, 4);
  var_free(s);
}

// Every change that can add, drop, reorder or replace entries of a list
// gives it a new generation, so a cache filled before it searches again and
// answers what a fresh search answers (a stale entry would name a freed or
// moved member).
TEST(MemberCache, EveryChangeOfTheEntriesMakesTheNextLookupSearch) {
  struct Case {
    const char* what;
    void (*change)(Variable* s);
    int32_t b_after;  // b read afterwards, -1 for none
  } cases[] = {
      {"a member added", [](Variable* s) { member_find_atom(var_members(s), kC, true); }, 2},
      {"a member appended as a number",
       [](Variable* s) { member_append_long(var_members(s), kC, 7); }, 2},
      {"a member appended as a string",
       [](Variable* s) { member_append_string(var_members(s), kC, "xy", 2); }, 2},
      {"a member set anew", [](Variable* s) { member_set(var_members(s), "c", var_new_long(3)); }, 2},
      {"the cached member's handle replaced",
       [](Variable* s) { member_set(var_members(s), "B", var_new_long(9)); }, 9},
      {"the list cleared", [](Variable* s) { member_clear(var_members(s)); }, -1},
      {"the structure undefined and made again",
       [](Variable* s) {
         var_undefine(s);
         var_set_shape(s, QEL_STRUCT, 0);
       },
       -1},
      {"a structure assigned over it",
       [](Variable* s) {
         Variable* o = var_new(nullptr, QEL_STRUCT, 0);
         var_set_long(member_find_atom(var_members(o), kB, true, QEL_INT, 0), 5);
         var_set_long(member_find_atom(var_members(o), kA, true, QEL_INT, 0), 6);
         var_assign(s, o);
         var_free(o);
       },
       5},
      {"a structure assigned over it from one of its own members",
       [](Variable* s) {
         Variable* inner = member_find_atom(var_members(s), kC, true, QEL_STRUCT, 0);
         var_set_long(member_find_atom(var_members(inner), kB, true, QEL_INT, 0), 8);
         var_retain(inner);  // held as the engine holds an operand
         var_assign(s, inner);
         var_free(inner);
       },
       8},
      {"reshaped to a number and back (a new list, maybe at the old address)",
       [](Variable* s) {
         var_set_shape(s, QEL_INT, 0);
         var_set_shape(s, QEL_STRUCT, 0);
         var_set_long(member_find_atom(var_members(s), kB, true, QEL_INT, 0), 4);
       },
       4},
      {"its members taken from another list",
       [](Variable* s) {
         MemberList other{};
         member_append_long(&other, kB, 11);
         member_take(var_members(s), &other);
       },
       11},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.what);
    Variable* s = pair_struct();
    MemberCache c{};
    ASSERT_EQ(cached_long(s, kB, &c), 2);
    const MemberList* list = var_members(s);
    const uint64_t gen = list->gen;
    k.change(s);
    MemberList* now = var_members(s);
    ASSERT_NE(now, nullptr);
    EXPECT_TRUE(now != list || now->gen != gen);
    EXPECT_EQ(member_find_cached(now, kB, false, &c), member_find_atom(now, kB, false));
    EXPECT_EQ(cached_long(s, kB, &c), k.b_after);
    var_free(s);
  }
}

TEST(MemberCache, ListsFreedAndMadeAgainNeverMatchAnOldCache) {
  // Lists come from a pool, so a list made after one was freed often lies
  // at the same address; its generation is still new.
  Variable* s = pair_struct();
  MemberCache c{};
  ASSERT_EQ(cached_long(s, kB, &c), 2);
  std::vector<uint64_t> seen{c.gen};
  for (int i = 0; i < 4; i++) {
    var_free(s);
    s = var_new(nullptr, QEL_STRUCT, 0);
    MemberList* l = var_members(s);
    for (uint64_t g : seen) EXPECT_NE(l->gen, g);
    EXPECT_EQ(member_find_cached(l, kB, false, &c), nullptr);
    var_set_long(member_find_cached(l, kB, true, &c, QEL_INT, 0), 30 + i);
    seen.push_back(l->gen);
    EXPECT_EQ(cached_long(s, kB, &c), 30 + i);
  }
  var_free(s);
}

TEST(MemberCache, ListsWhoseMembersWereTakenAreEmptyToTheCache) {
  Variable* s = pair_struct();
  MemberList from{};
  member_append_long(&from, kB, 12);
  MemberCache c{};
  ASSERT_NE(member_find_cached(&from, kB, false, &c), nullptr);
  member_take(var_members(s), &from);
  EXPECT_EQ(from.count, 0);
  EXPECT_EQ(member_find_cached(&from, kB, false, &c), nullptr);
  MemberCache d{};
  EXPECT_EQ(cached_long(s, kB, &d), 12);
  MemberCache e{};
  EXPECT_EQ(cached_long(s, kA, &e), -1);  // a was freed with the old members
  var_free(s);
}

TEST(MemberCache, ElementsOfStructureArrays) {
  Variable* arr = var_new(nullptr, QEL_STRUCT, 1);
  Variable* e1 = var_element(arr, 1);
  var_set_long(member_find_atom(var_members(e1), kB, true, QEL_INT, 0), 2);
  MemberCache c{};
  EXPECT_EQ(cached_long(e1, kB, &c), 2);
  Variable* e0 = var_element(arr, 0);  // another element's list: a miss, not b of element 1
  EXPECT_EQ(cached_long(e0, kB, &c), -1);
  EXPECT_EQ(cached_long(e1, kB, &c), 2);

  // Growing at the front moves the lists' pointers but keeps the lists.
  Variable* front = var_element(arr, -3);
  EXPECT_EQ(cached_long(e1, kB, &c), 2);
  EXPECT_EQ(c.list, var_members(e1));

  // Cutting the element away frees its list; growing again makes a new one.
  var_set_span(arr, -3, 0);
  var_set_span(arr, -3, 1);
  EXPECT_EQ(cached_long(e1, kB, &c), -1);
  var_set_long(member_find_cached(var_members(e1), kB, true, &c, QEL_INT, 0), 6);
  EXPECT_EQ(cached_long(e1, kB, &c), 6);

  // A structure raised to an array loses its list; element 0 has a new one.
  Variable* s = pair_struct();
  EXPECT_EQ(cached_long(s, kB, &c), 2);
  Variable* first = var_element(s, 0);
  EXPECT_EQ(cached_long(first, kB, &c), -1);
  for (Variable* v : {first, s, front, e0, e1, arr}) var_free(v);
}

// Random changes of three structures, each followed by lookups of every
// name in every structure through caches that, like member nodes, serve one
// name each and meet all three lists: the cached answer must always be the
// searched one.
TEST(MemberCache, AgreesWithTheSearchThroughRandomChanges) {
  const Atom names[] = {kA, kB, kC, atom_of("d")};
  Variable* s[3];
  for (Variable*& v : s) v = var_new(nullptr, QEL_STRUCT, 0);
  MemberCache caches[4][2] = {};
  unsigned seed = 12345;
  auto next = [&seed](unsigned n) {
    seed = seed * 1103515245u + 12345u;
    return (seed >> 16) % n;
  };
  for (int step = 0; step < 4000; step++) {
    Variable* v = s[next(3)];
    const unsigned k = next(4);
    Atom name = names[k];
    MemberList* l = var_members(v);
    switch (next(9)) {
      case 0: member_find_atom(l, name, true, QEL_INT, 0); break;
      case 1: member_clear(l); break;
      case 2: var_assign(v, s[next(3)]); break;
      case 3:
        var_undefine(v);
        var_set_shape(v, QEL_STRUCT, 0);
        break;
      case 4:
        var_set_shape(v, QEL_INT, 0);
        var_set_shape(v, QEL_STRUCT, 0);
        break;
      case 5: member_set(l, name, var_new_long(step)); break;
      case 6: var_set_long(member_find_cached(l, name, true, &caches[k][next(2)], QEL_INT, 0), step); break;
      case 7:
        if (Variable* m = member_find_atom(l, name, false)) var_set_long(m, step);
        break;
      default:
        if (!member_find_atom(l, name, false)) member_append_long(l, name, step);
        break;
    }
    for (Variable* x : s)
      for (int j = 0; j < 4; j++)
        for (MemberCache& c : caches[j]) {
          MemberList* xl = var_members(x);
          ASSERT_EQ(member_find_cached(xl, names[j], false, &c), member_find_atom(xl, names[j], false))
              << "step " << step;
        }
  }
  for (Variable* v : s) var_free(v);
}

// Fills a structure with 65535 members, finds the last one and misses
// another through the cache on the full list, then asks the cache to make
// one more; exits with 3 to 5 when something else happens.
void overfill() {
  Variable* s = var_new(nullptr, QEL_STRUCT, 0);
  MemberList* l = var_members(s);
  char name[16];
  for (int i = 0; i < UINT16_MAX; i++) {
    snprintf(name, sizeof name, "m%d", i);
    member_append_long(l, atom_of(name), i);
  }
  MemberCache last{};
  MemberCache zz{};
  if (!member_find_cached(l, atom_of("m65534"), true, &last)) _exit(3);
  if (member_find_cached(l, atom_of("zz"), false, &zz)) _exit(4);
  member_find_cached(l, atom_of("zz"), true, &zz);
  _exit(5);
}

TEST(MemberCacheDeath, CreationPastTheCountLimitIsMessage71) {
  EXPECT_EXIT(overfill(), testing::ExitedWithCode(1), "Insufficient Memory to continue operation");
}
