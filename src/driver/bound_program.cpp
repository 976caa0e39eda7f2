// bound_program.cpp - the BindStats record, writing a bound program and
// loading one at start-up.
//
// Host choices: the program file copied and read is the running program
// itself (/proc/self/exe), whatever argv[0] says; messages name it by the
// path that link resolves to.  The target name is mapped to the host as
// every file name is (platform/files.h).  It is created only when it does not
// exist yet (an existing file, even one that cannot be read, is never
// opened for writing), with mode 0755 less the umask, and is removed again
// when the bind fails after it was created.  A bound program reads all of
// its appended data with one read and builds its functions from that
// buffer.
#include "driver/bound_program.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstring>
#include <string>
#include <unordered_map>

#include "data/atom.h"
#include "data/environment.h"
#include "data/memory.h"
#include "data/scope.h"
#include "data/variable.h"
#include "driver/errors.h"
#include "driver/run.h"
#include "engine/api.h"
#include "frontend/function.h"
#include "frontend/token.h"
#include "platform/files.h"

// The record itself: initialized data that is read at run time (volatile, so
// no build type folds its offset to the 0 written here) and kept by the
// linker (used).  Its unbound bytes (eight zeros and the tag) occur nowhere
// else in the image: the writer builds its search pattern from this record,
// not from a literal, and a unit test counts the matches in the built file.
extern "C" {
__attribute__((used)) volatile BindStats g_bind_stats = {{0, 0, 0, 0}, {0, 0, 0, 0}, "BindStats"};
}

namespace {

constexpr uint16_t kFunctionMark = 0xFFFF;
constexpr uint16_t kEndMark = 0xFFFE;
constexpr uint16_t kEnvValue = 0xFFFA;
constexpr uint16_t kGlobalValue = 0xFFFB;
constexpr uint16_t kStringValue = 0xFFFC;
constexpr uint16_t kBytesValue = 0xFFFD;

// Elements of one array from index 0: indices are signed 16-bit.
constexpr uint16_t kMaxElements = 32768;

constexpr size_t kChunk = 1000;
constexpr size_t kOverlap = 36;

const char kSelf[] = "/proc/self/exe";

uint32_t get_le32(const volatile uint8_t* b) {
  return (uint32_t)b[0] | (uint32_t)b[1] << 8 | (uint32_t)b[2] << 16 | (uint32_t)b[3] << 24;
}

void put_le32(uint8_t* b, uint32_t v) {
  for (int i = 0; i < 4; ++i) b[i] = (uint8_t)(v >> (8 * i));
}

// The running program's file as a path for messages.
std::string own_program_file() {
  char buf[PATH_MAX + 1];
  ssize_t n = readlink(kSelf, buf, PATH_MAX);
  if (n <= 0) return kSelf;
  return std::string(buf, (size_t)n);
}

// Reports a failure that belongs to no place in the script: no position line.
[[noreturn]] void fail(MessageId id, const char* name) {
  g_last_visited = nullptr;
  report_error(id, name);
}

bool read_full(int fd, uint8_t* buf, size_t n, size_t* got) {
  size_t done = 0;
  while (done < n) {
    ssize_t r = read(fd, buf + done, n - done);
    if (r < 0 && errno == EINTR) continue;
    if (r < 0) return false;
    if (r == 0) break;
    done += (size_t)r;
  }
  *got = done;
  return true;
}

bool write_full(int fd, const uint8_t* buf, size_t n) {
  while (n > 0) {
    ssize_t w = write(fd, buf, n);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) return false;
    buf += w;
    n -= (size_t)w;
  }
  return true;
}

// Is the code a closing bracket; its opening partner's code through `open`.
bool closing_bracket(uint16_t code, uint16_t* open) {
  switch (code) {
    case TC_GROUP_END: *open = TC_GROUP_BEGIN; return true;
    case TC_INDEX_END: *open = TC_INDEX_BEGIN; return true;
    case TC_BLOCK_END: *open = TC_BLOCK_BEGIN; return true;
    case TC_CALL_END: *open = TC_CALL_BEGIN; return true;
    default: return false;
  }
}

