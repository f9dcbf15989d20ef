// Single-instance lock: an exclusive flock on a small file whose content is
// replaced by the holder's bytes once the lock is won.
#pragma once

#include <cstddef>

// Returns the descriptor that holds the lock (keep it open to keep the lock),
// or -1 after printing the reason on standard output (not the log: the lock
// is taken before logging is set up) with errno telling why.
[[nodiscard]] int lock_file(const char* path, const void* bytes, size_t n);
