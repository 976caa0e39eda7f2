// whole_file.h - writing a host file whole or not at all.
//
// The new contents go into a fresh file in the same folder, which is then
// renamed over the name, so a reader sees the old file or the new one and
// never a part; a symbolic link at the name is replaced, not followed.
// A name that holds a device or a pipe (no file to replace) is written in
// place.
#pragma once

#include <cstddef>

// Writes the `n` bytes at `data` as the file `path`.  A file that was
// there keeps its permission bits; a new one gets 0666 less the umask.
// 0 on success, else the errno of the step that failed (EISDIR for a
// directory), and nothing was changed.
int write_whole_file(const char* path, const void* data, size_t n);
