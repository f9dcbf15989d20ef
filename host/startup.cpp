// Daemon start-up, in the fixed order: stdout line-buffered, signals, the
// lock, script directories, the main engine. Once the engine is up,
// serve_application() is where the running daemon takes over.
#include "host/startup.h"

#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "common/constants.h"
#include "common/log.h"
#include "host/console.h"
#include "host/engine.h"
#include "host/host_context.h"
#include "host/main_loop.h"
#include "modules/core/thread.h"

namespace {

// Pause before exiting after the engine failed to start, so a supervisor
// restart does not spin.
constexpr unsigned kStartFailurePauseSeconds = 10;

void install_signals() {
  // A write to a closed socket must fail with EPIPE, not end the daemon.
  struct sigaction ignore;
  memset(&ignore, 0, sizeof ignore);
  ignore.sa_handler = SIG_IGN;
  sigemptyset(&ignore.sa_mask);
  sigaction(SIGPIPE, &ignore, nullptr);
  signal(SIGINT, SIG_DFL);
}

// The lock file and the request socket live in the temporary directory;
// anyone who can write there can put their own in their place. Checked once
// the application has set the log level, so that the line is seen.
void check_tmpdir_private(const std::string& tmppath) {
  struct stat st;
  if (stat(tmppath.c_str(), &st) == 0 && (st.st_mode & S_IWOTH) != 0) {
    LOG_ERROR("main", "temporary directory %s is writable by others (mode %04o)", tmppath.c_str(),
              static_cast<unsigned>(st.st_mode & 07777));
  }
}

// The engine is up: the previous run's return code, the optional console,
// the main-loop thread, and the health check on this thread for good.
[[noreturn]] void serve_application(const StartOptions& options, const DaemonTiming& timing) {
  check_tmpdir_private(options.tmppath);
  send_ret_code(options.ret_code);
  if (options.console) run_console(host_context().main_engine);
  if (start_main_loop() != 0) exit(kCodeError);
  health_check(options.alive_path.empty() ? nullptr : options.alive_path.c_str(),
               timing.health_interval_ms, timing.probe_timeout_ms);
}

}  // namespace

void build_start_messages(bool debug, StartMessages* messages) {
  snprintf(messages->set_log, sizeof messages->set_log, "%s",
           debug ? "{\"subtype\":\"sys\", \"action\":\"set_log\", \"level\":\"info\", "
                   "\"lineinfo\":true}"
                 : "{\"subtype\":\"sys\", \"action\":\"set_log\", \"level\":\"error\"}");
  messages->empty[0] = '\0';
  snprintf(messages->set_heid, sizeof messages->set_heid,
           "{\"subtype\":\"arch\", \"action\":\"set_heid\", \"heid\":\"%s\"}", "gateway");
}

void run_daemon(const StartOptions& options, const char* program_dir, const DaemonTiming& timing) {
  // This thread lives until the process ends (the health check, at last):
  // workers may ask isalive about it.
  thread_enter_host();
  // The log goes to stdout, which a supervisor or test reads through a pipe:
  // each line must leave at once, not when a block fills.
  setvbuf(stdout, nullptr, _IOLBF, 0);

  // Without a temporary directory there is no place for the lock or the
  // request socket: refuse to start rather than run half-configured.
  if (options.tmppath.empty()) {
    if (options.tmp_given.empty()) {
      LOG_FATAL("main", "no temporary directory: -T names none and %s does not exist", kTmpDir);
    } else {
      LOG_FATAL("main", "no temporary directory: -T %s does not exist, nor does %s",
                options.tmp_given.c_str(), kTmpDir);
    }
    exit(kCodeError);
  }
  install_signals();
  if (main_run_set(options.tmppath) != 0) exit(kCodeError);

  ScriptDirs dirs = choose_script_dirs(options.datapath, program_dir);
  const char* datapath = options.datapath.empty() ? nullptr : options.datapath.c_str();
  LOG_INFO("lcmd_init_all", "sigpath %s, luapath %s", dirs.sigpath.c_str(), dirs.luapath.c_str());
  LOG_INFO("lcmd_init_all", "tmppath %s, datapath %s", options.tmppath.c_str(),
           datapath != nullptr ? datapath : "(null)");

  static StartMessages messages;  // 16 KiB: kept off the stack
  build_start_messages(options.debug, &messages);
  const char* const start_messages[] = {messages.set_log, messages.empty, messages.set_heid};
  char config_path[kPathSize];
  snprintf(config_path, sizeof config_path, "%s/config", program_dir);

  if (lcmd_init_all(dirs.luapath.c_str(), options.tmppath.c_str(), datapath, config_path, 3,
                    start_messages) != 0) {
    LOG_ERROR("main", "failed to init lua engine");
    sleep(kStartFailurePauseSeconds);
    exit(kCodeError);
  }
  serve_application(options, timing);
}
