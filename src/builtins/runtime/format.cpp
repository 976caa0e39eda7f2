// format.cpp - formatted input and output (not built yet)
#include "builtins/tables.h"

Rows format_rows() { return {}; }
