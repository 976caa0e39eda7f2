// string.cpp - string and memory builtins (not built yet)
#include "builtins/tables.h"

Rows string_rows() { return {}; }
