// files.cpp - DOS file names on the Linux file tree.
#include "platform/files.h"

#include <dirent.h>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <cstring>
#include <vector>

namespace {

// True when `name` begins with a drive "X:".
bool has_drive(const char* name) {
  unsigned char c = (unsigned char)name[0];
  return ((c | 0x20) >= 'a' && (c | 0x20) <= 'z') && name[1] == ':';
}

// `name` with each '\' as '/' and a leading drive dropped.
std::string host_spelling(const char* name) {
  if (has_drive(name)) name += 2;
  std::string s(name);
  for (char& c : s)
    if (c == '\\') c = '/';
  return s;
}

bool exists(const std::string& p) {
  struct stat st;
  return lstat(p.c_str(), &st) == 0;
}

// The entry of directory `dir` whose name equals `want` without regard to
// case; empty when there is none (or the directory cannot be read).
std::string match_entry(const std::string& dir, const std::string& want) {
  DIR* d = opendir(dir.empty() ? "." : dir.c_str());
  if (!d) return std::string();
  std::string found;
  while (struct dirent* e = readdir(d)) {
    if (strcasecmp(e->d_name, want.c_str()) == 0) {
      found = e->d_name;
      break;
    }
  }
  closedir(d);
  return found;
}

}  // namespace

bool is_absolute_name(const char* name) {
  return is_dir_separator(name[0]) || has_drive(name);
}

NameParts split_name(const char* name, size_t len) {
  size_t dir = 0;
  for (size_t i = 0; i < len; ++i)
    if (is_dir_separator(name[i]) || name[i] == ':') dir = i + 1;
  size_t dot = dir;
  while (dot < len && name[dot] != '.') dot++;
  return NameParts{dir, dot - dir, len - dot};
}

std::string host_path(const char* name) {
  std::string exact = host_spelling(name);
  if (exact.empty() || exists(exact)) return exact;

  // Rebuild the path one component at a time, matching each existing
  // directory entry without regard to case.  Once a component is missing,
  // the rest keeps the spelling given.
  bool absolute = exact[0] == '/';
  std::string out = absolute ? "/" : "";
  bool matching = true;
  size_t i = 0;
  while (i < exact.size()) {
    while (i < exact.size() && exact[i] == '/') i++;
    if (i >= exact.size()) break;
    size_t j = exact.find('/', i);
    if (j == std::string::npos) j = exact.size();
    std::string comp = exact.substr(i, j - i);
    bool last = j >= exact.size();
    std::string dir = out;
    std::string candidate = out + comp;
    if (matching && comp != "." && comp != ".." && !exists(candidate)) {
      std::string m = match_entry(dir, comp);
      if (!m.empty())
        candidate = out + m;
      else
        matching = false;
    }
    out = candidate;
    if (!last) out += '/';
    i = j;
  }
  // Keep a trailing separator the caller gave (a directory name).
  if (!exact.empty() && exact.back() == '/' && (out.empty() || out.back() != '/')) out += '/';
  return out;
}

FILE* open_host_file(const char* name, const char* mode) {
  std::string p = host_path(name);
  if (p.empty()) return nullptr;
  return fopen(p.c_str(), mode);
}

bool full_path(const char* name, std::string* out) {
  std::string s = host_spelling(name);
  std::string base;
  if (s.empty() || s[0] != '/') {
    char cwd[PATH_MAX];
    if (!getcwd(cwd, sizeof cwd)) return false;
    base = cwd;
    base += '/';
  }
  base += s;

  std::vector<std::string> parts;
  size_t i = 0;
  while (i < base.size()) {
    while (i < base.size() && base[i] == '/') i++;
    if (i >= base.size()) break;
    size_t j = base.find('/', i);
    if (j == std::string::npos) j = base.size();
    std::string comp = base.substr(i, j - i);
    if (comp == "..") {
      if (!parts.empty()) parts.pop_back();
    } else if (comp != ".") {
      parts.push_back(std::move(comp));
    }
    i = j;
  }
  std::string r;
  if (parts.empty()) r = "/";
  for (const std::string& p : parts) {
    r += '/';
    r += p;
  }
  if (r.size() >= PATH_MAX) return false;
  *out = std::move(r);
  return true;
}
