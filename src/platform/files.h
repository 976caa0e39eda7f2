// files.h - DOS file names on the Linux file tree.
//
// Every name handed to the host goes through host_path: each '\' counts as
// '/', a leading drive "X:" is dropped ("C:" is the current tree, "C:\" its
// root), and where the exact name does not exist its directories and file
// are matched without regard to case.  A file that does not exist keeps the
// spelling given for its last component, so creating DATA\NEW.TXT writes
// into an existing directory data/ as NEW.TXT.
#pragma once

#include <cstdio>
#include <string>

// The host path for a DOS-style `name`: separators and drive mapped, and
// each existing component matched without regard to case.
std::string host_path(const char* name);

// fopen of host_path(name).
FILE* open_host_file(const char* name, const char* mode);

// The absolute, normal form of `name` ('.', '..' and repeated separators
// resolved, '\' taken as '/'), without needing it to exist.  False when the
// current directory cannot be found or the result would exceed PATH_MAX.
bool full_path(const char* name, std::string* out);

// True for '/' and '\': both end a directory part.
inline bool is_dir_separator(char c) { return c == '/' || c == '\\'; }

// True when `name` is absolute: it begins with '/' or '\' or with "X:".
bool is_absolute_name(const char* name);

// The lengths of the three parts of a file name of `len` characters: the
// directory part runs up to and including the last '/', '\' or ':'; the
// name part follows it up to, not including, the first '.' after the
// directory part; the extension is the rest, beginning with that '.'.  Any
// part may be empty.
struct NameParts {
  size_t dir_len;
  size_t name_len;
  size_t ext_len;
};
NameParts split_name(const char* name, size_t len);
