// token.cpp - token records, their free list, spellings and error positions.
#include "frontend/token.h"

#include "data/memory.h"
#include "data/variable.h"

// Supplies the tokenizer and engine with recycled token records and turns the last visited token
// back into a file, line and column. Creation and deletion keep the neighbours' links consistent,
// and released records go back to one shared free list. The position lookup relies on the markers
// still standing before the token in its list.
Token* g_last_visited = nullptr;

namespace {

// Tokens are handed out from blocks and recycled through a free list linked
// by `next`.
Token* g_free_tokens = nullptr;

// Only `next` is meaningful in the record returned, and it still points into the free list, so the
// caller must set every field.
Token* alloc_token() {
  if (!g_free_tokens) {
    constexpr int kBlock = 1024;
    Token* block = static_cast<Token*>(mem_alloc(sizeof(Token) * kBlock));
    for (int i = 0; i < kBlock; i++) {
      block[i].next = g_free_tokens;
      g_free_tokens = &block[i];
    }
  }
  Token* t = g_free_tokens;
  g_free_tokens = t->next;
  return t;
}

void release_token(Token* t) {
  // The record may soon be reused for another token, so a position kept here would name the wrong
  // place.
  if (g_last_visited == t) g_last_visited = nullptr;
  t->code = 0;
  t->next = g_free_tokens;
  g_free_tokens = t;
}

}  // namespace

Token* new_token(Token* after) {
  Token* t = alloc_token();
  t->code = TC_EMPTY;
  t->column = 0;
  t->data.ptr = nullptr;
  t->match = nullptr;
  t->prev = after;
  t->next = after ? after->next : nullptr;
  if (after) {
    // Must run before `after->next` is overwritten, while it still leads to the old successor.
    if (after->next) after->next->prev = t;
    after->next = t;
  }
  return t;
}

Token* new_loose_token(uint16_t code, TokenData data) {
  Token* t = alloc_token();
  t->code = code;
  t->column = 0;
  t->data = data;
  t->prev = t->next = t->match = nullptr;
  return t;
}

void delete_token(Token* t) {
  switch (t->code) {
    case TC_NAME:
    case TC_LABEL:
    case TC_GOTO:
    case TC_CALL_BEGIN:
      mem_free(t->data.text);
      break;
    case TC_VALUE:
      if (t->data.var && !t->data.var->name) var_free(t->data.var);
      break;
    default:
      break;
  }
  if (t->prev) t->prev->next = t->next;
  if (t->next) t->next->prev = t->prev;
  release_token(t);
}

void free_token_list(Token* t) {
  if (!t) return;
  while (t->prev) t = t->prev;
  while (t) {
    Token* n = t->next;
    t->prev = nullptr;
    delete_token(t);
    t = n;
  }
}

const char* token_spelling(uint16_t code) {
  const char* s = nullptr;
  switch (code) {
// Each table entry becomes one case, so two entries with the same value would not compile; a null
// spelling gets the fallback text.
#define TOKEN(name, value, spelling) \
  case value:                        \
    s = spelling;                    \
    break;
#include "frontend/token_codes.def"
#undef TOKEN
    default:
      break;
  }
  return s ? s : "UNTRANSLATABLE TOKEN!!";
}

bool token_position(const char** file, unsigned* line, unsigned* column) {
  Token* t = g_last_visited;
  // Written even when the result is false, unlike `*file` and `*line`.
  if (column) *column = t && t->code >= 4 ? t->column : 0;
  while (t && t->code != TC_LINE) t = t->prev;
  if (!t) return false;
  *line = t->data.line;
  while (t && t->code != TC_FILE) t = t->prev;
  if (!t || !t->data.file || !*t->data.file) return false;
  *file = t->data.file;
  return true;
}