bool opening_bracket(uint16_t code) {
  return code == TC_GROUP_BEGIN || code == TC_INDEX_BEGIN || code == TC_BLOCK_BEGIN ||
         code == TC_CALL_BEGIN || code == TC_CALL_BOUND;
}

// Codes whose payload is a string.
constexpr bool text_code(uint16_t code) {
  return code == TC_NAME || code == TC_LABEL || code == TC_GOTO || code == TC_CALL_BEGIN ||
         code == TC_MEMBER;
}

// What the reader does with a code: its payload, or that it is a bracket
// (a call's '(' both carries the function's name and opens a bracket), or
// that a bound list never holds it (markers, unbound names, calls bound to
// a function, and codes outside the table).
enum class CodeKind : uint8_t { invalid, plain, text, local, value, open, close, call };

constexpr CodeKind stored_kind(uint16_t code) {
  if (code == TC_FILE || code == TC_LINE || code == TC_NAME || code == TC_CALL_BOUND) return CodeKind::invalid;
  if (code == TC_CALL_BEGIN) return CodeKind::call;
  if (text_code(code)) return CodeKind::text;
  if (code == TC_LOCAL) return CodeKind::local;
  if (code == TC_VALUE) return CodeKind::value;
  if (code == TC_GROUP_BEGIN || code == TC_INDEX_BEGIN || code == TC_BLOCK_BEGIN) return CodeKind::open;
  if (code == TC_GROUP_END || code == TC_INDEX_END || code == TC_BLOCK_END || code == TC_CALL_END)
    return CodeKind::close;
  return CodeKind::plain;
}

// A code is a precedence class (its high byte, up to 0x0E) and a small
// number within the class.
constexpr unsigned kClasses = 16, kPerClass = 64;

struct KindTable {
  CodeKind kind[kClasses * kPerClass] = {};
  constexpr KindTable() {
#define TOKEN(name, value, spelling) kind[((value) >> 8) * kPerClass + ((value) & 0xFF)] = stored_kind(value);
#include "frontend/token_codes.def"
#undef TOKEN
  }
};
constexpr KindTable kKinds;

inline CodeKind kind_of(uint16_t code) {
  unsigned cls = code >> 8u, low = code & 0xFFu;
  return cls < kClasses && low < kPerClass ? kKinds.kind[cls * kPerClass + low] : CodeKind::invalid;
}

// The code of a closing bracket's opening partner.
constexpr uint16_t partner_code(uint16_t close) {
  return close == TC_GROUP_END   ? (uint16_t)TC_GROUP_BEGIN
         : close == TC_INDEX_END ? (uint16_t)TC_INDEX_BEGIN
         : close == TC_BLOCK_END ? (uint16_t)TC_BLOCK_BEGIN
                                 : (uint16_t)TC_CALL_BEGIN;
}

// ---- writing --------------------------------------------------------------

// The target being written, removed by the exit callback when the run ends
// before it is complete.
std::string* g_partial_target = nullptr;
int g_partial_fd = -1;

void remove_partial_target() {
  if (!g_partial_target) return;
  if (g_partial_fd >= 0) close(g_partial_fd);
  unlink(g_partial_target->c_str());
  delete g_partial_target;
  g_partial_target = nullptr;
  g_partial_fd = -1;
}

class Serializer {
 public:
  explicit Serializer(const char* target) : target_(target) {}

  std::vector<uint8_t> out;

  void u16(uint16_t v) {
    out.push_back((uint8_t)v);
    out.push_back((uint8_t)(v >> 8));
  }

  void bytes(const void* p, size_t n) {
    const uint8_t* b = static_cast<const uint8_t*>(p);
    out.insert(out.end(), b, b + n);
  }

  void text(const char* s) {
    size_t n = s ? strlen(s) : 0;
    if (n > UINT16_MAX) fail(MSG_BOUND_WRITE_FAILED, target_);
    u16((uint16_t)n);
    bytes(s, n);
  }

  void function(ScriptFunction* fn) {
    u16(kFunctionMark);
    text(fn->name);
    prepare_function(fn);
    u16(fn->local_count);
    tokens(fn->body);
    u16(kEndMark);
  }

 private:
  const char* target_;
  std::unordered_map<const Variable*, uint16_t> global_pos_;
  size_t globals_seen_ = 0;

