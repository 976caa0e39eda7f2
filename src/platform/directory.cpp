// directory.cpp - DOS directory searches on the Linux file tree
// (getdents64, fstatat).
//
// Each directory is read once, in large blocks: its entries are collected,
// sorted, and only those that match the pattern, or may be subdirectories
// to descend into on a file system that does not give entry types, are
// given a stat.  A directory is closed
// once its entries are looked at, so a deep tree holds at most two
// directories open at a time (the one whose matches are being handed on
// and the next one).
//
// The stat calls are most of a large listing's time (here a system call
// costs about half a microsecond before it does anything, a stat about
// two; find, which needs no stat, walks 10,000 files in about a third of
// the time one stat each takes), and the kernel offers no batched stat, so
// they are made on several threads at once: a directory with many entries
// to look at (32 or more) has them shared by the searching thread and up
// to four workers (fewer on a machine with fewer processors; more gained
// little on a machine shared with other work), in runs of four taken from
// one counter, each result going into its entry's own slot.  Walking in
// parallel instead was not chosen: the order of a listing and the
// once-only entry of a directory both follow from the walk's order, which one thread keeps simply.  So the searching thread
// still does everything else (opening, reading, matching, attributes,
// order, what the caller is handed and when) as a one-thread walk would,
// with one overlap: it opens the next directory and starts its looks
// before it hands on the matches of the one before (handing on touches no
// file, so the walk sees the tree as it would have), and takes part in
// those looks only afterwards.  Each listing is the same as before.
//
// The workers are made with the first directory that has enough entries to
// look at (a search of small directories, or a run that never searches,
// makes none) and are kept for later searches, asleep on a futex between
// jobs.  They block every signal (signals go to the interpreter as
// before) and touch nothing but the names, descriptor and result slots of
// the job they hold a run of; a job's memory is let go of only once every
// run of it is done.  A search started while another's looks are under
// way (from inside the one it hands entries to) first finishes those.
// When the run ends by the interpreter's own exit (_exit) the workers end
// with the process, wherever they are; at exit() they are woken, finish
// the runs of a job under way, stop and are joined.  A child made by fork
// has no workers and makes its own if it needs them (a search it goes on
// with makes alone the looks the parent's workers were making).  Where
// threads cannot be made every stat is made on the searching thread.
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

