// The supervision loop and the liveness thread (see supervise.h). The
// decisions come from policy.h; this file forks, waits, sleeps and acts.
#include "watchdog/supervise.h"

#include <errno.h>
#include <pthread.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include "watchdog/bootchk.h"
#include "watchdog/run_file.h"
#include "watchdog/startup.h"

namespace {

constexpr size_t kCommandSize = 8192;

void sleep_ms(unsigned long ms) {
  struct timespec left = {static_cast<time_t>(ms / 1000), static_cast<long>(ms % 1000) * 1000000};
  while (nanosleep(&left, &left) != 0 && errno == EINTR) {
  }
}

void run_killall(const char* name) {
  char command[kCommandSize];
  if (build_killall_command(name, command, sizeof command) != 0) return;
  fflush(stdout);
  if (system(command) != 0) {
  }  // its status is never looked at
}

// Child side of spawn_program: only async-signal-safe calls from here on.
void write_text(const char* text) {
  size_t length = strlen(text);
  while (length > 0) {
    ssize_t n = write(STDOUT_FILENO, text, length);
    if (n <= 0) return;
    text += n;
    length -= static_cast<size_t>(n);
  }
}

[[noreturn]] void exec_child(const LaunchArgs& args, pid_t parent) {
  // The supervised programs end with the supervisor.
  prctl(PR_SET_PDEATHSIG, SIGTERM);
  // The supervisor may have died before the request above took effect.
  if (getppid() != parent) raise(SIGTERM);
  close_inherited_fds(3);
  execv(args.argv[0], args.argv);
  int error = errno;
  write_text("failed to exec ");
  write_text(args.argv[0]);
  write_text(", error is ");
  write_text(strerror(error));
  write_text("\n");
  _exit(kCodeError);
}

struct LivenessArgs {
  SupervisorState* state;
  unsigned period_ms;
};

// One liveness pass over the table.
void check_entries(SupervisorState* state) {
  for (int i = 0; i < state->count; ++i) {
    ProcessEntry& entry = state->entries[i];
    if (entry.pid.load() <= 0 || entry.alive_path[0] == '\0') continue;
    if (access(entry.alive_path, F_OK) == 0) {
      unlink(entry.alive_path);
      entry.missed_checks = 0;
      continue;
    }
    if (++entry.missed_checks <= 2) continue;
    char record[kCommandSize];
    int n = snprintf(record, sizeof record, "%s is not alive, and we will kill it.\n", entry.name);
    if (n > 0) {
      write_record(state->run_fd, record,
                   static_cast<size_t>(n) < sizeof record ? n : sizeof record - 1,
                   state->run_limit);
    }
    // Set before the kill, so that the main thread sees it for this exit.
    entry.killed_by_watchdog = 1;
    run_killall(entry.name);
    entry.missed_checks = 0;
  }
}

void* check_alive(void* arg) {
  LivenessArgs* args = static_cast<LivenessArgs*>(arg);
  for (;;) {
    sleep_ms(args->period_ms);
    check_entries(args->state);
  }
  return nullptr;
}

}  // namespace

unsigned segv_restart_delay(SupervisorState* state) {
  state->segv_restarts++;
  return segv_delay_seconds(state->segv_restarts);
}

int find_entry_by_pid(pid_t pid, int status, const SupervisorState* state, ExitStatus* out) {
  *out = decode_wait_status(status);
  for (int i = 0; i < state->count; ++i) {
    if (state->entries[i].pid.load() == pid) return i;
  }
  return state->count;
}

void kill_all_entries(SupervisorState* state) {
  for (int i = 0; i < state->count; ++i) {
    state->entries[i].pid = 0;
    run_killall(state->entries[i].name);
  }
}

pid_t spawn_program(const char* path, const char* alive_path, int code, int debug, int boot_ok) {
  // Everything the child needs is built before the fork.
  LaunchArgs args;
  build_launch_args(path, alive_path, code, debug, boot_ok, &args);
  pid_t parent = getpid();
  fflush(stdout);
  pid_t pid = fork();
  if (pid < 0) {
    printf("failed to fork\n");
    return -1;
  }
  if (pid == 0) exec_child(args, parent);
  return pid;
}

