// directory.cpp - DOS directory searches on the Linux file tree
// (getdents64, fstatat).
//
// Each directory is read once, in large blocks: its entries are collected,
// sorted, and only those that match the pattern, or may be symbolic links
// to directories to descend into, are given a stat.  The directory is
// closed before its subdirectories are entered, so a deep tree holds one
// directory open at a time.
//
// The stat calls are most of a large listing's time (here a system call
// costs about half a microsecond before it does anything, a stat about two)
// and they are independent of each other, so a directory with many entries
// to look at has them made on a few threads at once: the searching thread
// and up to four workers (fewer on a machine with fewer processors) share
// the directory's entries in small runs taken from one counter, each
// result going into its entry's own slot, and the searching thread goes on
// only when every slot is filled.  Everything else (matching, attributes,
// order, what the caller is handed and when) stays on the searching thread
// as it was, so a listing is the same as a one-thread walk would make it.
// Why threads and not another way: the kernel offers no batched stat, and
// a directory's entries carry their type but not their size, mode or time.
//
// The workers are made with the first directory that has enough entries to
// look at (a search of small directories, or a run that never searches,
// makes none) and are kept for later searches: after a run of work they
// spin for a moment, since the next directory's entries usually follow
// within it, and then sleep on a futex.  They block every signal (signals
// go to the interpreter as before), touch nothing but the entries' names
// and their own result slots, and are never inside a run when the
// searching thread can end the program (it hands entries on only after the
// run).  At exit they are woken, told to stop and joined; a child made by
// fork has no workers and makes its own if it needs them.  A machine where
// threads cannot be made does every stat on the searching thread.
#include "platform/directory.h"

#include <dirent.h>
#include <fcntl.h>
#include <linux/futex.h>
#include <pthread.h>
#include <sched.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <climits>
#include <cstdlib>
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

// ---- The stat workers ------------------------------------------------

// A directory needs at least this many stat calls before they are shared
// out (fewer cost less than waking the workers), and they are taken in runs
// of kRun entries.
constexpr uint32_t kShareFrom = 32;
constexpr uint32_t kRun = 4;
constexpr unsigned kMostWorkers = 4;

long futex(std::atomic<uint32_t>* word, int op, uint32_t value) {
  static_assert(sizeof(std::atomic<uint32_t>) == sizeof(uint32_t));
  return syscall(SYS_futex, reinterpret_cast<uint32_t*>(word), op, value, nullptr, nullptr, 0);
}

inline void cpu_pause() {
#if defined(__x86_64__) || defined(__i386__)
  __builtin_ia32_pause();
#endif
}

// One job: `work(context, begin, end)` for every index below its count,
// shared out in runs.  Each job has a generation; `state` holds the
// current one (high half) and the next index not yet taken (low half),
// `limit` the generation and its count, so that a worker that wakes late
// can never take a run of a job that is over or read its description.
class StatPool {
 public:
  // The pool, made on first use; null when no worker could be made.
  static StatPool* get();
  // Runs the job on the calling thread and the workers; returns when every
  // index is done.
  void run(uint32_t count, void (*work)(void*, uint32_t, uint32_t), void* context);

 private:
  std::atomic<uint64_t> state_{0};
  std::atomic<uint64_t> limit_{0};
  std::atomic<uint32_t> done_{0};      // indices finished in this job
  std::atomic<uint32_t> wake_{0};      // futex word: the latest generation
  std::atomic<uint32_t> sleepers_{0};  // workers asleep (or about to be)
  std::atomic<bool> quit_{false};
  // The job's description: written by the searching thread only while no
  // run of a job is taken, read by a worker only while it holds a run.
  void (*work_)(void*, uint32_t, uint32_t) = nullptr;
  void* context_ = nullptr;
  uint32_t generation_ = 0;  // the searching thread's count of jobs
  pthread_t threads_[kMostWorkers];
  unsigned workers_ = 0;

  static StatPool* current;
  static void* worker_main(void* pool);
  static void stop_at_exit();
  static void forget_in_child();
  bool take(uint32_t* seen, uint32_t* begin, uint32_t* end);
  void do_runs(uint32_t* seen);
  void stop();
};

StatPool* StatPool::current = nullptr;

// Takes the next run of the current job; false (with the generation seen
// in *seen) when it has none left.
bool StatPool::take(uint32_t* seen, uint32_t* begin, uint32_t* end) {
  for (;;) {
    uint64_t s = state_.load(std::memory_order_acquire);
    uint64_t l = limit_.load(std::memory_order_acquire);
    if ((l >> 32) != (s >> 32)) continue;  // a new job is being put up
    *seen = (uint32_t)(s >> 32);
    uint32_t next = (uint32_t)s, count = (uint32_t)l;
    if (next >= count) return false;
    uint32_t stop = count - next < kRun ? count : next + kRun;
    if (state_.compare_exchange_weak(s, (s & ~uint64_t(0xffffffff)) | stop,
                                     std::memory_order_acq_rel)) {
      *begin = next;
      *end = stop;
      return true;
    }
  }
}

void StatPool::do_runs(uint32_t* seen) {
  uint32_t begin, end;
  while (take(seen, &begin, &end)) {
    work_(context_, begin, end);
    done_.fetch_add(end - begin, std::memory_order_release);
  }
}

void* StatPool::worker_main(void* p) {
  StatPool* pool = static_cast<StatPool*>(p);
  uint32_t seen = 0;
  for (;;) {
    pool->do_runs(&seen);
    // Nothing left in generation `seen`: sleep until a later job is put up.
    if (pool->quit_.load(std::memory_order_acquire)) return nullptr;
    pool->sleepers_.fetch_add(1, std::memory_order_seq_cst);
    if (pool->wake_.load(std::memory_order_seq_cst) == seen) futex(&pool->wake_, FUTEX_WAIT_PRIVATE, seen);
    pool->sleepers_.fetch_sub(1, std::memory_order_relaxed);
    if (pool->quit_.load(std::memory_order_acquire)) return nullptr;
  }
}

