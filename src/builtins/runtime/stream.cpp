// stream.cpp - the file stream builtins and the records through which a
// script holds its open files.
//
// A script names a stream by one of the numbers 98, 99 and 100 (standard
// input, output and error) or by a file record: a byte array of 13 + n bytes
//
//   0  'b' or 't'       binary flag of the fopen mode
//   1  'r' or '-'       readable when closed at the end of the run
//   2  'w' or '-'       writable when closed at the end of the run
//   3  'a' or '-'       append flag of the fopen mode
//   4  stream reference (little-endian; 0 once closed by fclose)
//   8  saved position   (little-endian; '-' bytes until the end of the run)
//   12 full path and a zero ("*" for a tmpfile)
//
// The stream reference never holds a host pointer: it is a slot index plus
// one in the low 16 bits and the slot's generation in the high 16 bits.  A
// slot names its FILE and a view of the record array it belongs to, so a
// reference only reaches a stream when the record presented is that very
// array; any other well-formed record (a byte-by-byte copy, a record written
// to a file and read back) is reopened by name instead, and a closed slot is
// never reused under the same reference.
//
// The open slots form OpenFileList (newest first); stream_exit records each
// file's state in its record and closes it at the end of the run.
#include "builtins/runtime/stream.h"
#include "platform/console/console.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "builtins/core/blob.h"
#include "builtins/tables.h"
#include "data/value.h"
#include "driver/errors.h"
#include "platform/files.h"

