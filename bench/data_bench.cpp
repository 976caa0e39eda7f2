// Benchmarks of the data model's hot paths: element reads and writes,
// growth at the end of an array, and assignment of numbers and arrays.
#include <benchmark/benchmark.h>

#include "data/value.h"
#include "data/variable.h"

namespace {

Variable* int_array(int n) {
  Variable* a = var_new(nullptr, QEL_INT, 1);
  var_set_span(a, 0, n - 1);
  for (int i = 0; i < n; i++) var_set_elem_long(a, i, i);
  return a;
}

void BM_ElemReadLong(benchmark::State& st) {
  Variable* a = int_array(1000);
  for (auto _ : st) {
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
    var_undefine(d);
    benchmark::DoNotOptimize(var_from_text("12345", true, nullptr, d));
    var_undefine(d);
    benchmark::DoNotOptimize(var_from_text("3.25e2", true, nullptr, d));
  }
  var_free(d);
}
BENCHMARK(BM_LiteralText);

}  // namespace

BENCHMARK_MAIN();
