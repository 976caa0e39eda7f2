// files.cpp - DOS file names on the Linux file tree.
//
// A name that does not exist as given is matched against what its folder
// holds.  So that creating N new files in one folder costs O(N) in all, and
// not a reading of the whole folder each time, the folder listings are kept
// (folder_cache below); the rule that keeps them true is in files.h.
#include "platform/files.h"

#include <dirent.h>
#include <linux/magic.h>
#include <pthread.h>
#include <strings.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <climits>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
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

inline unsigned char fold(unsigned char c) { return (c >= 'A' && c <= 'Z') ? (unsigned char)(c + 32) : c; }

// The entry of directory `dir` whose name equals `want` without regard to
// case, read from the folder itself; empty when there is none (or the
// directory cannot be read).  Of several such names the least in byte
// order.
std::string scan_entry(const char* dir, const std::string& want) {
  DIR* d = opendir(dir);
  if (!d) return std::string();
  std::string found;
  unsigned char first = fold((unsigned char)want[0]);
  while (struct dirent* e = readdir(d)) {
    if (fold((unsigned char)e->d_name[0]) == first && strcasecmp(e->d_name, want.c_str()) == 0 &&
        (found.empty() || strcmp(e->d_name, found.c_str()) < 0))
      found = e->d_name;
  }
  closedir(d);
  return found;
}

// ---- The folder cache ----------------------------------------------------

// FNV-1a of `name` with its ASCII letters in lower case: names that differ
// in case alone hash alike.
uint32_t folded_hash(const char* name) {
  uint32_t h = 2166136261u;
  for (const unsigned char* p = (const unsigned char*)name; *p; ++p) h = (h ^ fold(*p)) * 16777619u;
  return h;
}

// File systems whose every change, by any process, reaches inotify: the
// local ones.  A network file system reports only this machine's changes.
bool reports_every_change(long type) {
  switch ((unsigned long)type) {
    case EXT4_SUPER_MAGIC:  // ext2, ext3 and ext4
    case TMPFS_MAGIC:
    case XFS_SUPER_MAGIC:
    case BTRFS_SUPER_MAGIC:
    case OVERLAYFS_SUPER_MAGIC:
    case F2FS_SUPER_MAGIC:
    case RAMFS_MAGIC:
    case MSDOS_SUPER_MAGIC:  // FAT
    case 0x2011BAB0:         // exFAT
    case 0x2FC12FC1:         // ZFS
    case 0xCA451A4E:         // bcachefs
    case REISERFS_SUPER_MAGIC:
    case 0x3153464A:         // JFS
      return true;
    default:
      return false;
  }
}

// What one folder holds, and the inotify watch that keeps it: the names,
// each with its zero, one after another in `text`, and an open-addressing
// table of them by folded hash (names that differ in case alone share a
// probe run).  Making one costs about what one scan of the folder does.
struct Listing {
  dev_t dev = 0;
  ino_t ino = 0;
  int wd = -1;
  uint64_t used = 0;  // when last looked in, for letting the oldest go
  std::vector<char> text;
  std::vector<uint32_t> slots;  // kEmpty, kGone, or where a name starts in text
  size_t live = 0;              // names held
  size_t taken = 0;             // slots not empty (names and removed ones)

  static constexpr uint32_t kEmpty = UINT32_MAX;
  static constexpr uint32_t kGone = UINT32_MAX - 1;

  const char* at(uint32_t slot) const { return text.data() + slot; }

  void add(const char* name) {
    if ((taken + 1) * 4 > slots.size() * 3) rehash();
    size_t mask = slots.size() - 1, free = SIZE_MAX;
    for (size_t i = folded_hash(name) & mask;; i = (i + 1) & mask) {
      uint32_t s = slots[i];
      if (s == kEmpty) {
        if (free == SIZE_MAX) {
          free = i;
          taken++;
        }
        break;
      }
      if (s == kGone) {
        if (free == SIZE_MAX) free = i;
      } else if (strcmp(at(s), name) == 0) {
        return;  // held already
      }
    }
    slots[free] = (uint32_t)text.size();
    text.insert(text.end(), name, name + strlen(name) + 1);
    live++;
  }

  void remove(const char* name) {
    if (slots.empty()) return;
    size_t mask = slots.size() - 1;
    for (size_t i = folded_hash(name) & mask; slots[i] != kEmpty; i = (i + 1) & mask)
      if (slots[i] != kGone && strcmp(at(slots[i]), name) == 0) {
        slots[i] = kGone;
        live--;
        return;
      }
  }

  // The held name that equals `want` without regard to case (of several,
  // the least in byte order), or null.
  const char* find(const char* want) const {
    if (slots.empty()) return nullptr;
    const char* best = nullptr;
    size_t mask = slots.size() - 1;
    for (size_t i = folded_hash(want) & mask; slots[i] != kEmpty; i = (i + 1) & mask)
      if (slots[i] != kGone && strcasecmp(at(slots[i]), want) == 0 &&
          (!best || strcmp(at(slots[i]), best) < 0))
        best = at(slots[i]);
    return best;
  }

