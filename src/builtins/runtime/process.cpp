// process.cpp - the process builtins: spawn (core table) and system (stdlib
// table).
//
// The group's rows are filled in as its builtins are built; until then the
// group contributes no rows and its names are not found (message 49).
#include "builtins/tables.h"

Rows spawn_rows() { return {}; }
Rows system_command_rows() { return {}; }