namespace {

constexpr int kStdin = 98;
constexpr int kStdout = 99;
constexpr int kStderr = 100;

constexpr int kRefOffset = 4;
constexpr int kPosOffset = 8;
constexpr int kPathOffset = 12;
constexpr uint32_t kNoSavedPosition = 0x2D2D2D2Du;  // "----"
constexpr int kMaxLine = 32767;                     // characters of one string (indices 0..32767)

struct OpenFile {
  FILE* fp = nullptr;
  Variable* record = nullptr;  // a plain view of the script's record array
  uint16_t generation = 1;
  bool in_use = false;
  int next = -1;  // the next older open file of OpenFileList
};

std::vector<OpenFile> g_files;
std::vector<int> g_free_slots;
int g_newest = -1;  // head of OpenFileList

// Names handed out by tmpnam; the files still empty at the end are removed.
struct ReservedName {
  std::string path;
  dev_t dev;
  ino_t ino;
};
std::vector<ReservedName> g_reserved;

void put_le32(uint8_t* p, uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = (uint8_t)(v >> (8 * i));
}

uint32_t get_le32(const uint8_t* p) {
  return (uint32_t)p[0] | (uint32_t)p[1] << 8 | (uint32_t)p[2] << 16 | (uint32_t)p[3] << 24;
}

inline uint32_t slot_ref(int slot) { return (uint32_t)g_files[slot].generation << 16 | (uint32_t)(slot + 1); }

// Standard output goes out before anything reaches standard error and
// before standard input is read.
inline void before_input(FILE* fp) {
  if (fp == stdin) {
    fflush(stdout);
    console_release_to_stdin();  // a terminal gets its line editing and echo back
  }
}
inline void before_output(FILE* fp) {
  if (fp == stderr) fflush(stdout);
}

// The first `n` elements of byte view `v` when it has them all from index 0.
uint8_t* view_bytes(Variable* v, int n) {
  if (var_type(v) != QEL_BYTE || var_dims(v) != 1 || var_is_null(v)) return nullptr;
  int low = 0;
  int high = var_span(v, &low);
  if (low > 0 || high < n - 1) return nullptr;
  return static_cast<uint8_t*>(var_elem_address(v, 0));
}

// Length and bytes of `v` when it is a well-formed file record.
bool record_bytes(Variable* v, uint8_t** bytes, int* len) {
  if (var_type(v) != QEL_BYTE || var_dims(v) != 1 || var_is_null(v)) return false;
  int low = 0;
  int n = var_span(v, &low) + 1;
  if (low > 0 || n < kPathOffset + 2) return false;
  uint8_t* p = static_cast<uint8_t*>(var_elem_address(v, 0));
  const void* zero = memchr(p + kPathOffset, 0, (size_t)(n - kPathOffset));
  if (zero != p + n - 1) return false;
  *bytes = p;
  *len = n;
  return true;
}

// True when handles a and b see one array from the same position.
bool same_array(Variable* a, Variable* b) {
  VarData* ba;
  VarData* bb;
  int ia, ib;
  var_resolve(a, &ba, &ia);
  var_resolve(b, &bb, &ib);
  return ba == bb && ia == ib;
}

// Writes `n` bytes into the record of an open slot (when it still is a
// byte array: its bytes are the script's to change).
void write_record(int slot, int offset, const uint8_t* bytes, int n) {
  Variable* r = g_files[slot].record;
  if (var_type(r) == QEL_BYTE && var_dims(r) == 1) var_put_elems(r, bytes, offset, n);
}

// Lists `fp` as the open stream of record `record` (any handle of it) and
// stores the new reference in the record.  -1 when no slot is left.
int list_open(FILE* fp, Variable* record) {
  int slot;
  if (!g_free_slots.empty()) {
    slot = g_free_slots.back();
    g_free_slots.pop_back();
  } else {
    if (g_files.size() >= 0xFFFF) return -1;
    g_files.emplace_back();
    slot = (int)g_files.size() - 1;
  }
  OpenFile& f = g_files[slot];
  f.fp = fp;
  f.record = var_view(record, 0);
  f.in_use = true;
  f.next = g_newest;
  g_newest = slot;
  uint8_t ref[4];
  put_le32(ref, slot_ref(slot));
  write_record(slot, kRefOffset, ref, 4);
  return slot;
}

// Takes a slot off OpenFileList and retires its reference.
void unlist(int slot) {
  for (int* link = &g_newest; *link >= 0; link = &g_files[*link].next) {
    if (*link == slot) {
      *link = g_files[slot].next;
      break;
    }
  }
  OpenFile& f = g_files[slot];
  var_free(f.record);
  f.record = nullptr;
  f.fp = nullptr;
  f.in_use = false;
  f.next = -1;
  f.generation = (uint16_t)(f.generation + 1);
  if (f.generation == 0) f.generation = 1;
  g_free_slots.push_back(slot);
}

FILE* standard_stream(int32_t n) {
  switch (n) {
    case kStdin: return stdin;
    case kStdout: return stdout;
    case kStderr: return stderr;
  }
  return nullptr;
}

[[noreturn]] void bad_stream() { report_error(MSG_FILE_INVALID); }

// Opens the file of a record that is not listed, at its saved position.
int reopen_record(Variable* v, uint8_t* bytes) {
  char mode[4];
  int m = 0;
  if (bytes[3] == 'a') {
    mode[m++] = 'a';
    mode[m++] = '+';
  } else if (bytes[2] == 'w') {
    mode[m++] = 'r';
    mode[m++] = '+';
  } else {
    mode[m++] = 'r';
  }
  if (bytes[0] == 'b') mode[m++] = 'b';
  mode[m] = 0;
  std::string path(reinterpret_cast<const char*>(bytes + kPathOffset));
  uint32_t saved = get_le32(bytes + kPosOffset);
  if (path == "*") bad_stream();  // a temporary file has no name to reopen
  FILE* fp = open_host_file(path.c_str(), mode);
  if (!fp) bad_stream();
  // A record copied before the end of a run has no saved position yet; it
  // starts at the beginning of the file.
  long pos = saved == kNoSavedPosition ? 0 : (long)(int32_t)saved;
  if (fseek(fp, pos, SEEK_SET) != 0) {
    fclose(fp);
    bad_stream();
  }
  int slot = list_open(fp, v);
  if (slot < 0) {
    fclose(fp);
    bad_stream();
  }
  return slot;
}

// Resolves argument i to a stream; *slot_out receives the record's slot, or
// -1 for a standard stream.
FILE* resolve(CallContext& ctx, int i, int* slot_out) {
  Variable* v = arg_get(ctx, i);
  if (var_dims(v) == 0 && var_is_numeric(v)) {
    FILE* fp = standard_stream(var_get_long(v));
    if (!fp) bad_stream();
    if (slot_out) *slot_out = -1;
    return fp;
  }
  uint8_t* bytes;
  int len;
  if (!record_bytes(v, &bytes, &len)) bad_stream();
  uint32_t ref = get_le32(bytes + kRefOffset);
  if (ref == 0) bad_stream();
  int slot = -1;
  size_t s = (ref & 0xFFFF) - 1;
  if ((ref & 0xFFFF) != 0 && s < g_files.size() && g_files[s].in_use && (ref >> 16) == g_files[s].generation &&
      same_array(g_files[s].record, v)) {
    slot = (int)s;
  } else {
    // The reference bytes may have been changed by the script: look for
    // the array itself.
    for (int k = g_newest; k >= 0; k = g_files[k].next) {
      if (same_array(g_files[k].record, v)) {
        slot = k;
        break;
      }
    }
    if (slot < 0) slot = reopen_record(v, bytes);
  }
  if (slot_out) *slot_out = slot;
  return g_files[slot].fp;
}

// The characters of a checked string argument, zero-terminated.
const char* arg_text(CallContext& ctx, int i, std::string& spare) {
  Variable* v = arg_get_checked(ctx, i, ARG_STRING);
  int n = var_span(v) + 1;
  const char* p = n > 0 ? static_cast<const char*>(var_elem_address(v, 0)) : nullptr;
  if (p && memchr(p, 0, (size_t)n)) return p;
  spare.assign(p ? p : "", p ? (size_t)n : 0);
  return spare.c_str();
}

// A new byte array marked as a string holding `len` characters and a zero.
Variable* new_string(const char* text, size_t len) {
  Variable* s = var_new(nullptr, QEL_BYTE, 1);
  if (len > 0) var_put_elems(s, text, 0, (int)len);
  uint8_t zero = 0;
  var_put_elems(s, &zero, (int)len, 1);
  var_mark_string(s);
  return s;
}

// Builds the record of a newly opened stream and lists it; null (the stream
// closed) when no slot is left.
Variable* new_record(FILE* fp, const std::string& path, const char* mode) {
  size_t len = kPathOffset + path.size() + 1;
  std::vector<uint8_t> bytes(len, '-');
  bytes[0] = strchr(mode, 'b') ? 'b' : 't';
  bytes[3] = strchr(mode, 'a') ? 'a' : '-';
  memcpy(bytes.data() + kPathOffset, path.c_str(), path.size() + 1);
  Variable* rec = var_new(nullptr, QEL_BYTE, 1);
  var_put_elems(rec, bytes.data(), 0, (int)len);
  if (list_open(fp, rec) < 0) {
    fclose(fp);
    var_free(rec);
    return nullptr;
  }
  return rec;
}

// fopen as a script sees it: the new record, or null.
Variable* open_record(const char* name, const char* mode) {
  if (!*name) return nullptr;
  std::string full;
  if (!full_path(name, &full)) return nullptr;
  FILE* fp = open_host_file(full.c_str(), mode);
  if (!fp) return nullptr;
  return new_record(fp, full, mode);
}

// Closes a resolved stream as fclose does: the platform's result.
int close_stream(FILE* fp, int slot) {
  if (slot < 0) {
    // A standard stream keeps its FILE and descriptor (both may still be
    // used by the interpreter and by child programs): it is flushed and
    // then reads end of file and writes go nowhere.
    int rc = fflush(fp);
    if (!freopen("/dev/null", fp == stdin ? "r" : "w", fp)) rc = EOF;
    return rc;
  }
  static const uint8_t zero[4] = {0, 0, 0, 0};
  write_record(slot, kRefOffset, zero, 4);
  unlist(slot);
  return fclose(fp);
}

void return_record(CallContext& ctx, Variable* rec) {
  if (rec)
    return_var(ctx, rec, RETURN_OWNED);
  else
    return_long(ctx, 0);
}

// A 32-bit position, or -1 (errno set) when the host's does not fit.
int32_t position_of(FILE* fp) {
  off_t pos = ftello(fp);
  if (pos < 0) return -1;
  if (pos > INT32_MAX) {
    errno = EOVERFLOW;
    return -1;
  }
  return (int32_t)pos;
}

// ---- opening and closing ----------------------------------------------------

void bi_fopen(CallContext& ctx) {
  std::string s1, s2;
  const char* name = arg_text(ctx, 0, s1);
  const char* mode = arg_text(ctx, 1, s2);
  return_record(ctx, open_record(name, mode));
}

void bi_freopen(CallContext& ctx) {
  std::string s1, s2;
  const char* name = arg_text(ctx, 0, s1);
  const char* mode = arg_text(ctx, 1, s2);
  Variable* target = arg_get(ctx, 2);
  if (var_dims(target) == 0 && var_is_numeric(target)) {
    int32_t n = var_get_long(target);
    FILE* fp = standard_stream(n);
    if (!fp) bad_stream();
    // The host's freopen closes the stream even when the new file cannot
    // be opened; try the file first so a failure leaves the stream alone.
    // A mode with 'x' creates the file in the trial; the reopen then uses
    // the file just made.
    std::string path = host_path(name);
    FILE* trial = *name ? fopen(path.c_str(), mode) : nullptr;
    if (!trial) return return_long(ctx, 0);
    fclose(trial);
    std::string reopen_mode;
    for (const char* m = mode; *m; ++m)
      if (*m != 'x') reopen_mode += *m;
    if (fp != stdin) fflush(fp);
    if (!freopen(path.c_str(), reopen_mode.c_str(), fp)) return return_long(ctx, 0);
    return return_long(ctx, n);
  }
  int slot;
  FILE* fp = resolve(ctx, 2, &slot);
  close_stream(fp, slot);
  Variable* rec = open_record(name, mode);
  if (!rec) return return_long(ctx, 0);
  var_assign(target, rec);
  return_var(ctx, rec, RETURN_OWNED);
}

void bi_fclose(CallContext& ctx) {
  int slot;
  FILE* fp = resolve(ctx, 0, &slot);
  return_long(ctx, close_stream(fp, slot));
}

void bi_tmpfile(CallContext& ctx) {
  FILE* fp = tmpfile();
  return_record(ctx, fp ? new_record(fp, "*", "w+") : nullptr);
}

// A fresh name whose file mkstemp has just created (empty, owner only), so
// no one else can take the name before the script opens it.
void bi_tmpnam(CallContext& ctx) {
  std::string dir = "/tmp";
  if (const char* t = getenv("TMPDIR"); t && t[0] == '/' && strlen(t) < 1024) dir = t;
  std::string name = dir + "/tolvaXXXXXX";
  std::vector<char> buf(name.begin(), name.end());
  buf.push_back(0);
  int fd = mkstemp(buf.data());
  if (fd < 0) return return_long(ctx, 0);
  struct stat st;
  if (fstat(fd, &st) == 0) g_reserved.push_back({buf.data(), st.st_dev, st.st_ino});
  close(fd);
  size_t len = strlen(buf.data());
  Variable* s = new_string(buf.data(), len);
  if (arg_count(ctx) == 1) {
    Variable* dest = arg_get(ctx, 0);
    var_set_shape(dest, QEL_BYTE, 1);
    var_mark_string(dest);
    var_put_elems(dest, buf.data(), 0, (int)len + 1);
    // The name ends the string; elements before a view's base stay.
    int low = 0;
    var_span(dest, &low);
    var_set_span(dest, low < 0 ? low : 0, (int)len);
  }
  return_var(ctx, s, RETURN_OWNED);
}

void bi_remove(CallContext& ctx) {
  std::string s1;
  const char* name = arg_text(ctx, 0, s1);
  return_long(ctx, unlink(host_path(name).c_str()) == 0 ? 0 : -1);
}

// As on DOS, an existing file is never replaced by a rename.
void bi_rename(CallContext& ctx) {
  std::string s1, s2;
  std::string from = host_path(arg_text(ctx, 0, s1));
  std::string to = host_path(arg_text(ctx, 1, s2));
  if (from == to) return return_long(ctx, rename(from.c_str(), to.c_str()) == 0 ? 0 : -1);
  int rc = renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE);
  if (rc != 0 && (errno == EINVAL || errno == ENOSYS)) {
    struct stat st;
    if (lstat(to.c_str(), &st) == 0) {
      errno = EEXIST;
    } else {
      rc = rename(from.c_str(), to.c_str());
    }
  }
  return_long(ctx, rc == 0 ? 0 : -1);
}

