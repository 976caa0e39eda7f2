// profile.cpp - the profiler: the clock thread, the records and their
// stacks, the profiled forms, the wrapping of a compiled tree and the two
// reports (see profile.h).
//
// Times are nanoseconds from profile_start, kept as 64-bit counts.  A call
// or statement that is open when profile_finish runs (the run ended in it,
// by an error or `exit`) is closed at that moment.  A function's total is
// the time from its call to its return, counted for its outermost open call
// only (so recursion counts once); its own time leaves out what it called.
// A line's runs are the statements begun on it, its own time leaves out the
// statements of other lines (those of a script function it calls included)
// but not the builtins it calls, so the own times of the lines add up to
// the run's time in statements.
//
// The call paths are a tree of sites (the calling context): a site is a
// function called from the path of its parent, with the own time spent
// there.  Paths deeper than kFoldedDepth calls are cut: the calls below
// the cut are gathered in one site named "(deeper)", so deep recursion
// keeps the folded file small.
#include "engine/profile.h"

#include <pthread.h>
#include <signal.h>
#include <sys/prctl.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "builtins/core/registry.h"
#include "data/memory.h"
#include "driver/errors.h"
#include "engine/api.h"
#include "engine/nodes.h"
#include "engine/run.h"
#include "frontend/function.h"
#include "frontend/token.h"

namespace engine {

bool g_profiling = false;

namespace {

// ---- the clock --------------------------------------------------------------------

// How often the clock thread reads the clock.  The host wakes it a little
// later each time, so the real step is measured and reported.
constexpr long kStepNs = 1000000;

timespec g_origin;  // the start of the profile
// The clock as the thread last read it, on a cache line of its own (the
// thread's writes then disturb nothing else).
alignas(64) std::atomic<uint64_t> g_now{0};
alignas(64) std::atomic<bool> g_stop{false};  // profile_finish asks the thread to end
bool g_direct = false;  // no clock thread: the clock is read each time (the forms
                        // chosen when wrapping, the DIRECT ones, do that)
bool g_thread_made = false;
pthread_t g_thread;
uint64_t g_steps = 0;  // the readings the thread published (read after it ended)

uint64_t since_origin(const timespec& t) {
  int64_t ns = (int64_t)(t.tv_sec - g_origin.tv_sec) * 1000000000 + (t.tv_nsec - g_origin.tv_nsec);
  return ns > 0 ? (uint64_t)ns : 0;
}

uint64_t read_clock() {
  timespec t;
  clock_gettime(CLOCK_MONOTONIC, &t);
  return since_origin(t);
}

void* clock_thread(void*) {
  prctl(PR_SET_TIMERSLACK, 1UL);  // woken as close to each step as the host can
  timespec next = g_origin;
  uint64_t steps = 0;
  while (!g_stop.load(std::memory_order_relaxed)) {
    next.tv_nsec += kStepNs;
    if (next.tv_nsec >= 1000000000) {
      next.tv_nsec -= 1000000000;
      next.tv_sec++;
    }
    while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &next, nullptr) == EINTR) {
    }
    timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    g_now.store(since_origin(t), std::memory_order_relaxed);
    steps++;
    // Woken late (the host ran something else): the steps missed are
    // skipped, not made up in a burst.
    if (since_origin(t) > since_origin(next)) next = t;
  }
  g_steps = steps;
  return nullptr;
}

// The time now: one load (the thread's last reading), or without the
// thread the clock itself.
template <bool DIRECT>
[[gnu::always_inline]] inline uint64_t now() {
  if constexpr (DIRECT) return read_clock();
  return g_now.load(std::memory_order_relaxed);
}

// Starts the clock thread with every signal blocked (signals are the
// interpreter thread's); without one, the clock is read at each use.
void start_clock() {
  clock_gettime(CLOCK_MONOTONIC, &g_origin);
  sigset_t all, old;
  sigfillset(&all);
  pthread_sigmask(SIG_SETMASK, &all, &old);
  pthread_attr_t attr;
  bool attr_ok = pthread_attr_init(&attr) == 0;
  if (attr_ok) pthread_attr_setstacksize(&attr, 64 * 1024);
  g_thread_made = pthread_create(&g_thread, attr_ok ? &attr : nullptr, clock_thread, nullptr) == 0;
  if (attr_ok) pthread_attr_destroy(&attr);
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
  g_direct = !g_thread_made;
}

