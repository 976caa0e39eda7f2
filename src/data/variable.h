// variable.h - the data model: handles, shared bodies, arrays and structures.
//
// Every value a script touches lives here.  A `Variable` is a handle: a name
// (or none), a counted reference to a `VarData` body, and an index.  The
// body holds the type and shape: a scalar stores its value inline (byte,
// 32-bit integer, double, or the MemberList of a structure); an array holds
// exactly `count` element slots covering the indices low .. low+count-1.
// Several handles may share one body (after `b = a` with an array `a`, or a
// view `a + 3`), so writes through one are seen through all.
//
// A plain handle with an array body is a *view*: element j of the view is
// element index+j of the body (index is the view's base offset).  An
// *element handle* (is_element set) designates element `index` of its body;
// its visible dimension is one less than the body's.  For a body of two or
// more dimensions each slot is a RowSlot naming a row body of one dimension
// less and an offset into it; row bodies record their parents so that a
// change of type or dimension of a row reaches the whole array.
//
// Main invariants:
//  - ref_count counts every handle and every row slot that refers to a body.
//  - Every slot inside a body's span is initialized (zero bytes, an empty
//    MemberList, or a fresh row).  The storage block may hold spare room
//    after the span (its size follows from count and slot size); that room
//    is never read as elements and is not part of any span.
//  - One body's elements never exceed 65535 bytes and its indices stay in
//    signed 16 bits; an operation that would pass either limit ends the run
//    with message 71 before anything is changed.  The limit counts a
//    structure element as 4 bytes and a row slot as 6 (their size to a
//    script), whatever the host's pointers make of them in memory.
//  - The string flag lives only on byte bodies; after every element write
//    into a flagged body its last slot holds a zero byte.
//
// Bodies and handles come from free lists; scalars never allocate beyond
// their body.  Element addresses (var_elem_address) stay valid only until
// the next operation that grows, cuts, re-types or releases the body.
#pragma once

#include <cstddef>
#include <cstdint>

#include "data/atom.h"

enum VarType : uint8_t {
  QEL_UNKNOWN = 0,
  QEL_STRUCT = 1,
  QEL_BYTE = 2,
  QEL_INT = 3,
  QEL_FLOAT = 4,
};

struct VarData;
struct Variable;

// One member of a structure: its name (an atom) and its handle (no name).
struct MemberEntry {
  Atom name;
  Variable* var;
  MemberEntry* next;
};

// The members of one structure value in order of creation.
//
// `gen` is the list's generation.  It takes a new value from one counter of
// the run whenever the set or order of the list's entries may change or an
// entry's handle is replaced: when the list is made, a member is added, the
// list is cleared (undefine, structure assignment, a change of shape, its
// release) or its members are replaced by another list's.  A value is never
// given twice in a run, so a list freed and another made at the same address
// never shows an old value.  While (address, gen) stays the same, every
// MemberEntry of the list stays where it is and holds the same handle; that
// is what MemberCache relies on.
//
// `index` is null for a short list; a long one keeps its entries in a hash
// table by name as well (made and owned by the member_ operations), so that
// finding a member costs the same whatever the list's length.  A list made
// as a plain value (`MemberList l{}`) starts with none.
//
// `clean` is a stamp for value.cpp's moves of structures: when it equals
// g_member_epoch, every member of the list was found defined and held by
// nothing but the list, its arrays views whose base lies in their span and
// its structures clean in turn, and nothing has happened since that could
// have changed that.  The epoch moves on whenever a member may be left
// undefined (one made without a value, a value undefined), a span is cut,
// or a member's handle is replaced; so a stamp is a promise about the
// whole structure below the list, kept without walking it again.
struct MemberIndex;
struct MemberList {
  MemberEntry* first;
  MemberEntry* last;
  uint16_t count;
  uint64_t gen;
  MemberIndex* index;
  uint64_t clean;
};

// The epoch of MemberList::clean (never 0).
extern uint64_t g_member_epoch;

// A row slot of a body with two or more dimensions.
struct RowSlot {
  VarData* body;
  int16_t offset;
};

// A link from a row body to one array that holds it as a row.
struct ParentLink {
  VarData* parent;
  int16_t index;
  ParentLink* next;
};

