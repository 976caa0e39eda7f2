// stream.cpp - file streams (not built yet)
#include "builtins/tables.h"

Rows stream_rows() { return {}; }
void stream_exit() {}
