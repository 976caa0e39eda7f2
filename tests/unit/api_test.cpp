// The engine's public calls: call_function's arguments (the caller's own
// handles, assignable, no hold of the call's own), its answers (an owned
// value, the referenced variable held once more, or nothing), the call
// chain seen from inside the callee, and the argument count check.
#include <gtest/gtest.h>

#include "builtins/core/registry.h"
#include "data/memory.h"
#include "data/variable.h"
#include "engine/api.h"
#include "frontend/function.h"
#include "frontend/tokenizer.h"

namespace {

// What the probe builtin saw of its own call.
struct Seen {
  int depth = -1;
  bool innermost_is_own = false;
  CallContext* caller = nullptr;
  int argc = -1;
  Variable* first = nullptr;
} g_seen;

// probe(x, ...): records its call and answers x itself (a reference).
void bi_probe(CallContext& ctx) {
  g_seen.depth = call_depth();
  g_seen.innermost_is_own = call_at(call_depth() - 1) == &ctx && call_at(call_depth()) == nullptr;
  g_seen.caller = ctx.caller;
  g_seen.argc = arg_count(ctx);
  g_seen.first = arg_get(ctx, 0);
  return_var(ctx, arg_get(ctx, 0), RETURN_REF);
}

// copyof(x): answers a copy of x.
void bi_copyof(CallContext& ctx) { return_var(ctx, arg_get(ctx, 0), RETURN_COPY); }

const BuiltinEntry kRows[] = {{"probe", bi_probe, 1, ARGS_ANY}, {"copyof", bi_copyof, 1, 1}};

const char kScript[] =
    "set(p, q) { p = 5; q[1] = 7; }\n"
    "twice(x) { return x * 2; }\n"
    "itself(a) { return a; }\n"
    "through(x) { return probe(x); }\n";

class Api : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    mem_install_failure_handler();
    register_all_builtins();
    register_builtins({kRows}, nullptr);
    mem_free(tokenize(nullptr, kScript));
  }
  static FunctionDef* fn(const char* name) { return find_function(name, true); }
};

TEST_F(Api, ArgumentsAreTheCallersOwnHandles) {
  // Assignments to parameters land in the handles given (an undefined one
  // too), element writes in the array's own body; the call leaves no hold.
  Variable* p = var_new(nullptr, QEL_UNKNOWN, 0);
  Variable* q = var_new(nullptr, QEL_INT, 1);
  var_set_elem_long(q, 1, 0);
  VarData* body = q->body;
  Variable* args[2] = {p, q};
  EXPECT_EQ(call_function(nullptr, fn("set"), args, 2), nullptr);  // no return: nothing
  EXPECT_EQ(var_type(p), QEL_INT);
  EXPECT_EQ(var_get_long(p), 5);
  ASSERT_EQ(q->body, body);
  Variable* e = var_element(q, 1);
  EXPECT_EQ(var_get_long(e), 7);
  var_free(e);
  EXPECT_EQ(p->refs, 1u);
  EXPECT_EQ(q->refs, 1u);
  var_free(p);
  var_free(q);
}

TEST_F(Api, ReturnedValuesAreOwnedByTheCaller) {
  Variable* x = var_new_long(21);
  Variable* r = call_function(nullptr, fn("twice"), &x, 1);
  ASSERT_NE(r, nullptr);
  EXPECT_NE(r, x);
  EXPECT_EQ(var_get_long(r), 42);
  EXPECT_EQ(r->refs, 1u);
  EXPECT_EQ(var_get_long(x), 21);
  EXPECT_EQ(x->refs, 1u);
  release_result(r);

  // A returned scalar is a copy: changing it leaves the argument alone.
  r = call_function(nullptr, fn("itself"), &x, 1);
  ASSERT_NE(r, nullptr);
  EXPECT_NE(r, x);
  var_set_long(r, 3);
  EXPECT_EQ(var_get_long(x), 21);
  var_free(r);

  // A returned array is a view on the same body, as a copy of it is.
  Variable* a = var_new(nullptr, QEL_INT, 1);
  var_set_elem_long(a, 0, 4);
  r = call_function(nullptr, fn("itself"), &a, 1);
  ASSERT_NE(r, nullptr);
  EXPECT_NE(r, a);
  EXPECT_EQ(r->body, a->body);
  var_free(r);
  EXPECT_EQ(a->refs, 1u);

  // A builtin's copied result likewise.
  r = call_function(nullptr, fn("copyof"), &x, 1);
  ASSERT_NE(r, nullptr);
  EXPECT_NE(r, x);
  EXPECT_EQ(var_get_long(r), 21);
  var_free(r);
  var_free(a);
  var_free(x);
}