StatPool* StatPool::get() {
  static bool hooked = false;
  if (current) return current->workers_ ? current : nullptr;
  cpu_set_t cpus;
  unsigned n = sched_getaffinity(0, sizeof cpus, &cpus) == 0 ? (unsigned)CPU_COUNT(&cpus) : 1;
  if (n < 2) return nullptr;
  if (!hooked) {
    hooked = true;
    if (atexit(stop_at_exit) != 0 || pthread_atfork(nullptr, nullptr, forget_in_child) != 0)
      return nullptr;
  }
  StatPool* pool = new StatPool;
  unsigned want = std::min(n - 1, kMostWorkers);
  sigset_t all, old;
  sigfillset(&all);
  pthread_sigmask(SIG_SETMASK, &all, &old);
  pthread_attr_t attr;
  bool attr_ok = pthread_attr_init(&attr) == 0;
  if (attr_ok) pthread_attr_setstacksize(&attr, size_t(256) << 10);
  while (pool->workers_ < want &&
         pthread_create(&pool->threads_[pool->workers_], attr_ok ? &attr : nullptr, worker_main,
                        pool) == 0)
    pool->workers_++;
  if (attr_ok) pthread_attr_destroy(&attr);
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
  current = pool;  // kept even when empty: no second try at making threads
  return pool->workers_ ? pool : nullptr;
}

void StatPool::run(uint32_t count, void (*work)(void*, uint32_t, uint32_t), void* context) {
  work_ = work;
  context_ = context;
  done_.store(0, std::memory_order_relaxed);
  uint64_t g = ++generation_;
  limit_.store(g << 32 | count, std::memory_order_release);
  state_.store(g << 32, std::memory_order_release);
  wake_.store((uint32_t)g, std::memory_order_seq_cst);
  if (sleepers_.load(std::memory_order_seq_cst)) futex(&wake_, FUTEX_WAKE_PRIVATE, INT_MAX);
  uint32_t seen;
  do_runs(&seen);
  while (done_.load(std::memory_order_acquire) < count) cpu_pause();
}

void StatPool::stop() {
  quit_.store(true, std::memory_order_seq_cst);
  wake_.fetch_add(1, std::memory_order_seq_cst);
  futex(&wake_, FUTEX_WAKE_PRIVATE, INT_MAX);
  for (unsigned i = 0; i < workers_; ++i) pthread_join(threads_[i], nullptr);
  workers_ = 0;
}

void StatPool::stop_at_exit() {
  if (current) current->stop();
}

// The child of a fork has none of the workers: it makes its own.
void StatPool::forget_in_child() { current = nullptr; }

// Runs `work` over [0, count): on the workers too when there are enough.
void share_out(uint32_t count, void (*work)(void*, uint32_t, uint32_t), void* context) {
  StatPool* pool = count >= kShareFrom ? StatPool::get() : nullptr;
  if (pool)
    pool->run(count, work, context);
  else
    work(context, 0, count);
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

// An entry to look at, and what the look found.
struct Look {
  enum Kind : uint8_t { MATCH, LOOK, DESCEND, GONE };
  Look(uint32_t name_at, Kind what) : at(name_at), kind(what) {}
  uint32_t at;  // its name in Search::names
  Kind kind;
  struct stat st;  // for MATCH and LOOK once looked at
};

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
  std::vector<Look> looks;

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

  // First the entries to look at, in order: each that matches, and with
  // recursion each that may lead to a directory.  A plain subdirectory to
  // descend into needs no look here: it is checked once opened.
  looks.clear();
  for (const RawEntry& e : entries) {
    const char* nm = text + e.at;
    bool match = !pattern.empty() && fields_match(pat, nm);
    if (!match) {
      if (!recurse) continue;
      if (e.type == DT_DIR) {
        looks.emplace_back(e.at, Look::DESCEND);
        continue;
      }
      if (e.type != DT_LNK && e.type != DT_UNKNOWN) continue;
    }
    looks.emplace_back(e.at, match ? Look::MATCH : Look::LOOK);
  }
  // Then their stat calls, on several threads when there are many.
  struct Job {
    int fd;
    const char* text;
    Look* looks;
  } job{fd, text, looks.data()};
  share_out(
      (uint32_t)looks.size(),
      [](void* j, uint32_t begin, uint32_t end) {
        const Job& job = *static_cast<const Job*>(j);
        for (uint32_t i = begin; i < end; ++i) {
          Look& l = job.looks[i];
          if (l.kind == Look::DESCEND) continue;
          const char* nm = job.text + l.at;
          if (fstatat(job.fd, nm, &l.st, 0) != 0 &&
              fstatat(job.fd, nm, &l.st, AT_SYMLINK_NOFOLLOW) != 0)
            l.kind = Look::GONE;
        }
      },
      &job);
  close(fd);

  std::vector<SubDir> subdirs;
  const uint8_t special = DOS_ATTR_HIDDEN | DOS_ATTR_SYSTEM | DOS_ATTR_SUBDIR;
  for (const Look& l : looks) {
    const char* nm = text + l.at;
    if (l.kind == Look::GONE) continue;
    if (l.kind == Look::DESCEND) {
      subdirs.push_back(SubDir{nm, false, 0, 0});
      continue;
    }
    const struct stat& st = l.st;
    if (l.kind == Look::MATCH) {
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
