// The supervision loop: launching, collecting exits, restarting by policy,
// run-file records, and the liveness thread check_alive.
#pragma once

#include <sys/types.h>

#include <cstddef>

#include "watchdog/policy.h"
#include "watchdog/supervisor.h"

// Runs full cycles until a failure without a boot-check marker to remove, or
// a failed fork in a cycle's launch step.
void supervise(SupervisorState* state, const WatchTiming& timing);

// Collects exits and relaunches single programs; 0 when a new full cycle is
// wanted, -1 on failure. Updates last_code.
int wait_and_restart(SupervisorState* state, int* last_code, const WatchTiming& timing);

// Starts entry index with -r code (none for 0) from the installed or the
// upgraded copy, as boot_ok says; stores the pid (-1 when the fork failed).
void launch_entry(SupervisorState* state, int index, int code);

// Forks and executes path; the child's pid, or -1. The child never returns.
pid_t spawn_program(const char* path, const char* alive_path, int code, int debug, int boot_ok);

// The entry running pid (count when none) and the decoded status.
int find_entry_by_pid(pid_t pid, int status, const SupervisorState* state, ExitStatus* out);

// Forgets every pid and kills every process of each entry's name.
void kill_all_entries(SupervisorState* state);

// Counts one more segmentation-fault restart and returns its delay in seconds.
unsigned segv_restart_delay(SupervisorState* state);

// Starts the detached liveness thread when some entry has an alive file.
void start_liveness_thread(SupervisorState* state, const WatchTiming& timing);