  // Takes the names of an open folder (a name read twice, as a folder
  // changed while it is read may give it, is held once).  False when it
  // holds more than `most`.
  bool fill(DIR* d, size_t most) {
    std::vector<uint32_t> starts;
    while (struct dirent* e = readdir(d)) {
      const char* nm = e->d_name;
      if (nm[0] == '.' && (nm[1] == 0 || (nm[1] == '.' && nm[2] == 0))) continue;
      if (starts.size() >= most) return false;
      size_t len = strlen(nm) + 1;
      starts.push_back((uint32_t)text.size());
      text.resize(text.size() + len);
      memcpy(text.data() + starts.back(), nm, len);
    }
    size_t n = 16;
    while (n < (starts.size() + 1) * 2) n *= 2;
    slots.assign(n, kEmpty);
    live = 0;
    for (uint32_t s : starts) {
      size_t i = folded_hash(at(s)) & (n - 1);
      while (slots[i] != kEmpty && strcmp(at(slots[i]), at(s)) != 0) i = (i + 1) & (n - 1);
      if (slots[i] == kEmpty) {
        slots[i] = s;
        live++;
      }
    }
    taken = live;
    return true;
  }

  // A table twice as large as the names held need, and the text of the
  // names held only.
  void rehash() {
    std::vector<char> old_text;
    old_text.swap(text);
    std::vector<uint32_t> old_slots;
    old_slots.swap(slots);
    size_t n = 16;
    while (n < (live + 1) * 2) n *= 2;
    slots.assign(n, kEmpty);
    text.reserve(old_text.size());
    live = taken = 0;
    for (uint32_t s : old_slots)
      if (s != kEmpty && s != kGone) add(old_text.data() + s);
  }
};

constexpr size_t kMostFolders = 16;
constexpr size_t kMostNames = size_t(1) << 20;  // a larger folder is read each time
constexpr uint32_t kWatched = IN_CREATE | IN_DELETE | IN_MOVED_FROM | IN_MOVED_TO | IN_DELETE_SELF |
                              IN_UNMOUNT | IN_ONLYDIR;

class FolderCache {
 public:
  // The entry of folder `dir`, which `st` (a stat of it) describes, that
  // equals `want` without regard to case, from its kept listing; false
  // when the folder cannot be kept (then it must be read).
  bool lookup(const char* dir, const struct stat& st, const std::string& want, std::string* found);

 private:
  int fd_ = -2;  // the inotify descriptor; -2 before the first try, -1 when there is none
  uint64_t clock_ = 0;
  std::vector<Listing*> folders_;
  // Folders not kept: looked in once so far, or that cannot be kept (too
  // large, on a file system that is not known to report every change, or
  // out of watches), which are then read at each look-up without a try.
  struct NotKept {
    dev_t dev;
    ino_t ino;
    bool refused;
  };
  NotKept not_kept_[kMostFolders] = {};
  size_t not_kept_next_ = 0;

  void drain();
  void apply(const struct inotify_event& e);
  void forget(size_t i);
  void forget_all();
  Listing* listing_of(const char* dir, const struct stat& st);
  static void forget_in_child();
};

FolderCache g_folders;

// A child made by fork shares the parent's inotify descriptor, so that each
// would take events the other needs: the child starts with no cache.
void FolderCache::forget_in_child() {
  int fd = g_folders.fd_;
  g_folders.fd_ = -1;  // its watches are the parent's: leave them be
  g_folders.forget_all();
  if (fd >= 0) close(fd);
  g_folders.fd_ = -2;
}

void FolderCache::forget(size_t i) {
  Listing* l = folders_[i];
  if (fd_ >= 0 && l->wd >= 0) inotify_rm_watch(fd_, l->wd);
  delete l;
  folders_.erase(folders_.begin() + (std::ptrdiff_t)i);
}

void FolderCache::forget_all() {
  while (!folders_.empty()) forget(folders_.size() - 1);
}

void FolderCache::apply(const struct inotify_event& e) {
  if (e.mask & IN_Q_OVERFLOW) {  // events were lost: nothing kept is sure
    forget_all();
    return;
  }
  for (size_t i = 0; i < folders_.size(); ++i) {
    Listing* l = folders_[i];
    if (l->wd != e.wd) continue;
    if (e.mask & (IN_DELETE_SELF | IN_UNMOUNT | IN_IGNORED)) {
      l->wd = -1;  // the watch is gone already
      forget(i);
    } else if (e.len > 0) {
      if (e.mask & (IN_CREATE | IN_MOVED_TO))
        l->add(e.name);
      else if (e.mask & (IN_DELETE | IN_MOVED_FROM))
        l->remove(e.name);
    }
    return;
  }
}

