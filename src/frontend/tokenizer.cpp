// tokenizer.cpp - one pass from source characters to token lists.
//
// The tokenizer keeps one TC_EMPTY token, the tail, at the end of the list
// it is building; emitting a token gives the tail its code and appends a new
// tail.  Every pairing decision (brackets, '?' and ':', call commas) walks
// the list backwards from the tail, jumping over complete inner pairs
// through their partner links, so no walk costs more than the distance to
// the partner.
#include "frontend/tokenizer.h"


#include <cstring>

#include "data/atom.h"
#include "data/memory.h"
#include "data/value.h"
#include "data/variable.h"
#include "driver/errors.h"
#include "driver/location.h"
#include "frontend/function.h"
#include "frontend/pending.h"
#include "frontend/source.h"
#include "frontend/token.h"

namespace {

// Macro texts nested deeper than this are taken for a macro that expands
// into itself without end.
constexpr int MAX_READER_DEPTH = 1000;

enum CharClass : uint8_t { CH_WORD = 0, CH_WHITE = 1, CH_OPERATOR = 2, CH_END = 3 };

struct CharTable {
  uint8_t cls[256];
  bool doubling[256];  // the characters whose pair is an operator (or "//")
  constexpr CharTable() : cls(), doubling() {
    for (int i = 0; i < 256; i++) cls[i] = CH_WORD;
    cls[0] = CH_END;
    cls[(unsigned char)' '] = cls[(unsigned char)'\t'] = CH_WHITE;
    cls[(unsigned char)'\n'] = cls[(unsigned char)'\r'] = CH_WHITE;
    const char* ops = "+-<>&|=!*/%^~?:,{};()[].'\"`#";
    for (const char* p = ops; *p; p++) cls[(unsigned char)*p] = CH_OPERATOR;
    for (const char* p = "+-<>&|=/"; *p; p++) doubling[(unsigned char)*p] = true;
  }
};
constexpr CharTable kChars;

inline uint8_t char_class(char c) { return kChars.cls[(unsigned char)c]; }
inline bool is_digit(char c) { return c >= '0' && c <= '9'; }

// True when the `len` characters at `w` spell the lowercase keyword `k` in
// any case (for letters, c | 0x20 is the lowercase letter and nothing else
// maps onto it).
inline bool is_keyword(const char* w, const char* k, size_t len) {
  for (size_t i = 0; i < len; i++)
    if ((unsigned char)(w[i] | 0x20) != (unsigned char)k[i]) return false;
  return true;
}

// The keyword spelled by the `len` characters at `w` (any case), or 0.
uint16_t keyword_code(const char* w, size_t len) {
  if (len < 2 || len > 8) return 0;
  switch (w[0] | 0x20) {
    case 'b': return len == 5 && is_keyword(w, "break", 5) ? TC_BREAK : 0;
    case 'c':
      if (len == 4 && is_keyword(w, "case", 4)) return TC_CASE;
      return len == 8 && is_keyword(w, "continue", 8) ? TC_CONTINUE : 0;
    case 'd':
      if (len == 2 && is_keyword(w, "do", 2)) return TC_DO;
      return len == 7 && is_keyword(w, "default", 7) ? TC_DEFAULT : 0;
    case 'e': return len == 4 && is_keyword(w, "else", 4) ? TC_ELSE : 0;
    case 'f': return len == 3 && is_keyword(w, "for", 3) ? TC_FOR : 0;
    case 'g': return len == 4 && is_keyword(w, "goto", 4) ? TC_GOTO : 0;
    case 'i': return len == 2 && is_keyword(w, "if", 2) ? TC_IF : 0;
    case 'r': return len == 6 && is_keyword(w, "return", 6) ? TC_RETURN : 0;
    case 's': return len == 6 && is_keyword(w, "switch", 6) ? TC_SWITCH : 0;
    case 'w': return len == 5 && is_keyword(w, "while", 5) ? TC_WHILE : 0;
    default: return 0;
  }
}

// The characters of the quoted text [s, e) with its escapes replaced, when
// every escape stands for one character (\n, \t, \", \\ and the like; no
// octal or hexadecimal escapes): written to `out` (at most `room`
// characters, then a NUL), their number to *count.  False otherwise.
bool simple_escapes(const char* s, const char* e, char* out, int room, int* count) {
  int k = 0;
  while (s < e) {
    char ch = *s++;
    if (ch == '\\') {
      ch = *s++;
      switch (ch) {
        case 'a': ch = 7; break;
        case 'b': ch = 8; break;
        case 'f': ch = 12; break;
        case 'n': ch = 10; break;
        case 'r': ch = 13; break;
        case 't': ch = 9; break;
        case 'v': ch = 11; break;
        case 'x':
        case 'X':
          return false;
        default:
          if (ch >= '0' && ch <= '7') return false;
          break;
      }
    }
    if (k >= room) return false;
    out[k++] = ch;
  }
  out[k] = 0;
  *count = k;
  return true;
}

// The value of a plain decimal integer constant at `c` - a lone 0, or one
// to nine digits not starting with 0 - that the literal reader would read
// as that integer: it is not followed by a digit, '.', 'e' or 'E' (which
// could make the floating reading longer) nor, after a 0, by 'x' or 'X'.
// *end receives the end.  False for every other text.
inline bool plain_integer(const char* c, int32_t* value, const char** end) {
  const char* p = c;
  int32_t v = 0;
  if (*p == '0') {
    p++;
    if (*p == 'x' || *p == 'X') return false;
  } else {
    while (is_digit(*p) && p - c < 9) v = v * 10 + (*p++ - '0');
  }
  if (is_digit(*p) || *p == '.' || *p == 'e' || *p == 'E') return false;
  *value = v;
  *end = p;
  return true;
}

// Codes after which '+' and '-' are binary.
inline bool ends_operand(uint16_t code) {
  switch (code) {
    case TC_NAME:
    case TC_VALUE:
    case TC_LOCAL:
    case TC_GROUP_END:
    case TC_INDEX_END:
    case TC_CALL_END:
    case TC_MEMBER:
      return true;
    default:
      return false;
  }
}

// The code that takes a following '=' into it, or 0.
constexpr uint16_t assignment_form(uint16_t code) {
#define OPERATOR(name, value, spelling, checks, impl, eq_of) \
  if ((eq_of) != 0 && (eq_of) == code) return name;
#include "frontend/operators.def"
#undef OPERATOR
  return 0;
}

struct Tokenizer {
  SourceReader* r = nullptr;
  int depth = 0;  // readers on the stack
  Token* first = nullptr;
  Token* tail = nullptr;
  PendingFunction* global = nullptr;
  PendingFunction* pf = nullptr;
  Token* resume = nullptr;  // where the top-level code goes on after a function
  int comment_depth = 0;

