// source.cpp - source readers, the line filter, #include and #define, and
// the macro table.
#include "frontend/source.h"

#include <strings.h>

#include <cstring>

#include "data/memory.h"
#include "driver/errors.h"
#include "driver/location.h"
#include "frontend/source_lines.h"

namespace {

constexpr int LINE_CHARS = 1000;  // a file line buffer holds 1000 characters + NUL

inline bool is_white(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }
// Leaves out line ends, unlike is_white, so run_directive can skip to a directive's argument
// without running past the line.
inline bool is_blank(char c) { return c == ' ' || c == '\t'; }

inline unsigned char fold(unsigned char c) { return (c >= 'A' && c <= 'Z') ? c + 32 : c; }

// An empty text counts as no filter. Kept as a string of length 0 it would compare equal to the
// start of every line.
char* dup_or_null(const char* text) {
  return (text && *text) ? text_dup(text) : nullptr;
}

}  // namespace

// ---- readers ---------------------------------------------------------------

bool read_line(SourceReader* r) {
  // A text source has no file: the buffer it was opened with is all it delivers.
  if (!r->file) return false;
  // Lines before the start marker are passed over. The state need not be kept between calls,
  // because true is returned only while active, so a reader with line above 0 resumes as active.
  bool active = r->line != 0 || !r->start_marker;
  bool in_shebang = false;
  for (;;) {
    r->line++;
    r->cursor = r->buffer;
    r->buffer[0] = 0;
    if (!fgets(r->buffer, LINE_CHARS + 1, r->file)) {
      r->buffer[0] = 0;
      return false;
    }
    // A UTF-8 byte-order mark that an editor put before the first line is
    // no part of the source.
    if (r->line == 1 && (unsigned char)r->buffer[0] == 0xEF && (unsigned char)r->buffer[1] == 0xBB &&
        (unsigned char)r->buffer[2] == 0xBF)
      memmove(r->buffer, r->buffer + 3, strlen(r->buffer + 3) + 1);
    // Noted before the filters below, so lines they skip are kept as well.
    if (g_keep_source_lines) note_source_line(r->file_name, r->line, r->buffer);
    // A script may begin with "#!" to be run as a program: the first line
    // (all of its pieces) is passed over.
    if (r->skip_shebang && (in_shebang || (r->line == 1 && r->buffer[0] == '#' && r->buffer[1] == '!'))) {
      size_t n = strlen(r->buffer);
      // A piece without a newline means the line was longer than the buffer, so the next piece
      // still belongs to it.
      in_shebang = n == 0 || r->buffer[n - 1] != '\n';
      r->buffer[0] = 0;
      continue;
    }
    char* p = r->buffer;
    while (is_white(*p)) p++;
    r->cursor = p;
    if (!*p) continue;
    if (!active) {
      // Markers match without regard to case and only at the first non-white character. The marker
      // line itself is not delivered.
      if (r->start_marker && strncasecmp(p, r->start_marker, r->start_len) == 0) active = true;
      *p = 0;
      continue;
    }
    if (r->end_marker && strncasecmp(p, r->end_marker, r->end_len) == 0) {
      *p = 0;
      if (!r->start_marker) {
        // The end marker finishes a reader that has no start marker.
        fclose(r->file);
        // Cleared so that close_source does not close the file again and later calls return false
        // at once.
        r->file = nullptr;
        return false;
      }
      // With a start marker, the end marker only closes a section; reading goes on and a later
      // start marker opens another.
      active = false;
      continue;
    }
    if (r->prefix) {
      // Unlike the markers, the prefix is compared with case. It is cut off by moving the cursor
      // past it.
      if (strncmp(p, r->prefix, r->prefix_len) == 0) {
        r->cursor = p + r->prefix_len;
        return true;
      }
      *p = 0;
      continue;
    }
    return true;
  }
}

SourceReader* open_text_source(SourceReader* parent, const char* text) {
  SourceReader* r = (SourceReader*)mem_alloc(sizeof(SourceReader));
  memset(r, 0, sizeof *r);
  r->parent = parent;
  r->buffer = text_dup(text ? text : "");
  r->cursor = r->buffer;
  // Text takes over its parent's position. The file name is shared, not copied, and close_source
  // does not free it.
  if (parent) {
    r->file_name = parent->file_name;
    r->line = parent->line;
  }
  return r;
}

void set_line_filter(SourceReader* r, const char* prefix, const char* start, const char* end) {
  mem_free(r->prefix);
  mem_free(r->start_marker);
  mem_free(r->end_marker);
  r->prefix = dup_or_null(prefix);
  r->start_marker = dup_or_null(start);
  r->end_marker = dup_or_null(end);
  r->prefix_len = r->prefix ? (uint16_t)strlen(r->prefix) : 0;
  r->start_len = r->start_marker ? (uint16_t)strlen(r->start_marker) : 0;
  r->end_len = r->end_marker ? (uint16_t)strlen(r->end_marker) : 0;
}

