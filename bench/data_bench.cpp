// Benchmarks of the data model's hot paths: element reads and writes,
// growth at the end of an array, assignment of numbers and arrays, and
// member lookups with and without a cache.
#include <benchmark/benchmark.h>

#include <cstdio>

#include "data/value.h"
#include "data/variable.h"

namespace {

// Builds an array whose element i holds i. The span 0..n-1 is set before the fill, so these writes
// stay inside it and don't grow the array one element at a time as BM_GrowAtEnd does. The caller
// owns the result and frees it with var_free.
Variable* int_array(int n) {
  Variable* a = var_new(nullptr, QEL_INT, 1);
  var_set_span(a, 0, n - 1);
  for (int i = 0; i < n; i++) var_set_elem_long(a, i, i);
  return a;
}

void BM_ElemReadLong(benchmark::State& st) {
  Variable* a = int_array(1000);
  for (auto _ : st) {
    // Starts from zero on every pass: one pass adds up to 499500, but a sum carried across passes
    // would soon overflow int32_t.
    int32_t sum = 0;
    for (int i = 0; i < 1000; i++) sum += var_get_elem_long(a, i);
    benchmark::DoNotOptimize(sum);
  }
  st.SetItemsProcessed(st.iterations() * 1000);
  var_free(a);
}
BENCHMARK(BM_ElemReadLong);

void BM_ElemWriteLong(benchmark::State& st) {
  Variable* a = int_array(1000);
  for (auto _ : st) {
    for (int i = 0; i < 1000; i++) var_set_elem_long(a, i, i * 3);
    benchmark::ClobberMemory();
  }
  st.SetItemsProcessed(st.iterations() * 1000);
  var_free(a);
}
BENCHMARK(BM_ElemWriteLong);

void BM_ElemWriteStringByte(benchmark::State& st) {
  Variable* s = var_new(nullptr, QEL_BYTE, 1);
  // The span holds 1000 bytes but the loop writes only indices 0 to 998, so the last byte of the
  // string stays untouched and no write reaches the end, where a string needs room for its
  // terminating zero.
  var_set_span(s, 0, 999);
  var_mark_string(s);
  for (auto _ : st) {
    for (int i = 0; i < 999; i++) var_set_elem_byte(s, i, 'a' + i % 26);
    benchmark::ClobberMemory();
  }
  st.SetItemsProcessed(st.iterations() * 999);
  var_free(s);
}
BENCHMARK(BM_ElemWriteStringByte);

// An element handle made, read, written and freed, as the engine does for a[i].
void BM_ElementHandle(benchmark::State& st) {
  Variable* a = int_array(1000);
  for (auto _ : st) {
    for (int i = 0; i < 1000; i++) {
      Variable* e = var_element(a, i);
      // The increments persist between passes, since the array is built once outside the timed
      // loop. The handle is freed every round, or each pass would leave 1000 behind.
      var_set_long(e, var_get_long(e) + 1);
      var_free(e);
    }
  }
  st.SetItemsProcessed(st.iterations() * 1000);
  var_free(a);
}
BENCHMARK(BM_ElementHandle);

void BM_FastElemPointer(benchmark::State& st) {
  Variable* a = int_array(1000);
  for (auto _ : st) {
    int32_t sum = 0;
    // The pointer is untyped and used unchecked, so the cast must match the QEL_INT elements and i
    // must stay within 0..999.
    for (int i = 0; i < 1000; i++) sum += *static_cast<int32_t*>(var_elem_fast(a, i));
    benchmark::DoNotOptimize(sum);
  }
  st.SetItemsProcessed(st.iterations() * 1000);
  var_free(a);
}
BENCHMARK(BM_FastElemPointer);

// Appending one element at a time: every growth resizes the storage.
void BM_GrowAtEnd(benchmark::State& st) {
  const int n = (int)st.range(0);
  for (auto _ : st) {
    // Created and freed inside the timed loop, because an array already grown to n would have
    // nothing left to grow on the next pass. The timings therefore include one creation and one
    // release per n writes.
    Variable* a = var_new(nullptr, QEL_INT, 1);
    for (int i = 0; i < n; i++) var_set_elem_long(a, i, i);
    var_free(a);
  }
  st.SetItemsProcessed(st.iterations() * n);
}
BENCHMARK(BM_GrowAtEnd)->Arg(100)->Arg(4000);

void BM_GrowStringAtEnd(benchmark::State& st) {
  for (auto _ : st) {
    Variable* s = var_new(nullptr, QEL_BYTE, 1);
    // Marked before the first write so that every append is made to a string, not to a plain byte
    // array.
    var_mark_string(s);
    for (int i = 0; i < 1000; i++) var_set_elem_byte(s, i, 'x');
    var_free(s);
  }
  st.SetItemsProcessed(st.iterations() * 1000);
}
BENCHMARK(BM_GrowStringAtEnd);

void BM_AssignNumbers(benchmark::State& st) {
  Variable* d = var_new_long(0);
  Variable* i = var_new_long(7);
  Variable* f = var_new_float(2.5);
  for (auto _ : st) {
    // The two sources alternate, so each assignment finds d last set from the other kind of
    // number; one pass counts as two items.
    var_assign(d, i);
    var_assign(d, f);
    benchmark::DoNotOptimize(d->body->u.l);
  }
  st.SetItemsProcessed(st.iterations() * 2);
  var_free(f);
  var_free(i);
  var_free(d);
}
BENCHMARK(BM_AssignNumbers);

void BM_AssignNumberToElement(benchmark::State& st) {
  Variable* a = int_array(16);
  // The handle is made once, outside the loop, so only the assignment of a float to an integer
  // array's element is timed.
  Variable* e = var_element(a, 5);
  Variable* f = var_new_float(2.5);
  for (auto _ : st) var_assign(e, f);
  st.SetItemsProcessed(st.iterations());
  var_free(f);
  var_free(e);
  var_free(a);
}
BENCHMARK(BM_AssignNumberToElement);

void BM_AssignArray(benchmark::State& st) {
  Variable* a = int_array(100);
  Variable* d = var_new(nullptr, QEL_UNKNOWN, 0);
  Variable* v = var_view(a, 10);
  for (auto _ : st) {
    var_assign(d, a);
    var_assign(d, v);
  }
  st.SetItemsProcessed(st.iterations() * 2);
  var_free(v);
  var_free(d);
  var_free(a);
}
BENCHMARK(BM_AssignArray);

void BM_NewFreeScalar(benchmark::State& st) {
  for (auto _ : st) {
    Variable* v = var_new_long(1);
    benchmark::DoNotOptimize(v);
    var_free(v);
  }
}
BENCHMARK(BM_NewFreeScalar);

void BM_LiteralText(benchmark::State& st) {
  Variable* d = var_new(nullptr, QEL_UNKNOWN, 0);
  for (auto _ : st) {
    // Clears the result of the previous parse, so both literals are always read into an undefined
    // destination.
    var_undefine(d);
    benchmark::DoNotOptimize(var_from_text("12345", true, nullptr, d));
    var_undefine(d);
    benchmark::DoNotOptimize(var_from_text("3.25e2", true, nullptr, d));
  }
  var_free(d);
}
BENCHMARK(BM_LiteralText);

// A structure of `n` integer members m0 .. m(n-1); the last one is read.
Variable* struct_of(int n) {
  Variable* s = var_new(nullptr, QEL_STRUCT, 0);
  char name[16];
  for (int i = 0; i < n; i++) {
    snprintf(name, sizeof name, "m%d", i);
    member_append_long(var_members(s), atom_of(name), i);
  }
  return s;
}

// The format must match the one in struct_of, or the atom would name no member: n = 12 gives
// "m11". n must be at least 1.
Atom last_member(int n) {
  char name[16];
  snprintf(name, sizeof name, "m%d", n - 1);
  return atom_of(name);
}

void BM_MemberFind(benchmark::State& st) {
  const int n = (int)st.range(0);
  Variable* s = struct_of(n);
  Atom name = last_member(n);
  // The atom is made before the loop, so only the search is timed.
  for (auto _ : st) benchmark::DoNotOptimize(member_find_atom(var_members(s), name, true));
  var_free(s);
}
BENCHMARK(BM_MemberFind)->Arg(1)->Arg(12);

void BM_MemberFindCached(benchmark::State& st) {
  const int n = (int)st.range(0);
  Variable* s = struct_of(n);
  Atom name = last_member(n);
  // Zeroed once and kept across iterations, so what one lookup stores is there for the next;
  // declared inside the loop, it would start empty each time.
  MemberCache c{};
  for (auto _ : st) benchmark::DoNotOptimize(member_find_cached(var_members(s), name, true, &c));
  var_free(s);
}
BENCHMARK(BM_MemberFindCached)->Arg(1)->Arg(12);

}  // namespace

BENCHMARK_MAIN();