  // Reports with the position of the text being read.
  [[noreturn]] void fail(unsigned id) {
    g_last_visited = tail;
    report_error(id, pf->name);
  }

  Token* emit(uint16_t code) {
    Token* t = tail;
    t->code = code;
    tail = new_token(t);
    g_last_visited = tail;
    return t;
  }

  void emit_line(uint16_t line) {
    Token* p = tail->prev;
    if (p && p->code == TC_LINE) {
      p->data.line = line;
      return;
    }
    tail->data.line = line;
    emit(TC_LINE);
  }

  // A file marker (a line marker always follows).  A file and line marker
  // pair right before the tail marks no token; it is taken over instead of
  // a new pair piling up behind it (after each function definition the top
  // level gets one), so walks back from the tail stay short.
  void emit_file(const char* name) {
    Token* p = tail->prev;
    if (p && p->code == TC_LINE && p->prev && p->prev->code == TC_FILE) p = p->prev;
    if (p && p->code == TC_FILE) {
      p->data.file = name;
      return;
    }
    tail->data.file = name;
    emit(TC_FILE);
  }

  // Gives the tail the column of the token that begins at `c`: its place
  // on the line, or in a macro's text the column of the macro's name.
  void mark(const char* c) {
    if (r->anchor_column) {
      tail->column = r->anchor_column;
      return;
    }
    size_t column = (size_t)(c - r->buffer) + 1;
    tail->column = column <= 0xFFFF ? (uint16_t)column : 0;
  }

