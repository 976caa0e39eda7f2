// assert.cpp - assert and errno (not built yet)
#include "builtins/tables.h"

Rows assert_rows() { return {}; }
