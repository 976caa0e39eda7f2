// atom.cpp - the run-long table of interned member names.
#include "data/atom.h"

#include <cstring>
#include <string>
#include <unordered_map>

#include "data/memory.h"

namespace {

std::unordered_map<std::string, Atom>& table() {
  // Never deleted, so lookups made while static objects are destroyed at exit still find the
  // table.
  static auto* t = new std::unordered_map<std::string, Atom>();
  return *t;
}

}  // namespace

Atom atom_of(const char* name, size_t len) {
  std::string key(name, len);
  for (char& c : key)
    if (c >= 'A' && c <= 'Z') c = char(c - 'A' + 'a');
  auto& t = table();
  auto it = t.find(key);
  if (it != t.end()) return it->second;
  // Copies the caller's spelling, not the lowered key: after "Access", a lookup of "ACCESS" finds
  // key "access" and returns the pointer to "Access".
  Atom a = text_dup_n(name, len);
  t.emplace(std::move(key), a);
  return a;
}

Atom atom_of(const char* name) { return atom_of(name, strlen(name)); }