void close_source(SourceReader* r) {
  if (!r) return;
  if (r->file) fclose(r->file);
  mem_free(r->buffer);
  mem_free(r->prefix);
  mem_free(r->start_marker);
  mem_free(r->end_marker);
  mem_free(r);
}

// ---- directives ------------------------------------------------------------

namespace {

// #include "name,ext,prefix,start,end" (or <...> or '...').
void directive_include(SourceReader** top) {
  SourceReader* r = *top;
  char* p = r->cursor;
  char open = *p;
  char close;
  if (open == '"' || open == '\'')
    close = open;
  else if (open == '<')
    close = '>';
  else
    report_error(MSG_INCLUDE_MISSING_LT);
  char* end = strchr(p + 1, close);
  if (!end) report_error(MSG_INCLUDE_UNTERMINATED, (int)(unsigned char)close);
  *end = 0;

  // The pieces are cut in place inside r's buffer. For "lib,,//,BEGIN" the name is "lib", the
  // extension stays null, the prefix is "//", the start marker "BEGIN" and the end marker null.
  const char* args[5] = {nullptr, nullptr, nullptr, nullptr, nullptr};
  char* a = p + 1;
  for (int i = 0; i < 5; i++) {
    char* comma = strchr(a, ',');
    if (comma) *comma = 0;
    if (*a) args[i] = a;
    if (!comma) {
      a = nullptr;
      break;
    }
    a = comma + 1;
  }
  // Still set only when a comma followed the fifth piece, so even an empty sixth argument is
  // refused.
  if (a) report_error(MSG_INCLUDE_TOO_MANY_ARGS);

  // Set before the new reader takes over, so that r continues behind the closing delimiter. No
  // line may be read into r until set_line_filter has copied the pieces.
  r->cursor = end + 1;
  // An empty file name cannot be opened.
  if (!args[0]) report_error(MSG_SOURCE_OPEN_FAILED, "");
  SourceReader* inc = open_source_file(r, args[0], args[1] ? args[1] : "", nullptr);
  set_line_filter(inc, args[2], args[3], args[4]);
  *top = inc;
  // A file with no line to deliver still becomes the top reader, holding an empty line.
  if (!read_line(inc)) {
    inc->buffer[0] = 0;
    inc->cursor = inc->buffer;
  }
}

// #define NAME replacement
void directive_define(SourceReader** top) {
  SourceReader* r = *top;
  char* start = r->cursor;
  char* p = start;
  // Comments leave the definition without regard to quotes: a block comment
  // on the line becomes one blank, "//" ends it, an open "/*" ends it and
  // goes on as a comment for the tokenizer.
  while (*p) {
    if (p[0] == '/' && p[1] == '*') {
      char* close = strstr(p + 2, "*/");
      if (!close) break;
      *p = ' ';
      memmove(p + 1, close + 2, strlen(close + 2) + 1);
      p++;
      continue;
    }
    if (p[0] == '/' && p[1] == '/') break;
    p++;
  }
  // The cursor stays on the comment opener or the end of the line, where tokenizing goes on.
  r->cursor = p;

  const char* b = start;
  const char* e = p;
  while (b < e && is_white(*b)) b++;
  while (e > b && is_white(e[-1])) e--;
  if (b == e) return;
  const char* name_end = b;
  while (name_end < e && !is_white(*name_end)) name_end++;
  const char* rep = name_end;
  while (rep < e && is_white(*rep)) rep++;
  char* name = text_dup_n(b, name_end - b);
  // A name without a replacement gets one blank.
  char* replacement = rep < e ? text_dup_n(rep, e - rep) : text_dup(" ");
  define_macro(name, replacement);
  mem_free(name);
  mem_free(replacement);
}

}  // namespace

// Expects the cursor on the '#'. The name must be followed by a blank, so "#define" directly
// before the line end is reported as unknown. The handler gets top itself because an include puts
// a new reader there.
void run_directive(SourceReader** top) {
  SourceReader* r = *top;
  char* hash = r->cursor;
  char* name = hash + 1;
  char* n = name;
  while (*n && !is_blank(*n) && *n != '\n' && *n != '\r') n++;
  size_t len = n - name;
  if (len == 0 || *n == '\n' || *n == '\r' || *n == 0) report_error(MSG_UNKNOWN_DIRECTIVE, hash);
  void (*handler)(SourceReader**) = nullptr;
  if (len == 7 && strncasecmp(name, "include", 7) == 0)
    handler = directive_include;
  else if (len == 6 && strncasecmp(name, "define", 6) == 0)
    handler = directive_define;
  else
    report_error(MSG_UNKNOWN_DIRECTIVE, hash);
  while (is_blank(*n)) n++;
  r->cursor = n;
  handler(top);
}

