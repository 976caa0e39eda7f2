// The folder listings that host_path keeps between look-ups: every change
// to a folder, made by this program or by another process, shows in the
// next look-up.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>

#include "platform/files.h"
#include "temp_dir.h"

namespace {

class FolderCacheTest : public TempDir {
 protected:
  void SetUp() override {
    TempDir::SetUp();
    ASSERT_EQ(mkdir("d", 0755), 0);
  }
  // Another process changes the folder.
  static void sh(const std::string& command) { ASSERT_EQ(system(command.c_str()), 0) << command; }
};

TEST_F(FolderCacheTest, ChangesByOtherProcessesShowAtTheNextLookUp) {
  sh("touch d/Data.TXT");
  EXPECT_EQ(host_path("d/data.txt"), "d/Data.TXT");
  EXPECT_EQ(host_path("D\\NEW.TXT"), "d/NEW.TXT");  // the folder itself matched too

  sh("mv d/Data.TXT d/dAta.txt");
  EXPECT_EQ(host_path("d/DATA.TXT"), "d/dAta.txt");
  sh("rm d/dAta.txt");
  EXPECT_EQ(host_path("d/data.txt"), "d/data.txt");
  sh("touch d/NEW.txt");
  EXPECT_EQ(host_path("d/new.TXT"), "d/NEW.txt");
  // Names that differ in case alone: the least in byte order.
  sh("touch d/b.txt d/B.txt");
  EXPECT_EQ(host_path("d/b.TXT"), "d/B.txt");
  sh("rm d/B.txt");
  EXPECT_EQ(host_path("d/b.TXT"), "d/b.txt");

  // A folder renamed keeps what it holds; a new folder under the old name
  // is read anew.
  sh("mv d e && mkdir d && touch d/Other.txt");
  EXPECT_EQ(host_path("e/new.txt"), "e/NEW.txt");
  EXPECT_EQ(host_path("d/OTHER.TXT"), "d/Other.txt");
  EXPECT_EQ(host_path("d/new.txt"), "d/new.txt");
  sh("rm -r d && mkdir d && touch d/Third.txt");
  EXPECT_EQ(host_path("d/other.txt"), "d/other.txt");
  EXPECT_EQ(host_path("d/third.txt"), "d/Third.txt");
}

// Files made one after another, in more folders than are kept at once:
// each is found by another spelling right after it was made, and what
// another process made in between too.
TEST_F(FolderCacheTest, EveryNewFileIsFoundInEveryFolder) {
  const int folders = 20, files = 150;
  for (int k = 0; k < folders; ++k) ASSERT_EQ(mkdir(("d/Sub" + std::to_string(k)).c_str(), 0755), 0);
  for (int i = 0; i < files; ++i) {
    for (int k = 0; k < folders; ++k) {
      std::string sub = "d/Sub" + std::to_string(k) + "/";
      char name[32];
      snprintf(name, sizeof name, "F%04d.TXT", i);
      FILE* f = open_host_file(("D\\SUB" + std::to_string(k) + "\\" + name).c_str(), "w");
      ASSERT_NE(f, nullptr);
      fclose(f);
      snprintf(name, sizeof name, "f%04d.txt", i);
      char want[32];
      snprintf(want, sizeof want, "F%04d.TXT", i);
      ASSERT_EQ(host_path((sub + name).c_str()), sub + want);
    }
    if (i % 50 == 7) {
      sh("touch d/Sub3/Outside" + std::to_string(i));
      EXPECT_EQ(host_path(("d/sub3/OUTSIDE" + std::to_string(i)).c_str()), "d/Sub3/Outside" + std::to_string(i));
    }
  }
}

// More changes than the kernel queues between two look-ups: the listing
// is read anew.
TEST_F(FolderCacheTest, ChangesBeyondTheQueueAreNotLost) {
  long queued = 16384;
  std::ifstream("/proc/sys/fs/inotify/max_queued_events") >> queued;
  if (queued > 200000) GTEST_SKIP() << "the queue holds " << queued << " events";
  EXPECT_EQ(host_path("d/q1"), "d/q1");
  sh("cd d && seq -f Q%.0f 1 " + std::to_string(queued + 100) + " | xargs touch");
  std::string last = "Q" + std::to_string(queued + 100);
  EXPECT_EQ(host_path(("d/q" + std::to_string(queued + 100)).c_str()), "d/" + last);
  EXPECT_EQ(host_path("d/q1"), "d/Q1");
}

// A child made by fork keeps its own listings: its look-ups take none of
// the changes the parent's listings are waiting for.
TEST_F(FolderCacheTest, AForkedChildLeavesTheParentsListingsWhole) {
  EXPECT_EQ(host_path("d/made.txt"), "d/made.txt");
  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    FILE* f = fopen("d/Made.txt", "w");
    if (f) fclose(f);
    bool ok = host_path("d/MADE.TXT") == "d/Made.txt" && host_path("d/else") == "d/else";
    _exit(ok ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  EXPECT_EQ(host_path("d/made.txt"), "d/Made.txt");
}

}  // namespace
