// machine.cpp - the system table: interrupts, asm, ports and addresses.
//
// Everything runs on the emulated DOS machine of platform/dos: interrupts
// and asm on its emulated CPU, ports on its emulated devices, addresses in
// its 1 MiB address space, where a byte array's own storage is mapped by a
// window (platform/dos/memory.h).
#include "builtins/tables.h"
#include "driver/errors.h"
#include "platform/dos/cpu.h"
#include "platform/dos/memory.h"
#include "platform/dos/services.h"
#include "platform/dos/video.h"

namespace {

// The low 16 bits of member `name` read as an integer (0 when absent).
uint16_t member_word(MemberList* list, const char* name) {
  Variable* m = member_find(list, name, false);
  return m ? (uint16_t)var_get_long(m) : 0;
}

uint16_t member_byte(MemberList* list, const char* name) {
  Variable* m = member_find(list, name, false);
  return m ? (uint16_t)(var_get_long(m) & 0xFF) : 0;
}

// A general register built as X | H << 8 | L from its three members.
uint16_t general(MemberList* list, const char* x, const char* h, const char* l) {
  return (uint16_t)(member_word(list, x) | (member_byte(list, h) << 8) | member_byte(list, l));
}

void add_member(MemberList* list, const char* name, uint32_t value) {
  member_set(list, name, var_new_long((int32_t)value));
}

// interrupt(number, registers [, result]): 1 when the carry flag is clear.
void bi_interrupt(CallContext& ctx) {
  uint8_t n = (uint8_t)var_get_long(arg_get_checked(ctx, 0, ARG_WHOLE));
  MemberList* in = var_members(arg_get_checked(ctx, 1, ARG_STRUCT));
  DosRegs r;
  r.ax = general(in, "AX", "AH", "AL");
  r.bx = general(in, "BX", "BH", "BL");
  r.cx = general(in, "CX", "CH", "CL");
  r.dx = general(in, "DX", "DH", "DL");
  r.bp = member_word(in, "BP");
  r.si = member_word(in, "SI");
  r.di = member_word(in, "DI");
  r.ds = member_word(in, "DS");
  r.es = member_word(in, "ES");
  dos_interrupt(n, r);
  video_show();
  Variable* out = arg_get(ctx, arg_count(ctx) == 3 ? 2 : 1);
  var_undefine(out);
  var_set_shape(out, QEL_STRUCT, 0);
  MemberList* list = var_members(out);
  const struct {
    const char* x;
    uint16_t v;
  } words[] = {{"AX", r.ax}, {"BX", r.bx}, {"CX", r.cx}, {"DX", r.dx}};
  for (const auto& w : words) {
    char h[3] = {w.x[0], 'H', 0}, l[3] = {w.x[0], 'L', 0};
    add_member(list, w.x, w.v);
    add_member(list, h, w.v >> 8);
    add_member(list, l, w.v & 0xFF);
  }
  add_member(list, "BP", r.bp);
  add_member(list, "SI", r.si);
  add_member(list, "DI", r.di);
  add_member(list, "DS", r.ds);
  add_member(list, "ES", r.es);
  add_member(list, "FLAGS", r.flags);
  return_long(ctx, (r.flags & kCarryFlag) ? 0 : 1);
}

// asm(code [, ax [, bx [, cx [, dx]]]]): DX:AX after a far call to the code.
void bi_asm(CallContext& ctx) {
  Variable* code = arg_get_checked(ctx, 0, ARG_CHARS);
  DosRegs r;
  uint16_t* loaded[] = {&r.ax, &r.bx, &r.cx, &r.dx};
  for (int i = 1; i < arg_count(ctx); ++i)
    *loaded[i - 1] = (uint16_t)arg_long(ctx, i);
  uint32_t address = dos_window_address(code);
  // The code's data segment is its own, as for code held in a program's data.
  r.ds = r.es = (uint16_t)(address >> 16);
  dos_far_call(address, r);
  video_show();
  return_long(ctx, (int32_t)(((uint32_t)r.dx << 16) | r.ax));
}

uint16_t port_arg(CallContext& ctx) {
  return (uint16_t)arg_long(ctx, 0);
}

void bi_inport(CallContext& ctx) { return_var(ctx, var_new_byte(dos_port_in8(port_arg(ctx))), RETURN_OWNED); }
void bi_inportw(CallContext& ctx) { return_long(ctx, dos_port_in16(port_arg(ctx))); }

void bi_outport(CallContext& ctx) {
  uint16_t port = port_arg(ctx);
  dos_port_out8(port, arg_byte(ctx, 1));
}

void bi_outportw(CallContext& ctx) {
  uint16_t port = port_arg(ctx);
  dos_port_out16(port, (uint16_t)arg_long(ctx, 1));
}

// The address of argument 0 of segment/offset: a byte array's element at
// its view's position, or the integer itself.
uint32_t address_arg(CallContext& ctx) {
  Variable* x = arg_get(ctx, 0);
  if (var_dims(x) != 0) {
    arg_get_checked(ctx, 0, ARG_CHARS);
    return dos_window_address(x);
  }
  return (uint32_t)var_get_long(arg_get_checked(ctx, 0, ARG_LONG));
}

void bi_segment(CallContext& ctx) { return_long(ctx, (int32_t)(address_arg(ctx) >> 16)); }
void bi_offset(CallContext& ctx) { return_long(ctx, (int32_t)(address_arg(ctx) & 0xFFFF)); }

// Address(segment, offset): segment * 65536 + offset.
void bi_Address(CallContext& ctx) {
  uint32_t seg = (uint32_t)arg_long(ctx, 0) & 0xFFFF;
  uint32_t off = (uint32_t)arg_long(ctx, 1) & 0xFFFF;
  return_long(ctx, (int32_t)((seg << 16) | off));
}

const BuiltinEntry rows[] = {
    {"Address", bi_Address, 2, 2},
    {"asm", bi_asm, 1, 5},
    {"inport", bi_inport, 1, 1},
    {"inportw", bi_inportw, 1, 1},
    {"interrupt", bi_interrupt, 2, 3},
    {"offset", bi_offset, 1, 1},
    {"outport", bi_outport, 2, 2},
    {"outportw", bi_outportw, 2, 2},
    {"segment", bi_segment, 1, 1},
};

}  // namespace

Rows machine_rows() { return rows; }
