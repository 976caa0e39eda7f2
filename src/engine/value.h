// value.h - the one form in which the engine holds a value while it runs.
//
// A Value is two words: a payload and a tag.  What the tag says the payload
// is:
//
//  - a number: a 32-bit integer (T_INT), a byte (T_BYTE, 0 to 255) or a
//    double (T_FLOAT), held in the Value itself.  A number is never given a
//    handle or a body of its own while it travels through expressions,
//    frame slots and call arguments; it gets one only when something asks
//    for a Variable (a builtin that takes its arguments as handles, the
//    operator rules on handles for a case the nodes do not compute
//    themselves), and that handle is let go when the asker is done;
//  - a handle (Variable*) to an array, a string, a structure, an element or
//    a member, or to a number that lives in a variable: borrowed from its
//    owner (T_REF, assignable: a named variable; T_CONST, not: a literal)
//    or owned by the Value (T_OWN, a temporary, not assignable; T_OWN_LV, a
//    held element, member or reference result, assignable).  Arrays,
//    strings and structures are always reached through handles, because
//    several handles may share one body (data/variable.h);
//  - a frame slot (T_SLOT: a Value* into the running call's frame), the
//    form in which a local or parameter is an operand: the slot is read when
//    its operator applies, so an assignment to it on the right of the
//    operator is seen.
//
// A frame slot is itself a Value, with tags of its own for what a variable
// of a call may hold: a number (the three number tags), nothing yet
// (S_UNDEF), a handle the frame owns (S_HANDLE) or borrows (S_BORROW: an
// argument passed by reference that is a named variable or a handle), or
// the caller's own slot (S_ALIAS: a local or parameter passed by
// reference), or an array element passed by reference (S_ELEM: the
// element's body and index, without a handle).  The arguments of every call - script functions and builtins
// alike - are such slots, so a callee reads and writes the caller's
// variables through them.
//
// Whoever holds an owned Value releases it exactly once (engine: release in
// run.h); borrowed ones are never released.
#pragma once

#include <cstdint>

struct Variable;
struct VarData;

namespace engine {

enum Tag : uint64_t {
  T_INT,     // a 32-bit integer (i)
  T_FLOAT,   // a double (f)
  T_BYTE,    // a byte (i)
  T_REF,     // a borrowed handle that may be assigned (a named variable)
  T_CONST,   // a borrowed handle that may not (a literal)
  T_OWN,     // an owned temporary, not assignable
  T_OWN_LV,  // an owned handle that may be assigned (element, member, reference result)
  T_SLOT,    // a frame slot (s), assignable
  // Tags only a slot holds (besides the numbers):
  S_UNDEF,   // a local not given a value yet
  S_HANDLE,  // a handle the frame owns
  S_BORROW,  // a handle owned elsewhere (an argument passed by reference)
  S_ALIAS,   // the caller's slot (s) passed by reference; never an alias itself
  // The result of a call that delivered none (CallContext::result).
  T_NONE,
  // A slot only: an element of an array, passed by reference as an argument
  // (what an element handle designates, without the handle): its body,
  // referenced by the slot, and the element's index in it, packed in i.
  S_ELEM,
};

struct Value {
  union {
    int64_t i;
    double f;
    Variable* v;
    Value* s;
  };
  uint64_t tag;
};

inline Value vint(int32_t x) {
  Value r;
  r.i = x;
  r.tag = T_INT;
  return r;
}
inline Value vfloat(double x) {
  Value r;
  r.f = x;
  r.tag = T_FLOAT;
  return r;
}
inline Value vbyte(uint8_t x) {
  Value r;
  r.i = x;
  r.tag = T_BYTE;
  return r;
}
inline Value vnone() {
  Value r;
  r.i = 0;
  r.tag = T_NONE;
  return r;
}

// An S_ELEM slot: element `at` of body b, the slot holding one reference
// to b (packed: the pointer above the 16 bits of the index).
inline Value selem(VarData* b, int at) {
  Value r;
  r.i = (int64_t)(((uint64_t)(uintptr_t)b << 16) | (uint16_t)(int16_t)at);
  r.tag = S_ELEM;
  return r;
}
inline VarData* selem_body(const Value& s) { return (VarData*)(uintptr_t)((uint64_t)s.i >> 16); }
inline int selem_index(const Value& s) { return (int16_t)(uint16_t)(uint64_t)s.i; }

}  // namespace engine
