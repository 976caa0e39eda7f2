// variable.cpp - handles, shared bodies, arrays that grow at both ends,
// rows with parent links, structures and the string flag.
//
// Storage layout of a body with dims >= 1 (u.storage):
//   dims 1:  count * elem_size bytes; byte-sized elements are followed by
//            one hidden zero byte that is not part of the span, so the C
//            string routines never run past the storage of a byte array.
//   dims 2+: count RowSlot records.
// The block itself is rounded up to a size class (alloc_bytes), so an array
// that grows a little at a time is moved only now and then.  The capacity
// follows from the count and slot size alone; nothing beyond the span is
// ever read as an element, and the span is exactly what a script sees.
// Every size is checked against the 65535-byte limit and every index
// against the signed 16-bit range before a body is changed; passing either
// ends the run with message 71.
#include "data/variable.h"

#include <bit>
#include <cstdint>
#include <cstring>
#include <unordered_set>
#include <vector>

#include "data/memory.h"
#include "data/numeric.h"
#include "driver/errors.h"

namespace {

// ---- record free lists ------------------------------------------------------
//
// Handles, bodies and the small list records come from free lists filled a
// block at a time.  Under AddressSanitizer every record is its own heap
// block so that a use after release is caught.

#if defined(__SANITIZE_ADDRESS__)
#define TOLVA_RECORD_POOLS 0
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define TOLVA_RECORD_POOLS 0
#endif
#endif
#ifndef TOLVA_RECORD_POOLS
#define TOLVA_RECORD_POOLS 1
#endif

template <class T>
class RecordPool {
 public:
  T* get() {
#if TOLVA_RECORD_POOLS
    if (!free_) refill();
    Free* f = free_;
    free_ = f->next;
    return reinterpret_cast<T*>(f);
#else
    return static_cast<T*>(mem_alloc(sizeof(T)));
#endif
  }
  void put(T* p) {
#if TOLVA_RECORD_POOLS
    Free* f = reinterpret_cast<Free*>(p);
    f->next = free_;
    free_ = f;
#else
    mem_free(p);
#endif
  }

 private:
  union Free {
    Free* next;
    alignas(T) unsigned char bytes[sizeof(T)];
  };
  static constexpr int kBlock = 256;
  void refill() {
    Free* block = static_cast<Free*>(mem_alloc(sizeof(Free) * kBlock));
    for (int i = 0; i < kBlock; i++) block[i].next = i + 1 < kBlock ? &block[i + 1] : nullptr;
    free_ = block;
  }
  Free* free_ = nullptr;
};

RecordPool<Variable> g_handles;
RecordPool<VarData> g_bodies;
RecordPool<MemberList> g_lists;
RecordPool<MemberEntry> g_entries;
RecordPool<ParentLink> g_links;

constexpr uint8_t kElemSize[5] = {1, sizeof(MemberList*), 1, 4, 8};
constexpr int kMaxStorage = 65535;
constexpr int kMaxDims = 255;

[[noreturn]] void fail_limit() { report_error(MSG_OUT_OF_MEMORY); }

// ---- conversions -----------------------------------------------------------

inline int32_t load_long(uint8_t type, const void* p) {
  switch (type) {
    case QEL_INT: {
      int32_t l;
      memcpy(&l, p, 4);
      return l;
    }
    case QEL_BYTE:
      return *static_cast<const uint8_t*>(p);
    case QEL_FLOAT: {
      double f;
      memcpy(&f, p, 8);
      return num::float_to_int(f);
    }
    default:
      return 0;
  }
}

inline double load_float(uint8_t type, const void* p) {
  switch (type) {
    case QEL_FLOAT: {
      double f;
      memcpy(&f, p, 8);
      return f;
    }
    case QEL_INT: {
      int32_t l;
      memcpy(&l, p, 4);
      return l;
    }
    case QEL_BYTE:
      return *static_cast<const uint8_t*>(p);
    default:
      return 0.0;
  }
}

inline uint8_t load_byte(uint8_t type, const void* p) { return (uint8_t)load_long(type, p); }

inline void store_long(uint8_t type, void* p, int32_t l) {
  switch (type) {
    case QEL_INT:
      memcpy(p, &l, 4);
      break;
    case QEL_BYTE:
      *static_cast<uint8_t*>(p) = (uint8_t)l;
      break;
    case QEL_FLOAT: {
      double f = l;
      memcpy(p, &f, 8);
      break;
    }
    default:
      break;
  }
}

inline void store_float(uint8_t type, void* p, double f) {
  switch (type) {
    case QEL_FLOAT:
      memcpy(p, &f, 8);
      break;
    case QEL_INT: {
      int32_t l = num::float_to_int(f);
      memcpy(p, &l, 4);
      break;
    }
    case QEL_BYTE:
      *static_cast<uint8_t*>(p) = num::float_to_byte(f);
      break;
    default:
      break;
  }
}

inline void store_byte(uint8_t type, void* p, uint8_t c) { store_long(type, p, c); }

// The byte a value becomes when stored into a byte body (for the string rule).
inline uint8_t byte_of_long(int32_t l) { return (uint8_t)l; }
inline uint8_t byte_of_float(double f) { return num::float_to_byte(f); }

// ---- bodies ----------------------------------------------------------------

inline int slot_size(const VarData* b) { return b->dims == 1 ? b->elem_size : (int)sizeof(RowSlot); }

// Bytes used by `count` slots of `b` (the hidden zero after bytes).
inline size_t storage_bytes(const VarData* b, int count) {
  size_t n = (size_t)count * slot_size(b);
  if (b->dims == 1 && b->elem_size == 1) n++;
  return n;
}

// The size of the block that holds `used` bytes of storage: 16, then the
// classes 2^k and 3 * 2^(k-1), so a block is at most half again as large as
// its contents and steady growth moves it a logarithmic number of times.
inline size_t round_capacity(size_t used) {
  if (used <= 16) return 16;
  size_t p = std::bit_ceil(used);
  size_t three_quarters = p - p / 4;
  return three_quarters >= used ? three_quarters : p;
}

// The block size for `count` slots of a body of `dims` dimensions and
// element size `elem_size` (0 for no block).
inline size_t alloc_bytes(int dims, int elem_size, int count) {
  if (count <= 0) return 0;
  size_t n = (size_t)count * (dims == 1 ? (size_t)elem_size : sizeof(RowSlot));
  if (dims == 1 && elem_size == 1) n++;
  return round_capacity(n);
}

// b's storage resized from the block of `old_bytes` to one of `new_bytes`
// (both from alloc_bytes); moved only when the size class changes.
inline uint8_t* resize_storage(uint8_t* st, size_t old_bytes, size_t new_bytes) {
  if (st && old_bytes == new_bytes) return st;
  return static_cast<uint8_t*>(mem_realloc(st, new_bytes));
}

// Zeroes n bytes at q; short runs with a few stores, as a library call
// costs more than they do.
inline void zero_bytes(uint8_t* q, size_t n) {
  if (n > 16) {
    memset(q, 0, n);
  } else if (n >= 8) {
    const uint64_t z = 0;
    memcpy(q, &z, 8);
    memcpy(q + n - 8, &z, 8);
  } else if (n >= 4) {
    const uint32_t z = 0;
    memcpy(q, &z, 4);
    memcpy(q + n - 4, &z, 4);
  } else if (n >= 2) {
    const uint16_t z = 0;
    memcpy(q, &z, 2);
    memcpy(q + n - 2, &z, 2);
  } else if (n == 1) {
    q[0] = 0;
  }
}

// The 65535-byte limit counts slots at the sizes a script's arrays have
// always had: a structure element is a 4-byte list reference and a row slot
// a 4-byte body reference with a 2-byte offset, whatever the host's pointer
// size makes of them in memory.
constexpr int kRowLimitSize = 6;
constexpr int kStructLimitSize = 4;

inline int limit_size(int dims, uint8_t type) {
  if (dims >= 2) return kRowLimitSize;
  return type == QEL_STRUCT ? kStructLimitSize : kElemSize[type];
}

inline void check_slots(long count, int dims, uint8_t type) {
  if (count * limit_size(dims, type) > kMaxStorage) fail_limit();
}

VarData* body_new() {
  VarData* b = g_bodies.get();
  memset(b, 0, sizeof *b);
  b->ref_count = 1;
  b->elem_size = 1;
  return b;
}

// The last generation given to a member list (see MemberList): every change
// takes the next value, so no value is given twice in a run.
uint64_t g_member_gen = 0;

inline void list_touch(MemberList* l) { l->gen = ++g_member_gen; }

}  // namespace

