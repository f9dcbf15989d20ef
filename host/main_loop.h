// The running daemon: the previous run's return code, the application's
// main loop on a thread of its own, and the health check that refreshes the
// alive file and probes the loop from the initial thread.
#pragma once

#include <cstdint>

#include "client/local_request.h"

// The probe interval of the daemon; tests pass shorter ones.
constexpr unsigned kHealthCheckIntervalMs = 60 * 1000;

// Sends {"subtype":"__svr_oper", "action":"set_ret_code", "ret_code":N}
// (N as a signed 32-bit number). Called before the loop starts, so it is a
// direct call into the main engine; the result is ignored.
void send_ret_code(uint32_t code);

// Body of the main-loop thread: lcmd_loop on the main engine with
// lcmd_errhandle as message handler; closes the engine when the loop ends.
void main_loop_thread();

// Starts main_loop_thread on a detached thread and returns once it has set
// loop_running. 0, or -1 after logging.
[[nodiscard]] int start_main_loop();

// Creates or truncates `path`. 0, or -1 after logging.
int update_alive_file(const char* path);

// Every `interval_ms`: re-create the alive file (when `alive_path` is set)
// and probe the application, each wait of a probe bounded by
// `probe_timeout_ms`; ends the process with 128 on the fourth failed probe in
// a row. Never returns.
[[noreturn]] void health_check(const char* alive_path, unsigned interval_ms,
                               int probe_timeout_ms = kRequestTimeoutMs);