// Stops the thread and makes the clock read the end of the profile.
uint64_t stop_clock() {
  if (g_thread_made) {
    g_stop.store(true, std::memory_order_relaxed);
    pthread_join(g_thread, nullptr);
    g_thread_made = false;
  }
  uint64_t end = read_clock();
  g_now.store(end, std::memory_order_relaxed);
  return end;
}

// ---- records ----------------------------------------------------------------------

// What a function or a line gathers: its calls or runs (`count`), own and
// total time, and how many of them are open now.
struct Record {
  uint64_t count = 0, own = 0, total = 0;
  uint32_t open = 0;
};

struct FuncRecord : Record {
  std::string name;
  std::string where;  // a script function: where its body begins
  bool builtin = false;
};

struct LineRecord : Record {
  const char* file;  // the registered file name
  unsigned line;
};

struct Site {
  FuncRecord* fn;
  Site* parent;
  Site* child;  // the first of its callees' sites (the last one found first)
  Site* next;   // the next site of the same parent
  uint64_t own;
  uint32_t depth;  // the root 0, a driver's call 1
};

constexpr uint32_t kFoldedDepth = 256;

// An open call or statement: its record, its start and the time of what
// ran inside it and is closed already (the calls it made; the statements
// of other lines in it).
struct Open {
  Record* rec;
  uint64_t start;
  uint64_t inner;
};

struct OpenCall : Open {
  Site* site;
};

// A stack whose first element is a sentinel (the run outside everything),
// so that closing an element always has one below it.
template <typename T>
struct Stack {
  T* base = nullptr;
  T* top = nullptr;  // one past the innermost
  T* end = nullptr;

  [[gnu::noinline]] void grow() {
    size_t used = (size_t)(top - base);
    size_t size = base ? (size_t)(end - base) * 2 : 256;
    base = static_cast<T*>(mem_realloc(base, sizeof(T) * size));
    top = base + used;
    end = base + size;
  }
};

Stack<OpenCall> g_calls;
Stack<Open> g_lines;
Site g_root{};
FuncRecord g_deeper;  // the site below the cut of a deep path

struct Profile {
  std::string report_path, folded_path;
  FILE* report = nullptr;
  FILE* folded = nullptr;
  std::vector<FuncRecord*> functions;
  std::unordered_map<std::string, FuncRecord*> scripts;  // by name
  std::vector<LineRecord*> lines;
  std::unordered_map<const char*, std::unordered_map<unsigned, LineRecord*>> by_line;
  // The builtins' records by row, open addressing (looked up at each call).
  std::vector<std::pair<const BuiltinEntry*, FuncRecord*>> rows;  // (RowTable)
  size_t rows_used = 0;
};

Profile* g_profile = nullptr;

FuncRecord* new_function_record(std::string name, std::string where, bool builtin) {
  FuncRecord* r = new FuncRecord;
  r->name = std::move(name);
  r->where = std::move(where);
  r->builtin = builtin;
  g_profile->functions.push_back(r);
  return r;
}

using RowTable = std::vector<std::pair<const BuiltinEntry*, FuncRecord*>>;

// The slot of the row e in the table: its own, or the free one it goes to.
inline size_t row_slot(const RowTable& rows, const BuiltinEntry* e) {
  size_t mask = rows.size() - 1;
  size_t i = (size_t)(((uintptr_t)e >> 3) * 0x9E3779B97F4A7C15ull >> 40) & mask;
  while (rows[i].first && rows[i].first != e) i = (i + 1) & mask;
  return i;
}

[[gnu::noinline]] FuncRecord* add_builtin_record(const BuiltinEntry* e) {
  Profile& p = *g_profile;
  if ((p.rows_used + 1) * 2 > p.rows.size()) {
    RowTable old;
    old.swap(p.rows);
    p.rows.assign(old.empty() ? 256 : old.size() * 2, {nullptr, nullptr});
    for (auto& o : old)
      if (o.first) p.rows[row_slot(p.rows, o.first)] = o;
  }
  FuncRecord* r = new_function_record(e->name, "", true);
  p.rows[row_slot(p.rows, e)] = {e, r};
  p.rows_used++;
  return r;
}

inline FuncRecord* builtin_record(const BuiltinEntry* e) {
  Profile& p = *g_profile;
  if (!p.rows.empty()) {
    const auto& slot = p.rows[row_slot(p.rows, e)];
    if (slot.first) return slot.second;
  }
  return add_builtin_record(e);
}