struct VarData {
  uint32_t ref_count;  // handles and row slots holding this body
  uint8_t type;        // VarType
  uint8_t elem_size;   // element size of `type`: 1, 8 (MemberList*), 1, 4, 8
  uint8_t is_string;   // string flag (byte bodies only)
  uint8_t dims;        // 0 scalar, 1 array, n: array of (n-1)-dim rows
  uint16_t count;      // number of element slots in the storage
  int16_t low;         // index of slot 0
  uint8_t windowed;    // an emulated-memory window maps this body (see
                       // var_set_window_hook)
  // A known text (see var_known_text_len): when text_end is not 0, slot
  // text_end - 1 holds a zero and slots text_from .. text_end - 2 none.
  // Cleared by every change the data layer cannot follow.
  uint16_t text_from;
  uint16_t text_end;
  union {
    uint8_t b;              // dims 0, QEL_BYTE
    int32_t l;              // dims 0, QEL_INT
    double f;               // dims 0, QEL_FLOAT
    MemberList* members;    // dims 0, QEL_STRUCT
    uint8_t* storage;       // dims 1: count * elem_size bytes (null when cleared)
    MemberList** structs;   // dims 1, QEL_STRUCT: one list per element
    RowSlot* rows;          // dims >= 2: count row slots
  } u;
  ParentLink* parents;
};

struct Variable {
  char* name;       // owned copy, or null
  VarData* body;    // counted reference
  int16_t index;    // element index (is_element) or view base offset
  bool is_element;
  uint32_t refs;    // holders of this handle: its owner and the engine's
                    // value-stack references (1 when made)
};

// ---- creation and release -------------------------------------------------

// A new handle with its own new body of `type` raised to `dims` dimensions
// (an array starts as one element at index 0).  `name` is copied; null for
// none.
Variable* var_new(const char* name, VarType type, int dims);

// A new scalar QEL_INT handle holding `value`.
Variable* var_new_long(int32_t value);
// A new scalar QEL_FLOAT handle holding `value`.
Variable* var_new_float(double value);
// A new scalar QEL_BYTE handle holding `value`.
Variable* var_new_byte(uint8_t value);

// Gives up one hold on the handle; the last one frees the name, releases the
// body and frees the handle.  Null is allowed.  A handle the engine still
// refers to (a member passed by reference whose structure was reassigned
// meanwhile) therefore lives on, detached, until the reference goes.
void var_free(Variable* v);

// Takes one more hold on the handle, given up with var_free.
inline void var_retain(Variable* v) { v->refs++; }

// A new unnamed handle on the same body: an element source is resolved first
// and the result is a plain view (offset not applied); a view source gets
// its base moved by `offset` and the body grown to cover the new base.
Variable* var_view(Variable* v, int offset);

// d = v + offset for a plain view v and a plain array variable d of v's
// type and dimension (what var_view then var_assign give, without the
// handle between): d views v's body from v's base moved by offset, the
// body grown to cover it.  False, nothing done, for any other d or v.
bool var_assign_view(Variable* d, Variable* v, int offset);

// A new unnamed element handle for element `index` of the view `v`; a scalar
// `v` is first raised to a one-element array.  Grows the body to cover it.
Variable* var_element(Variable* v, int index);

// What var_element(v, index) designates, without a handle: the body (with
// one more reference taken, which the caller gives up with body_release or
// hands on to var_element_of) and, through *at, the element's index in it.
VarData* var_element_ref(Variable* v, int index, int* at);

// A new element handle for element `at` of body b, taking over a reference
// to b the caller holds.
Variable* var_element_of(VarData* b, int at);

// A new unnamed handle sharing v's body, index and element flag (no copy of
// the value).  Used by the engine to hold on to a value.
Variable* var_share(const Variable* v);

// ---- type and shape -------------------------------------------------------

inline VarType var_type(const Variable* v) { return (VarType)v->body->type; }

// The visible dimension: body dims, less one for an element handle.
inline int var_dims(const Variable* v) { return v->body->dims - (v->is_element ? 1 : 0); }

inline bool var_is_numeric(const Variable* v) { return v->body->type >= QEL_BYTE; }

// Gives the handle type `type` and visible dimension `dims` (messages 76, 77).
void var_set_shape(Variable* v, VarType type, int dims);

// Makes the variable undefined (a structure scalar loses its members; an
// element handle keeps its place).
void var_undefine(Variable* v);

// True unless undefined; when undefined and `report` is set, ends the run
// with message 74 (named) or 75 (unnamed).
bool var_is_defined(const Variable* v, bool report);

