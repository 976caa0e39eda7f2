// environment.cpp - the interpreter's environment table and the conversion
// between environment entries and script variables.
//
// The table is an array of owned "NAME=text" strings ending with a null
// pointer; it is installed as `environ` after every change, so the C
// library and child programs always see its current contents.
#include "data/environment.h"

#include <cstdio>
#include <cstring>
#include <string>
#include <unordered_map>

#include "data/atom.h"
#include "data/memory.h"
#include "data/scope.h"
#include "data/value.h"
#include "driver/errors.h"
#include "platform/dos/machine.h"
#include "platform/dos/memory.h"
#include "platform/whole_file.h"

extern char** environ;

namespace {

char** g_table = nullptr;  // g_count entries, then a null pointer
char** g_initial = nullptr;  // the process environment at start-up (not owned)
uint32_t g_count = 0;
uint32_t g_capacity = 0;   // slots allocated, the terminating one included

// Deepest nesting of members and indices read from one entry.  Each level
// adds a dimension or a structure; deeper entries are not values a script
// could have written and are refused as unparsable.
constexpr int MAX_ENTRY_DEPTH = 200;

void install() { environ = g_table; }

void reserve(uint32_t slots) {
  if (slots <= g_capacity) return;
  uint32_t cap = g_capacity ? g_capacity : 16;
  while (cap < slots) cap *= 2;
  g_table = (char**)mem_realloc(g_table, cap * sizeof(char*));
  g_capacity = cap;
}

// Appends an owned entry.  The table counts its entries in 16 bits.
void table_append(char* entry) {
  if (g_count >= UINT16_MAX) report_error(MSG_ENV_FULL);
  reserve(g_count + 2);
  g_table[g_count++] = entry;
  g_table[g_count] = nullptr;
}

void table_remove(uint32_t i) {
  mem_free(g_table[i]);
  memmove(g_table + i, g_table + i + 1, (g_count - i) * sizeof(char*));
  --g_count;
}

inline char lower(char c) { return (c >= 'A' && c <= 'Z') ? (char)(c + 32) : c; }
inline char upper(char c) { return (c >= 'a' && c <= 'z') ? (char)(c - 32) : c; }
inline bool is_digit(char c) { return c >= '0' && c <= '9'; }

// An entry matches a name of length n when its first n characters equal the
// name without regard to case and are followed by '=', '.', '[' or the end.
bool entry_matches(const char* entry, const char* name, size_t n) {
  for (size_t i = 0; i < n; ++i)
    if (entry[i] == 0 || lower(entry[i]) != lower(name[i])) return false;
  char c = entry[n];
  return c == '=' || c == '.' || c == '[' || c == 0;
}

// Characters that end a member name in an entry.
bool ends_member_name(char c) {
  return c == 0 || strchr("+-<>&|=!*/%^~?:,{};()[].#'\"`", c) != nullptr;
}

// Gives `v` the value text: a literal when the whole text is one, else the
// text itself as a string.
void parse_value(Variable* v, const char* text) {
  if (var_from_text(text, true, nullptr, v)) return;
  size_t len = strlen(text);
  Variable* s = var_new(nullptr, QEL_BYTE, 1);
  var_put_elems(s, text, 0, (int)(len + 1));  // over 65535 bytes: message 71
  var_mark_string(s);
  var_assign(v, s);
  var_free(s);
}

// Parses the part of an entry after a name ("=text", ".MEMBER...",
// "[i]...") into `v`; false when it has none of these forms.
bool parse_entry_rest(Variable* v, const char* p, int depth) {
  if (depth > MAX_ENTRY_DEPTH) return false;
  switch (*p) {
    case '=':
      parse_value(v, p + 1);
      return true;
    case '.': {
      if (var_type(v) != QEL_STRUCT || var_dims(v) != 0) var_set_shape(v, QEL_STRUCT, 0);
      const char* start = p + 1;
      const char* end = start;
      while (!ends_member_name(*end)) ++end;
      if (end == start || is_digit(*start)) return false;
      Variable* m = member_find_atom(var_members(v), atom_of(start, (size_t)(end - start)), true);
      return parse_entry_rest(m, end, depth + 1);
    }
    case '[': {
      if (!is_digit(p[1])) return false;
      const char* end = nullptr;
      int32_t index = parse_long(p + 1, &end, 0);
      if (*end != ']' || index > INT16_MAX) return false;
      Variable* e = var_element(v, index);
      bool ok = parse_entry_rest(e, end + 1, depth + 1);
      var_free(e);
      return ok;
    }
    default:
      return false;
  }
}

// ---- text forms -----------------------------------------------------------

// The longest entry a host passes to a child (Linux: 32 pages), and the
// most text one variable may produce.  Past them entries are left out and
// the walk of a variable's members and elements stops.
constexpr size_t kMaxEntryBytes = 128 * 1024;
constexpr size_t kMaxVariableBytes = 2 * 1024 * 1024;
size_t g_emitted = 0;  // bytes of entries made for the current variable

inline bool emit_budget_left(const std::string& name) {
  return name.size() < kMaxEntryBytes && g_emitted < kMaxVariableBytes;
}

void append_format(std::string& out, const char* format, double f) {
  int n = snprintf(nullptr, 0, format, f);
  size_t at = out.size();
  out.resize(at + (size_t)n + 1);
  snprintf(&out[at], (size_t)n + 1, format, f);
  out.resize(at + (size_t)n);
}

void append_long(std::string& out, int32_t l) {
  char buf[16];
  snprintf(buf, sizeof buf, "%d", (int)l);
  out += buf;
}

// Bytes in single quotes with the escapes of character literals.
void append_quoted(std::string& out, const std::string& bytes) {
  static const char simple[] = "abtnvfr";  // bytes 7 to 13
  out += '\'';
  for (size_t i = 0; i < bytes.size(); ++i) {
    unsigned char c = (unsigned char)bytes[i];
    if (c >= 7 && c <= 13) {
      out += '\\';
      out += simple[c - 7];
    } else if (c == '\\') {
      out += "\\\\";
    } else if (c < 32 || c == 255 || c == '\'') {
      bool digit_next = i + 1 < bytes.size() && is_digit(bytes[i + 1]);
      char buf[8];
      snprintf(buf, sizeof buf, digit_next ? "\\%03o" : "\\%o", (unsigned)c);
      out += buf;
    } else {
      out += (char)c;
    }
  }
  out += '\'';
}

// Where the entries being made go: into the table, or (when set) onto
// this text, each entry followed by a zero byte, to be compared.
std::string* g_form = nullptr;

void add_entry(const std::string& name, const std::string& text) {
  if (text.empty()) return;
  if (name.size() + 1 + text.size() > kMaxEntryBytes) return;
  g_emitted += name.size() + 1 + text.size();
  if (g_emitted > kMaxVariableBytes) return;
  std::string entry;
  entry.reserve(name.size() + 1 + text.size());
  for (char c : name) entry += upper(c);
  entry += '=';
  entry += text;
  if (g_form) {
    *g_form += entry;
    *g_form += '\0';
    return;
  }
  table_append(text_dup_n(entry.data(), entry.size()));
}

// The entries of a scalar or one-dimensional value in text form.
void scalar_text(Variable* v, std::string& out) {
  switch (var_type(v)) {
    case QEL_INT: append_long(out, var_get_long(v)); break;
    case QEL_FLOAT: append_format(out, "%f", var_get_float(v)); break;
    case QEL_BYTE: append_quoted(out, std::string(1, (char)var_get_byte(v))); break;
    default: break;
  }
}

void emit(std::string& name, Variable* v);

// Adds the entries of a view (visible dimension at least 1).
void emit_view(std::string& name, Variable* source) {
  // Tested before the view is made: making one gives the array storage.
  if (var_is_null(source)) {
    add_entry(name, "0");
    return;
  }
  Variable* view = var_view(source, 0);  // plain view, also for a row
  std::string text;
  if (var_dims(view) >= 2 || var_type(view) == QEL_STRUCT) {
    int high = var_span(view);
    for (int i = 0; i <= high; ++i) {
      Variable* e = var_element(view, i);
      if (var_is_defined(e, false)) {
        size_t mark = name.size();
        name += '[';
        append_long(name, i);
        name += ']';
        emit(name, e);
        name.resize(mark);
      }
      var_free(e);
    }
  } else if (var_type(view) == QEL_BYTE) {
    int high = var_span(view);
    std::string bytes;
    for (int i = 0; i <= high; ++i) {
      uint8_t b = var_get_elem_byte(view, i);
      if (b == 0 && var_is_string(view)) break;
      bytes += (char)b;
    }
    if (var_is_string(view))
      text = bytes;
    else
      append_quoted(text, bytes);
    add_entry(name, text);
  } else {
    int high = var_span(view);
    bool is_float = var_type(view) == QEL_FLOAT;
    text += '{';
    for (int i = 0; i <= high; ++i) {
      if (i) text += ',';
      if (is_float)
        append_format(text, "%f", var_get_elem_float(view, i));
      else
        append_long(text, var_get_elem_long(view, i));
    }
    text += '}';
    add_entry(name, text);
  }
  var_free(view);
}

// Adds the entries that stand for `v` under `name`.
void emit(std::string& name, Variable* v) {
  VarType t = var_type(v);
  if (t == QEL_UNKNOWN || !emit_budget_left(name)) return;
  if (var_dims(v) >= 1) {
    emit_view(name, v);
  } else if (t == QEL_STRUCT) {
    for (MemberEntry* m = var_members(v)->first; m; m = m->next) {
      if (!var_is_defined(m->var, false)) continue;
      size_t mark = name.size();
      name += '.';
      name += m->name;
      emit(name, m->var);
      name.resize(mark);
    }
  } else {
    std::string text;
    scalar_text(v, text);
    add_entry(name, text);
  }
}

// The entries variable `v` stands for, in canonical form, as one text.
std::string form_of(Variable* v) {
  std::string form, name = v->name;
  g_form = &form;
  g_emitted = 0;
  if (var_is_defined(v, false)) emit(name, v);
  g_form = nullptr;
  return form;
}

// The canonical form of every environment variable as it was made from
// the environment (see env_load): a variable whose form is the same at the
// end was not changed by the script, whatever it read.
std::unordered_map<const Variable*, std::string>& loaded_forms() {
  static auto* forms = new std::unordered_map<const Variable*, std::string>();
  return *forms;
}

// Removes every entry whose name part is exactly `name` (case kept).
void remove_exact(const char* name, size_t n) {
  for (uint32_t i = 0; i < g_count;) {
    if (strncmp(g_table[i], name, n) == 0 && g_table[i][n] == '=')
      table_remove(i);
    else
      ++i;
  }
}

}  // namespace

