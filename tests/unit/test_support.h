// Helpers shared by unit tests.
#pragma once

#include <sys/wait.h>
#include <unistd.h>

#include <thread>

// Whether a thread can start here at all, tried in a child process: some
// user-mode emulators crash in thread creation.
inline bool threads_start() {
  pid_t pid = fork();
  if (pid == 0) {
    std::thread([] {}).join();
    _exit(0);
  }
  int status = 0;
  return pid > 0 && waitpid(pid, &status, 0) == pid && WIFEXITED(status) &&
         WEXITSTATUS(status) == 0;
}