  static Token* after(Token* t) {
    Token* n = t->next;
    while (n && n->code < TC_EMPTY) n = n->next;
    return n;
  }

  void tokens(Token* body) {
    std::vector<std::pair<Token*, uint32_t>> open;
    uint32_t index = 0;
    for (Token* t = body; t; t = after(t), ++index) {
      uint16_t code = t->code;
      // A call bound to its function is stored as the call by name; any
      // other code the reader would refuse is a file not worth writing.
      if (code != TC_CALL_BOUND && kind_of(code) == CodeKind::invalid) fail(MSG_BOUND_WRITE_FAILED, target_);
      u16(code == TC_CALL_BOUND ? (uint16_t)TC_CALL_BEGIN : code);
      uint16_t open_code;
      if (code == TC_CALL_BOUND) {
        text(t->data.fn->name);
      } else if (text_code(code)) {
        text(t->data.text);
      } else if (code == TC_LOCAL) {
        u16((uint16_t)t->data.slot);
      } else if (code == TC_VALUE) {
        value(t->data.var);
      } else if (closing_bracket(code, &open_code)) {
        // The partner is normally the innermost open bracket.
        size_t k = open.size();
        while (k > 0 && open[k - 1].first != t->match) --k;
        if (k == 0) fail(MSG_BOUND_WRITE_FAILED, target_);
        uint32_t distance = index - open[k - 1].second;
        if (distance > UINT16_MAX) fail(MSG_BOUND_WRITE_FAILED, target_);
        u16((uint16_t)distance);
        open.resize(k - 1);
      }
      if (opening_bracket(code)) open.emplace_back(t, index);
    }
  }

  uint16_t global_position(const Variable* v) {
    auto it = global_pos_.find(v);
    if (it != global_pos_.end()) return it->second;
    // Index the part of the global list not seen yet.
    size_t n = 0;
    for (VarListEntry* e = global_list()->first; e; e = e->next, ++n)
      if (n >= globals_seen_) global_pos_.emplace(e->var, (uint16_t)n);
    globals_seen_ = n;
    it = global_pos_.find(v);
    if (it == global_pos_.end()) fail(MSG_BOUND_WRITE_FAILED, target_);
    return it->second;
  }

  void value(Variable* v) {
    if (v->name) {
      if (is_env_name(v->name)) {
        u16(kEnvValue);
        text(v->name);
      } else {
        u16(kGlobalValue);
        u16(global_position(v));
      }
      return;
    }
    VarType type = var_type(v);
    int dims = var_dims(v);
    if (dims == 1 && type == QEL_BYTE) {
      u16(var_is_string(v) ? kStringValue : kBytesValue);
      const void* at = var_elem_address(v, 0);
      int n = at ? var_span(v) + 1 : 0;
      if (n < 0) n = 0;
      u16((uint16_t)n);
      bytes(at, (size_t)n);
      return;
    }
    if (dims != 0) fail(MSG_BOUND_WRITE_FAILED, target_);
    u16(type);
    uint8_t b[8];
    switch (type) {
      case QEL_UNKNOWN:
        break;
      case QEL_BYTE:
        b[0] = var_get_byte(v);
        bytes(b, 1);
        break;
      case QEL_INT:
        put_le32(b, (uint32_t)var_get_long(v));
        bytes(b, 4);
        break;
      case QEL_FLOAT: {
        double f = var_get_float(v);
        uint64_t bits;
        memcpy(&bits, &f, 8);
        for (int i = 0; i < 8; ++i) b[i] = (uint8_t)(bits >> (8 * i));
        bytes(b, 8);
        break;
      }
      default:
        fail(MSG_BOUND_WRITE_FAILED, target_);
    }
  }
};

// ---- reading --------------------------------------------------------------

class Parser {
 public:
  Parser(const uint8_t* data, size_t size) : p_(data), end_(data + size) {}

  BoundDataFault run(std::vector<BoundFunction>* out) {
    while (p_ < end_) {
      uint16_t word;
      if (!u16(&word)) return fault_;
      if (word != kFunctionMark) continue;  // anything else is passed over
      BoundFunction fn;
      if (!function(&fn)) return fault_;
      out->push_back(fn);
    }
    return BoundDataFault::none;
  }

