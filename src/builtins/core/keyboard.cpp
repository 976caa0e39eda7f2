// keyboard.cpp - the keyboard table: getch, getche, kbhit.
//
// The group's rows are filled in as its builtins are built; until then the
// group contributes no rows and its names are not found (message 49).
#include "builtins/tables.h"

Rows keyboard_rows() { return {}; }
