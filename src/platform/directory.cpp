// directory.cpp - DOS directory searches on the Linux file tree
// (getdents64, fstatat).
//
// Each directory is read once, in large blocks: its entries are collected,
// sorted, and only those that match the pattern, or may be symbolic links
// to directories to descend into, are given a stat.  The directory is closed before its subdirectories are
// entered, so a deep tree holds one directory open at a time.
#include "platform/directory.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <ctime>
#include <set>
#include <utility>

#include "platform/files.h"

namespace {

inline char lower(char c) { return (c >= 'A' && c <= 'Z') ? (char)(c + 32) : c; }

// One field (name or extension) against its pattern: '*' any run, '?' one
// character or, at the end of the field, none.
bool field_match(const char* p, size_t pn, const char* s, size_t sn) {
  size_t pi = 0, si = 0;
  size_t star = (size_t)-1, mark = 0;
  while (si < sn) {
    if (pi < pn && p[pi] == '*') {
      star = pi++;
      mark = si;
    } else if (pi < pn && (p[pi] == '?' || lower(p[pi]) == lower(s[si]))) {
      pi++;
      si++;
    } else if (star != (size_t)-1) {
      pi = star + 1;
      si = ++mark;
    } else {
      return false;
    }
  }
  while (pi < pn && (p[pi] == '*' || p[pi] == '?')) pi++;
  return pi == pn;
}

// A pattern split at its last '.': the name field and the extension field
// (empty when there is no dot).
struct Fields {
  const char* name;
  size_t name_len;
  const char* ext;
  size_t ext_len;
  bool every;  // both fields are nothing but '*': every name matches
};

bool only_stars(const char* p, size_t n) {
  if (n == 0) return false;
  for (size_t i = 0; i < n; ++i)
    if (p[i] != '*') return false;
  return true;
}

Fields fields_of(const char* s) {
  size_t n = strlen(s);
  const char* dot = strrchr(s, '.');
  Fields f = dot ? Fields{s, (size_t)(dot - s), dot + 1, n - (size_t)(dot - s) - 1, false}
                 : Fields{s, n, s + n, 0, false};
  f.every = only_stars(f.name, f.name_len) && only_stars(f.ext, f.ext_len);
  return f;
}

// A name matches when the part before one of its dots matches the name
// field and the part after it the extension field; a name without a dot
// when it matches the name field and the extension field matches nothing.
bool fields_match(const Fields& pat, const char* name) {
  if (pat.every) return true;
  size_t n = strlen(name);
  bool dotted = false;
  for (size_t i = 0; i < n; ++i) {
    if (name[i] != '.') continue;
    dotted = true;
    if (field_match(pat.name, pat.name_len, name, i) &&
        field_match(pat.ext, pat.ext_len, name + i + 1, n - i - 1))
      return true;
  }
  return !dotted && field_match(pat.name, pat.name_len, name, n) &&
         field_match(pat.ext, pat.ext_len, "", 0);
}

uint8_t attributes_of(const char* name, const struct stat& st) {
  uint8_t a = 0;
  if (!(st.st_mode & S_IWUSR)) a |= DOS_ATTR_RDONLY;
  if (name[0] == '.') a |= DOS_ATTR_HIDDEN;
  if (S_ISDIR(st.st_mode)) a |= DOS_ATTR_SUBDIR;
  if (S_ISREG(st.st_mode)) a |= DOS_ATTR_ARCHIVE;
  return a;
}

// One entry of the directory being read: its name in Search::names.
// `key` holds the name's first eight bytes, the first one highest and
// zeros after a shorter name's end, so that comparing keys orders names as
// comparing their bytes does, as far as the keys reach.
struct RawEntry {
  uint64_t key;
  uint32_t at;
  uint8_t type;
};

uint64_t name_key(const char* name, size_t len) {
  uint64_t k = 0;
  for (size_t i = 0; i < 8; ++i) k = (k << 8) | (i < len ? (unsigned char)name[i] : 0u);
  return k;
}

struct SubDir {
  std::string name;
  bool known;  // dev and ino are set (else the directory is checked on entry)
  dev_t dev;
  ino_t ino;
};

struct Search {
  std::string pattern;
  Fields pat;
  bool recurse;
  uint8_t search;
  uint8_t required;
  char separator;
  std::set<std::pair<dev_t, ino_t>> visited;
  DosTimeRange times;
  DirectoryEntry found;  // the entry being handed on; its name reused
  void (*each)(const DirectoryEntry& entry, void* context);
  void* context;
  // Scratch of the directory being read, reused from one to the next (a
  // directory is done with them before its subdirectories are entered).
  std::vector<char> block;      // what one getdents64 call returns
  std::vector<char> names;      // the entries' names, each with its zero
  std::vector<RawEntry> entries;

