// find_pid_by_name against real child processes.
#include "modules/core/proc_find.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "tests/unit/test_support.h"

namespace {

// Waits (up to 20 s) until the command line of `pid` holds `text`, that is
// until exec has replaced the forked copy of this program. A fixed pause was
// too short for a loaded machine under emulation.
void wait_for_exec(pid_t pid, const std::string& text) {
  std::string path = "/proc/" + std::to_string(pid) + "/cmdline";
  for (int i = 0; i < 2000; ++i) {
    std::ifstream file(path, std::ios::binary);
    std::string cmdline((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
    if (cmdline.find(text) != std::string::npos) return;
    usleep(10 * 1000);
  }
}

// A child running `argv` until the test ends.
class Child {
 public:
  explicit Child(std::vector<std::string> argv) {
    pid_ = fork();
    if (pid_ == 0) {
      // Own process group, so the shell's own children die with it.
      setpgid(0, 0);
      std::vector<char*> args;
      for (std::string& a : argv) args.push_back(a.data());
      args.push_back(nullptr);
      execv(args[0], args.data());
      _exit(127);
    }
    // Here too, so that the group exists for the destructor however slowly
    // the child starts.
    setpgid(pid_, pid_);
    wait_for_exec(pid_, argv.back());
  }
  ~Child() {
    kill(-pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
  }
  pid_t pid() const { return pid_; }

 private:
  pid_t pid_;
};

std::string marker(const char* what) { return std::string(what) + std::to_string(getpid()); }

TEST(FindPidByName, MatchesBasenameAndArgumentText) {
  std::string tag = marker("vireo-marker-");
  Child child({"/bin/sh", "-c", "sleep 30; true", tag});
  EXPECT_EQ(find_pid_by_name("sh", tag.c_str()), child.pid());
  // The joined arguments end with one space.
  EXPECT_EQ(find_pid_by_name("sh", ("true " + tag + " ").c_str()), child.pid());
  EXPECT_EQ(find_pid_by_name("sh", ("-c sleep 30; true " + tag).c_str()), child.pid());
  EXPECT_EQ(find_pid_by_name("sh", (tag + "x").c_str()), -1);
  EXPECT_EQ(find_pid_by_name("bin/sh", tag.c_str()), -1) << "basename, whole string";
  EXPECT_EQ(find_pid_by_name("SH", tag.c_str()), -1) << "case-sensitive";
  EXPECT_EQ(find_pid_by_name(nullptr, tag.c_str()), -1);
}

using FindPidByNameInDir = TempDirTest;

TEST_F(FindPidByNameInDir, WithoutArgumentsOnlyEmptyTextMatches) {
  std::string name = marker("vireo-noargs-");
  std::string program = path(name);
  ASSERT_EQ(symlink("/bin/cat", program.c_str()), 0);
  int input[2];
  ASSERT_EQ(pipe(input), 0);
  // cat without operands waits on its standard input, a pipe we hold open.
  pid_t pid = fork();
  if (pid == 0) {
    dup2(input[0], 0);
    close(input[1]);
    execl(program.c_str(), program.c_str(), static_cast<char*>(nullptr));
    _exit(127);
  }
  close(input[0]);
  wait_for_exec(pid, program);
  EXPECT_EQ(find_pid_by_name(name.c_str(), nullptr), pid);
  EXPECT_EQ(find_pid_by_name(name.c_str(), ""), pid);
  EXPECT_EQ(find_pid_by_name(name.c_str(), " "), -1);
  EXPECT_EQ(find_pid_by_name(name.c_str(), "x"), -1);
  close(input[1]);
  waitpid(pid, nullptr, 0);
}

TEST(FindPidByName, OnlyTheFirst499BytesTakePart) {
  std::string near = marker("near-");
  std::string far = marker("far-");
  std::string padding(480, 'p');
  Child child({"/bin/sh", "-c", "sleep 30; true", near, padding, far});
  EXPECT_EQ(find_pid_by_name("sh", near.c_str()), child.pid());
  EXPECT_EQ(find_pid_by_name("sh", far.c_str()), -1);
}

}  // namespace
