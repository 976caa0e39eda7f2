// address.cpp - the absolute-memory builtins of the core table: peek, poke, pointer.
//
// The group's rows are filled in as its builtins are built; until then the
// group contributes no rows and its names are not found (message 49).
#include "builtins/tables.h"

Rows core_address_rows() { return {}; }
