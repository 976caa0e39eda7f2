// location.cpp - finding script files, the names read once per run, and
// batch mode.
#include "driver/location.h"

#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <cstdlib>
#include <cstring>
#include <string>

#include "data/memory.h"
#include "driver/errors.h"
#include "platform/files.h"

char* g_interpreter_dir = nullptr;
char* g_script_dir = nullptr;

namespace {

constexpr const char* BATCH_START = "GOTO TOLVA_EXIT";
constexpr const char* BATCH_END = ":TOLVA_EXIT";

// The file names read so far in this run (name parts), kept for the whole
// run: readers and TC_FILE markers point at these copies.
struct RegisteredName {
  char* name;
  RegisteredName* next;
};
RegisteredName* g_names = nullptr;

inline bool ends_dir_part(char c) { return c == '/' || c == '\\' || c == ':'; }

// The name part of a path: after its last '/', '\' or ':'.
const char* name_part(const char* path) {
  const char* p = path;
  for (const char* s = path; *s; s++)
    if (ends_dir_part(*s)) p = s + 1;
  return p;
}

// True when `name` ends in '.' followed by `ext` (without regard to case).
bool ends_with_ext(const char* name, size_t len, const char* ext) {
  size_t n = strlen(ext);
  return len > n && name[len - n - 1] == '.' && strncasecmp(name + len - n, ext, n) == 0;
}

// Opens `name` for reading; a directory does not count as an open file.
// On success *host is the path opened on the host (its names as they are
// on disk).
FILE* try_open(const char* name, std::string* host) {
  std::string p = host_path(name);
  if (p.empty()) return nullptr;
  FILE* f = fopen(p.c_str(), "r");
  if (!f) return nullptr;
  struct stat st;
  if (fstat(fileno(f), &st) == 0 && S_ISDIR(st.st_mode)) {
    fclose(f);
    return nullptr;
  }
  *host = std::move(p);
  return f;
}

// Tries `dir` joined with `name`; on success *opened is the candidate.
FILE* try_in_dir(const char* dir, size_t len, const std::string& name, std::string* opened,
                 std::string* host) {
  if (len == 0) return nullptr;
  std::string candidate(dir, len);
  if (candidate.back() != '/' && candidate.back() != '\\') candidate += '/';
  candidate += name;
  FILE* f = try_open(candidate.c_str(), host);
  if (f) *opened = candidate;
  return f;
}

// Tries each element of a search list split at ';' and ':', empty elements
// passed over.
FILE* try_in_list(const char* list, const std::string& name, std::string* opened, std::string* host) {
  if (!list) return nullptr;
  const char* p = list;
  while (*p) {
    const char* e = p;
    while (*e && *e != ';' && *e != ':') e++;
    if (FILE* f = try_in_dir(p, e - p, name, opened, host)) return f;
    p = *e ? e + 1 : e;
  }
  return nullptr;
}

SourceReader* new_file_reader(SourceReader* parent, const char* file_name, FILE* file) {
  SourceReader* r = (SourceReader*)mem_alloc(sizeof(SourceReader));
  memset(r, 0, sizeof *r);
  r->parent = parent;
  r->buffer = (char*)mem_alloc(1001);
  r->buffer[0] = 0;
  r->cursor = r->buffer;
  r->file_name = file_name;
  r->file = file;
  return r;
}

}  // namespace

char* directory_of(const char* path) {
  const char* np = name_part(path);
  std::string dir(path, np - path);
  if (dir.empty()) dir = ".";
  bool drive_root = dir.size() == 3 && dir[1] == ':' && (dir[2] == '\\' || dir[2] == '/');
  if (dir.size() > 1 && (dir.back() == '\\' || dir.back() == '/') && !drive_root) dir.pop_back();
  std::string full;
  if (!full_path(dir.c_str(), &full)) return nullptr;
  return text_dup(full.c_str());
}

void locate_interpreter(const char* argv0) {
  mem_free(g_interpreter_dir);
  g_interpreter_dir = nullptr;
  // A program started through PATH sees only its bare name in argv[0]; the
  // host then tells where the executable lies.
  std::string program = argv0 ? argv0 : "";
  if (name_part(program.c_str()) == program.c_str()) {
    char exe[PATH_MAX];
    ssize_t n = readlink("/proc/self/exe", exe, sizeof exe - 1);
    if (n > 0) {
      exe[n] = 0;
      program = exe;
    }
  }
  g_interpreter_dir = directory_of(program.c_str());
}