uint64_t g_member_epoch = 1;

// The entries of a long member list by name: open addressing over a power
// of two of slots, at most half of them used.  Holds the first entry of
// each name, as a search from the front finds it.
struct MemberIndex {
  uint32_t mask;  // slots - 1
  uint32_t used;
  MemberEntry** slots;
};

namespace {

// Lists longer than this are given an index.
constexpr uint16_t kIndexFrom = 24;

inline uint32_t atom_hash(Atom a) {
  uint64_t x = reinterpret_cast<uintptr_t>(a);
  return static_cast<uint32_t>((x * 0x9E3779B97F4A7C15ull) >> 32);
}

// The slot that holds `name`, or the empty slot where it would go.
inline MemberEntry** index_slot(const MemberIndex* x, Atom name) {
  uint32_t i = atom_hash(name) & x->mask;
  while (x->slots[i] && x->slots[i]->name != name) i = (i + 1) & x->mask;
  return &x->slots[i];
}

void index_put(MemberIndex* x, MemberEntry* e) {
  MemberEntry** slot = index_slot(x, e->name);
  if (*slot) return;  // an earlier entry of that name stays the one found
  *slot = e;
  x->used++;
}

// Makes or remakes the index of `l` with room for twice its entries.
void index_build(MemberList* l) {
  MemberIndex* x = l->index;
  if (!x) x = l->index = static_cast<MemberIndex*>(mem_alloc(sizeof(MemberIndex)));
  else mem_free(x->slots);
  uint32_t size = 64;
  while (size < 2u * l->count + 2) size *= 2;
  x->mask = size - 1;
  x->used = 0;
  x->slots = static_cast<MemberEntry**>(mem_alloc(size * sizeof(MemberEntry*)));
  memset(x->slots, 0, size * sizeof(MemberEntry*));
  for (MemberEntry* e = l->first; e; e = e->next) index_put(x, e);
}

void index_free(MemberList* l) {
  if (!l->index) return;
  mem_free(l->index->slots);
  mem_free(l->index);
  l->index = nullptr;
}

// The entry of `name` in `l`, or null.
inline MemberEntry* entry_of(const MemberList* l, Atom name) {
  if (l->index) return *index_slot(l->index, name);
  MemberEntry* e = l->first;
  while (e && e->name != name) e = e->next;
  return e;
}

MemberList* list_new() {
  MemberList* l = g_lists.get();
  l->first = l->last = nullptr;
  l->count = 0;
  l->index = nullptr;
  l->clean = 0;
  list_touch(l);
  return l;
}

// Frees every member of `l` (in order) and leaves it empty.
void list_clear(MemberList* l) {
  MemberEntry* e = l->first;
  l->first = l->last = nullptr;
  l->count = 0;
  index_free(l);
  list_touch(l);
  while (e) {
    MemberEntry* next = e->next;
    var_free(e->var);
    g_entries.put(e);
    e = next;
  }
}

void list_free(MemberList* l) {
  if (!l) return;
  list_clear(l);
  g_lists.put(l);
}

void link_add(VarData* row, VarData* parent, int index) {
  ParentLink* p = g_links.get();
  p->parent = parent;
  p->index = (int16_t)index;
  p->next = row->parents;
  row->parents = p;
}

void link_remove(VarData* row, VarData* parent, int index) {
  for (ParentLink** pp = &row->parents; *pp; pp = &(*pp)->next) {
    ParentLink* p = *pp;
    if (p->parent == parent && p->index == index) {
      *pp = p->next;
      g_links.put(p);
      return;
    }
  }
}

void body_raise(VarData* b, int target);
void body_set_type(VarData* b, uint8_t t);

// A fresh row for index `index` of `parent`: a new body of the parent's
// dimension less one and its type, linked to the parent.
VarData* fresh_row(VarData* parent, int index) {
  VarData* r = body_new();
  for (int d = 1; d < parent->dims; d++) body_raise(r, d);
  if (parent->type != QEL_UNKNOWN) body_set_type(r, parent->type);
  link_add(r, parent, index);
  return r;
}

// Initializes slots k .. k+n-1 of b's storage (already allocated).
void init_slots(VarData* b, int k, int n) {
  if (n <= 0) return;
  if (b->dims == 1) {
    memset(b->u.storage + (size_t)k * b->elem_size, 0, (size_t)n * b->elem_size);
    if (b->type == QEL_STRUCT)
      for (int i = 0; i < n; i++) b->u.structs[k + i] = list_new();
  } else {
    memset(b->u.rows + k, 0, sizeof(RowSlot) * n);
    for (int i = 0; i < n; i++) b->u.rows[k + i].body = fresh_row(b, b->low + k + i);
  }
}

// Releases what slots k .. k+n-1 of b's storage hold.
void release_slots(VarData* b, int k, int n) {
  if (n <= 0 || !b->u.storage) return;
  if (b->dims == 1) {
    if (b->type == QEL_STRUCT)
      for (int i = 0; i < n; i++) {
        list_free(b->u.structs[k + i]);
        b->u.structs[k + i] = nullptr;
      }
  } else {
    for (int i = 0; i < n; i++) {
      RowSlot& s = b->u.rows[k + i];
      if (!s.body) continue;
      VarData* r = s.body;
      s.body = nullptr;
      link_remove(r, b, b->low + k + i);
      body_release(r);
    }
  }
}

void (*g_window_hook)(VarData*) = nullptr;

void body_destroy(VarData* b) {
  if (b->windowed) g_window_hook(b);
  if (b->dims == 0) {
    if (b->type == QEL_STRUCT) list_free(b->u.members);
  } else if (b->u.storage) {
    release_slots(b, 0, b->count);
    mem_free(b->u.storage);
  }
  while (b->parents) {
    ParentLink* p = b->parents;
    b->parents = p->next;
    g_links.put(p);
  }
  g_bodies.put(b);
}

// Raises b by one dimension when its dims is below `target` (see the
// header essay: rows are raised with it and its parents raised above it).
void body_raise(VarData* b, int target) {
  if (b->dims >= target) return;
  b->text_end = 0;
  int d = b->dims;
  if (d + 1 > kMaxDims) fail_limit();
  if (d == 0) {
    uint8_t* st = static_cast<uint8_t*>(mem_alloc(alloc_bytes(1, b->elem_size, 1)));
    if (b->type == QEL_STRUCT) list_free(b->u.members);
    b->dims = 1;
    b->u.storage = st;
    b->count = 1;
    b->low = 0;
    if (b->elem_size == 1) st[1] = 0;
    init_slots(b, 0, 1);
  } else if (d == 1) {
    check_slots(b->count, 2, b->type);
    release_slots(b, 0, b->count);
    size_t old_bytes = alloc_bytes(1, b->elem_size, b->count);
    b->dims = (uint8_t)(d + 1);
    if (b->count) {
      b->u.storage = resize_storage(b->u.storage, old_bytes, alloc_bytes(b->dims, b->elem_size, b->count));
      init_slots(b, 0, b->count);
    } else {
      mem_free(b->u.storage);
      b->u.storage = nullptr;
    }
  } else {
    b->dims = (uint8_t)(d + 1);
    for (int k = 0; k < b->count; k++)
      if (b->u.rows[k].body) body_raise(b->u.rows[k].body, d);
  }
  for (ParentLink* p = b->parents; p; p = p->next) body_raise(p->parent, d + 2);
}

// Calls `visit` on b and on every body linked to it through parent links and
// row slots, each once; the walk goes on from a body only when `visit`
// returns true.  A raise, a type change or a string mark spreads over such
// a group of bodies, so the limits are checked over it before any of them
// changes.
template <class F>
void walk_linked(VarData* b, F visit) {
  if (!visit(b) || (!b->parents && (b->dims < 2 || !b->u.storage))) return;
  std::unordered_set<VarData*> seen{b};
  std::vector<VarData*> todo;
  for (VarData* x = b;;) {
    for (ParentLink* p = x->parents; p; p = p->next)
      if (seen.insert(p->parent).second) todo.push_back(p->parent);
    if (x->dims >= 2 && x->u.storage)
      for (int k = 0; k < x->count; k++) {
        VarData* r = x->u.rows[k].body;
        if (r && seen.insert(r).second) todo.push_back(r);
      }
    do {
      if (todo.empty()) return;
      x = todo.back();
      todo.pop_back();
    } while (!visit(x));
  }
}

// Raises b to `dims` dimensions, with everything linked to it.  Every linked
// body gains the same number of dimensions, and a one-dimensional body
// turns its elements into row slots, so both limits are checked first.
void body_raise_to(VarData* b, int dims) {
  if (dims > kMaxDims) fail_limit();
  if (b->dims >= dims) return;
  const int steps = dims - b->dims;
  walk_linked(b, [steps](VarData* x) {
    if (x->dims + steps > kMaxDims) fail_limit();
    if (x->dims == 1) check_slots(x->count, 2, x->type);
    return true;
  });
  while (b->dims < dims) body_raise(b, b->dims + 1);
}

// Changes b's type to t, resetting its elements; parents and rows follow.
void body_set_type(VarData* b, uint8_t t) {
  if (b->type == t) return;
  uint8_t size = kElemSize[t];
  if (b->dims == 1) check_slots(b->count, 1, t);
  uint8_t old = b->type;
  b->text_end = 0;
  const size_t old_bytes = alloc_bytes(b->dims, b->elem_size, b->count);
  if (b->dims == 1 && old == QEL_STRUCT) release_slots(b, 0, b->count);
  if (b->dims == 0 && old == QEL_STRUCT) list_free(b->u.members);
  b->type = t;
  b->elem_size = size;
  if (t != QEL_BYTE) b->is_string = 0;
  for (ParentLink* p = b->parents; p; p = p->next) body_set_type(p->parent, t);
  if (b->dims == 0) {
    memset(&b->u, 0, sizeof b->u);
    if (t == QEL_STRUCT) b->u.members = list_new();
  } else if (b->dims == 1) {
    if (b->count) {
      b->u.storage = resize_storage(b->u.storage, old_bytes, alloc_bytes(1, size, b->count));
      if (size == 1) b->u.storage[b->count] = 0;
      init_slots(b, 0, b->count);
    }
  } else {
    for (int k = 0; k < b->count; k++)
      if (b->u.rows[k].body) body_set_type(b->u.rows[k].body, t);
  }
}

// body_set_type after checking that every linked body that changes type
// still fits the size limit.
void body_set_type_checked(VarData* b, uint8_t t) {
  walk_linked(b, [t](VarData* x) {
    if (x->type == t) return false;
    if (x->dims == 1) check_slots(x->count, 1, t);
    return true;
  });
  body_set_type(b, t);
}

// body_grow_end for slots of other sizes than one byte.
[[gnu::noinline]] void body_grow_end_wide(VarData* b, int last) {
  const int oc = b->count;
  const int nc = last - b->low + 1;
  check_slots(nc, 1, b->type);
  // The block moves only when the new slots do not fit its size class.
  const size_t es = b->elem_size, hidden = es == 1 ? 1 : 0;
  const size_t need = (size_t)nc * es + hidden;
  if (need > round_capacity((size_t)oc * es + hidden))
    b->u.storage = static_cast<uint8_t*>(mem_realloc(b->u.storage, round_capacity(need)));
  b->count = (uint16_t)nc;
  if (b->type == QEL_STRUCT)
    init_slots(b, oc, nc - oc);
  else
    zero_bytes(b->u.storage + (size_t)oc * es, (size_t)(nc - oc) * es);
  if (hidden) b->u.storage[nc] = 0;
}

// b's byte storage moved to the block for `used` bytes.
[[gnu::noinline]] void move_bytes(VarData* b, size_t used) {
  b->u.storage = static_cast<uint8_t*>(mem_realloc(b->u.storage, round_capacity(used)));
}

// Grows the one-dimensional body b (count > 0) at its end so that its span
// reaches index `last` (above its highest index).
inline void body_grow_end(VarData* b, int last) {
  if (last > INT16_MAX) fail_limit();
  if (b->elem_size != 1) return body_grow_end_wide(b, last);
  // Byte slots (bytes, or not yet typed): one byte each and the hidden
  // zero after them, which the new slots' zeroes move along.
  const int oc = b->count;
  const int nc = last - b->low + 1;
  if (nc > kMaxStorage) fail_limit();
  if ((size_t)nc + 1 > round_capacity((size_t)oc + 1)) move_bytes(b, (size_t)nc + 1);
  b->count = (uint16_t)nc;
  zero_bytes(b->u.storage + oc, (size_t)(nc - oc) + 1);
}

// Makes b's span cover the n indices from `first` on; with `cut`, exactly
// that range (n may then be 0).  b has at least one dimension.
void body_cover_slow(VarData* b, int first, int n, bool cut) {
  b->text_end = 0;  // slots may move
  const int ol = b->low, oc = b->count, oh = ol + oc - 1;
  const int last = first + n - 1;
  // The common case: a one-dimensional body grows at its end.
  if (!cut && b->dims == 1 && oc > 0 && first >= ol && last > oh) return body_grow_end(b, last);
  int nl, nh;
  if (cut) {
    nl = first;
    nh = last;
  } else {
    nl = first < ol ? first : ol;
    nh = last > oh ? last : oh;
  }
  if (nl < INT16_MIN || nh > INT16_MAX || first < INT16_MIN || last > INT16_MAX) fail_limit();
  const int nc = nh - nl + 1 > 0 ? nh - nl + 1 : 0;
  const int slot = slot_size(b);
  if (nc > oc) check_slots(nc, b->dims, b->type);
  if (nc == 0) nh = nl - 1;
  if (nl == ol && nc == oc) return;

  // The old slots kept: indices kl .. kh.
  int kl = nl > ol ? nl : ol, kh = nh < oh ? nh : oh;
  int keep = kh >= kl ? kh - kl + 1 : 0;
  if (keep == 0) {
    release_slots(b, 0, oc);
  } else {
    release_slots(b, 0, kl - ol);
    release_slots(b, kh - ol + 1, oh - kh);
  }
  uint8_t* st = b->u.storage;
  if (nc == 0) {
    mem_free(st);
    st = nullptr;
  } else {
    if (keep && kl > ol) memmove(st, st + (size_t)(kl - ol) * slot, (size_t)keep * slot);
    st = resize_storage(st, alloc_bytes(b->dims, b->elem_size, oc), alloc_bytes(b->dims, b->elem_size, nc));
    if (keep && kl > nl) memmove(st + (size_t)(kl - nl) * slot, st, (size_t)keep * slot);
    if (b->dims == 1 && b->elem_size == 1) st[nc] = 0;
  }
  b->u.storage = st;
  b->low = (int16_t)nl;
  b->count = (uint16_t)nc;
  if (keep) {
    init_slots(b, 0, kl - nl);
    init_slots(b, kh - nl + 1, nh - kh);
  } else {
    init_slots(b, 0, nc);
  }
}

inline void body_cover(VarData* b, int i) {
  if ((unsigned)(i - b->low) >= b->count) {
    if (b->dims == 1 && b->count && i > b->low)
      body_grow_end(b, i);
    else
      body_cover_slow(b, i, 1, false);
  }
}

// The string rule: a flagged byte body whose last slot is not zero grows by
// one zero byte.
inline void string_rule(VarData* b) {
  if (b->is_string && b->dims == 1 && b->count && b->u.storage[b->count - 1] != 0)
    body_grow_end(b, b->low + b->count);
}

// Covers index i of b before a write; when the written byte `c` will sit in
// the last slot of a string body, the terminating zero is made room for in
// the same step, so a failing limit changes nothing.
inline void cover_for_write(VarData* b, int i, int n, bool last_nonzero) {
  int last = i + n - 1;
  if (b->is_string && last_nonzero && b->dims == 1 && last >= b->low + (int)b->count - 1) n++;
  if (b->count == 0 || i < b->low || i + n - 1 > b->low + (int)b->count - 1) {
    if (b->dims == 1 && b->count && i >= b->low)
      body_grow_end(b, i + n - 1);
    else
      body_cover_slow(b, i, n, false);
  }
}

// Keeps a string body's known text (see var_known_text_len) right after
// byte `c` was written into slot k and the string rule applied.
inline void follow_text(VarData* b, unsigned k, uint8_t c) {
  if (!b->text_end) return;
  unsigned end = b->text_end - 1u;
  if (k < b->text_from || k > end) return;
  if (k < end) {
    if (c == 0) b->text_end = (uint16_t)(k + 1);
    return;
  }
  if (c == 0) return;
  // The terminator was overwritten: the text now ends at the next slot if
  // that holds a zero (as the string rule leaves it after the last slot).
  if (k + 1 < b->count && b->u.storage[k + 1] == 0)
    b->text_end = (uint16_t)(k + 2);
  else
    b->text_end = 0;
}

// follow_text for a write through the resolved body b at address p.
inline void follow_write(VarData* b, const void* p, uint8_t c) {
  if (b->text_end && b->is_string && b->dims == 1)
    follow_text(b, (unsigned)(static_cast<const uint8_t*>(p) - b->u.storage), c);
}

// body_mark_string after checking that the terminating zero the string rule
// may add to each body it marks still fits the limits.
void body_mark_string(VarData* b);
void body_mark_string_checked(VarData* b) {
  walk_linked(b, [](VarData* x) {
    if (x->is_string || x->type != QEL_BYTE) return false;
    if (x->dims == 1 && x->count && x->u.storage[x->count - 1] != 0) {
      if (x->low + x->count > INT16_MAX) fail_limit();
      check_slots(x->count + 1L, 1, QEL_BYTE);
    }
    return true;
  });
  body_mark_string(b);
}

void body_mark_string(VarData* b) {
  if (b->is_string || b->type != QEL_BYTE) return;
  b->is_string = 1;
  b->text_end = 0;
  for (ParentLink* p = b->parents; p; p = p->next) body_mark_string(p->parent);
  if (b->dims == 0 || !b->u.storage) return;
  if (b->dims == 1)
    string_rule(b);
  else
    for (int k = 0; k < b->count; k++)
      if (b->u.rows[k].body) body_mark_string(b->u.rows[k].body);
}

inline int check_index(long i) {
  if (i < INT16_MIN || i > INT16_MAX) fail_limit();
  return (int)i;
}

Variable* handle_new(VarData* b, int index, bool element) {
  Variable* v = g_handles.get();
  v->refs = 1;
  v->name = nullptr;
  v->body = b;
  v->index = (int16_t)index;
  v->is_element = element;
  return v;
}

// The resolved body and index of a view (or of a designated element).
inline VarData* resolve(Variable* v, int* index) {
  VarData* b = v->body;
  int i = v->index;
  if (v->is_element) {
    body_cover(b, i);
    if (b->dims >= 2) {
      const RowSlot& s = b->u.rows[i - b->low];
      b = s.body;
      i = s.offset;
    }
  }
  if (b->dims >= 1 && b->u.storage) body_cover(b, i);
  *index = i;
  return b;
}

// Address of element i of a one-dimensional body b (computed without
// pointer arithmetic outside the block).
inline void* elem_at(VarData* b, int i) {
  return reinterpret_cast<void*>(reinterpret_cast<uintptr_t>(b->u.storage) +
                                 (uintptr_t)(intptr_t)(i - b->low) * b->elem_size);
}

// The scalar value a handle of visible dimension 0 designates, or null
// (arrays, rows).  Grows an element handle's body to cover its element.
inline void* scalar_place(Variable* v, VarData** body) {
  VarData* b = v->body;
  *body = b;
  if (!v->is_element) return b->dims == 0 ? &b->u : nullptr;
  body_cover(b, v->index);
  if (b->dims != 1) return nullptr;
  return elem_at(b, v->index);
}

// Element `index` of view v for reading: the body covers it and is plain.
inline void* elem_for_read(Variable* v, int index, VarData** body) {
  int base;
  VarData* b = resolve(v, &base);
  *body = b;
  if (b->dims != 1) return nullptr;
  int i = check_index((long)base + index);
  body_cover(b, i);
  return elem_at(b, i);
}

inline void* elem_for_write(Variable* v, int index, bool nonzero, VarData** body) {
  int base;
  VarData* b = resolve(v, &base);
  *body = b;
  if (b->dims != 1) return nullptr;
  int i = check_index((long)base + index);
  cover_for_write(b, i, 1, nonzero);
  return elem_at(b, i);
}

}  // namespace

