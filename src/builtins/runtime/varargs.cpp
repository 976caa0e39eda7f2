// varargs.cpp - variable arguments (not built yet)
#include "builtins/tables.h"

Rows varargs_rows() { return {}; }
