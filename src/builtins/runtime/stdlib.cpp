// stdlib.cpp - the general utilities: number conversion, random numbers,
// atexit/exit/abort, the environment, qsort/bsearch with a comparison
// function written in the script, and the integer helpers.
//
// Functions are named by strings and looked up when the builtin runs
// (script functions first, then builtins).  qsort and bsearch work on a list
// of copies of the elements; each comparison passes two of them by reference
// to the function (bsearch's key is its own argument, passed on the same
// way), so a comparison that changes its parameters changes the copies, and
// the copies are what qsort stores back.  The sort is a
// merge sort over the copies: it reads only inside the work list whatever
// the comparison function answers, and keeps the comparison count near
// n log2 n, which matters because every comparison is a script call.
#include <cctype>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <vector>

#include "builtins/runtime/text_arg.h"
#include "builtins/tables.h"
#include "data/environment.h"
#include "data/scope.h"
#include "data/value.h"
#include "driver/errors.h"
#include "driver/run.h"
#include "engine/api.h"
#include "frontend/function.h"

namespace {

// ---- conversions ------------------------------------------------------------

// 32-bit value of C's strtol, saturating at the 32-bit limits.
int32_t clamp32(long long v) {
  if (v > INT32_MAX) return INT32_MAX;
  if (v < INT32_MIN) return INT32_MIN;
  return (int32_t)v;
}

// Gives the end variable (when passed as argument `end_arg`) a view of the
// string argument at `offset` characters from its position.
void set_end_view(CallContext& ctx, int end_arg, Variable* str, int offset) {
  if (arg_count(ctx) <= end_arg) return;
  Variable* end = arg_get(ctx, end_arg);
  Variable* view = view_at(str, offset);
  var_assign(end, view);
  var_free(view);
}

void bi_atoi(CallContext& ctx) {
  std::string spare;
  const char* s = text_arg_cstr(ctx, 0, spare);
  return_long(ctx, clamp32(strtoll(s, nullptr, 10)));
}

void bi_atof(CallContext& ctx) {
  std::string spare;
  const char* s = text_arg_cstr(ctx, 0, spare);
  return_float(ctx, strtod(s, nullptr));
}

void bi_strtod(CallContext& ctx) {
  Variable* str = arg_get_checked(ctx, 0, ARG_STRING);
  std::string spare;
  const char* s = text_cstr(str, spare);
  char* end = nullptr;
  double d = strtod(s, &end);
  set_end_view(ctx, 1, str, (int)(end - s));
  return_float(ctx, d);
}

void bi_strtol(CallContext& ctx) {
  Variable* str = arg_get_checked(ctx, 0, ARG_STRING);
  int base = 0;
  if (arg_count(ctx) > 2) base = arg_long(ctx, 2);
  std::string spare;
  const char* s = text_cstr(str, spare);
  int32_t value = 0;
  const char* end = s;
  // The C conversion accepts no other bases: it converts nothing.
  if (base == 0 || (base >= 2 && base <= 36)) value = parse_long(s, &end, base);
  if (!end) end = s;
  set_end_view(ctx, 1, str, (int)(end - s));
  return_long(ctx, value);
}

// ---- random numbers ---------------------------------------------------------

// Our own linear congruential generator, so sequences are the same on every
// host.  The seed starts at 1, as C's does.
uint32_t g_rand_next = 1;

void bi_rand(CallContext& ctx) {
  g_rand_next = g_rand_next * 1103515245u + 12345u;
  return_long(ctx, (int32_t)((g_rand_next / 65536u) % 32768u));
}

void bi_srand(CallContext& ctx) {
  uint32_t seed;
  if (arg_count(ctx) > 0) {
    seed = (uint32_t)arg_long(ctx, 0);
  } else {
    uint32_t t = (uint32_t)time(nullptr);
    seed = (t >> 16) ^ t;
  }
  g_rand_next = seed & 0xFFFFu;
}

// ---- termination ------------------------------------------------------------

struct AtExitNode {
  FunctionDef* fn;
  AtExitNode* next;
};

AtExitNode* g_atexit = nullptr;  // newest first

// The function named by string argument i (message 49 when there is none).
FunctionDef* function_arg(CallContext& ctx, int i) {
  std::string spare;
  const char* name = text_cstr(arg_get_checked(ctx, i, ARG_STRING), spare);
  return find_function(name, true);
}

void bi_atexit(CallContext& ctx) {
  FunctionDef* fn = function_arg(ctx, 0);
  g_atexit = new AtExitNode{fn, g_atexit};
}

void bi_exit(CallContext& ctx) {
  int32_t status = arg_long(ctx, 0);
  // An atexit function running because an error or abort is ending the run:
  // this exit is a recursive one too, and must not turn the failed run into
  // a normal end with its own status (the report ends it at once, status 1).
  if (error_reported()) report_error(MSG_EXIT_RECURSIVE);
  finish_run((uint16_t)((uint32_t)status & 0xFFFFu));
}

void bi_abort(CallContext& ctx) { fail_run(false); }

// ---- environment ------------------------------------------------------------

void bi_getenv(CallContext& ctx) {
  std::string spare;
  const char* name = text_cstr(arg_get_checked(ctx, 0, ARG_STRING), spare);
  env_sync();
  const char* value = env_get(name);
  if (!value) {
    return_long(ctx, 0);
    return;
  }
  return_var(ctx, new_string(value, (int)strlen(value)), RETURN_OWNED);
}

void bi_putenv(CallContext& ctx) {
  std::string spare, name;
  {
    int len = 0;
    const char* n = text_cstr(arg_get_checked(ctx, 0, ARG_STRING), spare, &len);
    name.assign(n, (size_t)len);
  }
  if (name.empty()) {
    return_long(ctx, -1);
    return;
  }
  for (char& c : name)
    if (c >= 'a' && c <= 'z') c = (char)(c - 'a' + 'A');

  Variable* value = arg_get(ctx, 1);
  bool remove = var_is_null(value);
  std::string text;
  if (!remove) {
    int len = 0;
    const char* t = text_cstr(arg_get_checked(ctx, 1, ARG_STRING), spare, &len);
    text.assign(t, (size_t)len);
  }

  Variable* var = global_find(name.c_str());
  if (!var) var = global_create(name.c_str(), QEL_UNKNOWN, 0);
  var_undefine(var);
  if (remove) {
    env_put(name.c_str(), nullptr);
  } else {
    var_set_shape(var, QEL_BYTE, 1);
    var_mark_string(var);
    if (!text.empty()) var_put_elems(var, text.data(), 0, (int)text.size());
    var_set_elem_byte(var, (int)text.size(), 0);
    // An empty text leaves no entry, as the next synchronization does.
    env_put(name.c_str(), text.empty() ? nullptr : text.c_str());
  }
  return_long(ctx, 0);
}

// ---- qsort and bsearch ------------------------------------------------------

// One sorting or searching call: the calling builtin and the comparison
// function.
struct Comparer {
  CallContext* ctx;
  FunctionDef* fn;

