// scope.cpp - variable lists, the global list and the environment list.
#include "data/scope.h"

#include <cstdio>
#include <string>
#include <unordered_map>

#include "data/memory.h"

// The first handle of each name of a long list (names folded to lower
// case) and its position.
struct VarListIndex {
  struct Place {
    Variable* var;
    int pos;
  };
  std::unordered_map<std::string, Place> first;
};

namespace {

// A list of more entries than this is found through its index.
constexpr int kIndexFrom = 16;

// The position is passed even for nameless handles, which are skipped here but still occupy a
// place in the list. emplace leaves an existing key alone, so the earliest of several equal names
// stays the one found.
void index_add(VarListIndex* index, Variable* v, int pos) {
  if (v->name) index->first.emplace(name_key(v->name), VarListIndex::Place{v, pos});
}

VarList g_globals;
VarList g_env_vars;

// ASCII case-insensitive equality of two zero-terminated names.
bool same_name(const char* a, const char* b) {
  for (;; ++a, ++b) {
    unsigned char x = (unsigned char)*a, y = (unsigned char)*b;
    if (x >= 'A' && x <= 'Z') x = (unsigned char)(x + 32);
    if (y >= 'A' && y <= 'Z') y = (unsigned char)(y + 32);
    if (x != y) return false;
    // x equals y at this point, so a zero means both names ended together.
    if (x == 0) return true;
  }
}

}  // namespace

int varlist_append(VarList* list, Variable* v) {
  // Positions and counts are 16-bit; a list never holds more than that.
  if (list->count == UINT16_MAX) mem_fail();
  VarListEntry* e = new VarListEntry{v, nullptr};
  if (list->last)
    list->last->next = e;
  else
    list->first = e;
  list->last = e;
  // The position is the count before the increment: the first entry gets 0.
  int pos = list->count++;
  if (list->index) {
    index_add(list->index, v, pos);
  } else if (list->count > kIndexFrom) {
    // Reached when the 17th entry has just been linked. The walk below starts at the head and so
    // covers the new entry too, numbering it 16.
    list->index = new VarListIndex();
    int n = 0;
    for (VarListEntry* x = list->first; x; x = x->next) index_add(list->index, x->var, n++);
  }
  return pos;
}

// Both paths must give the same answer, the earliest match, so same_name and name_key have to fold
// case alike. On a miss, pos is left unwritten.
Variable* varlist_find(const VarList* list, const char* name, int* pos) {
  if (list->index) {
    auto it = list->index->first.find(name_key(name));
    if (it == list->index->first.end()) return nullptr;
    if (pos) *pos = it->second.pos;
    return it->second.var;
  }
  int n = 0;
  for (VarListEntry* e = list->first; e; e = e->next, ++n) {
    const char* vn = e->var->name;
    if (vn && same_name(vn, name)) {
      if (pos) *pos = n;
      return e->var;
    }
  }
  return nullptr;
}

Variable* varlist_at(const VarList* list, int n) {
  if (n < 0) return nullptr;
  VarListEntry* e = list->first;
  while (e && n-- > 0) e = e->next;
  return e ? e->var : nullptr;
}

void varlist_release(VarList* list) {
  VarListEntry* e = list->first;
  while (e) {
    // Read before the delete, since the entry holds the only link to the rest.
    VarListEntry* next = e->next;
    var_free(e->var);
    delete e;
    e = next;
  }
  list->first = list->last = nullptr;
  list->count = 0;
  delete list->index;
  // Null makes a reused list start again with the plain scan until it grows long.
  list->index = nullptr;
}

std::string name_key(const char* name) {
  std::string s(name);
  for (char& c : s)
    if (c >= 'A' && c <= 'Z') c = (char)(c + 32);
  return s;
}

// Digits and punctuation do not count against a name: PATH_2 is an environment name, Path_2 is
// not.
bool is_env_name(const char* name) {
  for (; *name; ++name)
    if (*name >= 'a' && *name <= 'z') return false;
  return true;
}

VarList* global_list() { return &g_globals; }
VarList* env_list() { return &g_env_vars; }

Variable* global_find(const char* name) {
  return varlist_find(is_env_name(name) ? &g_env_vars : &g_globals, name);
}

// No search is made for an existing name; a duplicate is appended, and global_find keeps answering
// the earlier one.
Variable* global_create(const char* name, VarType type, int dims) {
  Variable* v = var_new(name, type, dims);
  varlist_append(is_env_name(name) ? &g_env_vars : &g_globals, v);
  return v;
}

Variable* global_at(int n) {
  if (n < 0) return nullptr;
  // The count stops at 65535, so 65534 is the highest position a list can have.
  if (n >= UINT16_MAX) mem_fail();
  if (g_globals.count > n) return varlist_at(&g_globals, n);
  char name[24];
  snprintf(name, sizeof name, "Global%u", (unsigned)n);
  while (g_globals.count <= n) varlist_append(&g_globals, var_new(name, QEL_UNKNOWN, 0));
  // The loop ends with count at n + 1, so the last entry is the one at position n.
  return g_globals.last->var;
}