void bi_fflush(CallContext& ctx) {
  Variable* v = arg_get(ctx, 0);
  if (var_is_null(v)) return return_long(ctx, fflush(nullptr));
  return_long(ctx, fflush(stream_arg(ctx, 0)));
}

// ---- characters and lines -----------------------------------------------------

void bi_fgetc(CallContext& ctx) {
  FILE* fp = stream_arg(ctx, 0);
  before_input(fp);
  return_long(ctx, getc(fp));
}

void bi_getchar(CallContext& ctx) {
  before_input(stdin);
  return_long(ctx, getchar());
}

void bi_ungetc(CallContext& ctx) {
  FILE* fp = stream_arg(ctx, 1);
  int32_t c = arg_long(ctx, 0);
  return_long(ctx, ungetc(c == EOF ? EOF : (int)(uint8_t)c, fp));
}

void bi_fputc(CallContext& ctx) {
  int32_t c = arg_long(ctx, 0);
  FILE* fp = stream_arg(ctx, 1);
  before_output(fp);
  return_long(ctx, putc((int)(uint8_t)c, fp));
}

void bi_putchar(CallContext& ctx) {
  int32_t c = arg_long(ctx, 0);
  return_long(ctx, putchar((int)(uint8_t)c));
}

void bi_fputs(CallContext& ctx) {
  std::string s1;
  const char* text = arg_text(ctx, 0, s1);
  FILE* fp = stream_arg(ctx, 1);
  before_output(fp);
  return_long(ctx, fputs(text, fp));
}

