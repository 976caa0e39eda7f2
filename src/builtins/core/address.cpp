// address.cpp - the absolute-memory builtins of the core table: peek, poke,
// pointer.
//
// Addresses are segment:offset values in the emulated DOS machine
// (platform/dos/memory.h); `pointer` maps the variable's own storage into a
// window there, so peek and poke through it reach the variable.
#include "builtins/core/blob.h"
#include "builtins/tables.h"
#include "driver/errors.h"
#include "platform/dos/memory.h"
#include "platform/dos/video.h"

namespace {

inline int cut16(int32_t v) { return (int16_t)(uint16_t)(uint32_t)v; }

// peek(address [, type]): the value at the address in the layout `type`.
void bi_peek(CallContext& ctx) {
  uint32_t address = (uint32_t)arg_long(ctx, 0);
  int type = arg_count(ctx) == 2 ? cut16(arg_long(ctx, 1)) : -1;
  BlobPlace place{BlobPlace::BLOB_MEMORY};
  place.address = address;
  return_var(ctx, blob_get(place, type, nullptr), RETURN_OWNED);
}

// poke(address, value [, type]): the address just past the bytes written.
void bi_poke(CallContext& ctx) {
  uint32_t address = (uint32_t)arg_long(ctx, 0);
  int type = arg_count(ctx) == 3 ? cut16(arg_long(ctx, 2)) : -1;
  Variable* value = blob_value_arg(ctx, 1, type);
  BlobPlace place{BlobPlace::BLOB_MEMORY};
  place.address = address;
  int n = blob_put(place, value, type);
  video_show();
  return_long(ctx, (int32_t)((address & 0xFFFF0000u) | ((address + (uint32_t)n) & 0xFFFF)));
}

// pointer(v): the address of v's data, mapped into the emulated memory.
void bi_pointer(CallContext& ctx) {
  Variable* v = arg_get(ctx, 0);
  if (!var_is_numeric(v) || var_dims(v) > 1) report_error(MSG_POINTER_PARAMETER);
  return_long(ctx, (int32_t)dos_window_address(v));
}

const BuiltinEntry rows[] = {
    {"peek", bi_peek, 1, 2},
    {"poke", bi_poke, 2, 3},
    {"pointer", bi_pointer, 1, 1},
};

}  // namespace

Rows core_address_rows() { return rows; }