// View: its resolved body has no storage.  Scalar: false for undefined and
// structure values, else the value read as an integer is 0.
bool var_is_null(Variable* v);

// The truth value (messages 73, 74, 75).
bool var_truth(Variable* v);

// Sets the string flag on v's body, its parents and rows, and applies the
// string rule.
void var_mark_string(Variable* v);

// True when v's body carries the string flag.
inline bool var_is_string(const Variable* v) { return v->body->is_string != 0; }

// Resolves the handle and releases every element of that body: no storage,
// count 0, low unchanged.
void var_clear(Variable* v);

// ---- scalar values --------------------------------------------------------
// Reading converts by the conversion table; undefined and structure values
// read as 0.  Writing converts to the body's type and never changes it;
// writing into an undefined or structure value does nothing.  A write
// through an element handle applies the string rule.

uint8_t var_get_byte(Variable* v);
int32_t var_get_long(Variable* v);
double var_get_float(Variable* v);
void var_set_byte(Variable* v, uint8_t value);
void var_set_long(Variable* v, int32_t value);
void var_set_float(Variable* v, double value);

// ---- elements of views ----------------------------------------------------

uint8_t var_get_elem_byte(Variable* v, int index);
int32_t var_get_elem_long(Variable* v, int index);
double var_get_elem_float(Variable* v, int index);
void var_set_elem_byte(Variable* v, int index, uint8_t value);
void var_set_elem_long(Variable* v, int index, int32_t value);
void var_set_elem_float(Variable* v, int index, double value);

// Copies `count` raw elements from `src` into the view from `index` on,
// growing the body to cover them, then applies the string rule.
void var_put_elems(Variable* v, const void* src, int index, int count);

// Address of element `index` of the view (resolved; the body is not grown
// beyond what resolving does).  Null when the resolved body has no storage
// or holds rows (two or more dimensions).  The storage of a byte body is
// followed by one hidden zero byte outside its span, so the C string
// routines may read a byte array without running past its storage; writes
// must stay inside the span.
void* var_elem_address(Variable* v, int index);

// Address of what the handle designates: a scalar's value inside its body,
// an element, or the first element of a view (null as for var_elem_address).
void* var_data_address(Variable* v);

// Highest valid index of the view (relative to its base); the lowest valid
// index through `low_out` when given.
int var_span(Variable* v, int* low_out = nullptr);

// Makes the resolved body hold exactly the view indices low .. high.
void var_set_span(Variable* v, int low, int high);

// Resolves a handle to the body and body index of its first (or designated)
// element, growing as the resolving rule says.  The body is not referenced.
void var_resolve(Variable* v, VarData** body, int* index);

// ---- structures -----------------------------------------------------------

// The MemberList of a structure handle (scalar or element).
MemberList* var_members(Variable* v);

// The member named `name`; when absent and `create` is set a new member
// var_new(null, type, dims) is appended and returned; otherwise null.
Variable* member_find(MemberList* list, const char* name, bool create,
                      VarType type = QEL_UNKNOWN, int dims = 0);
Variable* member_find_atom(MemberList* list, Atom name, bool create,
                           VarType type = QEL_UNKNOWN, int dims = 0);

// What one place of the engine found the last time it looked a member up:
// the list, its generation then, and the entry found (never null once
// filled).  Zero-filled it holds nothing.
struct MemberCache {
  const MemberList* list;
  uint64_t gen;
  MemberEntry* entry;
};

// The out-of-line part of member_find_cached: the search (and creation) of
// member_find_atom, noting what it found in `c`.
Variable* member_find_cached_slow(MemberList* list, Atom name, bool create, MemberCache* c,
                                  VarType type, int dims);

// Answers exactly what member_find_atom(list, name, create, type, dims)
// answers, with the same creation and effects.  When `c` holds an entry
// found in `list` at its current generation, that entry's handle is the
// answer at the cost of two compares; otherwise the list is searched and
// `c` is filled with what was found or made (a miss without creation leaves
// `c` as it was).  A cache serves one name: it may meet any number of
// lists, but always with the same `name` (one cache per member node).
inline Variable* member_find_cached(MemberList* list, Atom name, bool create, MemberCache* c,
                                    VarType type = QEL_UNKNOWN, int dims = 0) {
  if (c->list == list && c->gen == list->gen) [[likely]] {
    Variable* v = c->entry->var;
    if (!v) __builtin_unreachable();  // an entry always holds a handle
    return v;
  }
  return member_find_cached_slow(list, name, create, c, type, dims);
}

