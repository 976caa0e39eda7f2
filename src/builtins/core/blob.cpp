// blob.cpp - BLOb builtins (not built yet)
#include "builtins/tables.h"

Rows core_blob_rows() { return {}; }