  void push_reader(SourceReader* n) {
    r = n;
    depth++;
  }

  // ---- pairing ------------------------------------------------------------

  // The opening partner of a closing bracket: walks back from the token
  // before the tail to the first token with code a or b, jumping over
  // complete pairs; null when the pending function's body start is reached
  // first (the body start itself is found when it has one of the codes).
  Token* find_opening(uint16_t a, uint16_t b) {
    Token* t = tail->prev;
    while (t) {
      if (t->code == a || t->code == b) return t;
      if (t == pf->body_start) return nullptr;
      if (t->match) t = t->match;
      t = t->prev;
    }
    return nullptr;
  }

  // Turns the commas directly inside the call parentheses into argument
  // commas.
  void mark_argument_commas(Token* open) {
    for (Token* t = tail->prev; t && t != open; t = t->prev) {
      if (t->code == TC_COMMA)
        t->code = TC_ARG_COMMA;
      else if (t->match)
        t = t->match;
    }
  }

  void pair_with_tail(Token* open, uint16_t code) {
    tail->match = open;
    open->match = tail;
    emit(code);
  }

  void close_paren() {
    Token* open = find_opening(TC_GROUP_BEGIN, TC_CALL_BEGIN);
    if (!open) fail(MSG_NO_MATCHING_PAREN);
    if (open->code == TC_GROUP_BEGIN) {
      pf->open_groups--;
      pair_with_tail(open, TC_GROUP_END);
    } else {
      pf->open_calls--;
      mark_argument_commas(open);
      pair_with_tail(open, TC_CALL_END);
    }
  }

  void close_index() {
    Token* open = find_opening(TC_INDEX_BEGIN, TC_INDEX_BEGIN);
    if (!open) fail(MSG_NO_MATCHING_BRACKET);
    pf->open_indexes--;
    pair_with_tail(open, TC_INDEX_END);
  }

  void close_brace() {
    Token* open = find_opening(TC_BLOCK_BEGIN, TC_BLOCK_BEGIN);
    if (!open) open = pf->body_start;
    Token* end = tail;
    end->code = TC_BLOCK_END;
    end->match = open;
    open->match = end;
    pf->open_blocks--;
    if (open != pf->body_start) {
      tail = new_token(end);
      g_last_visited = tail;
      return;
    }
    g_last_visited = end;
    if (pf == global) report_error(MSG_MISMATCHED_BRACE, pf->name);
    // The function ends here: register it and go on with the top-level
    // code behind the place where the definition began.
    finish_function(pf);
    pf = global;
    tail = new_token(resume);
    resume = nullptr;
    g_last_visited = tail;
    if (r->file_name) {
      emit_file(r->file_name);
      emit_line(r->line);
    }
  }

  void open_brace() {
    Token* p = token_before(tail);
    if (p && p->code == TC_CALL_END && pf == global && global->open_blocks == 1 && is_definition(tail)) {
      g_last_visited = tail;
      pf = start_function(tail, r, &resume);
    }
    emit(TC_BLOCK_BEGIN);
    pf->open_blocks++;
  }

  void colon() {
    Token* p = token_before(tail);
    if (p && p->code == TC_NAME) {
      Token* b = token_before(p);
      if (b && (b->code <= 0x0014 || b->code == TC_MEMBER)) {
        p->code = TC_LABEL;
        return;
      }
    }
    if (p && p->code == TC_DEFAULT) return;
    if (p && p->code == TC_CASE) fail(MSG_CASE_WITHOUT_VALUE);
    Token* t = p;
    for (;;) {
      if (!t || t == pf->body_start || t->code == TC_SEMICOLON) fail(MSG_NO_MATCHING_CONDITIONAL);
      if ((t->code == TC_QUESTION && !t->match) || t->code == TC_CASE) break;
      if (t->match) t = t->match;
      t = t->prev;
    }
    if (t == p) fail(MSG_NO_MATCHING_CONDITIONAL);
    if (t->code == TC_QUESTION) {
      pf->open_conds--;
      pair_with_tail(t, TC_COND_COLON);
    } else {
      emit(TC_CASE_COLON);
    }
  }

