// DOS name matching of directory searches: '*' and '?' within the name and
// the extension, dots, and case; a search that meets a directory it may not
// read skips it and goes on; a directory's names come in byte order.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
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
