// blob.h - the binary value codec shared by the BLOb builtins, fread/fwrite
// and peek/poke.
//
// A BLOb type code below 0 names a binary layout (UWORD8 -1 ... FLOAT80 -9);
// a code of 0 or more is a byte count.  A place is a BLOb variable at a byte
// offset, an open stream, or an address of the emulated DOS machine
// (platform/dos/memory.h), where the bytes wrap within the segment.
#pragma once

#include <cstdint>
#include <cstdio>

#include "data/variable.h"

struct CallContext;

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

// The number of bytes of layout code `type` (1 to 10, or the count itself
// for a code of 0 or more); message 107 for a code below -9.
int blob_type_size(int type);

// Argument i of a builtin fetched as the value for `type`: a byte array
// (ARG_CHARS) for a byte count, a numeric scalar (ARG_NUMBER) for a layout;
// message 107 for an invalid code.  blob_put expects a value checked so.
Variable* blob_value_arg(CallContext& ctx, int i, int type);

// The x87 80-bit extended layout of a double (exact) and the double nearest
// to an 80-bit value (round to nearest even; out of range gives infinity).
void blob_encode_float80(double value, uint8_t out[10]);
double blob_decode_float80(const uint8_t in[10]);
