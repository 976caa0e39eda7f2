// memory.h - allocation with one failure rule: any allocation that fails
// (these routines, operator new, the record free lists) reports message 71
// "Insufficient Memory to continue operation." and ends the run.  No caller
// ever sees a null result.
#pragma once

#include <cstddef>

// Installs the failure handler for operator new.  Called first thing in main.
void mem_install_failure_handler();

// A new uninitialized block of `size` bytes (0 gives a valid 1-byte block).
void* mem_alloc(size_t size);

// `block` (may be null) resized to `size` bytes, contents kept up to the
// smaller size.  The block may move.
void* mem_realloc(void* block, size_t size);

// Releases a block from mem_alloc/mem_realloc/text_dup; null is allowed.
void mem_free(void* block);

// A new zero-terminated copy of `text`, released with mem_free.
char* text_dup(const char* text);

// A new block of n + 1 bytes: the first n bytes of `text` and a zero.
char* text_dup_n(const char* text, size_t n);

// Reports message 71 and ends the run.
[[noreturn]] void mem_fail();