// The entry of `name` in `list` when the cache holds it or a short list's
// search finds it (the cache is then filled); null otherwise, and nothing
// changed: the caller asks member_find_cached_slow, which also makes
// missing members.  For hot paths that meet a new list at every turn (the
// elements of an array of structures), where a call per search would cost
// as much as the search.
inline MemberEntry* member_entry_quick(const MemberList* list, Atom name, MemberCache* c) {
  if (c->list == list && c->gen == list->gen) return c->entry;
  if (list->index) return nullptr;
  MemberEntry* e = list->first;
  while (e && e->name != name) e = e->next;
  if (e) {
    c->list = list;
    c->gen = list->gen;
    c->entry = e;
  }
  return e;
}

// member_find_cached(list, name, true, c) for a member the caller gives a
// defined value at once (or ends the run): making it does not move the
// epoch of MemberList::clean.
Variable* member_find_for_store(MemberList* list, Atom name, MemberCache* c);

// Appends a new member `name` to `list` without looking for one of that
// name first (the caller knows there is none) and returns it: a 32-bit
// integer holding `value`, or a byte array marked as a string holding the
// `len` characters at `text` (none of them zero) and a zero at index len.
// The same members member_find_atom and writes would make, in one step each.
Variable* member_append_long(MemberList* list, Atom name, int32_t value);
Variable* member_append_string(MemberList* list, Atom name, const char* text, size_t len);

// Replaces the member's handle (the old one is freed, position kept) or
// appends a new entry; the list takes ownership of `v`.
void member_set(MemberList* list, const char* name, Variable* v);

// Number of members whose value is defined.
int member_defined_count(const MemberList* list);

// Frees every member of `list` in order and leaves it empty.
void member_clear(MemberList* list);

// Frees every member of `to` in order, then moves the entries of `from`
// into it in their order, leaving `from` empty.  Both get new generations.
void member_take(MemberList* to, MemberList* from);

// ---- windows of the emulated machine ----------------------------------------

// Installs the function told when a body whose `windowed` flag is set is
// destroyed, before its storage is released, so that a window onto it dies
// with it.  Set once by the emulated machine when it maps its first window;
// a run that never maps one never calls anything.
void var_set_window_hook(void (*hook)(VarData* body));

// ---- body references (for the value semantics in data/value.cpp) ----------

inline void body_retain(VarData* b) { b->ref_count++; }

// Gives up one reference to b; the last one destroys it (body_release_last).
void body_release_last(VarData* b);
inline void body_release(VarData* b) {
  if (--b->ref_count == 0) body_release_last(b);
}

// Makes the row slot that the element handle `row` designates refer to
// `body` at `offset`: the old row body loses its parent link and a
// reference, the new one gains both.  Message 77 unless `body` has the
// dimension of a row of that array and its type.
void var_set_row(Variable* row, VarData* body, int offset);

// ---- fast paths for the engine ------------------------------------------
// Hot operators may test these and touch the inline scalar directly
// (v->body->u.l, v->body->u.f); everything else goes through the calls
// above.

// A plain scalar: not an element handle, and its body has no dimension.
inline bool var_is_plain_scalar(const Variable* v) { return !v->is_element && v->body->dims == 0; }
inline bool var_is_plain_int(const Variable* v) {
  return !v->is_element && v->body->dims == 0 && v->body->type == QEL_INT;
}
inline bool var_is_plain_float(const Variable* v) {
  return !v->is_element && v->body->dims == 0 && v->body->type == QEL_FLOAT;
}

// The address of element `index` of a plain view on a one-dimensional body
// when that element already exists (null otherwise: element handles, rows,
// indices outside the span).  For reads, and for writes into bodies that
// are not strings (a string write must go through var_set_elem_* for the
// string rule).
inline void* var_elem_fast(Variable* v, int index) {
  VarData* b = v->body;
  if (v->is_element || b->dims != 1) return nullptr;
  unsigned k = (unsigned)(v->index + index - b->low);
  if (k >= b->count) return nullptr;
  return b->u.storage + (size_t)k * b->elem_size;
}

