// Boot-check marker ".bootchk" and staged upgrades: which copy of the
// programs the next cycle runs, the fallback that removes the marker, and
// installing the staged archive or script bundle from the temporary directory.
#pragma once

#include <cjson/cJSON.h>

#include <cstddef>
#include <cstdint>

#include "watchdog/supervisor.h"

// Where the marker, the data directory, the staged archive and the upgrade
// key live. The program uses kWatchDirs; tests point these at private
// directories (a null key_path looks for no key).
struct WatchDirs {
  const char* tmp_dir;
  const char* data_dir;
  const char* key_path = nullptr;
};

constexpr WatchDirs kWatchDirs{kTmpDir, kDataDir, kUpgradeKeyName};

// a.b.c.d as a*2^24 + b*2^16 + c*2^8 + d; each field keeps its low 8 bits.
[[nodiscard]] uint32_t pack_version(const char* text);
// -1 when a is older than b, 0 when equal, 1 when newer. The packed values
// are compared as unsigned numbers: a difference taken as a signed 32-bit
// value would wrap and count 131.0.0.0 older than 2.3.4.5.
[[nodiscard]] int compare_versions(const char* a, const char* b);

enum class MarkerVerdict {
  kInstalled,  // run the programs beside the supervisor; the marker stays
  kUpgraded,   // run the copies in the data directory with -T, -D and -O
  kDiscard,    // outdated marker: remove it, run the installed programs
};

// What a parsed marker (or none) means for the next launch cycle.
[[nodiscard]] MarkerVerdict evaluate_marker(const cJSON* marker);

// 1 when the next cycle runs the upgraded copies, otherwise 0.
int boot_check();
int boot_check_in(const WatchDirs& dirs);

// 1 when a readable marker was there and is gone now, 0 when there was
// none, -1 (errno set) when it is there and cannot be removed.
int remove_bootchk();
int remove_bootchk_in(const WatchDirs& dirs);

// Handles the upgrade exits 130 (unpack), 131 (install bundle), 132 (nothing
// but the marker's version), then removes the staged archive. Staged input
// is used only from a temporary directory that the supervisor's user owns
// and that neither group nor others can write, as a regular file of that
// user; anything else is recorded in the run file and removed, untouched.
// With an upgrade key, an archive or bundle without a valid signature is
// recorded and removed with its signature, and the marker handled as for a
// failed unpack (see staged.h).
void apply_upgrade(SupervisorState* state, int code);

// Where an upgrade records what it refused, and its pause between moves.
struct UpgradeSettings {
  int run_fd = 0;  // no records unless greater than 0
  size_t run_limit = kRunFileLimit;
  unsigned move_pause_ms = 0;
};

void apply_upgrade_in(const WatchDirs& dirs, int code, const UpgradeSettings& settings = {});

// Copies source over target through a temporary file beside it (fsync,
// rename): target is either the old file or the whole new one. 0 or -1.
[[nodiscard]] int copy_file_contents(const char* source, const char* target);
// The same from an open descriptor, read from its current position.
[[nodiscard]] int copy_fd_contents(int source, const char* target);

// Replaces path by the bytes the same way. 0 or -1.
[[nodiscard]] int write_text_file(const char* path, const char* bytes, size_t length);
