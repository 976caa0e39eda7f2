// blob.h - the binary value codec shared by the BLOb builtins, fread/fwrite
// and peek/poke.
//
// A BLOb type code below 0 names a binary layout (UWORD8 -1 ... FLOAT80 -9);
// a code of 0 or more is a byte count.  A place is a BLOb variable at a byte
// offset, an open stream, or (later) an emulated memory address.
#pragma once

#include <cstdint>
#include <cstdio>

#include "data/variable.h"

// Where blob_put writes and blob_get reads.
struct BlobPlace {
  enum Kind { BLOB_VARIABLE, BLOB_STREAM, BLOB_MEMORY } kind;
  Variable* blob = nullptr;  // BLOB_VARIABLE: a byte array
  int offset = 0;            // BLOB_VARIABLE: byte offset
  FILE* stream = nullptr;    // BLOB_STREAM
  uint32_t address = 0;      // BLOB_MEMORY: segment:offset
};

// Writes `value` at the place in the layout `type`; answers the number of
// bytes written (messages 107 to 110 as the codec says).
int blob_put(const BlobPlace& place, Variable* value, int type);

// Reads a value of layout `type` from the place into a new handle (owned by
// the caller); *bytes_read (when given) receives the bytes consumed.
Variable* blob_get(const BlobPlace& place, int type, int* bytes_read);