  bool read_entries(int fd);
  void walk(const std::string& host_dir, const std::string& shown);
};

// Collects the names and types of directory fd's entries but "." and ".."
// into names and entries, in large blocks; false when reading fails.
bool Search::read_entries(int fd) {
  names.clear();
  entries.clear();
  if (block.empty()) block.resize(size_t(64) << 10);
  for (;;) {
    ssize_t n = getdents64(fd, block.data(), block.size());
    if (n < 0) return false;
    if (n == 0) return true;
    for (ssize_t at = 0; at < n;) {
      const struct dirent64* e = reinterpret_cast<const struct dirent64*>(block.data() + at);
      at += e->d_reclen;
      const char* nm = e->d_name;
      if (nm[0] == '.' && (nm[1] == 0 || (nm[1] == '.' && nm[2] == 0))) continue;
      size_t len = strlen(nm);
      entries.push_back(RawEntry{name_key(nm, len), (uint32_t)names.size(), e->d_type});
      names.insert(names.end(), nm, nm + len + 1);
    }
  }
}

void Search::walk(const std::string& host_dir, const std::string& shown) {
  int fd = open(host_dir.empty() ? "." : host_dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  struct stat self;
  if (fstat(fd, &self) != 0 || !visited.insert({self.st_dev, self.st_ino}).second ||
      !read_entries(fd)) {
    close(fd);
    return;
  }
  const char* text = names.data();
  std::sort(entries.begin(), entries.end(), [text](const RawEntry& a, const RawEntry& b) {
    if (a.key != b.key) return a.key < b.key;
    // Equal keys: names that ended within them are equal (no two are).
    return (a.key & 0xff) != 0 && strcmp(text + a.at + 8, text + b.at + 8) < 0;
  });

  std::vector<SubDir> subdirs;
  const uint8_t special = DOS_ATTR_HIDDEN | DOS_ATTR_SYSTEM | DOS_ATTR_SUBDIR;
  for (const RawEntry& e : entries) {
    const char* nm = text + e.at;
    bool match = !pattern.empty() && fields_match(pat, nm);
    if (!match) {
      if (!recurse) continue;
      // A plain subdirectory to descend into needs no look here: it is
      // checked once opened.
      if (e.type == DT_DIR) {
        subdirs.push_back(SubDir{nm, false, 0, 0});
        continue;
      }
      if (e.type != DT_LNK && e.type != DT_UNKNOWN) continue;
    }
    struct stat st;
    if (fstatat(fd, nm, &st, 0) != 0 && fstatat(fd, nm, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
    if (match) {
      uint8_t a = attributes_of(nm, st);
      if ((a & special & ~search) == 0 && (a & required) == required) {
        int32_t size = 0;
        if (S_ISREG(st.st_mode)) size = st.st_size > INT32_MAX ? INT32_MAX : (int32_t)st.st_size;
        found.name.assign(shown);
        found.name += nm;
        found.attrib = a;
        found.size = size;
        found.time = times.value((int64_t)st.st_mtime);
        each(found, context);
      }
    }
    if (recurse && S_ISDIR(st.st_mode)) subdirs.push_back(SubDir{nm, true, st.st_dev, st.st_ino});
  }
  close(fd);

  for (const SubDir& s : subdirs) {
    if (s.known && visited.count({s.dev, s.ino})) continue;
    std::string sub = host_dir;
    if (!sub.empty() && sub.back() != '/') sub += '/';
    sub += s.name;
    walk(sub, shown + s.name + separator);
  }
}

}  // namespace

bool dos_name_match(const char* pattern, const char* name) {
  if (!*pattern) return false;
  return fields_match(fields_of(pattern), name);
}

void directory_search_each(const char* spec, bool recurse, uint8_t search, uint8_t required,
                           void (*each)(const DirectoryEntry& entry, void* context),
                           void* context) {
  size_t len = strlen(spec);
  NameParts parts = split_name(spec, len);
  std::string dir(spec, parts.dir_len);
  Search s;
  s.pattern.assign(spec + parts.dir_len);
  s.pat = fields_of(s.pattern.c_str());
  s.recurse = recurse;
  s.search = search;
  s.required = required;
  s.separator = '\\';
  for (char c : dir)
    if (is_dir_separator(c)) s.separator = c;
  s.each = each;
  s.context = context;
  s.walk(host_path(dir.c_str()), dir);
}

void directory_search(const char* spec, bool recurse, uint8_t search, uint8_t required,
                      std::vector<DirectoryEntry>* out) {
  directory_search_each(
      spec, recurse, search, required,
      [](const DirectoryEntry& e, void* to) {
        static_cast<std::vector<DirectoryEntry>*>(to)->push_back(e);
      },
      out);
}

DosTimeRange::DosTimeRange() {
  struct tm b{};
  b.tm_mday = 1;
  b.tm_year = 80;    // 1980-01-01 00:00:00
  b.tm_isdst = -1;   // the zone's own rule for that day, not standard time
  first = (int64_t)mktime(&b);
  b = tm{};
  b.tm_sec = 58;     // 2107-12-31 23:59:58
  b.tm_min = 59;
  b.tm_hour = 23;
  b.tm_mday = 31;
  b.tm_mon = 11;
  b.tm_year = 207;
  b.tm_isdst = -1;
  last = (int64_t)mktime(&b);
  time_t f = (time_t)first;
  struct tm lt;
  odd_offset = localtime_r(&f, &lt) ? (int)(lt.tm_gmtoff & 1) : 0;
}

int32_t DosTimeRange::value(int64_t when) const {
  int64_t t = when < first ? first : when > last ? last : when - ((when + odd_offset) & 1);
  return (int32_t)(uint32_t)(uint64_t)t;
}