LineRecord* line_record(const char* file, unsigned line) {
  LineRecord*& r = g_profile->by_line[file][line];
  if (!r) {
    r = new LineRecord;
    r->file = file;
    r->line = line;
    g_profile->lines.push_back(r);
  }
  return r;
}

// ---- opening and closing ----------------------------------------------------------

// The site of r called from parent: found (and put first, as the next call
// from there is most likely the same) or made.
[[gnu::noinline]] Site* find_site(Site* parent, FuncRecord* r) {
  if (parent->depth >= kFoldedDepth) {
    if (parent->fn == &g_deeper) return parent;
    r = &g_deeper;
  }
  Site** link = &parent->child;
  for (Site* s = *link; s; link = &s->next, s = *link) {
    if (s->fn != r) continue;
    *link = s->next;
    s->next = parent->child;
    parent->child = s;
    return s;
  }
  Site* s = new Site{r, parent, nullptr, parent->child, 0, parent->depth + 1};
  parent->child = s;
  return s;
}

// Opens an entry of r on the stack st.
template <bool DIRECT, typename T>
[[gnu::always_inline]] inline T* open_entry(Stack<T>& st, Record* r) {
  if (st.top == st.end) [[unlikely]] st.grow();
  T* o = st.top++;
  o->rec = r;
  o->inner = 0;
  o->start = now<DIRECT>();
  r->count++;
  r->open++;
  return o;
}

// Closes the innermost entry of st (st.top then points at it): its time
// goes to its record and into the entry below.  Answers its own time.
template <bool DIRECT, typename T>
[[gnu::always_inline]] inline uint64_t close_entry(Stack<T>& st) {
  uint64_t t = now<DIRECT>();
  T* o = --st.top;
  uint64_t spent = t - o->start;
  uint64_t own = spent - o->inner;
  Record* r = o->rec;
  r->own += own;
  if (--r->open == 0) r->total += spent;
  o[-1].inner += spent;
  return own;
}

// Opens a call of r; `outside`: it is made from outside the script (by
// the driver, or an atexit function at the end), so its path starts anew.
template <bool DIRECT>
[[gnu::always_inline]] inline void call_open(FuncRecord* r, bool outside = false) {
  Site* parent = outside ? &g_root : g_calls.top[-1].site;
  Site* s = parent->child;
  if (!s || s->fn != r) [[unlikely]] s = find_site(parent, r);
  open_entry<DIRECT>(g_calls, r)->site = s;
}

template <bool DIRECT>
[[gnu::always_inline]] inline void call_close() {
  uint64_t own = close_entry<DIRECT>(g_calls);
  g_calls.top->site->own += own;
}

template <bool DIRECT>
[[gnu::always_inline]] inline void line_open(LineRecord* r) {
  open_entry<DIRECT>(g_lines, r);
}

template <bool DIRECT>
[[gnu::always_inline]] inline void line_close() {
  close_entry<DIRECT>(g_lines);
}

// ---- the profiled forms -----------------------------------------------------------

// The node put over an expression statement's expression (a).
struct LineNode : Node {
  LineRecord* rec;
};

template <bool DIRECT>
Value ev_profiled_line(Frame* f, const Node* n) {
  line_open<DIRECT>(static_cast<const LineNode*>(n)->rec);
  Value v = eval(f, n->a);
  line_close<DIRECT>();
  return v;
}

// Any other statement, wrapped in place.  FUSED: an if that runs its
// statement in place (runs_branch_in_place), a break or the return of a
// variable, which takes no time of its own: a taken branch only counts a
// run of the statement's line (a->prof).
template <bool DIRECT, bool FUSED>
int st_profiled_line(Frame* f, const Stmt* s) {
  line_open<DIRECT>(static_cast<LineRecord*>(s->prof));
  int r = s->real(f, s);
  if constexpr (FUSED)
    if (r != R_NEXT) static_cast<LineRecord*>(s->a->prof)->count++;
  line_close<DIRECT>();
  return r;
}

// The form of a statement wrapped so.
RunFn line_form(bool fused) {
  if (fused) return g_direct ? st_profiled_line<true, true> : st_profiled_line<false, true>;
  return g_direct ? st_profiled_line<true, false> : st_profiled_line<false, false>;
}