void launch_entry(SupervisorState* state, int index, int code) {
  ProcessEntry& entry = state->entries[index];
  char path[kPathSize * 2];
  if (state->boot_ok == 1) {
    snprintf(path, sizeof path, "%s/%s", kDataDir, entry.name);
  } else {
    snprintf(path, kPathSize, "%s", entry.name);
  }
  entry.pid = spawn_program(path, entry.alive_path, code, state->debug, state->boot_ok);
}

int wait_and_restart(SupervisorState* state, int* last_code, const WatchTiming& timing) {
  for (;;) {
    int status = 0;
    pid_t pid;
    do pid = waitpid(-1, &status, 0);
    while (pid < 0 && errno == EINTR);
    if (pid < 0) {
      printf("failed to waitpid\n");
      return -1;
    }
    ExitStatus exit_status;
    int index = find_entry_by_pid(pid, status, state, &exit_status);
    if (index == state->count) {
      printf("No such pid(%d) for reexec\n", static_cast<int>(pid));
      continue;
    }
    ProcessEntry& entry = state->entries[index];
    write_exit_record(exit_status.code, exit_status.exited, entry.name, state->run_fd,
                      state->run_limit);
    ExitDecision decision = decide_after_exit(exit_status, entry.killed_by_watchdog.load() != 0);
    entry.killed_by_watchdog = 0;
    entry.pid = 0;
    if (exit_status.exited) *last_code = decision.code;

    switch (decision.action) {
      case ExitAction::kFail:
        return -1;
      case ExitAction::kUpgrade:
        apply_upgrade(state, decision.code);
        return 0;
      case ExitAction::kRestartAll:
        return 0;
      case ExitAction::kRestartOne:
        break;
    }
    unsigned delay = kRestartDelaySeconds;
    if (decision.segv_delay) {
      delay = segv_restart_delay(state);
      printf("Will restart segv prog after %d secs\n", static_cast<int>(delay));
    } else {
      printf("Will restart normal prog after %d secs\n", static_cast<int>(delay));
    }
    sleep_ms(static_cast<unsigned long>(delay) * timing.second_ms);
    launch_entry(state, index, decision.code);
    if (entry.pid.load() < 0) return -1;
  }
}

// After a failed cycle: removes the marker so that the next cycle runs the
// installed programs. A marker that cannot be removed is not trusted again
// while the supervisor runs, which gives the same single fallback. false:
// nothing to fall back from, the supervisor gives up.
static bool fall_back(SupervisorState* state) {
  if (state->marker_distrusted) return false;
  int removed = remove_bootchk();
  if (removed < 0) {
    int error = errno;
    state->marker_distrusted = 1;
    write_note(state->run_fd, state->run_limit,
               "%s/%s cannot be removed (%s); the installed programs run from now on", kDataDir,
               kMarkerName, strerror(error));
  } else if (removed == 0) {
    return false;
  }
  printf("failed boot, then clean bootchk, and try again\n");
  return true;
}

void supervise(SupervisorState* state, const WatchTiming& timing) {
  int last_code = 0;
  for (;;) {
    kill_all_entries(state);
    state->boot_ok = state->marker_distrusted ? 0 : boot_check();
    for (int i = 0; i < state->count; ++i) {
      launch_entry(state, i, last_code);
      if (state->entries[i].pid.load() < 0) return;
    }
    if (wait_and_restart(state, &last_code, timing) == 0) continue;
    if (fall_back(state)) continue;
    printf("failed for normal boot, exit\n");
    return;
  }
}

void start_liveness_thread(SupervisorState* state, const WatchTiming& timing) {
  bool wanted = false;
  for (int i = 0; i < state->count; ++i) wanted = wanted || state->entries[i].alive_path[0] != '\0';
  if (!wanted) return;
  // Lives as long as the thread, that is until the process ends.
  static LivenessArgs* args = nullptr;
  args = new LivenessArgs{state, timing.alive_period_ms};
  pthread_t thread;
  if (pthread_create(&thread, nullptr, check_alive, args) != 0) {
    static const char kFailed[] = "create pthread check_alive failed\n";
    write_record(state->run_fd, kFailed, sizeof kFailed - 1, state->run_limit);
    delete args;
    args = nullptr;
    return;
  }
  pthread_detach(thread);
}