  // The sign of fn(a, b): -1, 0 or 1 (message 94 for a result that is not
  // a defined numeric scalar).
  int compare(Variable* a, Variable* b) {
    Variable* args[2] = {a, b};
    engine::Value v = call_value(ctx, fn, args, 2);
    if (v.tag == engine::T_INT) {
      int32_t l = (int32_t)v.i;
      return l > 0 ? 1 : l < 0 ? -1 : 0;
    }
    Variable* r = call_function_result(v);
    if (!r) report_error(MSG_QSORT_RESULT);
    int sign;
    if (var_is_plain_int(r)) {
      int32_t l = r->body->u.l;
      sign = l > 0 ? 1 : l < 0 ? -1 : 0;
    } else if (var_dims(r) != 0 || !var_is_numeric(r)) {
      report_error(MSG_QSORT_RESULT);
    } else if (var_type(r) == QEL_FLOAT) {
      double f = var_get_float(r);  // truncated toward zero: |f| < 1 is 0
      sign = f >= 1.0 ? 1 : f <= -1.0 ? -1 : 0;
    } else {
      int32_t l = var_get_long(r);
      sign = l > 0 ? 1 : l < 0 ? -1 : 0;
    }
    release_result(r);
    return sign;
  }
};

// Sorts items[lo, hi) using tmp[lo, hi) as scratch (the same contents on
// entry); the result lands in items.  Stable, and safe for any answers of
// the comparison: every index stays inside [lo, hi).
void merge_sort(Comparer& c, Variable** items, Variable** tmp, int lo, int hi) {
  if (hi - lo < 2) return;
  int mid = lo + (hi - lo) / 2;
  // Sort both halves into tmp, then merge them back into items.
  merge_sort(c, tmp, items, lo, mid);
  merge_sort(c, tmp, items, mid, hi);
  int i = lo, j = mid, k = lo;
  while (i < mid && j < hi) {
    if (c.compare(tmp[i], tmp[j]) <= 0)
      items[k++] = tmp[i++];
    else
      items[k++] = tmp[j++];
  }
  while (i < mid) items[k++] = tmp[i++];
  while (j < hi) items[k++] = tmp[j++];
}

// The element count n of a qsort/bsearch call: the count argument at
// `count_arg` when the call has `with_count` arguments, else the array's
// length.  Answers -1 for a count of 0 (nothing to do); message 95 when the
// count exceeds the array; checks the array and locates the function.
int work_count(CallContext& ctx, int array_arg, bool has_count, Variable** array,
               FunctionDef** fn) {
  int32_t count = -1;
  if (has_count) {
    count = arg_long(ctx, array_arg + 1);
    if (count == 0) return -1;
  }
  *array = arg_get_checked(ctx, array_arg, ARG_ARRAY);
  *fn = function_arg(ctx, array_arg + (has_count ? 2 : 1));
  int length = var_span(*array) + 1;
  if (length < 0) length = 0;
  if (!has_count) return length;
  if (count < 0 || count > length) report_error(MSG_QSORT_COUNT);
  return count;
}

// A list of n copies (by assignment) of the array's elements 0 .. n-1.
std::vector<Variable*> make_work_list(Variable* array, int n) {
  std::vector<Variable*> work((size_t)n);
  // A plain view on numbers that already holds elements 0 .. n-1: each copy
  // is a new scalar of the array's type holding the element's value.
  int avail;
  if (uint8_t* p = var_view_fast(array, &avail); p && avail >= n && var_is_numeric(array)) {
    VarType type = var_type(array);
    for (int i = 0; i < n; ++i) {
      Variable* copy;
      if (type == QEL_INT) {
        int32_t l;
        memcpy(&l, p + (size_t)i * 4, 4);
        copy = var_new_long(l);
      } else if (type == QEL_FLOAT) {
        double f;
        memcpy(&f, p + (size_t)i * 8, 8);
        copy = var_new_float(f);
      } else {
        copy = var_new_byte(p[i]);
      }
      work[(size_t)i] = copy;
    }
    return work;
  }
  for (int i = 0; i < n; ++i) {
    Variable* e = var_element(array, i);
    work[(size_t)i] = var_new(nullptr, QEL_UNKNOWN, 0);
    var_assign(work[(size_t)i], e);
    var_free(e);
  }
  return work;
}

void free_work_list(std::vector<Variable*>& work) {
  for (Variable* v : work) var_free(v);
}

void bi_qsort(CallContext& ctx) {
  Variable* array;
  FunctionDef* fn;
  int n = work_count(ctx, 0, arg_count(ctx) > 2, &array, &fn);
  if (n < 0) return;
  std::vector<Variable*> work = make_work_list(array, n);
  if (n > 1) {
    std::vector<Variable*> tmp(work);
    Comparer c{&ctx, fn};
    merge_sort(c, work.data(), tmp.data(), 0, n);
  }
  for (int i = 0; i < n; ++i) {
    Variable* w = work[(size_t)i];
    int avail;
    if (var_view_fast(array, &avail) && avail > i && var_is_numeric(array) && var_dims(w) == 0 &&
        var_is_numeric(w)) {
      // A number into an existing element of a plain view on numbers, read
      // in the array's type as assigning it to that element would.
      switch (var_type(array)) {
        case QEL_INT:
          var_set_elem_long(array, i, var_get_long(w));
          break;
        case QEL_FLOAT:
          var_set_elem_float(array, i, var_get_float(w));
          break;
        default:
          var_set_elem_byte(array, i, var_get_byte(w));
          break;
      }
      continue;
    }
    Variable* e = var_element(array, i);
    var_assign(e, w);
    var_free(e);
  }
  free_work_list(work);
}

void bi_bsearch(CallContext& ctx) {
  Variable* key = arg_get(ctx, 0);
  Variable* array;
  FunctionDef* fn;
  int n = work_count(ctx, 1, arg_count(ctx) > 3, &array, &fn);
  if (n < 0) {
    return_long(ctx, -1);
    return;
  }
  std::vector<Variable*> work = make_work_list(array, n);
  Comparer c{&ctx, fn};
  int found = -1;
  int lo = 0, hi = n;
  while (lo < hi) {
    int mid = lo + (hi - lo) / 2;
    int r = c.compare(key, work[(size_t)mid]);
    if (r < 0) {
      hi = mid;
    } else if (r > 0) {
      lo = mid + 1;
    } else {
      found = mid;
      break;
    }
  }
  free_work_list(work);
  return_long(ctx, found);
}

// ---- integer helpers --------------------------------------------------------

void bi_abs(CallContext& ctx) {
  int32_t v = arg_long(ctx, 0);
  uint32_t u = (uint32_t)v;
  if (v < 0) u = 0u - u;  // the most negative value stays itself
  return_long(ctx, (int32_t)u);
}

void bi_div(CallContext& ctx) {
  int32_t num = arg_long(ctx, 0);
  int32_t den = arg_long(ctx, 1);
  if (den == 0) report_error(MSG_DIVIDE_BY_ZERO);
  int32_t quot, rem;
  if (den == -1) {  // INT32_MIN / -1 wraps
    quot = (int32_t)(0u - (uint32_t)num);
    rem = 0;
  } else {
    quot = num / den;
    rem = num % den;
  }
  Variable* s = var_new(nullptr, QEL_STRUCT, 0);
  MemberList* m = var_members(s);
  var_set_long(member_find(m, "quot", true, QEL_INT, 0), quot);
  var_set_long(member_find(m, "rem", true, QEL_INT, 0), rem);
  return_var(ctx, s, RETURN_OWNED);
}

// A copy of the first argument that no later one beats (`sign` 1 for the
// greatest, -1 for the least).
void extreme(CallContext& ctx, int sign) {
  Variable* best = arg_get(ctx, 0);
  for (int i = 1; i < arg_count(ctx); ++i) {
    Variable* v = arg_get(ctx, i);
    if (var_compare(v, best) * sign > 0) best = v;
  }
  return_var(ctx, best, RETURN_COPY);
}

void bi_max(CallContext& ctx) { extreme(ctx, 1); }
void bi_min(CallContext& ctx) { extreme(ctx, -1); }

const BuiltinEntry kRows[] = {
    {"atof", bi_atof, 1, 1},       {"atoi", bi_atoi, 1, 1},
    {"atol", bi_atoi, 1, 1},       {"strtod", bi_strtod, 1, 2},
    {"strtol", bi_strtol, 1, 3},   {"rand", bi_rand, 0, 0},
    {"srand", bi_srand, 0, 1},     {"abort", bi_abort, 0, 0},
    {"atexit", bi_atexit, 1, 1},   {"exit", bi_exit, 1, 1},
    {"getenv", bi_getenv, 1, 1},   {"putenv", bi_putenv, 2, 2},
    {"bsearch", bi_bsearch, 3, 4}, {"qsort", bi_qsort, 2, 3},
    {"abs", bi_abs, 1, 1},         {"div", bi_div, 2, 2},
    {"labs", bi_abs, 1, 1},        {"ldiv", bi_div, 2, 2},
    {"max", bi_max, 1, ARGS_ANY},  {"min", bi_min, 1, ARGS_ANY},
};

}  // namespace

Rows stdlib_rows() { return Rows(kRows); }

// Runs the atexit functions newest first, each as a script call without
// arguments; a node is unlinked once its function has returned (a function
// may register more, which then run next).
void stdlib_exit() {
  while (AtExitNode* node = g_atexit) {
    var_free(call_function(nullptr, node->fn, nullptr, 0));
    AtExitNode** link = &g_atexit;
    while (*link && *link != node) link = &(*link)->next;
    if (*link) *link = node->next;
    delete node;
  }
}
