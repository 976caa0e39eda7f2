// time.cpp - time builtins (not built yet)
#include "builtins/tables.h"

Rows time_rows() { return {}; }