void bi_puts(CallContext& ctx) {
  std::string s1;
  return_long(ctx, puts(arg_text(ctx, 0, s1)));
}

// Delivers a line read into `buf` (or 0 when none was read) and copies it
// into the destination argument `dest` by assignment.
void deliver_line(CallContext& ctx, const char* buf, size_t len, Variable* dest) {
  Variable* s = new_string(buf, len);
  if (dest) var_assign(dest, s);
  return_var(ctx, s, RETURN_OWNED);
}

// fgets(file), fgets(destination, file), fgets(destination, count, file).
void bi_fgets(CallContext& ctx) {
  int argc = arg_count(ctx);
  FILE* fp = stream_arg(ctx, argc - 1);
  Variable* dest = argc >= 2 ? arg_get(ctx, 0) : nullptr;
  int32_t count = 1000;
  if (argc == 3) {
    count = arg_long(ctx, 1);
    if (count == 0) count = 1000;
  }
  if (count <= 0) return return_long(ctx, 0);
  if (count > kMaxLine + 1) count = kMaxLine + 1;  // one string holds the line
  char small[1001];
  std::vector<char> big;
  char* buf = small;
  if (count >= (int32_t)sizeof small) {
    big.resize((size_t)count + 1);
    buf = big.data();
  }
  before_input(fp);
  if (!fgets(buf, (int)count, fp)) return return_long(ctx, 0);
  deliver_line(ctx, buf, strlen(buf), dest);
}