  // ---- literals -----------------------------------------------------------

  // Writes `count` bytes into the byte constant of token `p` that a string
  // or character constant follows: over its terminating NUL when it is a
  // string, else behind its last character (a single byte first becomes an
  // array of that one character).  `is_string` marks the result a string.
  void join_bytes(Token* p, const void* bytes, int count, bool is_string) {
    Variable* e = p->data.var;
    if (var_dims(e) == 0) {
      Variable* a = var_new(nullptr, QEL_BYTE, 1);
      var_set_elem_byte(a, 0, var_get_byte(e));
      var_free(e);
      p->data.var = e = a;
    }
    int start = var_span(e) + 1;
    if (var_is_string(e)) start--;
    if (count > 0) var_put_elems(e, bytes, start, count);
    if (is_string) var_mark_string(e);
  }

  // Joins the constant `v` to the byte constant of token `p` that it
  // follows; `v` is consumed.
  void join_constant(Token* p, Variable* v) {
    if (var_dims(v) == 0) {
      uint8_t b = var_get_byte(v);
      join_bytes(p, &b, 1, false);
    } else {
      join_bytes(p, var_elem_address(v, 0), var_span(v) + 1, var_is_string(v));
    }
    var_free(v);
  }

  // The byte constant (a literal) that a new string or character constant
  // would be joined to, or null.
  Token* join_target() {
    Token* p = token_before(tail);
    if (p && p->code == TC_VALUE && p->data.var && !p->data.var->name && var_type(p->data.var) == QEL_BYTE)
      return p;
    return nullptr;
  }

  char* quoted(char* c) {
    char q = *c;
    char* e = c + 1;
    bool escapes = false;
    while (*e && *e != q) {
      if (*e == '\\' && q != '`' && e[1]) {
        escapes = true;
        e += 2;
      } else {
        e++;
      }
    }
    if (!*e) {
      g_last_visited = tail;
      report_error(MSG_UNTERMINATED_STRING, (int)(unsigned char)q, c);
    }
    // Constants whose escapes stand for single characters are built here
    // as the literal reader would build them; the rest goes to the reader.
    int count = (int)(e - c - 1);
    char unescaped[1024];
    const char* text = c + 1;
    bool direct = true;
    if (escapes) {
      direct = simple_escapes(c + 1, e, unescaped, (int)sizeof unescaped - 1, &count);
      text = unescaped;
    }
    if (direct && (q != '\'' || count > 0)) {
      Token* p = join_target();
      if (q != '\'') {
        // A string: the characters and a NUL.
        *e = 0;  // the NUL behind text without escapes
        if (p) {
          join_bytes(p, text, count + 1, true);
        } else {
          Variable* v = var_new(nullptr, QEL_BYTE, 1);
          var_put_elems(v, text, 0, count + 1);
          var_mark_string(v);
          tail->data.var = v;
          emit(TC_VALUE);
        }
        *e = q;
      } else if (p) {
        join_bytes(p, text, count, false);
      } else if (count == 1) {
        tail->data.var = var_new_byte((uint8_t)text[0]);
        emit(TC_VALUE);
      } else {
        // Several characters: a byte array without terminator.
        Variable* v = var_new(nullptr, QEL_BYTE, 1);
        var_put_elems(v, text, 0, count);
        tail->data.var = v;
        emit(TC_VALUE);
      }
      return e + 1;
    }
    // The literal reader sees exactly the constant.
    char saved = e[1];
    e[1] = 0;
    Variable* v = var_new(nullptr, QEL_UNKNOWN, 0);
    bool ok = var_from_text(c, false, nullptr, v);
    e[1] = saved;
    Token* p = ok && var_type(v) == QEL_BYTE ? join_target() : nullptr;
    if (p) {
      join_constant(p, v);
    } else {
      // An empty character constant becomes a constant of undefined value.
      tail->data.var = v;
      emit(TC_VALUE);
    }
    return e + 1;
  }