TEST_F(Api, ReferenceResultIsTheVariableHeldOnceMore) {
  Variable* x = var_new_long(8);
  Variable* y = var_new_long(9);
  Variable* args[2] = {x, y};
  CallContext outer;
  int depth = call_depth();
  Variable* r = call_function(&outer, fn("probe"), args, 2);
  EXPECT_EQ(r, x);
  EXPECT_EQ(x->refs, 2u);
  var_set_long(r, 10);  // writes the variable itself
  EXPECT_EQ(var_get_long(x), 10);
  var_free(r);  // only the hold goes
  EXPECT_EQ(x->refs, 1u);
  EXPECT_EQ(var_get_long(x), 10);

  // What the callee saw: its own context innermost, the given caller, the
  // arguments themselves; the chain is back as it was afterwards.
  EXPECT_EQ(g_seen.depth, depth + 1);
  EXPECT_TRUE(g_seen.innermost_is_own);
  EXPECT_EQ(g_seen.caller, &outer);
  EXPECT_EQ(g_seen.argc, 2);
  EXPECT_EQ(g_seen.first, x);
  EXPECT_EQ(call_depth(), depth);

  // Through a script function the builtin's caller is that function's
  // call, one deeper; the script's return makes the answer a copy.
  r = call_function(nullptr, fn("through"), &y, 1);
  ASSERT_NE(r, nullptr);
  EXPECT_NE(r, y);
  EXPECT_EQ(var_get_long(r), 9);
  EXPECT_EQ(g_seen.depth, depth + 2);
  EXPECT_NE(g_seen.caller, nullptr);
  EXPECT_EQ(g_seen.first, y);
  EXPECT_EQ(y->refs, 1u);
  var_free(r);
  var_free(x);
  var_free(y);
}

TEST_F(Api, BuiltinArgumentCountIsChecked) {
  Variable* x = var_new_long(1);
  Variable* args[2] = {x, x};
  EXPECT_EXIT(call_function(nullptr, fn("copyof"), args, 2), ::testing::ExitedWithCode(1),
              "Invalid parameter count 2 passed to function \"copyof\"\\.");
  EXPECT_EXIT(call_function(nullptr, fn("probe"), nullptr, 0), ::testing::ExitedWithCode(1),
              "Invalid parameter count 0 passed to function \"probe\"\\.");
  var_free(x);
}

TEST_F(Api, PreparingGivesTheLocalCount) {
  mem_free(tokenize(nullptr, "locals(a) { b = a; c = b; return c; }"));
  FunctionDef* f = fn("locals");
  ASSERT_TRUE(f->is_script);
  ScriptFunction* s = static_cast<ScriptFunction*>(f);
  prepare_function(s);
  EXPECT_EQ(s->prepared, 1);
  EXPECT_EQ(s->local_count, 2);
  prepare_function(s);  // a second time changes nothing
  EXPECT_EQ(s->local_count, 2);
  Variable* x = var_new_long(6);
  Variable* r = call_function(nullptr, f, &x, 1);
  ASSERT_NE(r, nullptr);
  EXPECT_EQ(var_get_long(r), 6);
  var_free(r);
  var_free(x);
}

}  // namespace