// ---- body references --------------------------------------------------------

void var_set_window_hook(void (*hook)(VarData* body)) { g_window_hook = hook; }


// A body's destruction releases what it holds, which may end further
// bodies: a chain of structures or rows millions of links long.  Those are
// queued and destroyed here one after another, so the depth of a chain
// never becomes depth of the C++ stack.
namespace {
std::vector<VarData*> g_doomed;
bool g_destroying = false;
}  // namespace

void body_release_last(VarData* b) {
  // A scalar number or byte holds no other body: it goes back to the pool
  // at once, without the queue.
  if (b->dims == 0 && b->type != QEL_STRUCT && !b->windowed && !b->parents) {
    g_bodies.put(b);
    return;
  }
  if (g_destroying) {
    g_doomed.push_back(b);
    return;
  }
  g_destroying = true;
  body_destroy(b);
  while (!g_doomed.empty()) {
    VarData* d = g_doomed.back();
    g_doomed.pop_back();
    body_destroy(d);
  }
  g_destroying = false;
}

// ---- creation and release ---------------------------------------------------

Variable* var_new(const char* name, VarType type, int dims) {
  VarData* b = body_new();
  Variable* v = handle_new(b, 0, false);
  if (type == QEL_UNKNOWN && dims <= 0 && !name) return v;  // the common temporary
  if (dims > 0) body_raise_to(b, dims);
  body_set_type(b, type);
  if (name) v->name = text_dup(name);
  return v;
}