// The first element of a plain view on a one-dimensional body whose base
// lies inside the span, so that resolving the view grows nothing, and
// through `avail` the number of elements from there to the body's end.
// Null otherwise (element handles, rows, scalars, no storage, a base
// outside the span); the caller then takes the general calls above.  A
// caller that may write a zero byte (or a zero byte over another) through
// the address calls var_forget_text first.
inline uint8_t* var_view_fast(const Variable* v, int* avail) {
  const VarData* b = v->body;
  if (v->is_element || b->dims != 1) return nullptr;
  unsigned k = (unsigned)(v->index - b->low);
  if (k >= b->count) return nullptr;
  *avail = (int)(b->count - k);
  return b->u.storage + (size_t)k * b->elem_size;
}

// ---- known text lengths -----------------------------------------------------
// A string body can remember where its text ends, so that appending to it
// (strcat, sprintf) costs the appended bytes, not a scan for the end.  The
// builtins that write a text note its length; every other change of the
// body's elements or shape through this interface updates or forgets it:
// an element write of the data layer follows it, var_elem_address forgets
// it (its callers may write), a raw write through var_view_fast that may
// move a zero byte calls var_forget_text, and a write through a window of
// the emulated machine calls body_forget_text (var_elem_fast is never used
// to write into a string body).

// The length of the text from the position of the plain view `v` when its
// body knows it, else -1.
inline int var_known_text_len(const Variable* v) {
  const VarData* b = v->body;
  if (!b->text_end || v->is_element || b->dims != 1 || !b->is_string) return -1;
  unsigned k = (unsigned)(v->index - b->low);
  unsigned end = b->text_end - 1u;
  if (k < b->text_from || k > end || end >= b->count || b->u.storage[end] != 0) return -1;
  return (int)(end - k);
}

// The same for slot k of the one-dimensional string body b.
inline int body_known_text_len(const VarData* b, unsigned k) {
  if (!b->text_end || b->dims != 1 || !b->is_string) return -1;
  unsigned end = b->text_end - 1u;
  if (k < b->text_from || k > end || end >= b->count || b->u.storage[end] != 0) return -1;
  return (int)(end - k);
}

// Notes that the text from slot k of the one-dimensional string body b is
// `len` characters long (slot k + len holds a zero, none before it).
inline void body_note_text_len(VarData* b, unsigned k, int len) {
  if (b->dims != 1 || !b->is_string || k >= b->count || k + (unsigned)len >= b->count) return;
  b->text_from = (uint16_t)k;
  b->text_end = (uint16_t)(k + (unsigned)len + 1);
}

// Makes v's body forget its known text.
inline void var_forget_text(Variable* v) { v->body->text_end = 0; }

// Makes body b forget its known text: for writers that reach its storage
// without a handle (the emulated machine's windows).
inline void body_forget_text(VarData* b) { b->text_end = 0; }

// No known text reaches a position (see var_text_start).
constexpr int kNoTextStart = INT32_MIN;

// Where the known text that reaches the position of the plain view `v`
// begins, as an element index of the body (which growth at the front does
// not move), when that is before v's position: the text lies over that
// position or ends there.  kNoTextStart otherwise.  Taken before a text is
// written from v's position on, it lets var_note_text_len keep the
// characters before that position as the start of the text (appending
// with strcpy(s + strlen(s), t)).
inline int var_text_start(const Variable* v) {
  const VarData* b = v->body;
  if (!b->text_end || (unsigned)(v->index - b->low) <= b->text_from) return kNoTextStart;
  if (var_known_text_len(v) < 0) return kNoTextStart;
  return b->low + b->text_from;
}

// var_known_text_len and var_text_start in one step.
inline int var_known_text_len(const Variable* v, int* start) {
  int n = var_known_text_len(v);
  *start = n >= 0 ? v->body->low + v->body->text_from : kNoTextStart;
  return n;
}

// Notes that the text from the position of the plain view `v` on a string
// body is `len` characters long: element len of the view is a zero and none
// comes before it.  With a `start` from var_text_start taken before the
// write (which changed nothing before v's position), the known text begins
// there instead.
inline void var_note_text_len(Variable* v, int len, int start = kNoTextStart) {
  VarData* b = v->body;
  if (v->is_element || b->dims != 1 || !b->is_string) return;
  unsigned k = (unsigned)(v->index - b->low);
  if (k >= b->count || k + (unsigned)len >= b->count) return;
  unsigned from = k;
  if (start != kNoTextStart) {
    long s = (long)start - b->low;
    if (s >= 0 && s <= (long)k) from = (unsigned)s;
  }
  b->text_from = (uint16_t)from;
  b->text_end = (uint16_t)(k + (unsigned)len + 1);
}
