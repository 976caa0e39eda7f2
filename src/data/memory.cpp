// memory.cpp - allocation with the one failure rule: message 71.
#include "data/memory.h"

#include <cstdlib>
#include <cstring>
#include <new>

#include "driver/errors.h"

void mem_fail() { report_error(MSG_OUT_OF_MEMORY); }

void mem_install_failure_handler() {
  // operator new calls its handler again and again until memory turns up, so the handler must not
  // return; mem_fail ends the run.
  std::set_new_handler([] { mem_fail(); });
}

void* mem_alloc(size_t size) {
  void* p = malloc(size ? size : 1);
  if (!p) mem_fail();
  return p;
}

void* mem_realloc(void* block, size_t size) {
  // A size of 0 could make realloc free the block and answer null, which would look like a failure
  // here.
  void* p = realloc(block, size ? size : 1);
  if (!p) mem_fail();
  return p;
}

void mem_free(void* block) { free(block); }

char* text_dup(const char* text) { return text_dup_n(text, strlen(text)); }

char* text_dup_n(const char* text, size_t n) {
  char* p = static_cast<char*>(mem_alloc(n + 1));
  memcpy(p, text, n);
  p[n] = 0;
  return p;
}