Variable* var_new_long(int32_t value) {
  VarData* b = body_new();
  b->type = QEL_INT;
  b->elem_size = 4;
  b->u.l = value;
  return handle_new(b, 0, false);
}

Variable* var_new_float(double value) {
  VarData* b = body_new();
  b->type = QEL_FLOAT;
  b->elem_size = 8;
  b->u.f = value;
  return handle_new(b, 0, false);
}

Variable* var_new_byte(uint8_t value) {
  VarData* b = body_new();
  b->type = QEL_BYTE;
  b->u.b = value;
  return handle_new(b, 0, false);
}

void var_free(Variable* v) {
  if (!v) return;
  if (v->refs > 1) {
    v->refs--;
    return;
  }
  if (v->name) mem_free(v->name);
  body_release(v->body);
  g_handles.put(v);
}

Variable* var_view(Variable* v, int offset) {
  VarData* b = v->body;
  int base = v->index;
  if (v->is_element) {
    // An element of a one-dimensional array: that array from the element
    // on.  A row: the row body, from its offset moved by `offset`.
    bool row = var_dims(v) != 0;
    b = resolve(v, &base);
    if (!row) {
      body_retain(b);
      return handle_new(b, base, false);
    }
  }
  if (b->dims != 0) {
    base = check_index((long)base + offset);
    body_cover(b, base);
  }
  body_retain(b);
  return handle_new(b, base, false);
}

