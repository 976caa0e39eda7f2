// assert.cpp - assert and the error number.
#include <cerrno>

#include "builtins/tables.h"
#include "data/variable.h"
#include "driver/errors.h"

namespace {

// assert(value): stops the script with message 90 unless the value is true
// (truth as for a condition).
void bi_assert(CallContext& ctx) {
  if (!var_truth(arg_get(ctx, 0))) report_error(MSG_ASSERTION_FAILED);
}

// __errno(): the current error number (the macro errno expands to this).
void bi___errno(CallContext& ctx) { return_long(ctx, errno); }

const BuiltinEntry kRows[] = {
    {"assert", bi_assert, 1, 1},
    {"__errno", bi___errno, 0, 0},
};

}  // namespace

Rows assert_rows() { return kRows; }
