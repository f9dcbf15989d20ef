// Pure decisions of the supervisor: what a wait status means, what follows an
// exit, how long a restart waits, and the texts it builds (launch arguments,
// shell commands, run-file records). Nothing here forks, sleeps or writes.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "watchdog/supervisor.h"

// A collected wait status: code is the exit status (exited 1) or the number
// of the signal that ended the program (exited 0).
struct ExitStatus {
  int code;
  int exited;
};

[[nodiscard]] ExitStatus decode_wait_status(int status);

enum class ExitAction {
  kRestartOne,  // relaunch that program alone after the delay
  kRestartAll,  // end the wait; a new full cycle starts at once
  kUpgrade,     // apply the staged upgrade, then a new full cycle
  kFail,        // end the cycle with failure: boot fallback
};

struct ExitDecision {
  ExitAction action;
  int code;         // the code handed on with -r (199 for a liveness kill)
  bool segv_delay;  // kRestartOne: wait the segmentation-fault back-off
};

[[nodiscard]] ExitDecision decide_after_exit(ExitStatus status, bool killed_by_watchdog);

constexpr unsigned kRestartDelaySeconds = 10;

// Back-off before the n-th restart after a segmentation fault (n from 1).
[[nodiscard]] unsigned segv_delay_seconds(unsigned n);

// The launch command line: at most 12 arguments in 256-byte slots, each cut
// to 255 characters; argv is null-terminated and points into slots.
struct LaunchArgs {
  char slots[16][kArgSlotSize];
  char* argv[16];
  int argc;
};

void build_launch_args(const char* path, const char* alive_path, int code, int debug, int boot_ok,
                       LaunchArgs* out);

// A shell word: unchanged when made of [A-Za-z0-9_.,:/@%+=-] only (and not
// empty), otherwise single-quoted.
[[nodiscard]] std::string shell_quote(std::string_view word);

// "killall -9 NAME >/dev/null 2>&1" and "tar -zxf ARCHIVE -C DIR" with their
// operands quoted. -1 when the command does not fit: a cut command is never run.
[[nodiscard]] int build_killall_command(const char* name, char* out, size_t size);
[[nodiscard]] int build_tar_command(const char* archive, const char* dir, char* out, size_t size);

// The time as asctime gives it, without its newline (at most 63 characters).
void format_record_time(char* out, size_t size);

// "<time>: <name> exited normally with code(<code>)\n" or
// "<time>: <name> killed by signal(<signal>)\n", cut to 255 characters.
// Returns the length written into out (a 256-byte buffer).
size_t format_exit_record(const char* time_text, int code, int exited, const char* name, char* out,
                          size_t size);