bool var_assign_view(Variable* d, Variable* v, int offset) {
  VarData* b = v->body;
  VarData* db = d->body;
  if (v->is_element || d->is_element || b->dims == 0 || b->type == QEL_UNKNOWN ||
      db->dims != b->dims || db->type != b->type || db->parents || db->windowed)
    return false;
  int base = check_index((long)v->index + offset);
  body_cover(b, base);
  if (b->u.storage && (unsigned)(base - b->low) >= b->count) return false;  // (kept safe)
  body_retain(b);
  d->body = b;
  d->index = (int16_t)base;
  body_release(db);
  return true;
}

VarData* var_element_ref(Variable* v, int index, int* at) {
  if (var_dims(v) == 0) {
    // The scalar becomes a one-element array at index 0 (an element, a
    // fresh row at offset 0); that array must be able to cover the index
    // before anything is raised.
    long i = (long)(v->is_element ? 0 : v->index) + index;
    check_index(i);
    check_slots(i < 0 ? 1 - i : 1 + i, 1, v->body->type);
    body_raise_to(v->body, v->body->dims + 1);
  }
  int base;
  VarData* b = resolve(v, &base);
  int i = check_index((long)base + index);
  if (b->dims == 0) body_raise(b, 1);  // a row cleared to a scalar cannot occur; kept safe
  body_cover(b, i);
  body_retain(b);
  *at = i;
  return b;
}

Variable* var_element_of(VarData* b, int at) { return handle_new(b, at, true); }

Variable* var_element(Variable* v, int index) {
  int at;
  VarData* b = var_element_ref(v, index, &at);
  return handle_new(b, at, true);
}

Variable* var_share(const Variable* v) {
  body_retain(v->body);
  return handle_new(v->body, v->index, v->is_element);
}