void env_init() {
  // The process environment may already be this table (a second call).
  char** old = g_table;
  uint32_t old_count = g_count;
  if (!g_initial) g_initial = environ;
  g_table = nullptr;
  g_count = g_capacity = 0;
  reserve(1);
  g_table[0] = nullptr;
  if (environ)
    for (char** e = environ; *e; ++e) table_append(text_dup(*e));
  for (uint32_t i = 0; i < old_count; ++i) mem_free(old[i]);
  mem_free(old);
  loaded_forms().clear();
  install();
}

Variable* env_load(const char* name) {
  Variable* v = var_new(name, QEL_UNKNOWN, 0);
  size_t n = strlen(name);
  for (uint32_t i = 0; i < g_count; ++i) {
    const char* entry = g_table[i];
    if (!entry_matches(entry, name, n)) continue;
    if (!parse_entry_rest(v, entry + n, 0)) report_error(MSG_ENV_PARSE, entry);
  }
  varlist_append(env_list(), v);
  loaded_forms()[v] = form_of(v);
  return v;
}

void env_sync() {
  VarList* list = env_list();
  for (VarListEntry* e = list->first; e; e = e->next) {
    const char* name = e->var->name;
    size_t n = strlen(name);
    for (uint32_t i = 0; i < g_count;) {
      if (entry_matches(g_table[i], name, n))
        table_remove(i);
      else
        ++i;
    }
  }
  std::string name;
  for (VarListEntry* e = list->first; e; e = e->next) {
    if (!var_is_defined(e->var, false)) continue;
    name = e->var->name;
    g_emitted = 0;
    emit(name, e->var);
  }
  install();
}

