// Installing an upgrade archive into the data directory all or nothing.
// tar unpacks it into a staging directory beside the installed files; only
// when that worked are the staged entries moved in, each entry they replace
// set aside until every move is done, so that a failed move can put the old
// ones back. Type conflicts end as tar's own extraction ends them: a file or
// symlink gives way to a directory, an empty directory or a symlink to a
// file; a directory that is not empty is never replaced by a non-directory.
#pragma once

enum class UnpackResult {
  kInstalled,  // every entry of the archive is in place, and on disk
  kUnchanged,  // nothing was moved, or every move has been undone
  kMixed,      // a move failed and could not be undone: part old, part new
};

// Runs once, right before the first change to the data directory; a
// non-zero return cancels the unpack before anything there has changed.
struct UnpackHook {
  int (*before_change)(void* context);
  void* context;
};

// Unpacks the gzip tar archive into data_dir, pausing pause_ms after each
// entry moved (0: none). A top-level ".bootchk" in the archive is left out:
// the marker is the caller's to write.
[[nodiscard]] UnpackResult unpack_archive(const char* archive, const char* data_dir,
                                          UnpackHook hook, unsigned pause_ms = 0);
