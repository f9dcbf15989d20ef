// Single-instance lock with real second processes: the loser is refused and
// the holder's content stays; a dead holder's file is taken over.
#include "common/lock_file.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <string>

#include "tests/unit/test_support.h"

namespace {

// Runs lock_file(path, content) in a child process, which exits with 0 when
// it got the lock (ending while holding it: the kernel releases it) and 1
// when refused; its standard output comes back.
ChildResult lock_in_child(const std::string& path, const std::string& content) {
  return run_in_child([&] {
    int fd = lock_file(path.c_str(), content.data(), content.size());
    return fd >= 0 ? 0 : 1;
  });
}

class LockFile : public TempDirTest {
 protected:
  LockFile() : TempDirTest("vireo-lock-") {}
  void SetUp() override {
    TempDirTest::SetUp();
    path_ = path("app_b01_run.pid");
  }
  std::string path_;
};

TEST_F(LockFile, SecondProcessIsRefusedAndContentStays) {
  mode_t saved_mask = umask(022);
  int fd = lock_file(path_.c_str(), "1234", 4);
  ASSERT_GE(fd, 0);
  umask(saved_mask);
  EXPECT_EQ("1234", read_file(path_));
  EXPECT_TRUE(fcntl(fd, F_GETFD) & FD_CLOEXEC);  // children never inherit it
  EXPECT_EQ(0644, static_cast<int>(std::filesystem::status(path_).permissions()) & 0777);

  ChildResult second = lock_in_child(path_, "99999");
  EXPECT_EQ(1, second.status);
  EXPECT_EQ("already in use for " + path_ + "\n", second.output);
  EXPECT_EQ("1234", read_file(path_));

  close(fd);  // released: the next one wins
  ChildResult third = lock_in_child(path_, "5");
  EXPECT_EQ(0, third.status);
  EXPECT_EQ("", third.output);
  EXPECT_EQ("5", read_file(path_));
}

TEST_F(LockFile, StaleFileOfADeadProcessIsTakenOver) {
  ChildResult dead = lock_in_child(path_, "555555");
  ASSERT_EQ(0, dead.status);
  EXPECT_EQ("555555", read_file(path_));
  int fd = lock_file(path_.c_str(), "42", 2);
  ASSERT_GE(fd, 0);
  EXPECT_EQ("42", read_file(path_));  // truncated, not overlaid
  close(fd);

  fd = lock_file(path_.c_str(), "", 0);
  ASSERT_GE(fd, 0);
  EXPECT_EQ("", read_file(path_));
  close(fd);
}

TEST_F(LockFile, UnusablePaths) {
  testing::internal::CaptureStdout();
  EXPECT_EQ(-1, lock_file(nullptr, "1", 1));
  EXPECT_EQ(EINVAL, errno);
  EXPECT_EQ(-1, lock_file((dir_ + "/missing/x.pid").c_str(), "1", 1));
  EXPECT_EQ(ENOENT, errno);  // the cause survives the message
  EXPECT_EQ("NULL file name\nfailed to open " + dir_ + "/missing/x.pid\n",
            testing::internal::GetCapturedStdout());
}

}  // namespace
