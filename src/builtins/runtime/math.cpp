// math.cpp - math builtins (not built yet)
#include "builtins/tables.h"

Rows math_rows() { return {}; }
