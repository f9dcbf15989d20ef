// Staged upgrade input: whether "ttupgrade.tgz" in the temporary directory
// may be installed, and from where. Only its owner may be able to place or
// change it (the directory and the file are checked, neither reached through
// a symlink). When "upgrade.pub" lies in the supervisor's directory, an
// archive or bundle must also carry a valid signature in
// "ttupgrade.tgz.sig": the staged bytes are read once, into a private copy,
// while they are hashed, and what is installed is that copy, so that nothing
// can change them between the check and the install.
#pragma once

#include "common/unique_fd.h"
#include "watchdog/bootchk.h"

enum class StagedVerdict {
  kAbsent,     // no staged archive: nothing happens
  kUntrusted,  // placed or changeable by others: recorded, removed, marker untouched
  kRefused,    // unsigned or wrongly signed: recorded, removed; the marker is
               // handled as for a failed unpack, nothing is installed
  kInstall,    // install from `source`
};

struct StagedInput {
  UniqueFd dir;          // the temporary directory, as checked
  UniqueFd source;       // the archive as checked, or its verified private copy
  bool keyed = false;    // a key is present: the bytes in source are verified
  bool removed = false;  // the staged files are gone already
};

// True when the key file exists at path, even when it cannot be read: a key
// that is there is never taken for none. False for a null path.
[[nodiscard]] bool upgrade_key_present(const char* path);

// Checks the staged input of an upgrade exit with `code` (130 and 131 need
// a signature when a key is present; 132 installs nothing). Refusals are
// recorded as "<archive> not installed: <reason>" in the run file; with a
// key, both staged files are removed once read.
[[nodiscard]] StagedVerdict take_staged_input(const WatchDirs& dirs, const char* archive, int code,
                                              const UpgradeSettings& settings, StagedInput* in);