 private:
  const uint8_t* p_;
  const uint8_t* end_;
  BoundDataFault fault_ = BoundDataFault::none;
  // Globals by position, as far as they have been looked up.
  std::vector<Variable*> globals_;
  VarListEntry* last_global_ = nullptr;

  bool truncated() {
    fault_ = BoundDataFault::truncated;
    return false;
  }
  bool damaged() {
    fault_ = BoundDataFault::damaged;
    return false;
  }

  bool take(size_t n, const uint8_t** at) {
    if ((size_t)(end_ - p_) < n) return truncated();
    *at = p_;
    p_ += n;
    return true;
  }

  bool u16(uint16_t* v) {
    const uint8_t* b;
    if (!take(2, &b)) return false;
    *v = (uint16_t)(b[0] | b[1] << 8);
    return true;
  }

  // A string: its bytes in the data (not terminated) and its length.
  bool text(const char** s, size_t* n) {
    uint16_t len;
    const uint8_t* b;
    if (!u16(&len) || !take(len, &b)) return false;
    *s = reinterpret_cast<const char*>(b);
    *n = len;
    return true;
  }

  bool function(BoundFunction* fn) {
    const char* name;
    size_t name_len;
    uint16_t locals;
    if (!text(&name, &name_len) || !u16(&locals)) return false;
    Token* first = nullptr;
    if (!tokens(locals, &first)) {
      free_token_list(first);
      return false;
    }
    fn->name = text_dup_n(name, name_len);
    fn->body = first;
    fn->local_count = locals;
    return true;
  }

  // Reads the token stream up to its end mark; *first receives the list
  // built so far, also when it fails.
  bool tokens(uint16_t locals, Token** first) {
    std::vector<std::pair<Token*, uint32_t>> open;
    // The '?' not yet paired with a ':', as the tokenizer pairs them: a ':'
    // takes the latest one that no closed bracket, ';' or CASE lies between.
    std::vector<std::pair<Token*, uint32_t>> questions;
    Token* tail = nullptr;
    uint32_t index = 0;
    bool closed = false;  // the function's own block has ended
    for (;; ++index) {
      uint16_t code;
      if (!u16(&code)) return false;
      if (code == kEndMark) return closed ? true : damaged();
      CodeKind kind = kind_of(code);
      if (closed || kind == CodeKind::invalid) return damaged();
      if (index == 0 && code != TC_BLOCK_BEGIN) return damaged();
      TokenData data;
      data.ptr = nullptr;
      Token* partner = nullptr;
      switch (kind) {
        case CodeKind::text:
        case CodeKind::call: {
          const char* s;
          size_t n;
          if (!text(&s, &n)) return false;
          if (code == TC_MEMBER)
            data.file = n ? atom_of(s, n) : nullptr;
          else if (n || code != TC_GOTO)
            data.text = text_dup_n(s, n);
          break;
        }
        case CodeKind::local: {
          uint16_t slot;
          if (!u16(&slot)) return false;
          data.slot = (int16_t)slot;
          if (data.slot >= 0 && data.slot >= (int)locals) return damaged();
          break;
        }
        case CodeKind::value:
          if (!value(&data.var)) return false;
          break;
        case CodeKind::close: {
          uint16_t distance;
          if (!u16(&distance)) return false;
          if (open.empty() || distance == 0 || index - open.back().second != distance ||
              open.back().first->code != partner_code(code))
            return damaged();
          partner = open.back().first;
          while (!questions.empty() && questions.back().second > open.back().second) questions.pop_back();
          open.pop_back();
          closed = open.empty();
          break;
        }
        default:
          if (code == TC_SEMICOLON || code == TC_CASE) {
            uint32_t level = open.empty() ? 0 : open.back().second;
            while (!questions.empty() && questions.back().second > level) questions.pop_back();
          } else if (code == TC_COND_COLON && !questions.empty()) {
            partner = questions.back().first;
            questions.pop_back();
          }
          break;
      }
      tail = new_token(tail);
      if (!*first) *first = tail;
      tail->code = code;
      tail->data = data;
      if (partner) {
        tail->match = partner;
        partner->match = tail;
      } else if (kind == CodeKind::open || kind == CodeKind::call) {
        open.emplace_back(tail, index);
      } else if (code == TC_QUESTION) {
        questions.emplace_back(tail, index);
      }
    }
  }

