// Supervisor entry and start-up (see startup.h and supervisor.h).
#include "watchdog/startup.h"

#include <dirent.h>
#include <errno.h>
#include <libgen.h>
#include <signal.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include "common/json_file.h"
#include "common/lock_file.h"
#include "watchdog/config_report.h"
#include "watchdog/supervise.h"

void close_inherited_fds(int first) {
  if (first < 1) first = 3;
#ifdef SYS_close_range
  // One call instead of a loop over a limit that may be a million.
  if (syscall(SYS_close_range, static_cast<unsigned>(first), ~0u, 0u) == 0) return;
#endif
  long limit = sysconf(_SC_OPEN_MAX);
  for (long fd = first; fd < limit; ++fd) close(static_cast<int>(fd));
}

int ensure_directory(const char* path, mode_t mode) {
  DIR* dir = opendir(path);
  if (dir != nullptr) {
    closedir(dir);
    return 0;
  }
  if (mkdir(path, mode) == 0 || errno == EEXIST) return 0;
  printf("mkdir (%s) error: %s", path, strerror(errno));
  return -1;
}

// The launch arguments are 256-byte slots; a name that would be cut there
// would start the wrong file, so it is refused here.
static bool fits_launch_slot(const char* name, bool alive) {
  char text[kPathSize * 2];
  int n = snprintf(text, sizeof text, "%s/%s", kDataDir, name);
  if (n < 0 || n >= static_cast<int>(kArgSlotSize)) return false;
  if (!alive) return true;
  n = snprintf(text, sizeof text, "%s/%s.alive", kTmpDir, name);
  return n >= 0 && n < static_cast<int>(kArgSlotSize);
}

static void set_default_table(SupervisorState* state) {
  state->count = 1;
  ProcessEntry& entry = state->entries[0];
  snprintf(entry.name, sizeof entry.name, "%s", kDefaultProgram);
  entry.alive_path[0] = '\0';
  entry.pid = 0;
}

int load_watch_config(const char* path, SupervisorState* state, FILE* report) {
  CjsonPtr tree(read_json_file(path));
  if (!tree) {
    if (report != nullptr) report_config_unreadable(report, path);
    return -1;
  }
  if (report != nullptr) report_config_members(report, path, tree.get());
  const cJSON* watch = cJSON_GetObjectItem(tree.get(), "__watch");
  const cJSON* processes = watch == nullptr ? nullptr : cJSON_GetObjectItem(watch, "processes");
  int elements = processes == nullptr ? 0 : cJSON_GetArraySize(processes);
  if (elements <= 0) {
    set_default_table(state);
    return 0;
  }
  state->count = elements < kMaxEntries ? elements : kMaxEntries;
  for (int i = 0; i < state->count; ++i) {
    const cJSON* element = cJSON_GetArrayItem(processes, i);
    const char* name = json_get_string(element, "base");
    bool alive = json_is_true(element, "excheck");
    if (name == nullptr) return -1;
    if (!fits_launch_slot(name, alive)) {
      if (report != nullptr) {
        fprintf(report,
                "config %s: \"processes\"[%d]: base \"%s\" is too long for a launch argument\n",
                path, i, name);
      }
      return -1;
    }
    ProcessEntry& entry = state->entries[i];
    snprintf(entry.name, sizeof entry.name, "%s", name);
    entry.pid = 0;
    if (alive) snprintf(entry.alive_path, sizeof entry.alive_path, "%s/%s.alive", kTmpDir, name);
  }
  return 0;
}

int lock_run_file(const char* program, SupervisorState* state) {
  char cwd[kPathSize];
  if (getcwd(cwd, sizeof cwd) == nullptr) {
    printf("failed to get current dir\n");
    return -1;
  }
  state->run_fd = lock_file(state->run_path, cwd, strlen(cwd));
  if (state->run_fd < 0) {
    printf("process(%s) already run\n", program);
    return -1;
  }
  // Records follow the directory line; the lock routine writes at offset 0
  // without moving the file position, so go to the end first.
  lseek(state->run_fd, 0, SEEK_END);
  if (write(state->run_fd, "\n", 1) != 1) {
  }
  return 0;
}

static void enter_program_directory(const char* argv0) {
  char copy[kPathSize];
  snprintf(copy, sizeof copy, "%s", argv0);
  if (chdir(dirname(copy)) != 0) {
  }  // stays where it was started
}

static void make_run_path(const char* argv0, SupervisorState* state) {
  char copy[kPathSize];
  snprintf(copy, sizeof copy, "%s", argv0);
  snprintf(state->run_path, sizeof state->run_path, "%s%s.run", kTmpDir, basename(copy));
}

namespace {

constexpr char kWatchdogUsage[] =
    "usage: %s [any argument]\n"
    "Keeps the programs of ./config alive (default: vireo-dpi-inner), from its own\n"
    "directory; records exits in /tmp/.uci/<name>.run; installs staged upgrades.\n"
    "Any argument starts the programs with -d (debug log). --version, --help: this\n"
    "text or the version, nothing started and nothing stopped.\n";

// Asked only for words: answered before anything is made, locked or killed.
bool answer_help(const char* name, int argc, char** argv) {
  if (argc != 2) return false;
  if (strcmp(argv[1], "--version") == 0) {
    printf("%s %s\n", name, VIREO_VERSION);
    return true;
  }
  if (strcmp(argv[1], "--help") != 0 && strcmp(argv[1], "-h") != 0) return false;
  printf(kWatchdogUsage, name);
  return true;
}

}  // namespace

int watchdog_main(int argc, char** argv, const WatchTiming& timing) {
  if (argc > 0 && argv[0] != nullptr) {
    char copy[kPathSize];
    snprintf(copy, sizeof copy, "%s", argv[0]);
    if (answer_help(basename(copy), argc, argv)) return 0;
  }
  close_inherited_fds(3);
  // Lives until the process ends: the detached liveness thread keeps using it
  // while exit() runs. Held by a static so that it is never taken for a leak.
  static SupervisorState* state = nullptr;
  state = new SupervisorState();
  const char* argv0 = (argc > 0 && argv[0] != nullptr) ? argv[0] : "";
  make_run_path(argv0, state);
  enter_program_directory(argv0);
  state->debug = argc > 1 ? 1 : 0;
  state->run_limit = timing.run_file_limit;
  state->move_pause_ms = timing.move_pause_ms;
  // Line-buffered so that each message is out before a child or a shell runs.
  setvbuf(stdout, nullptr, _IOLBF, 0);

  // Staged upgrades are taken only from a temporary directory that no one
  // else can write (see apply_upgrade), so it is made without group or
  // other write permission.
  if (ensure_directory(kTmpDir, 0755) != 0 || ensure_directory(kDataDir, 0777) != 0) return 0;
  // Read as "config" in the directory just entered; named in full when it
  // is reported, so that the reader knows which one was meant.
  char config_path[kPathSize + 8] = "config";
  char cwd[kPathSize];
  if (getcwd(cwd, sizeof cwd) != nullptr)
    snprintf(config_path, sizeof config_path, "%s/config", cwd);
  if (load_watch_config(config_path, state, stdout) != 0) {
    printf("failed to init daemon\n");
    return 0;
  }
  if (lock_run_file(argv0, state) != 0) return 0;
  signal(SIGCHLD, SIG_DFL);
  start_liveness_thread(state, timing);
  supervise(state, timing);
  return 0;
}
