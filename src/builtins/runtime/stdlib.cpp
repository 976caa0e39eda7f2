// stdlib.cpp - standard library (not built yet)
#include "builtins/tables.h"

Rows stdlib_rows() { return {}; }
void stdlib_exit() {}