  Variable* global(uint16_t pos) {
    if (pos >= globals_.size()) {
      global_at(pos);
      VarListEntry* e = last_global_ ? last_global_->next : global_list()->first;
      for (; e; e = e->next) {
        globals_.push_back(e->var);
        last_global_ = e;
      }
    }
    return globals_[pos];
  }

  bool value(Variable** out) {
    uint16_t kind;
    if (!u16(&kind)) return false;
    const uint8_t* b;
    switch (kind) {
      case kEnvValue: {
        const char* s;
        size_t n;
        if (!text(&s, &n)) return false;
        std::string name(s, n);
        if (n == 0 || strlen(name.c_str()) != n || !is_env_name(name.c_str())) return damaged();
        Variable* v = global_find(name.c_str());
        // No program names more variables than the list can hold.
        if (!v && env_list()->count == UINT16_MAX) return damaged();
        *out = v ? v : env_load(name.c_str());
        return true;
      }
      case kGlobalValue: {
        uint16_t pos;
        if (!u16(&pos)) return false;
        if (pos == UINT16_MAX) return damaged();  // the list holds at most 65535
        *out = global(pos);
        return true;
      }
      case kStringValue:
      case kBytesValue: {
        uint16_t n;
        if (!u16(&n) || !take(n, &b)) return false;
        // A string constant is stored with its terminating NUL; no array
        // holds more elements than 16-bit signed indices reach.
        if (kind == kStringValue && (n == 0 || b[n - 1] != 0)) return damaged();
        if (n > kMaxElements) return damaged();
        Variable* v = var_new(nullptr, QEL_BYTE, 1);
        if (n > 0)
          var_put_elems(v, b, 0, n);
        else
          var_clear(v);
        if (kind == kStringValue) var_mark_string(v);
        *out = v;
        return true;
      }
      case QEL_UNKNOWN:
        *out = var_new(nullptr, QEL_UNKNOWN, 0);
        return true;
      case QEL_BYTE:
        if (!take(1, &b)) return false;
        *out = var_new_byte(b[0]);
        return true;
      case QEL_INT:
        if (!take(4, &b)) return false;
        *out = var_new_long((int32_t)get_le32(b));
        return true;
      case QEL_FLOAT: {
        if (!take(8, &b)) return false;
        uint64_t bits = 0;
        for (int i = 7; i >= 0; --i) bits = bits << 8 | b[i];
        double f;
        memcpy(&f, &bits, 8);
        *out = var_new_float(f);
        return true;
      }
      default:
        return damaged();
    }
  }
};

}  // namespace

bool program_is_bound() { return get_le32(g_bind_stats.data_offset) != 0; }

