// The supervisor's records: the process table shared by the main thread and
// the liveness thread, and the timing that the loops take as a parameter (the
// program passes kWatchTiming). Paths and exit codes it shares with the
// daemon are in common/constants.h.
#pragma once

#include <atomic>
#include <cstddef>

#include "common/constants.h"

constexpr const char* kDefaultProgram = "vireo-dpi-inner";

// Upgrade input: the staged archive (or bundle) and its signature in the
// temporary directory; the key that signed upgrades are checked against, in
// the supervisor's directory (without it, upgrades need no signature).
constexpr char kArchiveName[] = "ttupgrade.tgz";
constexpr char kSignatureName[] = "ttupgrade.tgz.sig";
constexpr char kUpgradeKeyName[] = "upgrade.pub";

constexpr size_t kArgSlotSize = 256;
constexpr int kMaxEntries = 4;

// One supervised program. pid and killed_by_watchdog cross between the main
// thread and check_alive; atomics keep those crossings defined.
struct ProcessEntry {
  char name[kPathSize] = {};
  char alive_path[kPathSize] = {};  // empty: no liveness check
  std::atomic<unsigned> missed_checks{0};
  std::atomic<int> killed_by_watchdog{0};
  std::atomic<int> pid{0};  // 0 not running, negative after a failed launch
};

struct SupervisorState {
  char run_path[kPathSize] = {};
  int debug = 0;
  int boot_ok = 0;
  int run_fd = 0;  // records are written only when greater than 0
  int count = 0;
  ProcessEntry entries[kMaxEntries];
  unsigned segv_restarts = 0;
  size_t run_limit = 0;        // the run file's bound in bytes (WatchTiming)
  unsigned move_pause_ms = 0;  // WatchTiming's pause between unpacked entries
  int marker_distrusted = 0;   // 1 once the marker could not be removed
};

// Length of the loops' waits, and the run file's bound. The restart delays
// are decided in seconds; second_ms says how long one of those seconds lasts.
// move_pause_ms follows each entry an upgrade moves into the data directory:
// 0 in the program; the test build's pause lets kills land among the moves.
struct WatchTiming {
  unsigned second_ms;
  unsigned alive_period_ms;
  size_t run_file_limit;
  unsigned move_pause_ms;
};

constexpr size_t kRunFileLimit = 64 * 1024;
constexpr WatchTiming kWatchTiming{1000, 120 * 1000, kRunFileLimit, 0};

// The whole program: start-up, then supervision until it gives up. Always 0.
int watchdog_main(int argc, char** argv, const WatchTiming& timing);
