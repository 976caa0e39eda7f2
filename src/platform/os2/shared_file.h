// shared_file.h - machine-wide objects of the OS/2 layer as files in
// /dev/shm whose lifetime is the lifetime of their holders.
//
// Each process that holds an object keeps its own descriptor of the file
// with a shared flock on it.  Releasing the last hold removes the file: a
// holder that can turn its lock exclusive is the only one left.  The kernel
// drops the locks of a process that dies, so a vanished holder never keeps
// an object alive.  An object nobody holds is dead even while its file is
// still there (its last holder died): an opener that finds it so removes
// it, and every creation sweeps such files away.  An opener checks after
// locking that the name still leads to its file, so it never revives an
// object that was just removed.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

static_assert(sizeof(void*) == 4, "the OS/2 layer is built for 32-bit x86");

namespace os2 {

// The /dev/shm name of the object of `kind` ("mem", "sem") with number `id`.
std::string shared_name(const char* kind, uint32_t id);

// Creates the object `name` of `size` bytes (zero-filled) and holds it.
// Returns the descriptor, or -1 when the name is taken or creation fails
// (errno says which: EEXIST for a taken name).
int shared_create(const std::string& name, size_t size);

// Opens and holds the existing object `name`; -1 when there is none.
int shared_open(const std::string& name);

// Drops this process's hold on `fd` (and closes it); the object is removed
// when this was the last hold.
void shared_release(int fd, const std::string& name);

// The identity (inode number) of the object now named `name`, 0 when there
// is none; a name taken again by a new object gives a new identity.
uint64_t shared_identity(const std::string& name);

}  // namespace os2