const char* env_get(const char* name) {
  size_t n = strlen(name);
  for (uint32_t i = 0; i < g_count; ++i)
    if (strncmp(g_table[i], name, n) == 0 && g_table[i][n] == '=') return g_table[i] + n + 1;
  return nullptr;
}

void env_put(const char* name, const char* value) {
  size_t n = strlen(name);
  if (!value) {
    remove_exact(name, n);
    install();
    return;
  }
  size_t vn = strlen(value);
  char* entry = (char*)mem_alloc(n + vn + 2);
  memcpy(entry, name, n);
  entry[n] = '=';
  memcpy(entry + n + 1, value, vn + 1);
  for (uint32_t i = 0; i < g_count; ++i) {
    if (strncmp(g_table[i], name, n) == 0 && g_table[i][n] == '=') {
      mem_free(g_table[i]);
      g_table[i] = entry;
      // Later entries of the same name would hide nothing but confuse
      // children; keep only the replaced one.
      for (uint32_t j = i + 1; j < g_count;) {
        if (strncmp(g_table[j], name, n) == 0 && g_table[j][n] == '=')
          table_remove(j);
        else
          ++j;
      }
      install();
      return;
    }
  }
  table_append(entry);
  install();
}

// ---- the parent's environment block and the shell file ---------------------

char* const* env_initial() { return g_initial; }

