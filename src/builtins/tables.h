// tables.h - the rows each builtin group contributes to the registered
// tables, and the tables' exit callbacks.  Each function lives in the file
// of its group; registry.cpp puts them together in registration order.
#pragma once

#include <span>

#include "builtins/core/registry.h"

using Rows = std::span<const BuiltinEntry>;

Rows core_data_rows();      // builtins/core/data.cpp      core table
Rows core_blob_rows();      // builtins/core/blob.cpp      core table
Rows ctype_rows();          // builtins/core/ctype.cpp     ctype table
Rows math_rows();           // builtins/runtime/math.cpp   math table
Rows assert_rows();         // builtins/runtime/assert.cpp assert table
Rows varargs_rows();        // builtins/runtime/varargs.cpp varargs table
Rows format_rows();         // builtins/runtime/format.cpp stdio table
Rows stream_rows();         // builtins/runtime/stream.cpp stdio table
Rows stdlib_rows();         // builtins/runtime/stdlib.cpp stdlib table
Rows string_rows();         // builtins/runtime/string.cpp string table
Rows time_rows();           // builtins/runtime/time.cpp   time table

void stream_exit();         // closes the script's open files
void stdlib_exit();         // runs the atexit functions