// The record put over a function's body (a): a list of that one statement,
// so that a goto's search from the body's top finds what it found before.
struct BodyStmt : Stmt {
  FuncRecord* rec;
  Stmt* item;
};

// Runs the body as a call of the function, its gotos included: each is
// searched for from the body's top, as the caller would; a label that is
// not there is left to the caller to report.
template <bool DIRECT>
int st_profiled_body(Frame* f, const Stmt* s) {
  call_open<DIRECT>(static_cast<const BodyStmt*>(s)->rec, !f->ctx->caller);
  int r = run(f, s->a);
  while (r == R_GOTO) {
    r = seek(f, s->a, f->pending);
    if (r == R_NOT_FOUND) {
      r = R_GOTO;
      break;
    }
  }
  call_close<DIRECT>();
  return r;
}

// ---- wrapping a compiled tree -----------------------------------------------------

struct Place {
  const char* file = nullptr;
  unsigned line = 0;
};

// file:line; code without source positions (code text, a bound program)
// has none.
std::string place_text(const char* file, unsigned line) {
  if (!file || !*file || !line) return "(no source)";
  return std::string(file) + ":" + std::to_string(line);
}

// The statements of the tree under root that run as statements of their
// own: the items of blocks and switch bodies, branches and loop bodies (a
// for loop's initialization and increment belong to its line).
std::vector<Stmt*> statements_of(Stmt* root) {
  std::vector<Stmt*> found, todo{root};
  while (!todo.empty()) {
    Stmt* s = todo.back();
    todo.pop_back();
    if (!s) continue;
    found.push_back(s);
    todo.push_back(s->a);
    todo.push_back(s->b);
    if (s->list)
      for (unsigned i = s->count; i > 0; i--) todo.push_back(s->list[i - 1]);
  }
  return found;
}

// Whether s is recorded as a run of its line: blocks and labels are not
// (their statements are), nor what never runs as a statement (case and
// default labels, the empty statement, a brace standing for a statement).
bool runs_as_line(const Stmt* s) {
  if (s->kind == SK_LIST || s->kind == SK_LABEL) return false;
  return s->fn != st_case && s->fn != st_default && s->fn != st_empty && s->fn != st_end &&
         s->fn != line_form(false) && s->fn != line_form(true);
}

}  // namespace

void profile_tree(ScriptFunction* fn) {
  Stmt* root = static_cast<Stmt*>(fn->tree);
  std::vector<Stmt*> stmts = statements_of(root);

  // The place of each statement's first token, and of the function: one
  // walk through the function's tokens with the markers.
  std::unordered_map<Token*, Place> places;
  for (Stmt* s : stmts)
    if (s->first) places.emplace(s->first, Place{});
  Token* head = fn->body;
  while (head->prev) head = head->prev;
  Place cur, def;
  bool def_known = false;  // def: the first line marker's place
  for (Token* t = head; t; t = t->next) {
    if (t->code == TC_FILE) {
      cur.file = t->data.file;
    } else if (t->code == TC_LINE) {
      cur.line = t->data.line;
      if (!def_known) {
        def = cur;
        def_known = true;
      }
    } else if (!places.empty()) {
      auto it = places.find(t);
      if (it != places.end()) it->second = cur;
    }
  }

  // The statements an if runs in place are counted by the if.
  std::unordered_set<Stmt*> in_place;
  for (Stmt* s : stmts)
    if (runs_branch_in_place(s) && s->first && s->a->first) in_place.insert(s->a);

  for (Stmt* s : stmts) {
    if (!s->first || !runs_as_line(s) || in_place.count(s)) continue;
    const Place& at = places[s->first];
    if (!at.file || !*at.file || !at.line) continue;  // code without source lines
    LineRecord* rec = line_record(at.file, at.line);
    if (s->fn == st_expr) {
      if (!s->e || s->e->kind == K_PROFILED) continue;
      LineNode* w = make<LineNode>();
      w->fn = g_direct ? ev_profiled_line<true> : ev_profiled_line<false>;
      w->kind = K_PROFILED;
      w->flags = s->e->flags;
      w->height = (uint16_t)(s->e->height + 1);
      w->tok = s->e->tok;
      w->at = s->e->at;
      w->a = s->e;
      w->rec = rec;
      s->e = w;
      continue;
    }
    s->real = s->fn;
    s->prof = rec;
    bool fused = in_place.count(s->a);
    if (fused) {
      const Place& in = places[s->a->first];
      s->a->prof = line_record(in.file ? in.file : at.file, in.line ? in.line : at.line);
    }
    s->fn = line_form(fused);
  }

  Profile& p = *g_profile;
  FuncRecord*& rec = p.scripts[fn->name];
  if (!rec) {
    // The top-level code is named by its file alone (its lines lie
    // between the functions).
    std::string where = place_text(def.file, def.line);
    if (!fn->body->prev && def.file && *def.file) where = def.file;
    rec = new_function_record(fn->name, where, false);
  }
  BodyStmt* body = make<BodyStmt>();
  body->fn = g_direct ? st_profiled_body<true> : st_profiled_body<false>;
  body->kind = SK_LIST;
  body->item = root;
  body->list = &body->item;
  body->count = 1;
  body->a = root;
  body->has_label = root->has_label;
  body->ends = root->ends;
  body->skip_err = root->skip_err;
  body->search_err = root->search_err;
  body->rec = rec;
  fn->tree = body;
}