void write_bound_program(const char* target) {
  std::string host = host_path(target);
  int out = open(host.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0755);
  if (out < 0) fail(errno == EEXIST ? MSG_BOUND_FILE_EXISTS : MSG_OPEN_WRITE_FAILED, target);
  static bool cleanup_registered = false;
  if (!cleanup_registered) add_exit_callback(remove_partial_target);
  cleanup_registered = true;
  delete g_partial_target;
  g_partial_target = new std::string(host);
  g_partial_fd = out;

  // The copy of the program file, noting where its unbound record lies.
  std::string self = own_program_file();
  int in = open(kSelf, O_RDONLY | O_CLOEXEC);
  if (in < 0) fail(MSG_OPEN_READ_FAILED, self.c_str());
  uint8_t pattern[sizeof(BindStats)] = {};
  for (size_t i = 0; i < sizeof g_bind_stats.tag; ++i) pattern[8 + i] = (uint8_t)g_bind_stats.tag[i];
  uint8_t chunk[kChunk];
  uint64_t total = 0;
  int64_t record_at = -1;
  for (;;) {
    size_t n;
    if (!read_full(in, chunk, kChunk, &n)) fail(MSG_OPEN_READ_FAILED, self.c_str());
    for (size_t i = 0; i + sizeof pattern <= n; ++i)
      if (chunk[i] == 0 && memcmp(chunk + i, pattern, sizeof pattern) == 0) record_at = (int64_t)(total + i);
    if (!write_full(out, chunk, n)) fail(MSG_BOUND_WRITE_FAILED, target);
    total += n;
    if (n < kChunk) break;
    total -= kOverlap;  // the next chunk overlaps this one
    if (lseek(in, (off_t)total, SEEK_SET) < 0) fail(MSG_OPEN_READ_FAILED, self.c_str());
    if (lseek(out, (off_t)total, SEEK_SET) < 0) fail(MSG_BOUND_WRITE_FAILED, target);
  }
  close(in);
  if (record_at < 0) fail(MSG_SOURCE_FILE_ERROR, self.c_str());

  // The functions, from the head of the list; builtin rows carry no code.
  Serializer s(target);
  for (FunctionDef* fn = first_function(); fn; fn = fn->next)
    if (fn->is_script) s.function(static_cast<ScriptFunction*>(fn));
  if (total > UINT32_MAX || s.out.size() > UINT32_MAX) fail(MSG_BOUND_WRITE_FAILED, target);
  if (lseek(out, (off_t)total, SEEK_SET) < 0 || !write_full(out, s.out.data(), s.out.size()))
    fail(MSG_BOUND_WRITE_FAILED, target);

  // The record: where the data lies and how long it is.
  uint8_t numbers[8];
  put_le32(numbers, (uint32_t)total);
  put_le32(numbers + 4, (uint32_t)s.out.size());
  if (pwrite(out, numbers, 8, (off_t)record_at) != 8) fail(MSG_BOUND_WRITE_FAILED, target);
  g_partial_fd = -1;
  if (close(out) != 0) fail(MSG_BOUND_WRITE_FAILED, target);
  delete g_partial_target;
  g_partial_target = nullptr;
}

BoundDataFault parse_bound_data(const uint8_t* data, size_t size, std::vector<BoundFunction>* out) {
  std::vector<BoundFunction> functions;
  Parser parser(data, size);
  BoundDataFault fault = parser.run(&functions);
  if (fault != BoundDataFault::none) {
    free_bound_functions(&functions);
    return fault;
  }
  out->insert(out->end(), functions.begin(), functions.end());
  return fault;
}

void install_bound_functions(std::vector<BoundFunction>* functions) {
  for (BoundFunction& f : *functions) {
    ScriptFunction* fn = new_script_function(f.name, f.body);
    fn->prepared = 1;
    fn->local_count = f.local_count;
    mem_free(f.name);
  }
  functions->clear();
}

void free_bound_functions(std::vector<BoundFunction>* functions) {
  for (BoundFunction& f : *functions) {
    free_token_list(f.body);
    mem_free(f.name);
  }
  functions->clear();
}

void read_bound_program() {
  std::string self = own_program_file();
  int in = open(kSelf, O_RDONLY | O_CLOEXEC);
  if (in < 0) fail(MSG_OPEN_READ_FAILED, self.c_str());
  uint64_t offset = get_le32(g_bind_stats.data_offset);
  uint64_t length = get_le32(g_bind_stats.data_length);
  struct stat st;
  // Data said to lie past the end of the file is data that ended early.
  if (fstat(in, &st) != 0 || offset > (uint64_t)st.st_size || length > (uint64_t)st.st_size - offset)
    fail(MSG_OPEN_READ_FAILED, self.c_str());
  uint8_t* data = static_cast<uint8_t*>(mem_alloc((size_t)length));
  size_t got = 0;
  if (lseek(in, (off_t)offset, SEEK_SET) < 0 || !read_full(in, data, (size_t)length, &got) || got != length)
    fail(MSG_OPEN_READ_FAILED, self.c_str());
  close(in);
  std::vector<BoundFunction> functions;
  BoundDataFault fault = parse_bound_data(data, (size_t)length, &functions);
  mem_free(data);
  if (fault == BoundDataFault::truncated) fail(MSG_OPEN_READ_FAILED, self.c_str());
  if (fault == BoundDataFault::damaged) fail(MSG_SOURCE_FILE_ERROR, self.c_str());
  install_bound_functions(&functions);
}