// gets([destination]): a line of standard input without its newline.  Any
// length is read safely; a line longer than one string holds is delivered
// in parts.
void bi_gets(CallContext& ctx) {
  Variable* dest = arg_count(ctx) == 1 ? arg_get(ctx, 0) : nullptr;
  before_input(stdin);
  std::string line;
  int c = EOF;
  while ((int)line.size() < kMaxLine && (c = getchar()) != EOF && c != '\n') line += (char)c;
  if (c == EOF && (line.empty() || ferror(stdin))) return return_long(ctx, 0);
  size_t len = strnlen(line.data(), line.size());
  deliver_line(ctx, line.data(), len, dest);
}

// ---- binary data ------------------------------------------------------------

void bi_fread(CallContext& ctx) {
  Variable* dest = arg_get(ctx, 0);
  int32_t n = arg_long(ctx, 1);
  int size = blob_type_size(n);
  FILE* fp = stream_arg(ctx, 2);
  before_input(fp);
  BlobPlace place{BlobPlace::BLOB_STREAM};
  place.stream = fp;
  int got = 0;
  Variable* v = blob_get(place, n, &got);
  var_assign(dest, v);
  var_free(v);
  return_long(ctx, n >= 0 ? got : (got == size ? 1 : 0));
}

void bi_fwrite(CallContext& ctx) {
  int32_t n = arg_long(ctx, 1);
  int size = blob_type_size(n);
  FILE* fp = stream_arg(ctx, 2);
  Variable* src = blob_value_arg(ctx, 0, n);
  before_output(fp);
  BlobPlace place{BlobPlace::BLOB_STREAM};
  place.stream = fp;
  int put = blob_put(place, src, n);
  return_long(ctx, n >= 0 ? put : (put == size ? 1 : 0));
}

