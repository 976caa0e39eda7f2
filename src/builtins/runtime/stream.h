// stream.h - the streams that stdio builtins take as arguments.
#pragma once

#include <cstdio>

#include "builtins/core/registry.h"

// Resolves argument i of a stream builtin to an open host stream: 98, 99 and
// 100 are stdin, stdout and stderr; otherwise a well-formed file record that
// is listed as open, or one reopened by name at its saved position.
// Message 85 for anything else.
FILE* stream_arg(CallContext& ctx, int i);
