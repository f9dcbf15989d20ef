// The daemon personality's start-up: signals, single-instance lock, script
// directories, the main engine, then the running daemon.
#pragma once

#include "host/options.h"

// Runs the daemon with the parsed and completed options; never returns (the
// process ends with an exit status: 129 when the start fails).
[[noreturn]] void run_daemon(const StartOptions& options, const char* program_dir);

// The start messages handed to lcmd_init after the configuration path:
// set_log (info with line information under -d, else error), an empty
// message and set_heid. Each is cut at 8192 bytes.
struct StartMessages {
  char set_log[8192];
  char empty[1];
  char set_heid[8192];
};
void build_start_messages(bool debug, StartMessages* messages);
