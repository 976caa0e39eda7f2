// ctype.cpp - character classes (not built yet)
#include "builtins/tables.h"

Rows ctype_rows() { return {}; }