  // ---- words --------------------------------------------------------------

  // A keyword, a name, or a macro (a reader for its text is pushed).
  void word(char* c) {
    char* w = c;
    uint32_t hash = MACRO_HASH_SEED;
    while (char_class(*w) == CH_WORD) hash = macro_hash_step(hash, (unsigned char)*w++);
    size_t len = w - c;
    r->cursor = w;
    if (uint16_t k = keyword_code(c, len)) {
      emit(k);
      return;
    }
    if (const char* text = find_macro_hashed(c, len, hash)) {
      if (depth >= MAX_READER_DEPTH) {
        g_last_visited = tail;
        report_error(MSG_OUT_OF_MEMORY);
      }
      SourceReader* m = open_text_source(r, text);
      m->anchor_column = tail->column;  // the name's column (see mark)
      push_reader(m);
      return;
    }
    Token* p = token_before(tail);
    if (p && !p->data.ptr && (p->code == TC_GOTO || p->code == TC_MEMBER)) {
      if (p->code == TC_GOTO)
        p->data.text = text_dup_n(c, len);
      else
        p->data.ptr = (void*)atom_of(c, len);
      return;
    }
    tail->data.text = text_dup_n(c, len);
    emit(TC_NAME);
  }

  // ---- the main loop ------------------------------------------------------

  void run() {
    for (;;) {
      char* c = r->cursor;
      char ch = *c;

      if (ch == 0) {
        if (read_line(r)) {
          emit_line(r->line);
          continue;
        }
        const char* name = r->file_name;
        SourceReader* parent = r->parent;
        close_source(r);
        depth--;
        r = parent;
        if (!r) return;
        if (r->file_name != name) emit_file(r->file_name);
        emit_line(r->line);
        continue;
      }

      if (comment_depth > 0) {
        // Block comments nest.
        while (*c) {
          if (c[0] == '*' && c[1] == '/') {
            c += 2;
            if (--comment_depth == 0) break;
          } else if (c[0] == '/' && c[1] == '*') {
            c += 2;
            comment_depth++;
          } else {
            c++;
          }
        }
        r->cursor = c;
        continue;
      }

      uint8_t cls = char_class(ch);
      if (cls == CH_WHITE) {
        do c++;
        while (char_class(*c) == CH_WHITE);
        r->cursor = c;
        continue;
      }
      mark(c);
      if (cls == CH_WORD) {
        if (!is_digit(ch) || !number(c)) word(c);
        continue;
      }

      // Operator characters.
      uint16_t code = 0;
      char* last = c;  // the token's last character
      if (c[1] == ch && kChars.doubling[(unsigned char)ch]) {
        switch (ch) {
          case '/':
            *c = 0;  // a line comment: the rest of the text is dropped
            r->cursor = c;
            continue;
          case '&': code = TC_LOG_AND; break;
          case '|': code = TC_LOG_OR; break;
          case '=': code = TC_EQ; break;
          case '<': code = TC_SHL; break;
          case '>': code = TC_SHR; break;
          case '+': code = TC_INC; break;
          case '-': code = TC_DEC; break;
        }
        last = c + 1;
      } else {
        switch (ch) {
          case ';': code = TC_SEMICOLON; break;
          case ',': code = TC_COMMA; break;
          case '!': code = TC_NOT; break;
          case '~': code = TC_BIT_NOT; break;
          case '%': code = TC_MOD; break;
          case '&': code = TC_BIT_AND; break;
          case '^': code = TC_BIT_XOR; break;
          case '|': code = TC_BIT_OR; break;
          case '=': code = TC_ASSIGN; break;
          case '<': code = TC_LT; break;
          case '>': code = TC_GT; break;
          case '*':
            if (c[1] == '/') {
              g_last_visited = tail;
              report_error(MSG_END_COMMENT_WITHOUT_BEGIN);
            }
            code = TC_MUL;
            break;
          case '/':
            if (c[1] == '*') {
              comment_depth = 1;
              r->cursor = c + 2;
              continue;
            }
            code = TC_DIV;
            break;
          case '+':
          case '-': {
            Token* p = token_before(tail);
            bool binary = p && ends_operand(p->code);
            code = ch == '+' ? (binary ? TC_ADD : TC_PLUS) : (binary ? TC_SUB : TC_NEG);
            break;
          }
          case '?':
            pf->open_conds++;
            emit(TC_QUESTION);
            r->cursor = c + 1;
            continue;
          case ':':
            colon();
            r->cursor = c + 1;
            continue;
          case '(': {
            Token* p = token_before(tail);
            if (p && p->code == TC_NAME) {
              p->code = TC_CALL_BEGIN;
              pf->open_calls++;
            } else {
              emit(TC_GROUP_BEGIN);
              pf->open_groups++;
            }
            r->cursor = c + 1;
            continue;
          }
          case ')':
            close_paren();
            r->cursor = c + 1;
            continue;
          case ']':
            close_index();
            r->cursor = c + 1;
            continue;
          case '}':
            close_brace();
            r->cursor = c + 1;
            continue;
          case '[':
            emit(TC_INDEX_BEGIN);
            pf->open_indexes++;
            r->cursor = c + 1;
            continue;
          case '{':
            open_brace();
            r->cursor = c + 1;
            continue;
          case '"':
          case '\'':
          case '`':
            r->cursor = quoted(c);
            continue;
          case '.':
            if (is_digit(c[1]) && number(c)) continue;
            emit(TC_MEMBER);
            r->cursor = c + 1;
            continue;
          case '#':
            directive(c);
            continue;
        }
      }
      if (last[1] == '=') {
        if (uint16_t a = assignment_form(code)) {
          code = a;
          last++;
        }
      }
      emit(code);
      r->cursor = last + 1;
    }
  }

