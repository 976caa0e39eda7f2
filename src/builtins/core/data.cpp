// data.cpp - data and type builtins (not built yet)
#include "builtins/tables.h"

Rows core_data_rows() { return {}; }
