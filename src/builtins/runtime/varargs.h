// varargs.h - the va_list record through which a script function's
// variable arguments are read.
//
// A va_list is a one-dimensional byte array holding, from its current
// position, a 6-byte record: bytes 0-3 name the running call whose
// arguments are read (the call's serial number, little-endian), bytes 4-5
// the 16-bit index of the next argument.  Naming the call by serial rather
// than by address means a record kept after its function returned is
// recognised as stale and never reaches a released CallContext.
#pragma once

#include <cstdint>

#include "builtins/core/registry.h"

// Where the variable arguments of a va_list come from: the running call that
// made the record and the index of its next argument.
struct VaSource {
  CallContext* call;
  uint16_t index;
};

// True when `v` has the shape of a va_list: a one-dimensional byte array
// with at least 6 elements from its current position.
bool va_is_record(Variable* v);

// Reads the record held in `v`.  Message 91 "Invalid VA_LIST." when `v` is
// not shaped as a va_list or names a call that is no longer running.
VaSource va_read(Variable* v);

// Argument k of the source (k = 0 is the argument at the record's index),
// as the named call's own handle.  Message 50 naming that call's function
// when it has no such argument.
Variable* va_source_arg(const VaSource& src, int k);