// Applies every event queued so far: each change to a kept folder that was
// made before this call, by this program or any other.
void FolderCache::drain() {
  constexpr size_t kLargestEvent = sizeof(struct inotify_event) + NAME_MAX + 1;
  alignas(struct inotify_event) char buf[16384];
  for (;;) {
    ssize_t n = read(fd_, buf, sizeof buf);
    if (n <= 0) return;
    for (ssize_t at = 0; at < n;) {
      const struct inotify_event* e = reinterpret_cast<const struct inotify_event*>(buf + at);
      apply(*e);
      at += (ssize_t)(sizeof(struct inotify_event) + e->len);
    }
    // A read takes every queued event that fits: room left for the largest
    // one means the queue was empty.
    if (sizeof buf - (size_t)n >= kLargestEvent) return;
  }
}

// A new listing of folder `dir`, which `st` describes; null when it cannot
// be kept.
Listing* FolderCache::listing_of(const char* dir, const struct stat& st) {
  struct statfs fs;
  if (statfs(dir, &fs) != 0 || !reports_every_change((long)fs.f_type)) return nullptr;
  // The watch comes first: a change made while the folder is read is then
  // both in what is read and among the events, and applying it twice
  // changes nothing.
  int wd = inotify_add_watch(fd_, dir, kWatched);
  if (wd < 0) return nullptr;
  for (Listing* l : folders_)
    if (l->wd == wd) {  // the same folder under a name that stat saw change
      forget_all();
      return nullptr;
    }
  DIR* d = opendir(dir);
  if (!d) {
    inotify_rm_watch(fd_, wd);
    return nullptr;
  }
  struct stat now;
  if (fstat(dirfd(d), &now) != 0 || now.st_dev != st.st_dev || now.st_ino != st.st_ino) {
    closedir(d);
    inotify_rm_watch(fd_, wd);
    return nullptr;
  }
  Listing* l = new Listing;
  l->dev = st.st_dev;
  l->ino = st.st_ino;
  l->wd = wd;
  bool whole = l->fill(d, kMostNames);
  closedir(d);
  if (!whole) {
    inotify_rm_watch(fd_, wd);
    delete l;
    return nullptr;
  }
  if (folders_.size() >= kMostFolders) {
    size_t oldest = 0;
    for (size_t i = 1; i < folders_.size(); ++i)
      if (folders_[i]->used < folders_[oldest]->used) oldest = i;
    forget(oldest);
  }
  folders_.push_back(l);
  return l;
}

bool FolderCache::lookup(const char* dir, const struct stat& st, const std::string& want, std::string* found) {
  if (fd_ == -1) return false;
  // The caller found which folder the name leads to now; then come every
  // change queued until then: a folder removed and another made under its
  // name and inode number shows its removal among those changes.
  if (fd_ >= 0) drain();
  Listing* l = nullptr;
  for (Listing* k : folders_)
    if (k->dev == st.st_dev && k->ino == st.st_ino) l = k;
  if (!l) {
    // A folder is kept from its second look-up on: the first one reads it
    // as a plain scan does, which costs less than making a listing (a
    // script searched along PATH looks once in each of its folders).
    NotKept* seen = nullptr;
    for (NotKept& k : not_kept_)
      if (k.dev == st.st_dev && k.ino == st.st_ino) seen = &k;
    if (!seen) {
      not_kept_[not_kept_next_++ % kMostFolders] = {st.st_dev, st.st_ino, false};
      return false;
    }
    if (seen->refused) return false;
    if (fd_ == -2) {
      fd_ = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
      static bool hooked = pthread_atfork(nullptr, nullptr, forget_in_child) == 0;
      if (!hooked && fd_ >= 0) {
        close(fd_);
        fd_ = -1;
      }
      if (fd_ < 0) return false;
    }
    l = listing_of(dir, st);
    if (!l) {
      seen->refused = true;
      return false;
    }
  }
  l->used = ++clock_;
  const char* name = l->find(want.c_str());
  if (name)
    found->assign(name);
  else
    found->clear();
  return true;
}

// The entry of directory `dir` ("" for the current one) whose name equals
// `want` without regard to case; empty when there is none (or the
// directory cannot be read).  Of several such names the least in byte
// order.  `st` is a stat of the directory when the caller has one.
std::string match_entry(const std::string& dir, const std::string& want, const struct stat* st = nullptr) {
  const char* d = dir.empty() ? "." : dir.c_str();
  struct stat own;
  if (!st && stat(d, &own) == 0) st = &own;
  std::string found;
  if (st && S_ISDIR(st->st_mode) && g_folders.lookup(d, *st, want, &found)) return found;
  return scan_entry(d, want);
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

  // Most often the folder exists as given and only the last name is new or
  // spelled in another case: one look at the folder.
  size_t slash = exact.rfind('/');
  size_t base = slash == std::string::npos ? 0 : slash + 1;
  std::string last = exact.substr(base);
  if (!last.empty() && last != "." && last != "..") {
    std::string dir = exact.substr(0, base);
    struct stat st;
    if (stat(dir.empty() ? "." : dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
      std::string m = match_entry(dir, last, &st);
      return dir + (m.empty() ? last : m);
    }
  }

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