// ---- type and shape ---------------------------------------------------------

void var_set_shape(Variable* v, VarType type, int dims) {
  int vd = var_dims(v);
  VarData* b = v->body;
  if (b->type == type && vd == dims) return;
  if (dims < 0 || dims + (v->is_element ? 1 : 0) > kMaxDims) fail_limit();
  if (b->type == QEL_UNKNOWN) {
    int need = dims - vd;
    if (need < 0) report_error(MSG_LOWER_DIMENSION);
    if (need > 0) body_raise_to(b, b->dims + need);
    body_set_type_checked(b, type);
    return;
  }
  if (v->is_element) report_error(MSG_ELEMENT_TYPE_CHANGE);
  VarData* nb = body_new();
  if (dims > 0) body_raise_to(nb, dims);
  body_set_type(nb, type);
  body_release(b);
  v->body = nb;
  v->index = 0;
}

void var_undefine(Variable* v) {
  VarData* b = v->body;
  if (b->type == QEL_UNKNOWN) return;
  g_member_epoch++;
  if (b->type == QEL_STRUCT && var_dims(v) == 0) {
    MemberList* l = var_members(v);
    if (l) list_clear(l);
  }
  if (v->is_element) return;
  v->body = body_new();
  v->index = 0;
  body_release(b);
}

bool var_is_defined(const Variable* v, bool report) {
  if (v->body->type != QEL_UNKNOWN) return true;
  if (report) {
    if (v->name) report_error(MSG_VARIABLE_UNDEFINED, v->name);
    report_error(MSG_NO_VALUE);
  }
  return false;
}

bool var_is_null(Variable* v) {
  if (var_dims(v) != 0) {
    int i;
    VarData* b = resolve(v, &i);
    return b->dims == 0 ? false : b->u.storage == nullptr;
  }
  uint8_t t = v->body->type;
  if (t == QEL_UNKNOWN || t == QEL_STRUCT) return false;
  return var_get_long(v) == 0;
}

bool var_truth(Variable* v) {
  var_is_defined(v, true);
  if (var_dims(v) != 0) return !var_is_null(v);
  switch (v->body->type) {
    case QEL_STRUCT:
      report_error(MSG_STRUCTURE_AS_BOOLEAN);
    case QEL_FLOAT: {
      double f = var_get_float(v);
      return f < 0.0 || f > 0.0;
    }
    default:
      return var_get_long(v) != 0;
  }
}

void var_mark_string(Variable* v) { body_mark_string_checked(v->body); }

void var_clear(Variable* v) {
  int i;
  VarData* b = resolve(v, &i);
  if (b->dims == 0 || !b->u.storage) return;
  g_member_epoch++;
  release_slots(b, 0, b->count);
  mem_free(b->u.storage);
  b->u.storage = nullptr;
  b->count = 0;
  b->text_end = 0;
}

// ---- scalar values ----------------------------------------------------------

uint8_t var_get_byte(Variable* v) {
  VarData* b = v->body;
  if (!v->is_element && b->dims == 0 && b->type == QEL_BYTE) return b->u.b;
  void* p = scalar_place(v, &b);
  return p ? load_byte(b->type, p) : 0;
}

int32_t var_get_long(Variable* v) {
  VarData* b = v->body;
  if (!v->is_element && b->dims == 0) {
    if (b->type == QEL_INT) return b->u.l;
    return load_long(b->type, &b->u);
  }
  void* p = scalar_place(v, &b);
  return p ? load_long(b->type, p) : 0;
}

double var_get_float(Variable* v) {
  VarData* b = v->body;
  if (!v->is_element && b->dims == 0) {
    if (b->type == QEL_FLOAT) return b->u.f;
    return load_float(b->type, &b->u);
  }
  void* p = scalar_place(v, &b);
  return p ? load_float(b->type, p) : 0.0;
}

void var_set_byte(Variable* v, uint8_t value) {
  VarData* b = v->body;
  if (!v->is_element) {
    if (b->dims == 0) store_byte(b->type, &b->u, value);
    return;
  }
  if (b->dims != 1) return;
  cover_for_write(b, v->index, 1, value != 0);
  void* p = elem_at(b, v->index);
  store_byte(b->type, p, value);
  string_rule(b);
  follow_write(b, p, value);
}

void var_set_long(Variable* v, int32_t value) {
  VarData* b = v->body;
  if (!v->is_element) {
    if (b->dims == 0) {
      if (b->type == QEL_INT)
        b->u.l = value;
      else
        store_long(b->type, &b->u, value);
    }
    return;
  }
  if (b->dims != 1) return;
  cover_for_write(b, v->index, 1, byte_of_long(value) != 0);
  void* p = elem_at(b, v->index);
  store_long(b->type, p, value);
  string_rule(b);
  follow_write(b, p, byte_of_long(value));
}

void var_set_float(Variable* v, double value) {
  VarData* b = v->body;
  if (!v->is_element) {
    if (b->dims == 0) {
      if (b->type == QEL_FLOAT)
        b->u.f = value;
      else
        store_float(b->type, &b->u, value);
    }
    return;
  }
  if (b->dims != 1) return;
  cover_for_write(b, v->index, 1, byte_of_float(value) != 0);
  void* p = elem_at(b, v->index);
  store_float(b->type, p, value);
  string_rule(b);
  follow_write(b, p, byte_of_float(value));
}

// ---- elements of views ------------------------------------------------------

// The slot of element `index` of a plain view on a one-dimensional body
// when it already exists, else null.
static inline uint8_t* plain_slot(Variable* v, int index) {
  VarData* b = v->body;
  if (v->is_element || b->dims != 1) return nullptr;
  // Unsigned, so that any int index is safe; the slow path rejects it.
  unsigned k = (unsigned)v->index + (unsigned)index - (unsigned)b->low;
  if (k >= b->count) return nullptr;
  return b->u.storage + (size_t)k * b->elem_size;
}

// A read after the end of a plain view on a one-dimensional body whose
// base lies inside the span: the body grows to cover the element, as the
// general path would, and the new slot is answered.  Null when that case
// does not apply (the general path then also handles the limits).
static inline uint8_t* grown_slot(Variable* v, int index) {
  VarData* b = v->body;
  if (v->is_element || b->dims != 1) return nullptr;
  if ((unsigned)v->index - (unsigned)b->low >= b->count) return nullptr;
  long i = (long)v->index + index;
  if (i <= (long)b->low + b->count - 1 || i > INT16_MAX) return nullptr;
  body_grow_end(b, (int)i);
  return b->u.storage + (size_t)(i - b->low) * b->elem_size;
}

uint8_t var_get_elem_byte(Variable* v, int index) {
  if (uint8_t* p = plain_slot(v, index)) return load_byte(v->body->type, p);
  if (uint8_t* p = grown_slot(v, index)) return load_byte(v->body->type, p);
  VarData* b;
  void* p = elem_for_read(v, index, &b);
  return p ? load_byte(b->type, p) : 0;
}

