// temporaries.h - the numbers the engine gives a handle for a while (an
// argument to a builtin, an operand of the operator rules on handles), and
// their release.
//
// Numeric scalar temporaries that are let go (RunState::spare_numbers) are
// kept with their bodies to serve as the next ones: a handle and its body
// taken back here are in the state var_free would leave them in, less the
// trip through the free lists.
#pragma once

#include "data/variable.h"
#include "engine/run_state.h"

namespace engine {

// Frees a temporary's variable, keeping a plain numeric scalar that nothing
// else refers to for reuse.
inline void release_temporary(Variable* v) {
  VarData* b = v->body;
  if (v->refs == 1 && !v->name && !v->is_element && b->ref_count == 1 && b->dims == 0 &&
      b->type >= QEL_BYTE && !b->parents && g_run.spare_count < kSpareNumbers) {
    g_run.spare_numbers[g_run.spare_count++] = v;
    return;
  }
  var_free(v);
}

// A spare handle made a fresh scalar of `type` (element size `size`).
inline Variable* spare_number(VarType type, uint8_t size) {
  Variable* v = g_run.spare_numbers[--g_run.spare_count];
  VarData* b = v->body;
  b->type = type;
  b->elem_size = size;
  b->is_string = 0;
  b->count = 0;
  b->low = 0;
  v->index = 0;
  return v;
}

// What var_new_long, var_new_float and var_new_byte give.
inline Variable* new_long(int32_t x) {
  if (!g_run.spare_count) return var_new_long(x);
  Variable* v = spare_number(QEL_INT, 4);
  v->body->u.storage = nullptr;  // the whole union zero, as in a new body
  v->body->u.l = x;
  return v;
}

inline Variable* new_float(double x) {
  if (!g_run.spare_count) return var_new_float(x);
  Variable* v = spare_number(QEL_FLOAT, 8);
  v->body->u.f = x;
  return v;
}

inline Variable* new_byte(uint8_t x) {
  if (!g_run.spare_count) return var_new_byte(x);
  Variable* v = spare_number(QEL_BYTE, 1);
  v->body->u.storage = nullptr;
  v->body->u.b = x;
  return v;
}

}  // namespace engine
