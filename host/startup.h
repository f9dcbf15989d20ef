// The daemon personality's start-up: signals, single-instance lock, script
// directories, the main engine, then the running daemon.
#pragma once

#include "client/local_request.h"
#include "host/main_loop.h"
#include "host/options.h"

// How often the health check probes the application and how long each wait
// of a probe may last. The program passes kDaemonTiming; the end-to-end
// tests' build of the daemon passes short ones.
struct DaemonTiming {
  unsigned health_interval_ms;
  int probe_timeout_ms;
};

constexpr DaemonTiming kDaemonTiming{kHealthCheckIntervalMs, kRequestTimeoutMs};

// Runs the daemon with the parsed and completed options; never returns (the
// process ends with an exit status: 129 when the start fails).
[[noreturn]] void run_daemon(const StartOptions& options, const char* program_dir,
                             const DaemonTiming& timing = kDaemonTiming);

// The start messages handed to lcmd_init after the configuration path:
// set_log (info with line information under -d, else error), an empty
// message and set_heid. Each is cut at 8192 bytes.
struct StartMessages {
  char set_log[8192];
  char empty[1];
  char set_heid[8192];
};
void build_start_messages(bool debug, StartMessages* messages);
