// value.h - what assignment, comparison and literal text mean for values.
//
// var_assign gives numbers by value (a numeric scalar keeps its own type),
// arrays and strings by reference (the destination shares the source's body
// and offset) and structures member by member.  var_compare compares numbers
// by value, arrays by identity and offset, structures member by member.
// var_from_text turns literal text into a value: numbers (the longer of the
// integer and the floating reading wins), brace lists of numbers, and quoted
// text with its escapes.
#pragma once

#include <cstdint>

#include "data/variable.h"

// Gives `dst` the value of `src` (messages 76, 77 through var_set_shape).
void var_assign(Variable* dst, Variable* src);

// var_assign(dst, src) followed by var_free(src), for a temporary `src`
// that nothing else holds (a value a call returned): a structure whose
// copy would hold exactly what it holds (every member defined, the
// structures among them so too, nothing held elsewhere) is moved into
// `dst` instead of copied member by member.  The value `dst` ends with is
// the same either way.
void var_assign_take(Variable* dst, Variable* src);

// True when `v`, a temporary nothing else holds, is what var_assign would
// give a new undefined variable from it (so it may stand for that variable):
// a number, a plain view whose base lies in its span, a structure whose
// copy would be itself.
bool var_copy_is_itself(Variable* v);

// Negative, 0 or positive as a < b, a == b, a > b.
int var_compare(Variable* a, Variable* b);

// Base index of view a minus that of view b; message 55 unless both views
// resolve to one body.
int32_t var_difference(Variable* a, Variable* b);

// True when `text` begins with a literal (with `whole`, consists of nothing
// else); its value is then assigned to `dst` and `*end` (when given) points
// behind it.  False otherwise, `dst` untouched.
bool var_from_text(const char* text, bool whole, const char** end, Variable* dst);

// 32-bit integer conversion: "0x" in either case with base 0 or 16 reads up
// to 16 hexadecimal digits wrapping in 32 bits; otherwise strtol with the
// base, clamped to 32 bits.  `*end` (when given) points behind what was read.
int32_t parse_long(const char* text, const char** end, int base);
