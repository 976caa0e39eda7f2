// atom.h - interned names for structure members.
//
// An atom is the run-long spelling of a name, shared by every name that is
// equal to it without regard to ASCII case: two atoms are the same name
// exactly when they are the same pointer.  The first spelling seen is kept.
// Member tokens carry atoms and member lists store them, so finding a member
// compares pointers, never text.
#pragma once

#include <cstddef>

using Atom = const char*;

// The atom of the first `len` characters of `name`.
Atom atom_of(const char* name, size_t len);

// The atom of a zero-terminated name.
Atom atom_of(const char* name);
