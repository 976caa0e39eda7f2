// files.h - DOS file names on the Linux file tree.
//
// Every name handed to the host goes through host_path: each '\' counts as
// '/', a leading drive "X:" is dropped ("C:" is the current tree, "C:\" its
// root), and where the exact name does not exist its directories and file
// are matched without regard to case.  A file that does not exist keeps the
// spelling given for its last component, so creating DATA\NEW.TXT writes
// into an existing directory data/ as NEW.TXT.  Where several names of a
// folder differ only in case, the least in byte order is taken.
//
// What a folder holds is kept from its second look-up on (the first is a
// plain scan, cheaper where a folder is looked in once, as along PATH), so
// that a look-up costs O(1) and creating N new files in one folder O(N) in
// all.  The rule that
// keeps a listing true: it is taken with an inotify watch on the folder,
// set before the folder is read, and before each use every change queued
// on the watch is applied to it - entries made, removed or renamed, by this
// program (its own new files) or by any other process - so a listing is
// exact at the moment of the look-up.  A listing is dropped when its folder
// is removed or unmounted, when the queue overflowed (changes were lost),
// and for the least used one when more than 16 folders are kept.  It is
// found by the folder's device and inode, taken by a stat of the path at
// each look-up, so a folder renamed keeps its listing and a new folder made
// under an old name is read anew.  The folder's modification time is not
// the test: it moves in steps of a clock tick, so two changes within one
// tick, one of them by another process, could not be told apart.  Folders
// on file systems that do not report other machines' changes through
// inotify (network file systems; only known local ones are kept), folders
// of more than 2^20 entries, and any folder when inotify or its watches
// are unavailable are read at each look-up as before (and not tried again
// while they are among the last 16 folders looked in).  A child made by fork starts with no
// listings.  Called from one thread at a time.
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