  // A numeric constant at c; false when the literal reader takes nothing.
  bool number(char* c) {
    int32_t value;
    const char* plain_end;
    if (plain_integer(c, &value, &plain_end)) {
      tail->data.var = var_new_long(value);
      emit(TC_VALUE);
      r->cursor = (char*)plain_end;
      return true;
    }
    Variable* v = var_new(nullptr, QEL_UNKNOWN, 0);
    const char* end = nullptr;
    if (var_from_text(c, false, &end, v) && end && end > c) {
      tail->data.var = v;
      emit(TC_VALUE);
      r->cursor = (char*)end;
      return true;
    }
    var_free(v);
    return false;
  }

  void directive(char* c) {
    r->cursor = c;
    const char* name = r->file_name;
    SourceReader* before = r;
    g_last_visited = tail;
    SourceReader* top = r;
    run_directive(&top);
    if (top != before) push_reader(top);
    if (r->file_name != name) {
      emit_file(r->file_name);
      emit_line(r->line);
    }
  }

  char* tokenize_all(const char* file_name, const char* code_text) {
    char* path = nullptr;
    r = open_main_source(file_name, code_text, &path);
    depth = 1;
    first = new_token(nullptr);
    first->code = TC_BLOCK_BEGIN;
    global = pf = start_function(first, r, nullptr);
    global->open_blocks = 1;
    tail = new_token(first);
    g_last_visited = tail;
    emit_file(r->file_name);
    emit_line(r->line);

    run();

    g_last_visited = tail;
    if (comment_depth > 0) report_error(MSG_END_COMMENT_MISSING);
    if (pf != global) report_error(MSG_FUNCTION_UNFINISHED, pf->name);
    tail->code = TC_BLOCK_END;
    tail->match = first;
    first->match = tail;
    global->open_blocks--;
    finish_function(global);
    return path;
  }
};

}  // namespace

char* tokenize(const char* file_name, const char* code_text) {
  Tokenizer t;
  return t.tokenize_all(file_name, code_text);
}
