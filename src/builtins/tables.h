// tables.h - the rows each builtin group contributes to the registered
// tables, and the tables' exit callbacks.  Each function lives in the file
// of its group; registry.cpp puts them together in registration order.
#pragma once

#include <span>

#include "builtins/core/registry.h"

using Rows = std::span<const BuiltinEntry>;

Rows core_data_rows();      // builtins/core/data.cpp      core table
Rows core_blob_rows();      // builtins/core/blob.cpp      core table
Rows core_address_rows();   // builtins/core/address.cpp   core table
Rows filename_rows();       // builtins/system/filenames.cpp core table
Rows screen_rows();         // builtins/runtime/screen.cpp core table
Rows spawn_rows();          // builtins/runtime/process.cpp core table
Rows keyboard_rows();       // builtins/core/keyboard.cpp  keyboard table
Rows ctype_rows();          // builtins/core/ctype.cpp     ctype table
Rows machine_rows();        // builtins/system/machine.cpp system table
Rows math_rows();           // builtins/runtime/math.cpp   math table
Rows assert_rows();         // builtins/runtime/assert.cpp assert table
Rows varargs_rows();        // builtins/runtime/varargs.cpp varargs table
Rows format_rows();         // builtins/runtime/format.cpp stdio table
Rows stream_rows();         // builtins/runtime/stream.cpp stdio table
Rows stdlib_rows();         // builtins/runtime/stdlib.cpp stdlib table
Rows system_command_rows(); // builtins/runtime/process.cpp stdlib table
Rows string_rows();         // builtins/runtime/string.cpp string table
Rows time_rows();           // builtins/runtime/time.cpp   time table

void stream_exit();         // closes the script's open files
void stdlib_exit();         // runs the atexit functions