void profile_enter_builtin(const BuiltinEntry* e) {
  if (g_direct) call_open<true>(builtin_record(e));
  else call_open<false>(builtin_record(e));
}

void profile_leave_call() {
  if (g_direct) call_close<true>();
  else call_close<false>();
}

namespace {

// ---- the reports ------------------------------------------------------------------

double ms(uint64_t ns) { return (double)ns / 1e6; }

double share(uint64_t part, uint64_t whole) { return whole ? 100.0 * (double)part / (double)whole : 0.0; }

// The records of `all` that ran, by own time, then by count, then in the
// order `before` gives.
template <typename R, typename Before>
std::vector<R*> by_own_time(const std::vector<R*>& all, Before before) {
  std::vector<R*> out;
  for (R* r : all)
    if (r->count) out.push_back(r);
  std::sort(out.begin(), out.end(), [&](const R* a, const R* b) {
    if (a->own != b->own) return a->own > b->own;
    if (a->count != b->count) return a->count > b->count;
    return before(a, b);
  });
  return out;
}

void write_report(FILE* out, uint64_t run_time) {
  Profile& p = *g_profile;
  std::vector<FuncRecord*> fns =
      by_own_time(p.functions, [](const FuncRecord* a, const FuncRecord* b) { return a->name < b->name; });
  std::vector<LineRecord*> lines = by_own_time(p.lines, [](const LineRecord* a, const LineRecord* b) {
    int c = strcmp(a->file, b->file);
    return c ? c < 0 : a->line < b->line;
  });
  size_t shown = lines.size() < 20 ? lines.size() : 20;

  size_t scripts = 0;
  for (FuncRecord* r : fns) scripts += !r->builtin;
  size_t builtins = fns.size() - scripts;
  fprintf(out, "tolva profile: %zu script function%s, %zu builtin%s and %zu line%s run in %.3f ms\n",
          scripts, scripts == 1 ? "" : "s", builtins, builtins == 1 ? "" : "s", lines.size(),
          lines.size() == 1 ? "" : "s", ms(run_time));
  if (g_direct) {
    fprintf(out, "Times in milliseconds, the clock read at each call and statement.\n");
  } else {
    double step = g_steps ? ms(run_time) / (double)g_steps : ms(kStepNs);
    fprintf(out,
            "Times in milliseconds, from a clock that moves every %.3f ms: a call or line much\n"
            "shorter than that is timed by how often the clock moves during it (right on average).\n",
            step);
  }

  size_t width = 8;
  for (FuncRecord* r : fns) width = std::max(width, r->name.size());
  fprintf(out,
          "\nFunctions by own time (own: in the function itself; total: from call to return,\n"
          "what it called included, a recursive function's calls counted once)\n\n");
  fprintf(out, "%10s %11s %6s %11s  %-*s  %s\n", "calls", "own ms", "own %", "total ms", (int)width,
          "function", "defined at");
  for (FuncRecord* r : fns)
    fprintf(out, "%10llu %11.3f %5.1f%% %11.3f  %-*s  %s\n", (unsigned long long)r->count, ms(r->own),
            share(r->own, run_time), ms(r->total), (int)width, r->name.c_str(),
            r->builtin ? "builtin" : r->where.c_str());

  if (lines.empty()) {
    fprintf(out,
            "\nLines: none with a place in a source file (code given on the command line and\n"
            "bound programs have none)\n");
    return;
  }
  fprintf(out,
          "\nLines by own time, the first %zu of %zu (runs: statements begun on the line; own: not\n"
          "in the statements of other lines, those of the functions it calls included, but in\n"
          "the builtins it calls)\n\n",
          shown, lines.size());
  fprintf(out, "%10s %11s %6s %11s  %s\n", "runs", "own ms", "own %", "total ms", "line");
  for (size_t i = 0; i < shown; i++) {
    LineRecord* r = lines[i];
    fprintf(out, "%10llu %11.3f %5.1f%% %11.3f  %s\n", (unsigned long long)r->count, ms(r->own),
            share(r->own, run_time), ms(r->total), place_text(r->file, r->line).c_str());
  }
}

// One line per call path that was taken: the functions from the outermost
// on, joined by ';', a space and the own time there in microseconds; in
// the order of the text.
void write_folded(FILE* out) {
  std::vector<std::string> rows;
  std::vector<const char*> path;
  std::vector<Site*> todo;
  for (Site* s = g_root.child; s; s = s->next) todo.push_back(s);
  while (!todo.empty()) {
    Site* s = todo.back();
    todo.pop_back();
    path.resize(s->depth - 1);
    path.push_back(s->fn->name.c_str());
    std::string row;
    for (size_t i = 0; i < path.size(); i++) {
      if (i) row += ';';
      row += path[i];
    }
    row += ' ';
    row += std::to_string((s->own + 500) / 1000);
    rows.push_back(std::move(row));
    for (Site* c = s->child; c; c = c->next) todo.push_back(c);
  }
  std::sort(rows.begin(), rows.end());
  for (const std::string& r : rows) {
    fputs(r.c_str(), out);
    fputc('\n', out);
  }
}

// Empties a report file (opened for appending): at the start, and again
// before the writing, since a tolva the script started with the same
// setting may have written there meanwhile.  (A pipe or a device cannot be
// emptied, and needs not be.)
void empty_file(FILE* fp) {
  if (ftruncate(fileno(fp), 0) != 0) return;
}

// Finishes one file: message 114 when any of it was lost.
void close_report(FILE* fp, const std::string& path) {
  errno = 0;
  bool failed = ferror(fp) != 0;
  if (fclose(fp) != 0) failed = true;
  if (!failed) return;
  g_last_visited = nullptr;  // (no place in the script)
  report_error(MSG_OUTPUT_LOST, path.c_str(), strerror(errno ? errno : EIO));
}

}  // namespace

}  // namespace engine

