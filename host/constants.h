// Fixed names and values of the daemon's start-up, shared by the entry,
// the start-up sequence and their tests.
#pragma once

#include <cstddef>

// The only value -O accepts; any other ends the process with 129.
constexpr char kAccessCode[] = "corvina_ZTR00K-B";

// Defaults when -T / -D are absent or name no existing directory. The data
// directory is taken relative to the program directory.
constexpr char kDefaultTmpDir[] = "/tmp/.uci/";
constexpr char kDefaultDataDir[] = "../data/";

// Path buffers: longer paths are cut to the buffer, as on the device.
constexpr size_t kPathSize = 4096;

// Exit statuses of start-up (the first two are APP_RETCODE_NORMAL and
// APP_RETCODE_ERROR among the application's return codes).
constexpr int kExitBlocked = 128;
constexpr int kExitStartFailed = 129;

// Pause before exiting after the engine failed to start, so a supervisor
// restart does not spin.
constexpr unsigned kStartFailurePauseSeconds = 10;
