// The copy behind c.file copy_file. Lua-free.
#pragma once

#include <cstdint>

// Copies `src` into `dst` from byte `offset` on (offset <= 0: from the
// start). 0 on success; -1, with nothing opened, when the source is missing,
// empty, a directory or not longer than a positive offset; -1, with the
// source untouched, when both names lead to the same file. Every read, write
// and close is checked and any failure gives -1.
//
// A destination that is (or will be) a regular file is replaced through a
// temporary file beside it (fsync, rename), so on failure it keeps its old
// contents; a new file gets the mode a plain create would give it, a replaced
// one keeps its mode and owner. A destination that is a device, a FIFO or a
// kernel file (procfs, sysfs, ...) is written in place and never replaced.
[[nodiscard]] int file_copy(const char* src, const char* dst, int32_t offset);
