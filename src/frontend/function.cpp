// function.cpp - the function list, function lookup, and the start and end
// of function definitions while tokenizing.
#include "frontend/function.h"

#include <cstring>
#include <string>
#include <unordered_map>

#include "builtins/core/registry.h"
#include "data/memory.h"
#include "driver/errors.h"
#include "frontend/pending.h"

namespace {

// The function list, newest first, and an index on the case-folded name
// (lookups happen for every call token bound by the engine).
FunctionDef* g_functions = nullptr;

std::unordered_map<std::string, FunctionDef*>& function_index() {
  // Never destroyed: functions may still be unlinked while the process ends.
  static auto* index = new std::unordered_map<std::string, FunctionDef*>();
  return *index;
}

std::string folded(const char* name) {
  std::string s(name);
  for (char& c : s)
    if (c >= 'A' && c <= 'Z') c = (char)(c + 32);
  return s;
}

// Links a new entry named `name` at the head of the list, replacing any
// function of the same name.
void enter_function(FunctionDef* fn, const char* name) {
  std::string key = folded(name);
  auto& index = function_index();
  auto it = index.find(key);
  if (it != index.end()) delete it->second;  // unlinks itself
  fn->name = text_dup(name);
  fn->next = g_functions;
  g_functions = fn;
  index[key] = fn;
}

bool has_lowercase(const char* s) {
  for (; *s; s++)
    if (*s >= 'a' && *s <= 'z') return true;
  return false;
}

}  // namespace

FunctionDef::~FunctionDef() {
  for (FunctionDef** link = &g_functions; *link; link = &(*link)->next) {
    if (*link == this) {
      *link = next;
      break;
    }
  }
  if (name) {
    auto& index = function_index();
    auto it = index.find(folded(name));
    if (it != index.end() && it->second == this) index.erase(it);
    mem_free(name);
    name = nullptr;
  }
}

ScriptFunction::~ScriptFunction() {
  if (body) free_token_list(body);
  body = nullptr;
}

ScriptFunction* new_script_function(const char* name, Token* body) {
  ScriptFunction* fn = new ScriptFunction();
  fn->name = nullptr;
  fn->next = nullptr;
  fn->is_script = true;
  fn->body = body;
  fn->prepared = 0;
  fn->local_count = 0;
  enter_function(fn, name);
  return fn;
}

FunctionDef* first_function() { return g_functions; }

FunctionDef* find_function(const char* name, bool must_exist) {
  auto& index = function_index();
  auto it = index.find(folded(name));
  if (it != index.end()) return it->second;
  if (const BuiltinEntry* row = builtin_lookup(name)) {
    BuiltinFunction* fn = new BuiltinFunction();
    fn->name = nullptr;
    fn->next = nullptr;
    fn->is_script = false;
    fn->entry = row;
    enter_function(fn, row->name);
    return fn;
  }
  if (must_exist) report_error(MSG_FUNCTION_NOT_FOUND, name);
  return nullptr;
}

// ---- definitions while tokenizing --------------------------------------------

bool is_definition(Token* brace) {
  Token* call_end = token_before(brace);
  if (!call_end || call_end->code != TC_CALL_END || !call_end->match) return false;
  Token* before = token_before(call_end->match);
  return before && (before->code <= 0x0014 || before->code == TC_MEMBER);
}

PendingFunction* start_function(Token* body_start, const SourceReader* reader, Token** resume) {
  PendingFunction* pf = new PendingFunction();
  memset(pf, 0, sizeof *pf);
  pf->body_start = body_start;
  if (resume) *resume = nullptr;
  if (!body_start->prev) {
    pf->name = text_dup("_GlobalInitialization");
    return pf;
  }

  Token* call_end = token_before(body_start);
  Token* call_begin = call_end->match;
  pf->name = text_dup(call_begin->data.text);

  // Cut the header and body out of the list they were read into.
  Token* before = call_begin->prev;
  if (resume) *resume = before;
  if (before) before->next = nullptr;
  call_begin->prev = nullptr;
  if (reader && reader->file_name) {
    Token* file = new_token(nullptr);
    file->code = TC_FILE;
    file->data.file = reader->file_name;
    Token* line = new_token(file);
    line->code = TC_LINE;
    line->data.line = reader->line;
    line->next = call_begin;
    call_begin->prev = line;
    // These markers name the brace's line.  Header tokens read on an
    // earlier line (those before the header's first marker) would be
    // shown under a line they are not on: they lose their columns.
    for (Token* t = call_begin; t && t != body_start; t = t->next) {
      if (t->code >= 4) continue;
      for (Token* u = call_begin; u != t; u = u->next) u->column = 0;
      break;
    }
  }

  // Parameters: names holding a lowercase letter, separated by commas; a
  // comma may stand before the closing parenthesis.
  int count = 1;
  Token* t = token_after(call_begin);
  while (t && t->code == TC_NAME && has_lowercase(t->data.text)) {
    t = token_after(t);
    if (!t || t->code != TC_ARG_COMMA) break;
    Token* comma = t;
    t = token_after(t);
    delete_token(comma);
    count++;
  }
  if (t != call_end) {
    g_last_visited = body_start;
    report_error(MSG_BAD_PARAMETER_DECL, count, pf->name);
  }
  return pf;
}

void finish_function(PendingFunction* pf) {
  struct Check {
    uint16_t count;
    MessageId word;
    char open, close;
  } checks[] = {
      {pf->open_blocks, MSG_WORD_BLOCK, '{', '}'},  {pf->open_calls, MSG_WORD_FUNCTION_CALL, '(', ')'},
      {pf->open_groups, MSG_WORD_GROUPING, '(', ')'},  {pf->open_indexes, MSG_WORD_ARRAY, '[', ']'},
      {pf->open_conds, MSG_WORD_CONDITIONAL, '?', ':'},
  };
  for (const Check& c : checks)
    if (c.count != 0) report_error(MSG_UNMATCHED_BRACKET, message_text(c.word), c.open, pf->name, c.close);
  new_script_function(pf->name, pf->body_start);
  mem_free(pf->name);
  delete pf;
}