// ---- macro table -----------------------------------------------------------
//
// A hash table on the case-folded name, chained, grown when it fills up;
// find_macro is asked about every identifier the tokenizer reads.

namespace {

// An entry owns both strings. The full hash is kept so that growing the table need not compute it
// again and most mismatches are rejected without comparing text.
struct Macro {
  char* name;
  char* replacement;
  size_t len;
  uint32_t hash;
  Macro* next;
};

Macro** g_buckets = nullptr;
// Zero until the first definition, then a power of two, which lets a mask pick the bucket.
size_t g_bucket_count = 0;
size_t g_macro_count = 0;

inline uint32_t fold_hash(const char* name, size_t len) {
  uint32_t h = MACRO_HASH_SEED;
  for (size_t i = 0; i < len; i++) h = macro_hash_step(h, (unsigned char)name[i]);
  return h;
}

// The name is measured by len and need not end in NUL, so it can be compared where it stands in a
// source line.
inline bool same_name(const Macro* m, const char* name, size_t len, uint32_t h) {
  if (m->hash != h || m->len != len) return false;
  for (size_t i = 0; i < len; i++)
    if (fold((unsigned char)m->name[i]) != fold((unsigned char)name[i])) return false;
  return true;
}

// Starts at 512 buckets and doubles. Entries are relinked, not copied, so replacement texts handed
// out earlier stay valid. An entry with hash 677 moves from bucket 165 of 512 to bucket 677 of
// 1024.
void grow_table() {
  size_t count = g_bucket_count ? g_bucket_count * 2 : 512;
  Macro** buckets = (Macro**)mem_alloc(count * sizeof(Macro*));
  memset(buckets, 0, count * sizeof(Macro*));
  for (size_t i = 0; i < g_bucket_count; i++) {
    Macro* m = g_buckets[i];
    while (m) {
      Macro* next = m->next;
      size_t b = m->hash & (count - 1);
      m->next = buckets[b];
      buckets[b] = m;
      m = next;
    }
  }
  mem_free(g_buckets);
  g_buckets = buckets;
  g_bucket_count = count;
}

}  // namespace

// Redefining a name frees the old entry before the new one is built, so a replacement obtained
// from find_macro must not be used past that point, nor be passed in here for the same name.
void define_macro(const char* name, const char* replacement) {
  size_t len = strlen(name);
  uint32_t h = fold_hash(name, len);
  if (g_bucket_count) {
    Macro** link = &g_buckets[h & (g_bucket_count - 1)];
    while (*link) {
      Macro* m = *link;
      if (same_name(m, name, len, h)) {
        *link = m->next;
        mem_free(m->name);
        mem_free(m->replacement);
        mem_free(m);
        g_macro_count--;
        break;
      }
      link = &m->next;
    }
  }
  // Must come before the bucket is chosen, since growing changes the mask. It keeps at most one
  // entry per bucket on average: the 513th macro takes 512 buckets to 1024.
  if (g_macro_count + 1 > g_bucket_count) grow_table();
  Macro* m = (Macro*)mem_alloc(sizeof(Macro));
  m->name = text_dup(name);
  m->replacement = text_dup(replacement);
  m->len = len;
  m->hash = h;
  Macro** head = &g_buckets[h & (g_bucket_count - 1)];
  m->next = *head;
  *head = m;
  g_macro_count++;
}

// Visits in bucket order, not in order of definition. The callback must not define macros, because
// that can free the current entry or replace the table being walked.
void for_each_macro(void (*visit)(const char* name, const char* replacement, void* data), void* data) {
  for (size_t i = 0; i < g_bucket_count; i++)
    for (Macro* m = g_buckets[i]; m; m = m->next) visit(m->name, m->replacement, data);
}

const char* find_macro(const char* name, size_t len) {
  if (!g_bucket_count) return nullptr;
  return find_macro_hashed(name, len, fold_hash(name, len));
}

// The hash h must be the one fold_hash gives for the same characters, or an existing macro is not
// found. The result still belongs to the table.
const char* find_macro_hashed(const char* name, size_t len, uint32_t h) {
  // Without a table there is no bucket to index, and the mask would be formed from a count of
  // zero.
  if (!g_bucket_count) return nullptr;
  for (Macro* m = g_buckets[h & (g_bucket_count - 1)]; m; m = m->next)
    if (same_name(m, name, len, h)) return m->replacement;
  return nullptr;
}
