// Supervisor start-up: inherited descriptors, its directories, the "config"
// process table and the locked run file.
#pragma once

#include <stdio.h>
#include <sys/types.h>

#include "watchdog/supervisor.h"

// Closes every descriptor from first (3 when first is below 1) up to the
// open-file limit. Also called by every child before it executes.
void close_inherited_fds(int first);

// 0 when the directory exists or was made with mode (before the umask), -1
// after printing why not.
[[nodiscard]] int ensure_directory(const char* path, mode_t mode);

// Fills count and entries from the JSON file; 0, or -1 for a missing, empty
// or malformed file, an element without a string "base", or a name too long
// for the 255-character launch arguments. With `report`, what is wrong or
// ignored in the file is also said there in words (config_report.h).
[[nodiscard]] int load_watch_config(const char* path, SupervisorState* state,
                                    FILE* report = nullptr);

// Locks run_path holding the working directory and a newline; 0 or -1.
[[nodiscard]] int lock_run_file(const char* program, SupervisorState* state);