int32_t var_get_elem_long(Variable* v, int index) {
  if (uint8_t* p = plain_slot(v, index)) return load_long(v->body->type, p);
  if (uint8_t* p = grown_slot(v, index)) return load_long(v->body->type, p);
  VarData* b;
  void* p = elem_for_read(v, index, &b);
  return p ? load_long(b->type, p) : 0;
}

double var_get_elem_float(Variable* v, int index) {
  if (uint8_t* p = plain_slot(v, index)) return load_float(v->body->type, p);
  if (uint8_t* p = grown_slot(v, index)) return load_float(v->body->type, p);
  VarData* b;
  void* p = elem_for_read(v, index, &b);
  return p ? load_float(b->type, p) : 0.0;
}

// The slot of element `index` of a plain view on a one-dimensional string
// body when writing a byte there (`nonzero` or not) grows nothing: the
// view's base and the element lie inside the span, and a nonzero byte does
// not go into the last slot.  Null otherwise.  The write then only stores
// the byte and applies the string rule.
static inline uint8_t* string_slot(Variable* v, int index, bool nonzero) {
  VarData* b = v->body;
  if (v->is_element || b->dims != 1) return nullptr;
  unsigned base = (unsigned)v->index - (unsigned)b->low;
  unsigned k = base + (unsigned)index;
  if (base >= b->count || k >= b->count || (nonzero && k == b->count - 1u)) return nullptr;
  return b->u.storage + k;
}

// The slot for a nonzero byte written at or after the last slot of a plain
// view on a one-dimensional string body whose base lies inside the span:
// the body first grows to hold the byte and a terminating zero after it,
// as the general path would grow it.  Null when that case does not apply
// (the general path then also handles the limits).
static inline uint8_t* string_append_slot(Variable* v, int index) {
  VarData* b = v->body;
  if (v->is_element || b->dims != 1) return nullptr;
  if ((unsigned)v->index - (unsigned)b->low >= b->count) return nullptr;
  long i = (long)v->index + index;
  long high = (long)b->low + b->count - 1;
  if (i < high || i >= INT16_MAX) return nullptr;
  body_grow_end(b, (int)i + 1);
  return b->u.storage + (i - b->low);
}

void var_set_elem_byte(Variable* v, int index, uint8_t value) {
  if (!v->body->is_string) {
    if (uint8_t* p = plain_slot(v, index)) return store_byte(v->body->type, p, value);
  } else if (uint8_t* p = string_slot(v, index, value != 0)) {
    *p = value;
    string_rule(v->body);
    follow_write(v->body, p, value);
    return;
  } else if (value != 0) {
    if (uint8_t* q = string_append_slot(v, index)) {
      *q = value;
      follow_write(v->body, q, value);
      return;
    }
  }
  VarData* b;
  void* p = elem_for_write(v, index, value != 0, &b);
  if (!p) return;
  store_byte(b->type, p, value);
  string_rule(b);
  follow_write(b, p, value);
}

void var_set_elem_long(Variable* v, int index, int32_t value) {
  if (!v->body->is_string) {
    if (uint8_t* p = plain_slot(v, index)) return store_long(v->body->type, p, value);
  } else if (uint8_t* p = string_slot(v, index, byte_of_long(value) != 0)) {
    *p = byte_of_long(value);
    string_rule(v->body);
    follow_write(v->body, p, byte_of_long(value));
    return;
  } else if (byte_of_long(value) != 0) {
    if (uint8_t* q = string_append_slot(v, index)) {
      *q = byte_of_long(value);
      follow_write(v->body, q, byte_of_long(value));
      return;
    }
  }
  VarData* b;
  void* p = elem_for_write(v, index, byte_of_long(value) != 0, &b);
  if (!p) return;
  store_long(b->type, p, value);
  string_rule(b);
  follow_write(b, p, byte_of_long(value));
}

void var_set_elem_float(Variable* v, int index, double value) {
  if (!v->body->is_string)
    if (uint8_t* p = plain_slot(v, index)) return store_float(v->body->type, p, value);
  VarData* b;
  void* p = elem_for_write(v, index, byte_of_float(value) != 0, &b);
  if (!p) return;
  store_float(b->type, p, value);
  string_rule(b);
  follow_write(b, p, byte_of_float(value));
}

void var_put_elems(Variable* v, const void* src, int index, int count) {
  if (count <= 0) return;
  v->body->text_end = 0;
  {
    // A plain view whose base and target elements exist already, unless a
    // nonzero byte lands in the last slot of a string: nothing grows, so
    // the elements are copied in place and the string rule applied.
    VarData* b = v->body;
    if (!v->is_element && b->dims == 1 && b->type != QEL_STRUCT) {
      unsigned base = (unsigned)v->index - (unsigned)b->low;
      unsigned k = base + (unsigned)index;
      if (base < b->count && k < b->count && (unsigned)count <= b->count - k) {
        const size_t es = b->elem_size;
        bool last_nonzero = es == 1 && static_cast<const uint8_t*>(src)[count - 1] != 0;
        if (!(b->is_string && last_nonzero && k + (unsigned)count == b->count)) {
          memmove(b->u.storage + (size_t)k * es, src, (size_t)count * es);
          string_rule(b);
          return;
        }
      }
    }
  }
  int base;
  VarData* b = resolve(v, &base);
  if (b->dims != 1 || b->type == QEL_STRUCT) return;
  b->text_end = 0;
  int i = check_index((long)base + index);
  check_index((long)i + count - 1);
  size_t bytes = (size_t)count * b->elem_size;
  // The source may lie inside this very storage, which growing can move.
  uintptr_t s = reinterpret_cast<uintptr_t>(src);
  uintptr_t st = reinterpret_cast<uintptr_t>(b->u.storage);
  bool inside = b->u.storage && s >= st && s < st + storage_bytes(b, b->count);
  uintptr_t src_off = s - st;
  int old_low = b->low;
  bool last_nonzero = b->elem_size == 1 && static_cast<const uint8_t*>(src)[count - 1] != 0;
  cover_for_write(b, i, count, last_nonzero);
  // Growth at the front moved the old elements up.
  src_off += (uintptr_t)(old_low - b->low) * b->elem_size;
  const void* from =
      inside ? reinterpret_cast<const void*>(reinterpret_cast<uintptr_t>(b->u.storage) + src_off) : src;
  memmove(elem_at(b, i), from, bytes);
  string_rule(b);
}

void* var_elem_address(Variable* v, int index) {
  int base;
  VarData* b = resolve(v, &base);
  b->text_end = 0;  // the caller may write through the address
  if (b->dims == 0) return &b->u;
  // Row slots are never handed out: raw writes there would break the links.
  if (b->dims >= 2 || !b->u.storage) return nullptr;
  return elem_at(b, base + index);
}

