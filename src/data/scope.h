// scope.h - variable lists and the two run-long scopes.
//
// A name without any lowercase letter ('a'..'z') names an environment
// variable; every other name is a global, a parameter or a local.  Names are
// resolved once per function when it is prepared (engine/call.cpp), so
// nothing is looked up by name while a script runs.
#pragma once

#include <cstdint>
#include <string>

#include "data/variable.h"

struct VarListEntry {
  Variable* var;
  VarListEntry* next;
};

struct VarListIndex;

// An ordered list of handles that it owns.  A long list also keeps an
// index of its names (made and owned by the operations below), so that
// finding every name of a long list costs time in proportion to its length.
struct VarList {
  VarListEntry* first = nullptr;
  VarListEntry* last = nullptr;
  uint16_t count = 0;
  VarListIndex* index = nullptr;
};

// Appends `v` (the list takes it over); answers its 0-based position.
int varlist_append(VarList* list, Variable* v);

// The first handle whose name equals `name` without regard to ASCII case,
// or null; its position through `pos` when given.
Variable* varlist_find(const VarList* list, const char* name, int* pos = nullptr);

// The handle at position n, or null.
Variable* varlist_at(const VarList* list, int n);

// Frees every handle and entry; the list is left empty.
void varlist_release(VarList* list);

// `name` as names are compared: its ASCII capitals made lower case.
std::string name_key(const char* name);

// True when no character of `name` lies between 'a' and 'z'.
bool is_env_name(const char* name);

// The global list of script variables and the environment-variable list.
VarList* global_list();
VarList* env_list();

// The variable of that name in the environment list (environment names) or
// the global list (all others); null when absent.  Loads nothing.
Variable* global_find(const char* name);

// Creates var_new(name, type, dims) and appends it to the list its name
// belongs to.
Variable* global_create(const char* name, VarType type, int dims);

// The global at position n, appending undefined "Global%u" placeholders
// until it exists (bound programs refer to globals by position).
Variable* global_at(int n);