uint8_t attributes_of(const char* name, uint32_t mode) {
  uint8_t a = 0;
  if (!(mode & S_IWUSR)) a |= DOS_ATTR_RDONLY;
  if (name[0] == '.') a |= DOS_ATTR_HIDDEN;
  if (S_ISDIR(mode)) a |= DOS_ATTR_SUBDIR;
  if (S_ISREG(mode)) a |= DOS_ATTR_ARCHIVE;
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
  // Puts up a job for the workers and returns its ticket; the caller must
  // finish it before it lets go of what the job uses.  A job still open
  // (one that a search started before a nested search began) is finished
  // first.
  uint32_t start(uint32_t count, void (*work)(void*, uint32_t, uint32_t), void* context);
  // Takes part in the job of `ticket` until none of it is left, then waits
  // until every index is done; at once when that job is finished already.
  void finish(uint32_t ticket);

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
  uint32_t count_ = 0;       // the job's count, for the searching thread
  bool open_ = false;        // the job is not yet finished
  bool orphaned_ = false;    // this is a forked child's copy: it has no workers
  pthread_t threads_[kMostWorkers];
  unsigned workers_ = 0;

  static StatPool* current;
  static void* worker_main(void* pool);
  static void stop_at_exit();
  static void forget_in_child();
  bool take(uint32_t* seen, uint32_t* begin, uint32_t* end);
  void wake_others();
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

// A worker woken for a job wakes the ones still asleep while the job has
// runs left for them.
void StatPool::wake_others() {
  uint64_t s = state_.load(std::memory_order_relaxed);
  uint64_t l = limit_.load(std::memory_order_relaxed);
  if ((s >> 32) == (l >> 32) && (uint32_t)s + 2 * kRun <= (uint32_t)l &&
      sleepers_.load(std::memory_order_relaxed))
    futex(&wake_, FUTEX_WAKE_PRIVATE, INT_MAX);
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
    pool->wake_others();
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

uint32_t StatPool::start(uint32_t count, void (*work)(void*, uint32_t, uint32_t), void* context) {
  if (open_) finish(generation_);
  open_ = true;
  work_ = work;
  context_ = context;
  count_ = count;
  done_.store(0, std::memory_order_relaxed);
  uint64_t g = ++generation_;
  limit_.store(g << 32 | count, std::memory_order_release);
  state_.store(g << 32, std::memory_order_release);
  // Waking a sleeping thread costs the waker some 15 microseconds here:
  // the searching thread wakes one worker, which wakes the others.
  wake_.store((uint32_t)g, std::memory_order_seq_cst);
  if (sleepers_.load(std::memory_order_seq_cst)) futex(&wake_, FUTEX_WAKE_PRIVATE, 1);
  return (uint32_t)g;
}

void StatPool::finish(uint32_t ticket) {
  if (!open_ || ticket != generation_) return;
  if (orphaned_) {
    // Forked while the job was under way: runs that the parent's workers
    // held are never done here, so this thread makes every one (again).
    work_(context_, 0, count_);
    open_ = false;
    return;
  }
  uint32_t seen;
  do_runs(&seen);
  while (done_.load(std::memory_order_acquire) < count_) cpu_pause();
  open_ = false;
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

// The child of a fork has none of the workers: it makes its own, and
// finishes a job of the parent's that its search still waits for alone.
void StatPool::forget_in_child() {
  if (current) {
    current->orphaned_ = true;
    current->workers_ = 0;
  }
  current = nullptr;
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

// What a look at an entry found: the details of the host's stat that a
// listing uses (kept for every entry of a directory until its matches are
// handed on, so kept small).
struct Found {
  uint32_t mode;
  int64_t size;
  int64_t mtime;
  dev_t dev;
  ino_t ino;
  bool link;  // the entry is a symbolic link (mode and the rest are its target's)
};

// An entry to look at, and what the look found.
struct Look {
  enum Kind : uint8_t { MATCH, LOOK, DESCEND, GONE };
  Look(uint32_t name_at, uint8_t d_type, Kind what) : at(name_at), type(d_type), kind(what) {}
  uint32_t at;   // its name in Search::names
  uint8_t type;  // its type as the directory read gave it (DT_*)
  Kind kind;
  Found st;  // for MATCH and LOOK once looked at
};

// Looks at entry `name` (of type `type` as read, DT_UNKNOWN when the file
// system does not tell) of directory `fd`, following a symbolic link (a
// dangling one: the link itself); false when the entry is gone.
bool look(int fd, const char* name, uint8_t type, Found* f) {
  struct stat st;
  f->link = type == DT_LNK;
  if (type == DT_UNKNOWN) {
    if (fstatat(fd, name, &st, AT_SYMLINK_NOFOLLOW) != 0) return false;
    f->link = S_ISLNK(st.st_mode);
    struct stat to;
    if (f->link && fstatat(fd, name, &to, 0) == 0) st = to;  // a dangling one keeps the link's own
  } else if (fstatat(fd, name, &st, 0) != 0) {
    if (fstatat(fd, name, &st, AT_SYMLINK_NOFOLLOW) != 0) return false;
    f->link = true;  // only a link can lead nowhere
  }
  f->mode = st.st_mode;
  f->size = (int64_t)st.st_size;
  f->mtime = (int64_t)st.st_mtime;
  f->dev = st.st_dev;
  f->ino = st.st_ino;
  return true;
}

// A directory still to be entered: its host path, how its entries are
// named, and (when a stat found it) which directory it is.
struct Pending {
  std::string host;
  std::string shown;
  bool known;  // dev and ino are set (else the directory is checked on entry)
  dev_t dev;
  ino_t ino;
  bool start;  // the search's own directory, which may be reached through links
};

// One directory being read: its entries in order and what their looks
// found.  The stat calls of one may still be running on the workers while
// the entries of the one before it are handed on.
struct Opened {
  std::string host;
  std::string shown;
  int fd = -1;
  std::vector<char> names;  // the entries' names, each with its zero
  std::vector<RawEntry> entries;
  std::vector<Look> looks;
  StatPool* pool = nullptr;  // the pool doing the looks, if any
  uint32_t ticket = 0;       // their job in the pool
  // What the looks need, for whichever thread makes them.
  struct Job {
    int fd;
    const char* text;
    Look* looks;
  } job{};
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
  std::vector<char> block;       // what one getdents64 call returns
  std::vector<Pending> pending;  // directories to enter, the next one last
  Opened dirs[2];                // the directory handed on and the next one

  bool read_entries(Opened& d);
  bool open_next(Opened& d);
  void finish_looks(Opened& d);
  void add_subdirectories(const Opened& d);
  void hand_on(const Opened& d);
  void walk(const std::string& host_dir, const std::string& shown);
};

// Collects the names and types of the entries of directory d.fd but "."
// and ".." into d.names and d.entries, in large blocks; false when reading
// fails.
bool Search::read_entries(Opened& d) {
  d.names.clear();
  d.entries.clear();
  if (block.empty()) block.resize(size_t(64) << 10);
  for (;;) {
    ssize_t n = getdents64(d.fd, block.data(), block.size());
    if (n < 0) return false;
    if (n == 0) return true;
    for (ssize_t at = 0; at < n;) {
      const struct dirent64* e = reinterpret_cast<const struct dirent64*>(block.data() + at);
      at += e->d_reclen;
      const char* nm = e->d_name;
      if (nm[0] == '.' && (nm[1] == 0 || (nm[1] == '.' && nm[2] == 0))) continue;
      size_t len = strlen(nm);
      d.entries.push_back(RawEntry{name_key(nm, len), (uint32_t)d.names.size(), e->d_type});
      d.names.insert(d.names.end(), nm, nm + len + 1);
    }
  }
}

void look_at(void* j, uint32_t begin, uint32_t end) {
  const Opened::Job& job = *static_cast<const Opened::Job*>(j);
  for (uint32_t i = begin; i < end; ++i) {
    Look& l = job.looks[i];
    if (l.kind == Look::DESCEND) continue;
    const char* nm = job.text + l.at;
    if (!look(job.fd, nm, l.type, &l.st)) l.kind = Look::GONE;
  }
}

// Enters the next pending directory that can be read and is not yet
// visited: reads and sorts its entries and starts their looks (on the
// workers when there are many, and then returns before they are done).
// False when no directory is left.
bool Search::open_next(Opened& d) {
  while (!pending.empty()) {
    Pending p = std::move(pending.back());
    pending.pop_back();
    if (p.known && visited.count({p.dev, p.ino})) continue;
    // A subdirectory is never entered through a link, also when a link
    // took the place of the directory since its parent was read.
    d.fd = open(p.host.empty() ? "." : p.host.c_str(),
                O_RDONLY | O_DIRECTORY | O_CLOEXEC | (p.start ? 0 : O_NOFOLLOW));
    if (d.fd < 0) continue;
    struct stat self;
    if (fstat(d.fd, &self) != 0 || !visited.insert({self.st_dev, self.st_ino}).second ||
        !read_entries(d)) {
      close(d.fd);
      d.fd = -1;
      continue;
    }
    const char* text = d.names.data();
    std::sort(d.entries.begin(), d.entries.end(), [text](const RawEntry& a, const RawEntry& b) {
      if (a.key != b.key) return a.key < b.key;
      // Equal keys: names that ended within them are equal (no two are).
      return (a.key & 0xff) != 0 && strcmp(text + a.at + 8, text + b.at + 8) < 0;
    });

    // The entries to look at, in order: each that matches, and with
    // recursion each that may be a subdirectory (a symbolic link never
    // is one to descend into).  A plain subdirectory to descend into needs
    // no look here: it is checked once opened.
    d.looks.clear();
    for (const RawEntry& e : d.entries) {
      const char* nm = text + e.at;
      bool match = !pattern.empty() && fields_match(pat, nm);
      if (!match) {
        if (!recurse) continue;
        if (e.type == DT_DIR) {
          d.looks.emplace_back(e.at, e.type, Look::DESCEND);
          continue;
        }
        if (e.type != DT_UNKNOWN) continue;
      }
      d.looks.emplace_back(e.at, e.type, match ? Look::MATCH : Look::LOOK);
    }
    d.host = std::move(p.host);
    d.shown = std::move(p.shown);
    d.job = Opened::Job{d.fd, text, d.looks.data()};
    uint32_t count = (uint32_t)d.looks.size();
    d.pool = count >= kShareFrom ? StatPool::get() : nullptr;
    if (d.pool)
      d.ticket = d.pool->start(count, look_at, &d.job);
    else
      look_at(&d.job, 0, count);
    return true;
  }
  return false;
}

// Waits for d's looks (helping with them) and closes the directory.
void Search::finish_looks(Opened& d) {
  if (d.pool) d.pool->finish(d.ticket);
  d.pool = nullptr;
  close(d.fd);
  d.fd = -1;
}

// Puts d's subdirectories among the pending ones, so that they are
// entered next, in their order.
void Search::add_subdirectories(const Opened& d) {
  if (!recurse) return;
  size_t first = pending.size();
  const char* text = d.names.data();
  for (const Look& l : d.looks) {
    bool known = l.kind == Look::MATCH || l.kind == Look::LOOK;
    if (l.kind != Look::DESCEND && !(known && S_ISDIR(l.st.mode) && !l.st.link)) continue;
    const char* nm = text + l.at;
    Pending p;
    p.host = d.host;
    if (!p.host.empty() && p.host.back() != '/') p.host += '/';
    p.host += nm;
    p.shown = d.shown;
    p.shown += nm;
    p.shown += separator;
    p.known = known;
    p.dev = known ? l.st.dev : 0;
    p.ino = known ? l.st.ino : 0;
    p.start = false;
    pending.push_back(std::move(p));
  }
  std::reverse(pending.begin() + (ptrdiff_t)first, pending.end());
}

// Hands on d's matches that the masks let through, in order.
void Search::hand_on(const Opened& d) {
  const uint8_t special = DOS_ATTR_HIDDEN | DOS_ATTR_SYSTEM | DOS_ATTR_SUBDIR;
  const char* text = d.names.data();
  for (const Look& l : d.looks) {
    if (l.kind != Look::MATCH) continue;
    const char* nm = text + l.at;
    const Found& st = l.st;
    uint8_t a = attributes_of(nm, st.mode);
    if ((a & special & ~search) != 0 || (a & required) != required) continue;
    int32_t size = 0;
    if (S_ISREG(st.mode)) size = st.size > INT32_MAX ? INT32_MAX : (int32_t)st.size;
    found.name.assign(d.shown);
    found.name += nm;
    found.attrib = a;
    found.size = size;
    found.time = times.value(st.mtime);
    each(found, context);
  }
}

// Depth first, as a stack of pending directories.  The next directory is
// entered and its looks started before the matches of the one before it
// are handed on: handing on touches no file, so which directories exist,
// and which were visited, is the same at each step as if each were entered
// after its predecessor was done with.
void Search::walk(const std::string& host_dir, const std::string& shown) {
  pending.push_back(Pending{host_dir, shown, false, 0, 0, true});
  Opened* cur = &dirs[0];
  Opened* next = &dirs[1];
  if (!open_next(*cur)) return;
  for (;;) {
    finish_looks(*cur);
    add_subdirectories(*cur);
    bool more = open_next(*next);
    hand_on(*cur);
    if (!more) break;
    std::swap(cur, next);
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
