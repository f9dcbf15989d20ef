// Helpers shared by unit tests: a private temporary directory with the log
// core writing into it, whole-file reading and writing, and running code or
// a program in a child process with its output collected.
#pragma once

#include <gtest/gtest.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include "common/log.h"

// The whole file, "" when it cannot be read.
inline std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

inline void write_file(const std::string& path, const std::string& content) {
  std::ofstream(path, std::ios::binary) << content;
}

// A new directory /tmp/<prefix>XXXXXX, its canonical path ("" on failure,
// reported to the running test).
inline std::string make_temp_dir(const char* prefix) {
  std::string pattern = std::string("/tmp/") + prefix + "XXXXXX";
  if (mkdtemp(pattern.data()) == nullptr) {
    ADD_FAILURE() << "mkdtemp " << pattern;
    return "";
  }
  return std::filesystem::canonical(pattern).string();
}

// Fixture: dir_ is a private temporary directory, removed with its contents
// after the test; log_ is a file in it that log_to_file() points the log core
// at. The log core returns to standard output at level fatal afterwards.
class TempDirTest : public ::testing::Test {
 protected:
  explicit TempDirTest(const char* prefix = "vireo-test-") : prefix_(prefix) {}
  void SetUp() override {
    dir_ = make_temp_dir(prefix_);
    ASSERT_FALSE(dir_.empty());
    log_ = dir_ + "/log";
  }
  void TearDown() override {
    set_log_level("fatal", nullptr);
    if (!dir_.empty()) {
      std::error_code ignored;
      std::filesystem::remove_all(dir_, ignored);
    }
  }
  void log_to_file(const char* level) { set_log_level(level, log_.c_str()); }
  std::string log_text() const { return read_file(log_); }
  std::string path(const std::string& name) const { return dir_ + "/" + name; }

  std::string dir_;
  std::string log_;

 private:
  const char* prefix_;
};

struct ChildResult {
  int status = -1;     // exit status, or -1 when a signal ended the child
  std::string output;  // what it wrote on standard output (and error, if asked)
};

// Runs body() in a forked child whose standard output (and, with
// `with_stderr`, standard error) goes into a pipe; the child ends with
// body's result as its exit status. Waits for it and returns what it wrote.
inline ChildResult run_in_child(const std::function<int()>& body, bool with_stderr = false) {
  ChildResult result;
  int fds[2];
  if (pipe(fds) != 0) {
    ADD_FAILURE() << "pipe";
    return result;
  }
  fflush(nullptr);
  pid_t pid = fork();
  if (pid == 0) {
    dup2(fds[1], 1);
    if (with_stderr) dup2(fds[1], 2);
    close(fds[0]);
    close(fds[1]);
    int status = body();
    fflush(nullptr);
    _exit(status);
  }
  close(fds[1]);
  char buffer[4096];
  ssize_t n;
  while ((n = read(fds[0], buffer, sizeof buffer)) > 0) {
    result.output.append(buffer, static_cast<size_t>(n));
  }
  close(fds[0]);
  int status = 0;
  if (pid > 0 && waitpid(pid, &status, 0) == pid && WIFEXITED(status)) {
    result.status = WEXITSTATUS(status);
  }
  return result;
}

// Runs `program` with `args` in `cwd`, its argv[0] the program path;
// standard output and error together. 120: no such cwd, 121: exec failed.
inline ChildResult run_program(const std::string& program, const std::vector<std::string>& args,
                               const std::string& cwd) {
  // argv is built before fork: the child only changes directory and execs.
  std::vector<char*> argv{const_cast<char*>(program.c_str())};
  for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  return run_in_child(
      [&]() {
        if (chdir(cwd.c_str()) != 0) return 120;
        execv(program.c_str(), argv.data());
        return 121;
      },
      true);
}

// Whether a thread can start here at all, tried in a child process: some
// user-mode emulators crash in thread creation.
inline bool threads_start() {
  return run_in_child([] {
           std::thread([] {}).join();
           return 0;
         }).status == 0;
}