// ---- positions ----------------------------------------------------------------

void bi_fgetpos(CallContext& ctx) {
  FILE* fp = stream_arg(ctx, 0);
  Variable* p = arg_get(ctx, 1);
  int32_t pos = position_of(fp);
  if (pos < 0) return return_long(ctx, -1);
  var_set_shape(p, QEL_BYTE, 1);
  uint8_t bytes[4];
  put_le32(bytes, (uint32_t)pos);
  var_put_elems(p, bytes, 0, 4);
  return_long(ctx, 0);
}

void bi_fsetpos(CallContext& ctx) {
  FILE* fp = stream_arg(ctx, 0);
  const uint8_t* bytes = view_bytes(arg_get(ctx, 1), 4);
  if (!bytes) report_error(MSG_FPOS_INVALID);
  int32_t pos = (int32_t)get_le32(bytes);
  return_long(ctx, fseek(fp, (long)pos, SEEK_SET) == 0 ? 0 : -1);
}

void bi_fseek(CallContext& ctx) {
  FILE* fp = stream_arg(ctx, 0);
  int32_t offset = arg_long(ctx, 1);
  int32_t origin = arg_count(ctx) == 3 ? arg_long(ctx, 2) : 0;
  int whence;
  switch (origin) {
    case 0: whence = SEEK_SET; break;
    case 1: whence = SEEK_CUR; break;
    case 2: whence = SEEK_END; break;
    default:
      errno = EINVAL;
      return return_long(ctx, -1);
  }
  return_long(ctx, fseek(fp, (long)offset, whence) == 0 ? 0 : -1);
}

void bi_ftell(CallContext& ctx) { return_long(ctx, position_of(stream_arg(ctx, 0))); }

void bi_rewind(CallContext& ctx) { rewind(stream_arg(ctx, 0)); }

void bi_clearerr(CallContext& ctx) { clearerr(stream_arg(ctx, 0)); }

void bi_feof(CallContext& ctx) { return_long(ctx, feof(stream_arg(ctx, 0)) ? 32 : 0); }

void bi_ferror(CallContext& ctx) { return_long(ctx, ferror(stream_arg(ctx, 0)) ? 16 : 0); }