namespace {

// The name part of an entry (up to its first '=').
std::string entry_name(const char* entry) {
  const char* eq = strchr(entry, '=');
  return eq ? std::string(entry, (size_t)(eq - entry)) : std::string(entry);
}

const char* entry_value(const char* entry) {
  const char* eq = strchr(entry, '=');
  return eq ? eq + 1 : "";
}

// The name of the variable an entry belongs to, in lower case: its name
// up to the first '=', '.' or '['.
std::string variable_key(const char* entry) {
  std::string key;
  for (const char* p = entry; *p && *p != '=' && *p != '.' && *p != '['; ++p) key += lower(*p);
  return key;
}

bool is_shell_name(const std::string& name) {
  if (name.empty() || is_digit(name[0])) return false;
  for (char c : name)
    if (!(c == '_' || is_digit(c) || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'))) return false;
  return true;
}

// `text` in single quotes for a POSIX shell: nothing inside is expanded; a
// quote is written as '\''.
void append_shell_quoted(std::string& out, const char* text) {
  out += '\'';
  for (const char* p = text; *p; ++p) {
    if (*p == '\'')
      out += "'\\''";
    else
      out += *p;
  }
  out += '\'';
}

// Writes to the file TOLVA_ENV_FILE names what the script changed in the
// environment, as shell commands: for each environment variable whose
// entries are not those it was made from (assigned, undefined, or made by
// the script), its entries as they are now against the initial ones of the
// same variable.  A variable the script only read is left out, so the
// shell keeps its own text of it (ZIP=02134 is not rewritten as 1116).
// The name is the one the interpreter was started with (the starter chose
// the file, not the script), and the variable itself is never written, so
// sourcing the file cannot redirect later runs.  The file is replaced
// whole; one that cannot be written ends the run with message 114.
void write_env_file() {
  const char* path = nullptr;
  for (char* const* e = g_initial; e && *e && !path; ++e)
    if (entry_name(*e) == "TOLVA_ENV_FILE") path = entry_value(*e);
  if (!path || !*path) return;

  std::unordered_map<std::string, bool> changed;
  auto& loaded = loaded_forms();
  for (VarListEntry* e = env_list()->first; e; e = e->next) {
    auto it = loaded.find(e->var);
    if (it != loaded.end() && it->second == form_of(e->var)) continue;
    changed[name_key(e->var->name)] = true;
  }
  std::unordered_map<std::string, const char*> initial;
  for (char* const* e = g_initial; e && *e; ++e) {
    if (!changed.count(variable_key(*e))) continue;
    std::string n = entry_name(*e);
    if (!initial.count(n)) initial[n] = entry_value(*e);
  }
  std::string out;
  std::unordered_map<std::string, bool> seen{{"TOLVA_ENV_FILE", true}};
  for (uint32_t i = 0; i < g_count; ++i) {
    if (!changed.count(variable_key(g_table[i]))) continue;
    std::string n = entry_name(g_table[i]);
    if (!is_shell_name(n) || seen.count(n)) continue;
    seen[n] = true;
    const char* value = entry_value(g_table[i]);
    auto it = initial.find(n);
    if (it != initial.end() && strcmp(it->second, value) == 0) continue;
    out += "export " + n + "=";
    append_shell_quoted(out, value);
    out += '\n';
  }
  for (char* const* e = g_initial; e && *e; ++e) {
    if (!changed.count(variable_key(*e))) continue;
    std::string n = entry_name(*e);
    if (!is_shell_name(n) || seen.count(n)) continue;
    seen[n] = true;
    out += "unset " + n + "\n";
  }
  if (int err = write_whole_file(path, out.data(), out.size()))
    report_error(MSG_OUTPUT_LOST, path, strerror(err));
}

}  // namespace

void env_write_back() {
  uint32_t needed = 1;
  for (uint32_t i = 0; i < g_count; ++i) needed += (uint32_t)strlen(g_table[i]) + 1;
  if (dos_parent_env_oversized()) {
    // No block can hold the host's environment; the shell file still can.
  } else if (!dos_machine_made()) {
    // Nothing has seen the machine: its parent block would be as made, so
    // only its capacity matters.
    if (dos_parent_env_capacity() < needed) report_error(MSG_ENV_FULL);
  } else {
    uint16_t psp = dos_read16(dos_linear(kPspSegment, 0x16));
    uint16_t env = 0;
    for (int i = 0; i < 1000; ++i) {
      env = dos_read16(dos_linear(psp, 0x2C));
      if (env) break;
      psp = dos_read16(dos_linear(psp, 0x16));
    }
    if (env) {
      uint32_t mcb = dos_linear((uint16_t)(env - 1), 0);
      uint32_t capacity = ((uint32_t)dos_read16(mcb + 3) * 16) & 0xFFFF;
      if (dos_read8(mcb) != 'M' || capacity == 0) report_error(MSG_ENV_BLOCK_UNRECOGNIZED);
      if (capacity < needed) report_error(MSG_ENV_FULL);
      uint32_t at = (uint32_t)env << 16;
      for (uint32_t i = 0; i < g_count; ++i) {
        size_t n = strlen(g_table[i]) + 1;
        dos_write_far(at, g_table[i], n);
        at += (uint32_t)n;
      }
      dos_write_far(at, "", 1);
    }
  }
  write_env_file();
}