using namespace engine;

void profile_start(const char* path) {
  if (g_profile) return;
  g_profile = new Profile;
  Profile& p = *g_profile;
  p.report_path = path;
  p.folded_path = std::string(path) + ".folded";
  // Both are opened before either is emptied, so that a setting that
  // cannot work leaves an older profile as it was; the error names no
  // place in the script.
  p.report = fopen(p.report_path.c_str(), "ae");
  if (!p.report) {
    g_last_visited = nullptr;
    report_error(MSG_OUTPUT_LOST, p.report_path.c_str(), strerror(errno));
  }
  p.folded = fopen(p.folded_path.c_str(), "ae");
  if (!p.folded) {
    g_last_visited = nullptr;
    report_error(MSG_OUTPUT_LOST, p.folded_path.c_str(), strerror(errno));
  }
  empty_file(p.report);
  empty_file(p.folded);
  g_deeper.name = "(deeper)";
  g_calls.grow();
  g_calls.top->site = &g_root;
  g_calls.top->rec = nullptr;
  g_calls.top->inner = 0;
  g_calls.top++;
  g_lines.grow();
  g_lines.top->rec = nullptr;
  g_lines.top->inner = 0;
  g_lines.top++;
  start_clock();
  g_profiling = true;
}

void profile_finish() {
  if (!g_profiling || !g_profile) return;
  g_profiling = false;
  uint64_t end = stop_clock();
  while (g_lines.top - g_lines.base > 1) line_close<false>();  // (the clock reads `end` now)
  while (g_calls.top - g_calls.base > 1) call_close<false>();
  Profile& p = *g_profile;
  FILE* report = p.report;
  FILE* folded = p.folded;
  p.report = p.folded = nullptr;
  empty_file(report);
  empty_file(folded);
  write_report(report, end);
  write_folded(folded);
  close_report(report, p.report_path);
  close_report(folded, p.folded_path);
}