void* var_data_address(Variable* v) { return var_elem_address(v, 0); }

int var_span(Variable* v, int* low_out) {
  int base;
  VarData* b = resolve(v, &base);
  if (low_out) *low_out = b->low - base;
  return b->count + b->low - base - 1;
}

void var_set_span(Variable* v, int low, int high) {
  int base;
  VarData* b = resolve(v, &base);
  if (b->dims == 0) return;
  long first = (long)base + low, last = (long)base + high;
  check_index(first);
  int n = last >= first ? (int)(check_index(last) - first + 1) : 0;
  g_member_epoch++;  // (a view's base may fall outside the span)
  body_cover_slow(b, (int)first, n, true);
}

void var_resolve(Variable* v, VarData** body, int* index) { *body = resolve(v, index); }

// ---- structures -------------------------------------------------------------

MemberList* var_members(Variable* v) {
  VarData* b = v->body;
  if (b->type != QEL_STRUCT) return nullptr;
  if (!v->is_element) return b->dims == 0 ? b->u.members : nullptr;
  if (b->dims != 1) return nullptr;
  body_cover(b, v->index);
  return b->u.structs[v->index - b->low];
}

namespace {

// Links `v` as the last member of `list` under `name` and returns its
// entry; the caller has checked the count.
// Links `v` as the last member of `list` under `name`; one without a value
// moves the epoch of MemberList::clean unless `quiet` (the caller gives it
// one at once).
MemberEntry* member_link_entry(MemberList* list, Atom name, Variable* v, bool quiet = false) {
  if (!quiet && v->body->type == QEL_UNKNOWN) g_member_epoch++;
  MemberEntry* e = g_entries.get();
  e->name = name;
  e->var = v;
  e->next = nullptr;
  if (list->last)
    list->last->next = e;
  else
    list->first = e;
  list->last = e;
  list->count++;
  if (MemberIndex* x = list->index) {
    if (2 * (x->used + 1) > x->mask + 1) index_build(list);
    else index_put(x, e);
  } else if (list->count > kIndexFrom) {
    index_build(list);
  }
  list_touch(list);
  return e;
}

Variable* member_link(MemberList* list, Atom name, Variable* v) {
  return member_link_entry(list, name, v)->var;
}

}  // namespace

Variable* member_find_atom(MemberList* list, Atom name, bool create, VarType type, int dims) {
  if (MemberEntry* e = entry_of(list, name)) return e->var;
  if (!create) return nullptr;
  if (list->count == UINT16_MAX) fail_limit();
  return member_link(list, name, var_new(nullptr, type, dims));
}

Variable* member_find_for_store(MemberList* list, Atom name, MemberCache* c) {
  if (c->list == list && c->gen == list->gen) return c->entry->var;
  MemberEntry* e = entry_of(list, name);
  if (!e) {
    if (list->count == UINT16_MAX) fail_limit();
    e = member_link_entry(list, name, var_new(nullptr, QEL_UNKNOWN, 0), true);
  }
  c->list = list;
  c->gen = list->gen;
  c->entry = e;
  return e->var;
}

Variable* member_find_cached_slow(MemberList* list, Atom name, bool create, MemberCache* c,
                                  VarType type, int dims) {
  MemberEntry* e = entry_of(list, name);
  if (!e) {
    if (!create) return nullptr;
    if (list->count == UINT16_MAX) fail_limit();
    e = member_link_entry(list, name, var_new(nullptr, type, dims));
  }
  c->list = list;
  c->gen = list->gen;
  c->entry = e;
  return e->var;
}

namespace {

Variable* member_append(MemberList* list, Atom name, VarData* b) {
  if (list->count == UINT16_MAX) fail_limit();
  return member_link(list, name, handle_new(b, 0, false));
}

}  // namespace

Variable* member_append_long(MemberList* list, Atom name, int32_t value) {
  if (list->count == UINT16_MAX) fail_limit();
  VarData* b = body_new();
  b->type = QEL_INT;
  b->elem_size = kElemSize[QEL_INT];
  b->u.l = value;
  return member_append(list, name, b);
}

Variable* member_append_string(MemberList* list, Atom name, const char* text, size_t len) {
  if (list->count == UINT16_MAX) fail_limit();
  const long count = (long)len + 1;
  check_slots(count, 1, QEL_BYTE);
  VarData* b = body_new();
  b->type = QEL_BYTE;
  b->elem_size = 1;
  b->is_string = 1;
  b->dims = 1;
  b->count = (uint16_t)count;
  b->u.storage = static_cast<uint8_t*>(mem_alloc(alloc_bytes(1, 1, (int)count)));
  if (len) memcpy(b->u.storage, text, len);
  b->u.storage[len] = 0;      // the string's terminating zero
  b->u.storage[len + 1] = 0;  // the hidden zero after the span
  return member_append(list, name, b);
}

Variable* member_find(MemberList* list, const char* name, bool create, VarType type, int dims) {
  return member_find_atom(list, atom_of(name), create, type, dims);
}

void member_set(MemberList* list, const char* name, Variable* v) {
  g_member_epoch++;
  Atom a = atom_of(name);
  if (MemberEntry* e = entry_of(list, a)) {
    Variable* old = e->var;
    e->var = v;
    list_touch(list);
    var_free(old);
    return;
  }
  if (list->count == UINT16_MAX) fail_limit();
  member_link_entry(list, a, v);
}

int member_defined_count(const MemberList* list) {
  int n = 0;
  for (const MemberEntry* e = list->first; e; e = e->next)
    if (e->var->body->type != QEL_UNKNOWN) n++;
  return n;
}

void member_clear(MemberList* list) { list_clear(list); }

void member_take(MemberList* to, MemberList* from) {
  list_clear(to);
  to->clean = 0;
  to->first = from->first;
  to->last = from->last;
  to->count = from->count;  // list_clear gave `to` its new generation
  to->index = from->index;
  from->first = from->last = nullptr;
  from->count = 0;
  from->index = nullptr;
  list_touch(from);
}

void var_set_row(Variable* row, VarData* body, int offset) {
  VarData* p = row->body;
  int i = row->index;
  if (!row->is_element || p->dims < 2 || body->dims != p->dims - 1 || body->type != p->type)
    report_error(MSG_ELEMENT_TYPE_CHANGE);
  check_index(offset);
  body_cover(p, i);
  RowSlot& slot = p->u.rows[i - p->low];
  VarData* old = slot.body;
  body_retain(body);
  link_add(body, p, i);
  slot.body = body;
  slot.offset = (int16_t)offset;
  if (old) {
    link_remove(old, p, i);
    body_release(old);
  }
}