namespace {

// The bare name the driver gave the extension .QEL to, or null.
char* g_bare_script = nullptr;

// Registers the name part of `full` for this run: null when it was read
// before, else the registered copy.
char* register_name(const char* full, RegisteredName** found) {
  const char* part = name_part(full);
  for (RegisteredName* n = g_names; n; n = n->next)
    if (strcasecmp(n->name, part) == 0) {
      *found = n;
      return nullptr;
    }
  RegisteredName* reg = (RegisteredName*)mem_alloc(sizeof(RegisteredName));
  reg->name = text_dup(part);
  reg->next = g_names;
  g_names = reg;
  return reg->name;
}

// Gives the registered name `reg` the spelling of the name part of `host`,
// the file opened for it: the name as it is on disk, so that an error
// position names a file an editor can open.  The two differ at most in the
// case of their letters (the host path's last name was matched to the
// registered one without regard to case).
void spell_as_on_disk(char* reg, const std::string& host) {
  const char* disk = host.c_str();
  if (const char* slash = strrchr(disk, '/')) disk = slash + 1;
  if (strlen(disk) == strlen(reg) && strcasecmp(disk, reg) == 0) memcpy(reg, disk, strlen(disk));
}

// Opens `full` as given, or searched for along the lists when it is
// relative; null when no candidate opens.  *host receives the path opened.
FILE* search_source(const std::string& full, std::string* opened, std::string* host) {
  *opened = full;
  FILE* f = try_open(full.c_str(), host);
  if (!f && !is_absolute_name(full.c_str())) {
    if (g_script_dir) f = try_in_dir(g_script_dir, strlen(g_script_dir), full, opened, host);
    if (!f) f = try_in_list(getenv("QELPATH"), full, opened, host);
    if (!f && g_interpreter_dir) f = try_in_dir(g_interpreter_dir, strlen(g_interpreter_dir), full, opened, host);
    if (!f) f = try_in_list(getenv("PATH"), full, opened, host);
  }
  return f;
}

// An executable script started by the kernel through its "#!" line: the
// file `name` itself, opened as given (the kernel passes the path it ran),
// when its first two bytes are "#!"; null otherwise.
FILE* open_bare_script(const char* name, std::string* host) {
  FILE* f = try_open(name, host);
  if (!f) return nullptr;
  char head[2];
  if (fread(head, 1, 2, f) == 2 && head[0] == '#' && head[1] == '!') {
    rewind(f);
    return f;
  }
  fclose(f);
  return nullptr;
}

// Opens the main .QEL script `base`; when it is nowhere and the command
// line named a bare `base` that is a "#!" script, that file is the script,
// registered under its own name.
SourceReader* open_main_script(const char* base, char** path) {
  std::string full = std::string(base) + ".QEL";
  if (!g_bare_script || strcasecmp(g_bare_script, base) != 0) return open_source_file(nullptr, base, "QEL", path);
  RegisteredName* seen = nullptr;
  char* reg = register_name(full.c_str(), &seen);
  if (!reg) return new_file_reader(nullptr, seen->name, nullptr);
  std::string opened, host;
  FILE* f = search_source(full, &opened, &host);
  if (!f && (f = open_bare_script(base, &host))) {
    opened = base;
    RegisteredName* bare_seen = nullptr;
    reg = register_name(base, &bare_seen);
    if (!reg) reg = bare_seen->name;
  }
  if (!f) report_error(MSG_SOURCE_OPEN_FAILED, full.c_str());
  spell_as_on_disk(reg, host);
  *path = text_dup(opened.c_str());
  return new_file_reader(nullptr, reg, f);
}

}  // namespace

void note_bare_script_name(const char* name) {
  mem_free(g_bare_script);
  g_bare_script = name ? text_dup(name) : nullptr;
}

SourceReader* open_source_file(SourceReader* parent, const char* name, const char* ext, char** path) {
  if (path) *path = nullptr;
  std::string full(name);
  if (ext && *ext) {
    if (*ext == '.') ext++;
    if (*ext && !ends_with_ext(full.c_str(), full.size(), ext)) {
      full += '.';
      full += ext;
    }
  }

  RegisteredName* seen = nullptr;
  char* reg = register_name(full.c_str(), &seen);
  if (!reg) return new_file_reader(parent, seen->name, nullptr);
  std::string opened, host;
  FILE* f = search_source(full, &opened, &host);
  if (!f) report_error(MSG_SOURCE_OPEN_FAILED, full.c_str());
  spell_as_on_disk(reg, host);
  if (path) *path = text_dup(opened.c_str());
  return new_file_reader(parent, reg, f);
}

SourceReader* open_main_source(const char* file_name, const char* code_text, char** path) {
  *path = nullptr;
  if (file_name) {
    size_t len = strlen(file_name);
    const char* ext = nullptr;
    if (ends_with_ext(file_name, len, "QEL")) {
      ext = "QEL";
    } else if (ends_with_ext(file_name, len, "BAT")) {
      ext = "BAT";
    }
    if (ext) {
      while (ends_with_ext(file_name, len, ext)) len -= 4;
      char* base = text_dup_n(file_name, len);
      SourceReader* r = ext[0] == 'Q' ? open_main_script(base, path) : open_source_file(nullptr, base, ext, path);
      mem_free(base);
      mem_free(g_script_dir);
      g_script_dir = *path ? directory_of(*path) : nullptr;
      if (ext[0] == 'B') {
        set_line_filter(r, nullptr, BATCH_START, BATCH_END);
        if (!read_line(r)) {
          r->buffer[0] = 0;
          r->cursor = r->buffer;
        }
      } else {
        r->skip_shebang = true;
      }
      return r;
    }
  }
  return open_text_source(nullptr, code_text ? code_text : "");
}
