// Single-instance lock with real second processes: the loser is refused and
// the holder's content stays; a dead holder's file is taken over.
#include "common/lock_file.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdio.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <string>

namespace {

std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

struct ChildResult {
  int status = -1;     // exit status of the child
  std::string output;  // what it printed on standard output
};

// Runs lock_file(path, content) in a forked process. The child exits with 0
// when it got the lock, 1 when refused; with `keep` it dies holding it.
ChildResult lock_in_child(const std::string& path, const std::string& content) {
  int fds[2];
  EXPECT_EQ(0, pipe(fds));
  fflush(stdout);
  pid_t pid = fork();
  if (pid == 0) {
    dup2(fds[1], 1);
    close(fds[0]);
    int fd = lock_file(path.c_str(), content.data(), content.size());
    fflush(stdout);
    _exit(fd >= 0 ? 0 : 1);  // ends holding the lock: the kernel releases it
  }
  close(fds[1]);
  ChildResult result;
  char buffer[512];
  ssize_t n;
  while ((n = read(fds[0], buffer, sizeof buffer)) > 0) result.output.append(buffer, n);
  close(fds[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  result.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return result;
}

class LockFile : public ::testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/vireo-lock-XXXXXX";
    ASSERT_NE(nullptr, mkdtemp(pattern));
    dir_ = pattern;
    path_ = dir_ + "/app_b01_run.pid";
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }
  std::string dir_;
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
