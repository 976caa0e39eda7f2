// directory.h - DOS directory searches on the Linux file tree.
//
// A search takes a DOS search pattern (a directory part and a file-name
// pattern), the attribute masks of find-first and optionally every
// subdirectory below, and answers the matching entries with DOS attributes,
// sizes and times taken from the host:
//  - names match as find-first matches them, without regard to case: the
//    pattern is split at its last '.' into a name field and an extension
//    field, and a name matches when its text before one of its dots matches
//    the name field and the text after that dot the extension field (a name
//    without a dot: the whole name and an empty extension).  '*' (any run of
//    characters) and '?' (one character, or none at the end of the field)
//    work within each field.  So "*.*" matches every name, with or without
//    a dot; "*" and "*." only names without a dot; "*.gz" and "x.*" both
//    match "x.tar.gz".  An empty pattern matches nothing.
//  - attributes: read-only when the owner may not write, hidden when the
//    name begins with '.', subdirectory, archive for every regular file;
//    system is never set.  A symbolic link shows what it points to (a
//    dangling one is an entry without attributes).  An entry that is hidden,
//    system or a subdirectory matches only when the search mask holds that
//    attribute, every other entry always; then it must hold every bit of
//    the required mask.
//  - size: the byte count of a regular file (at most 2^31 - 1), else 0.
//  - time: the last write as a DOS packed local date and time holds it
//    (2-second steps of local time, 1980 to 2107), as a calendar time: the
//    moment of that local time, daylight saving time as the host's zone
//    had it then.  Earlier writes show as the first moment of 1980, later
//    ones as the last of 2107.
// Each directory's entries are taken in name order (byte order), so a
// listing is the same on every file system.  "." and ".." are never
// listed.  With recursion the matches of a directory come first, then each
// subdirectory's listing in turn, depth first.  Symbolic links are taken as
// find takes them by default: a link to a directory is an entry like any
// other (listed when it matches, with its target's attributes), never a
// subdirectory to enter, so every real directory of the tree is listed
// under its own name and a link loop ends at the link.  The directory part
// of the pattern itself may go through links.  A directory reached a
// second time all the same (a bind mount of a folder inside itself) is not
// entered again.  A directory that cannot be read gives no entries and the
// search goes on.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

// DOS attribute bits.
constexpr uint8_t DOS_ATTR_RDONLY = 0x01;
constexpr uint8_t DOS_ATTR_HIDDEN = 0x02;
constexpr uint8_t DOS_ATTR_SYSTEM = 0x04;
constexpr uint8_t DOS_ATTR_SUBDIR = 0x10;
constexpr uint8_t DOS_ATTR_ARCHIVE = 0x20;

struct DirectoryEntry {
  std::string name;  // the pattern's directory part, then the host name
  uint8_t attrib;
  int32_t size;
  int32_t time;
};

// True when file name `name` matches the DOS pattern `pattern` (no
// directory parts in either).
bool dos_name_match(const char* pattern, const char* name);

// Appends to `out` the entries that `spec` (a DOS search pattern, '\' or '/'
// ending its directory part, a leading drive naming the current tree)
// matches with the search mask `search` and the required mask `required`,
// through all subdirectories when `recurse` is set.  A subdirectory's
// entries are named with the directory part of `spec`, the subdirectory's
// name and the separator that `spec` uses last ('\' when it has none).
void directory_search(const char* spec, bool recurse, uint8_t search, uint8_t required,
                      std::vector<DirectoryEntry>* out);

// The same search, handing each entry in turn to `each` (with `context`)
// instead of collecting them; the entry (its name too) is valid only
// during the call.  `each` may end the run, make a search of its own, or
// fork (the child may go on with the search).  A large directory's stat
// calls are made on a few threads of the search's own (directory.cpp);
// `each` is always called on the calling thread.
void directory_search_each(const char* spec, bool recurse, uint8_t search, uint8_t required,
                           void (*each)(const DirectoryEntry& entry, void* context),
                           void* context);

// The calendar times that DOS packed local dates and times can hold, for
// one search (the zone is read once).  A zone's offsets since 1980 differ
// from each other by whole minutes, so whether a moment's local seconds are
// odd follows from its calendar time and one offset: the 2-second step
// needs no look at the zone per entry.
struct DosTimeRange {
  int64_t first;  // 1980-01-01 00:00:00 local
  int64_t last;   // 2107-12-31 23:59:58 local
  int odd_offset; // 1 when the zone's offset from UTC has odd seconds
  DosTimeRange();
  // The calendar time (32 bits, wrapping as the time builtins do) of the
  // packed local time of the moment `when`.
  int32_t value(int64_t when) const;
};