void bi_perror(CallContext& ctx) {
  int err = errno;
  std::string text;
  if (arg_count(ctx) == 1) {
    Variable* v = arg_get(ctx, 0);
    if (!var_is_null(v)) {
      var_set_shape(v, QEL_BYTE, 1);
      var_mark_string(v);
      int n = var_span(v) + 1;
      const char* p = n > 0 && !var_is_null(v) ? static_cast<const char*>(var_elem_address(v, 0)) : nullptr;
      if (p) text.assign(p, strnlen(p, (size_t)n));
    }
  }
  fflush(stdout);
  if (!text.empty()) fprintf(stderr, "%s: ", text.c_str());
  fprintf(stderr, "%s\n", strerror(err));
  errno = err;
}

const BuiltinEntry rows[] = {
    {"remove", bi_remove, 1, 1},
    {"rename", bi_rename, 2, 2},
    {"tmpfile", bi_tmpfile, 0, 0},
    {"tmpnam", bi_tmpnam, 0, 1},
    {"fclose", bi_fclose, 1, 1},
    {"fflush", bi_fflush, 1, 1},
    {"fopen", bi_fopen, 2, 2},
    {"freopen", bi_freopen, 3, 3},
    {"fgetc", bi_fgetc, 1, 1},
    {"getc", bi_fgetc, 1, 1},
    {"fgets", bi_fgets, 1, 3},
    {"fputc", bi_fputc, 2, 2},
    {"putc", bi_fputc, 2, 2},
    {"fputs", bi_fputs, 2, 2},
    {"getchar", bi_getchar, 0, 0},
    {"putchar", bi_putchar, 1, 1},
    {"gets", bi_gets, 0, 1},
    {"puts", bi_puts, 1, 1},
    {"ungetc", bi_ungetc, 2, 2},
    {"fread", bi_fread, 3, 3},
    {"fwrite", bi_fwrite, 3, 3},
    {"fgetpos", bi_fgetpos, 2, 2},
    {"fsetpos", bi_fsetpos, 2, 2},
    {"fseek", bi_fseek, 2, 3},
    {"ftell", bi_ftell, 1, 1},
    {"rewind", bi_rewind, 1, 1},
    {"clearerr", bi_clearerr, 1, 1},
    {"feof", bi_feof, 1, 1},
    {"ferror", bi_ferror, 1, 1},
    {"perror", bi_perror, 0, 1},
};

}  // namespace

FILE* stream_arg(CallContext& ctx, int i) { return resolve(ctx, i, nullptr); }

Rows stream_rows() { return rows; }

// At the end of the run, newest first: each file's readable and writable
// state and its position go into its record, then it is closed.  Every
// file is closed even when one fails; the failure is reported afterwards.
void stream_exit() {
  bool failed = false;
  while (g_newest >= 0) {
    int slot = g_newest;
    FILE* fp = g_files[slot].fp;
    uint8_t state[2] = {'-', '-'};
    int fl = fcntl(fileno(fp), F_GETFL);
    if (fl < 0) {
      failed = true;
    } else {
      int acc = fl & O_ACCMODE;
      if (acc == O_RDONLY || acc == O_RDWR) state[0] = 'r';
      if (acc == O_WRONLY || acc == O_RDWR) state[1] = 'w';
    }
    write_record(slot, 1, state, 2);
    // A pipe or terminal has no position, as a DOS device reads as 0: its
    // record keeps no saved position and reopens at the start.
    errno = 0;
    int32_t pos = position_of(fp);
    if (pos < 0) {
      if (errno != ESPIPE) failed = true;
    } else {
      uint8_t bytes[4];
      put_le32(bytes, (uint32_t)pos);
      write_record(slot, kPosOffset, bytes, 4);
    }
    unlist(slot);
    if (fclose(fp) != 0) failed = true;
  }
  for (const ReservedName& r : g_reserved) {
    struct stat st;
    if (lstat(r.path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && st.st_dev == r.dev && st.st_ino == r.ino &&
        st.st_size == 0)
      unlink(r.path.c_str());
  }
  g_reserved.clear();
  if (failed) report_error(MSG_FILE_INVALID);
}
