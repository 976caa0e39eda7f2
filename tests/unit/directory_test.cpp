// DOS name matching of directory searches: '*' and '?' within the name and
// the extension, dots, and case; a search that meets a directory it may not
// read skips it and goes on; a directory's names come in byte order.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <memory>
#include <string>
#include <vector>

#include "platform/directory.h"

namespace {

struct MatchCase {
  const char* pattern;
  const char* name;
  bool match;
};

const MatchCase kCases[] = {
    // every name, with or without a dot
    {"*.*", "readme", true},
    {"*.*", "a.b.c", true},
    {"*.*", ".profile", true},
    {"*.*", "name.", true},
    {"**.**", "readme", true},
    {"**.*", "a.b.c", true},
    {"*.**", ".profile", true},
    // a pattern without a dot: names without an extension only
    {"*", "readme", true},
    {"*", "a.txt", false},
    {"**", "a.txt", false},
    {"*.", "readme", true},
    {"*.", "a.txt", false},
    {"*.", "name.", true},
    // case does not matter, in either field
    {"README.TXT", "readme.txt", true},
    {"readme.txt", "ReadMe.TxT", true},
    {"readme.txt", "readme.txt2", false},
    {"readme.txt", "readme2.txt", false},
    // '?' is one character, or none at the end of its field
    {"?.c", "a.c", true},
    {"?.c", "ab.c", false},
    {"a?.c", "a.c", true},
    {"a??.c", "ab.c", true},
    {"?b.c", "b.c", false},
    {"a.?", "a.c", true},
    {"a.?", "a", true},
    {"a.??", "a.cc", true},
    {"a.??", "a.ccc", false},
    // '*' inside a field
    {"*b*.*", "abc", true},
    {"*b*.*", "ac.b", false},
    {"a*c.txt", "abbbc.txt", true},
    {"a*c.txt", "abbbd.txt", false},
    {"*.t*t", "x.text", true},
    // several dots: any dot of the name may start the extension
    {"*.gz", "x.tar.gz", true},
    {"x.*", "x.tar.gz", true},
    {"*.tar", "x.tar.gz", false},
    {"*.tar.*", "x.tar.gz", true},
    {"x.tar.gz", "X.TAR.GZ", true},
    {"*.*.*", "x.tar", false},
    // an empty pattern matches nothing
    {"", "a", false},
    {"", "", false},
};

TEST(DosNameMatch, Table) {
  for (const MatchCase& c : kCases)
    EXPECT_EQ(dos_name_match(c.pattern, c.name), c.match) << c.pattern << " ~ " << c.name;
}

TEST(DosTimeRange, EvenStepsInsideTheRangeAndItsEndsOutside) {
  DosTimeRange r;
  ASSERT_LT(r.first, r.last);
  EXPECT_EQ(r.value(r.first + 1001), (int32_t)(r.first + 1000));
  EXPECT_EQ(r.value(r.first + 1000), (int32_t)(r.first + 1000));
  EXPECT_EQ(r.value(0), (int32_t)r.first);
  EXPECT_EQ(r.value(r.last + 1000000), (int32_t)(uint32_t)(uint64_t)r.last);
}

// Runs a recursive search of base/*.* as a user who may not read
// base/locked (root drops to nobody for it, in a child process) and answers
// the names found, one a line relative to base, or "error".
std::string search_without_rights(const std::string& base) {
  int fds[2];
  if (pipe(fds) != 0) return "error";
  pid_t pid = fork();
  if (pid == 0) {
    close(fds[0]);
    if (getuid() == 0 && (setgid(65534) != 0 || setuid(65534) != 0)) _exit(2);
    std::vector<DirectoryEntry> found;
    directory_search((base + "/*.*").c_str(), true, 0x37, 0, &found);
    std::string text;
    for (const DirectoryEntry& e : found) text += e.name.substr(base.size() + 1) + "\n";
    if (write(fds[1], text.data(), text.size()) != (ssize_t)text.size()) _exit(3);
    _exit(0);
  }
  close(fds[1]);
  std::string text;
  char buf[256];
  ssize_t n;
  while ((n = read(fds[0], buf, sizeof buf)) > 0) text.append(buf, (size_t)n);
  close(fds[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  return WIFEXITED(status) && WEXITSTATUS(status) == 0 ? text : "error";
}

TEST(DirectorySearch, SkipsADirectoryItMayNotRead) {
  char tmpl[] = "/tmp/tolva-dir-XXXXXX";
  ASSERT_NE(mkdtemp(tmpl), nullptr);
  std::string base = tmpl;
  auto touch = [](const std::string& p) {
    FILE* f = fopen(p.c_str(), "w");
    if (f) fclose(f);
  };
  chmod(base.c_str(), 0755);
  mkdir((base + "/locked").c_str(), 0755);
  mkdir((base + "/open").c_str(), 0755);
  touch(base + "/a.txt");
  touch(base + "/locked/x.txt");
  touch(base + "/open/y.txt");
  chmod((base + "/locked").c_str(), 0);

  std::string got = search_without_rights(base);

  chmod((base + "/locked").c_str(), 0755);
  unlink((base + "/locked/x.txt").c_str());
  unlink((base + "/open/y.txt").c_str());
  unlink((base + "/a.txt").c_str());
  rmdir((base + "/locked").c_str());
  rmdir((base + "/open").c_str());
  rmdir(base.c_str());
  EXPECT_EQ(got, "a.txt\nlocked\nopen\nopen/y.txt\n");
}

}  // namespace

// Names sharing long beginnings, of every length around eight bytes, and
// bytes above 127, come back in byte order, with the listing's own
// collecting form and the one-by-one form agreeing.
TEST(DirectorySearch, ListsNamesInByteOrder) {
  char tmpl[] = "/tmp/tolva-dir-XXXXXX";
  ASSERT_NE(mkdtemp(tmpl), nullptr);
  std::string base = tmpl;
  std::vector<std::string> names = {"b",         "a",          "abcdefgh",  "abcdefgh2",
                                    "abcdefgh1", "abcdefg",    "A",         "\xc3\xa9t\xc3\xa9",
                                    "abcdefghij", "abcdefghi",  "abcdefgha", "abcdefgh10",
                                    "Z.txt",     "abcdefg.h",  "abcdefg~",  "ab"};
  for (const std::string& n : names) {
    FILE* f = fopen((base + "/" + n).c_str(), "w");
    ASSERT_NE(f, nullptr) << n;
    fclose(f);
  }
  std::vector<DirectoryEntry> found;
  directory_search((base + "/*.*").c_str(), false, 0x37, 0, &found);
  std::vector<std::string> each;
  directory_search_each(
      (base + "/*.*").c_str(), false, 0x37, 0,
      [](const DirectoryEntry& e, void* to) {
        static_cast<std::vector<std::string>*>(to)->push_back(e.name);
      },
      &each);
  for (const std::string& n : names) unlink((base + "/" + n).c_str());
  rmdir(base.c_str());

  std::vector<std::string> want = names;
  std::sort(want.begin(), want.end());
  std::vector<std::string> got;
  for (const DirectoryEntry& e : found) got.push_back(e.name.substr(base.size() + 1));
  EXPECT_EQ(got, want);
  ASSERT_EQ(each.size(), found.size());
  for (size_t i = 0; i < each.size(); ++i) EXPECT_EQ(each[i], found[i].name);
}

namespace {

// A fixture directory of many entries of every kind, each with a size and a
// write time of its own, and what a search of it must answer for each.
struct BigTree {
  std::string base;
  std::vector<std::string> made;  // every path made, files before folders
  struct Want {
    std::string name;  // relative to base
    uint8_t attrib;
    int32_t size;
    int32_t time;
  };
  std::vector<Want> top;  // base/*.* with every attribute searched, in order

  // Made as a new directory `at`, or as a fresh temporary one.
  explicit BigTree(const std::string& at = "") {
    char tmpl[] = "/tmp/tolva-dir-XXXXXX";
    if (at.empty() ? !mkdtemp(tmpl) : mkdir(at.c_str(), 0755) != 0) return;
    base = at.empty() ? tmpl : at;
    DosTimeRange range;
    const int64_t t0 = 1000000000;  // 2001, well inside the DOS range
    auto set_time = [](const std::string& p, int64_t when, bool link) {
      struct timespec ts[2] = {{(time_t)when, 0}, {(time_t)when, 0}};
      utimensat(AT_FDCWD, p.c_str(), ts, link ? AT_SYMLINK_NOFOLLOW : 0);
    };
    for (int i = 0; i < 400; ++i) {
      char nm[32];
      int64_t when = t0 + 2 * i;
      switch (i % 8) {
        case 6: {  // a subdirectory with one file in it
          snprintf(nm, sizeof nm, "d%03d", i);
          std::string p = base + "/" + nm;
          mkdir(p.c_str(), 0755);
          FILE* f = fopen((p + "/in.txt").c_str(), "w");
          if (f) fclose(f);
          made.push_back(p + "/in.txt");
          set_time(p, when, false);
          top.push_back({nm, DOS_ATTR_SUBDIR, 0, range.value(when)});
          break;
        }
        case 7: {  // a link to the file made just before, or a dangling one
          bool dangling = i % 16 == 15;
          snprintf(nm, sizeof nm, "l%03d", i);
          char to[32];
          snprintf(to, sizeof to, dangling ? "nowhere%d" : "f%03d", i - 2);
          std::string p = base + "/" + nm;
          if (symlink(to, p.c_str()) != 0) break;
          set_time(p, when, true);
          made.push_back(p);
          if (dangling)
            top.push_back({nm, 0, 0, range.value(when)});
          else
            top.push_back({nm, (uint8_t)(DOS_ATTR_ARCHIVE | ((i - 2) % 5 == 0 ? DOS_ATTR_RDONLY : 0)),
                           i - 2, range.value(t0 + 2 * (i - 2))});
          break;
        }
        default: {  // a file of i bytes, some read-only, some hidden
          snprintf(nm, sizeof nm, i % 8 == 1 ? ".h%03d" : "f%03d", i);
          std::string p = base + "/" + nm;
          FILE* f = fopen(p.c_str(), "w");
          if (!f) break;
          for (int k = 0; k < i; ++k) fputc('x', f);
          fclose(f);
          uint8_t a = DOS_ATTR_ARCHIVE;
          if (i % 8 == 1) a |= DOS_ATTR_HIDDEN;
          if (i % 5 == 0) {
            chmod(p.c_str(), 0444);
            a |= DOS_ATTR_RDONLY;
          }
          set_time(p, when, false);
          made.push_back(p);
          top.push_back({nm, a, i, range.value(when)});
        }
      }
    }
    for (int i = 6; i < 400; i += 8) {
      char nm[32];
      snprintf(nm, sizeof nm, "/d%03d", i);
      made.push_back(base + nm);
    }
    std::sort(top.begin(), top.end(),
              [](const Want& a, const Want& b) { return a.name < b.name; });
  }
  ~BigTree() {
    for (const std::string& p : made)
      if (unlink(p.c_str()) != 0) rmdir(p.c_str());
    rmdir(base.c_str());
  }
};

// Checks that `found` from `from` on are tree's entries (base/*.*, every
// attribute searched), with their details, and answers where they end.
size_t expect_entries(const std::vector<DirectoryEntry>& found, size_t from, const BigTree& tree) {
  EXPECT_GE(found.size(), from + tree.top.size());
  size_t i = from;
  for (const BigTree::Want& w : tree.top) {
    if (i >= found.size()) break;
    SCOPED_TRACE(w.name);
    EXPECT_EQ(found[i].name, tree.base + "/" + w.name);
    EXPECT_EQ(found[i].attrib, w.attrib);
    EXPECT_EQ(found[i].size, w.size);
    EXPECT_EQ(found[i].time, w.time);
    ++i;
  }
  return i;
}

// Enough entries to be looked at on several threads: every entry keeps
// its own attributes, size and time, in name order, search after search,
// and recursion puts each subdirectory's listing after the directory's own.
TEST(DirectorySearch, ALargeDirectoryKeepsEachEntrysOwnDetails) {
  BigTree tree;
  ASSERT_FALSE(tree.base.empty());
  ASSERT_EQ(tree.top.size(), 400u);
  for (int round = 0; round < 5; ++round) {
    SCOPED_TRACE(round);
    std::vector<DirectoryEntry> found;
    directory_search((tree.base + "/*.*").c_str(), false, 0x37, 0, &found);
    EXPECT_EQ(found.size(), tree.top.size());
    expect_entries(found, 0, tree);
  }

  // Recursion: the directory's matches, then each subdirectory's one file
  // in turn.
  std::vector<DirectoryEntry> found;
  directory_search((tree.base + "/*.*").c_str(), true, 0x37, 0, &found);
  std::vector<std::string> want;
  for (const BigTree::Want& w : tree.top) want.push_back(tree.base + "/" + w.name);
  for (const BigTree::Want& w : tree.top)
    if (w.attrib & DOS_ATTR_SUBDIR) want.push_back(tree.base + "/" + w.name + "/in.txt");
  std::vector<std::string> got;
  for (const DirectoryEntry& e : found) got.push_back(e.name);
  EXPECT_EQ(got, want);
  expect_entries(found, 0, tree);

  // A pattern that only the files match still enters every subdirectory,
  // the links among the entries looked at for whether they lead to one.
  found.clear();
  directory_search((tree.base + "/f*.*").c_str(), true, 0x37, 0, &found);
  want.clear();
  for (const BigTree::Want& w : tree.top)
    if (w.name[0] == 'f') want.push_back(tree.base + "/" + w.name);
  got.clear();
  for (const DirectoryEntry& e : found) got.push_back(e.name);
  EXPECT_EQ(got, want);
}

// Two large trees side by side: while the entries of their parent are
// handed on, the first tree's looks are already under way.
struct TwoTrees {
  std::string base;
  std::unique_ptr<BigTree> a, b;
  TwoTrees() {
    char tmpl[] = "/tmp/tolva-dir-XXXXXX";
    if (!mkdtemp(tmpl)) return;
    base = tmpl;
    a = std::make_unique<BigTree>(base + "/a");
    b = std::make_unique<BigTree>(base + "/b");
  }
  ~TwoTrees() {
    a.reset();
    b.reset();
    rmdir(base.c_str());
  }
  // What a recursive search of base/*.* lists from its third entry on.
  void expect_rest(const std::vector<DirectoryEntry>& found) const {
    size_t i = expect_entries(found, 2, *a);
    for (const BigTree::Want& w : a->top) {
      if (w.attrib & DOS_ATTR_SUBDIR && i < found.size()) {
        EXPECT_EQ(found[i++].name, a->base + "/" + w.name + "/in.txt");
      }
    }
    i = expect_entries(found, i, *b);
    for (const BigTree::Want& w : b->top) {
      if (w.attrib & DOS_ATTR_SUBDIR && i < found.size()) {
        EXPECT_EQ(found[i++].name, b->base + "/" + w.name + "/in.txt");
      }
    }
    EXPECT_EQ(i, found.size());
  }
};

// A search started from inside another (by the one who is handed its
// entries) while the outer one's looks are under way: both come out whole.
TEST(DirectorySearch, ASearchInsideASearchLeavesBothWhole) {
  TwoTrees t;
  ASSERT_TRUE(t.a && t.b && !t.a->base.empty() && !t.b->base.empty());
  for (int round = 0; round < 5; ++round) {
    SCOPED_TRACE(round);
    struct Both {
      const TwoTrees* t;
      std::vector<DirectoryEntry> outer, inner;
    } both{&t, {}, {}};
    directory_search_each(
        (t.base + "/*.*").c_str(), true, 0x37, 0,
        [](const DirectoryEntry& e, void* to) {
          Both& both = *static_cast<Both*>(to);
          both.outer.push_back(e);
          if (both.outer.size() == 1)
            directory_search((both.t->b->base + "/*.*").c_str(), false, 0x37, 0, &both.inner);
        },
        &both);
    ASSERT_GE(both.outer.size(), 2u);
    EXPECT_EQ(both.outer[0].name, t.base + "/a");
    EXPECT_EQ(both.outer[1].name, t.base + "/b");
    t.expect_rest(both.outer);
    EXPECT_EQ(both.inner.size(), t.b->top.size());
    expect_entries(both.inner, 0, *t.b);
  }
}

// A process forked from inside a listing, while the next directory's looks
// are under way on the workers, goes on with the listing alone and gets it
// whole, as does its parent.
TEST(DirectorySearch, AChildForkedInsideAListingFinishesItAlone) {
  TwoTrees t;
  ASSERT_TRUE(t.a && t.b && !t.a->base.empty() && !t.b->base.empty());
  std::vector<DirectoryEntry> before;
  directory_search((t.base + "/*.*").c_str(), true, 0x37, 0, &before);
  t.expect_rest(before);
  auto same = [&before](const std::vector<DirectoryEntry>& found) {
    if (found.size() != before.size()) return false;
    for (size_t i = 0; i < found.size(); ++i)
      if (found[i].name != before[i].name || found[i].attrib != before[i].attrib ||
          found[i].size != before[i].size || found[i].time != before[i].time)
        return false;
    return true;
  };
  // Forks after a nap of each length: the workers are at different points
  // of the next directory's looks (some 400, about 0.2 ms of work for them).
  const long kNapNs[] = {0, 30000, 60000, 120000};
  for (long nap : kNapNs) {
    SCOPED_TRACE(nap);
    struct Run {
      long nap;
      std::vector<DirectoryEntry> found;
      pid_t child = -1;
    } run{nap, {}, -1};
    directory_search_each(
        (t.base + "/*.*").c_str(), true, 0x37, 0,
        [](const DirectoryEntry& e, void* to) {
          Run& r = *static_cast<Run*>(to);
          r.found.push_back(e);
          if (r.found.size() == 1) {
            struct timespec pause = {0, r.nap};
            nanosleep(&pause, nullptr);
            r.child = fork();
            if (r.child == 0) alarm(10);  // a hang ends as SIGALRM
          }
        },
        &run);
    if (run.child == 0) _exit(same(run.found) ? 7 : 4);
    ASSERT_GT(run.child, 0);
    EXPECT_TRUE(same(run.found));
    int status = 0;
    ASSERT_EQ(waitpid(run.child, &status, 0), run.child);
    ASSERT_TRUE(WIFEXITED(status)) << "signal " << (WIFSIGNALED(status) ? WTERMSIG(status) : 0);
    EXPECT_EQ(WEXITSTATUS(status), 7);
  }
}

// A run that ends from inside a large listing (as an error in the caller
// would: while the next directory's looks are under way, or in the middle
// of a directory) or after one exits with its own status, neither hanging
// on nor tripping over the threads that looked at the entries; a child
// made by fork after a listing makes its own.
TEST(DirectorySearch, ExitFromInsideALargeListingEndsCleanly) {
  TwoTrees t;
  ASSERT_TRUE(t.a && t.b && !t.a->base.empty() && !t.b->base.empty());
  std::vector<DirectoryEntry> before;
  directory_search((t.base + "/*.*").c_str(), true, 0x37, 0, &before);
  t.expect_rest(before);
  const int kExitAt[] = {1, 60, 0};  // 0: after the listing
  for (int at : kExitAt) {
    SCOPED_TRACE(at);
    pid_t pid = fork();
    if (pid == 0) {
      alarm(20);  // a hang ends as SIGALRM, not as a stuck test
      static int exit_at;
      exit_at = at;
      int seen = 0;
      directory_search_each(
          (t.base + "/*.*").c_str(), true, 0x37, 0,
          [](const DirectoryEntry&, void* n) {
            if (++*static_cast<int*>(n) == exit_at) exit(7);
          },
          &seen);
      if (at != 0) _exit(3);
      exit(seen == (int)before.size() ? 7 : 4);
    }
    ASSERT_GT(pid, 0);
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status)) << "signal " << (WIFSIGNALED(status) ? WTERMSIG(status) : 0);
    EXPECT_EQ(WEXITSTATUS(status), 7);
  }
}

}  // namespace
