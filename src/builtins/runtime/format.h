// format.h - the output side of the formatted I/O engine, for builtins
// outside stdio that take a format and arguments (system).
#pragma once

#include <string>

#include "builtins/core/registry.h"

// Formats the script format at argument `format_index` of `ctx` with the
// conversion arguments that follow it (with `use_va`, those of the va_list
// at argument format_index + 1) and puts the text in `out` (replaced).
// Every format and argument error is reported (messages 50, 86, 91, 105)
// before `out` is touched; a text of more than 65534 characters reports
// message 71 as for sprintf.  False when the C library failed on a
// conversion (a field too wide to represent); `out` then holds the text up
// to that conversion.
bool format_output(CallContext& ctx, int format_index, bool use_va, std::string& out);
