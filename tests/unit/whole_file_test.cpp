// Writing a host file whole or not at all: what replaces what, with which
// permissions, and what a failure leaves.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/whole_file.h"

namespace {

// Runs write_whole_file on paths in a fresh temporary folder, or on a device, and compares the
// returned error number (0 for success) with what is then on disk. SetUp makes the folder and
// TearDown removes it with its contents, so names left by one test cannot reach another's listing.
class WholeFile : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/whole-file-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir = tmpl;
  }
  void TearDown() override { system(("rm -rf '" + dir + "'").c_str()); }

  std::string at(const char* name) const { return dir + "/" + name; }
  static std::string contents(const std::string& path) {
    std::ifstream f(path);
    std::stringstream s;
    s << f.rdbuf();
    return s.str();
  }
  static void put(const std::string& path, const char* text) { std::ofstream(path) << text; }
  // The names in the folder, sorted, joined by spaces.
  std::string listing() const {
    // -A includes dot files, so a hidden leftover shows up too. tr turns the last newline into a
    // space as well, hence "new old " with a space at the end.
    std::string cmd = "ls -A '" + dir + "' | sort | tr '\\n' ' '";
    FILE* p = popen(cmd.c_str(), "r");
    std::string out;
    char buf[256];
    while (fgets(buf, sizeof buf, p)) out += buf;
    pclose(p);
    return out;
  }

  std::string dir;
};

TEST_F(WholeFile, NewFileGetsTheUmaskAndAnOldOneKeepsItsMode) {
  // The mask is process-wide, so it is fixed only around the call: 0666 without the 022 bits gives
  // 0644.
  mode_t old_mask = umask(022);
  EXPECT_EQ(write_whole_file(at("new").c_str(), "abc", 3), 0);
  umask(old_mask);
  struct stat st;
  ASSERT_EQ(stat(at("new").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0644u);
  EXPECT_EQ(contents(at("new")), "abc");

  // Longer than the one byte written next, so an overwrite without truncation would leave a
  // visible tail.
  put(at("old"), "a much longer old text");
  chmod(at("old").c_str(), 0600);
  EXPECT_EQ(write_whole_file(at("old").c_str(), "x", 1), 0);
  ASSERT_EQ(stat(at("old").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(contents(at("old")), "x");
  EXPECT_EQ(listing(), "new old ");
}

TEST_F(WholeFile, SymbolicLinkIsReplacedAndItsTargetLeftAlone) {
  put(at("target"), "kept");
  ASSERT_EQ(symlink("target", at("link").c_str()), 0);
  EXPECT_EQ(write_whole_file(at("link").c_str(), "new", 3), 0);
  struct stat st;
  // lstat looks at the link itself; stat would follow a surviving link and report a regular file.
  ASSERT_EQ(lstat(at("link").c_str(), &st), 0);
  EXPECT_TRUE(S_ISREG(st.st_mode));
  EXPECT_EQ(contents(at("link")), "new");
  EXPECT_EQ(contents(at("target")), "kept");
}

TEST_F(WholeFile, FailuresChangeNothingAndLeaveNoTemporaryFile) {
  ASSERT_EQ(mkdir(at("sub").c_str(), 0755), 0);
  EXPECT_EQ(write_whole_file(at("sub").c_str(), "x", 1), EISDIR);
  EXPECT_EQ(write_whole_file(at("none/file").c_str(), "x", 1), ENOENT);
  // This device opens normally but fails writes, which exercises an error after opening.
  EXPECT_EQ(write_whole_file("/dev/full", "x", 1), ENOSPC);
  EXPECT_EQ(listing(), "sub ");
}

TEST_F(WholeFile, ReadOnlyFolderRefuses) {
  if (geteuid() == 0) GTEST_SKIP() << "the superuser writes into read-only folders";
  ASSERT_EQ(mkdir(at("ro").c_str(), 0755), 0);
  put(at("ro/file"), "old");
  chmod(at("ro").c_str(), 0555);
  // The file's own mode still lets its owner write, so the refusal comes from the folder.
  EXPECT_EQ(write_whole_file(at("ro/file").c_str(), "new", 3), EACCES);
  // Without write permission restored, TearDown could not delete the file inside.
  chmod(at("ro").c_str(), 0755);
  EXPECT_EQ(contents(at("ro/file")), "old");
}

TEST_F(WholeFile, DeviceIsWrittenInPlace) {
  EXPECT_EQ(write_whole_file("/dev/null", "x", 1), 0);
  struct stat st;
  ASSERT_EQ(stat("/dev/null", &st), 0);
  // A replacement by a regular file, possible when run as root, would fail here.
  EXPECT_TRUE(S_ISCHR(st.st_mode));
}

}  // namespace
