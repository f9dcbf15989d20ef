// Whole reads and writes on a descriptor, retried after a signal: what every
// copy into or out of a file needs and what read(2)/write(2) alone do not give.
#pragma once

#include <errno.h>
#include <stddef.h>
#include <sys/types.h>
#include <unistd.h>

// One read, retried on EINTR: the byte count, 0 at end of file, -1 on error.
inline ssize_t read_retry(int fd, void* buffer, size_t size) {
  ssize_t n;
  do n = read(fd, buffer, size);
  while (n < 0 && errno == EINTR);
  return n;
}

// Writes all `length` bytes: 0, or -1 (errno set, or a write that took none).
inline int write_all(int fd, const void* bytes, size_t length) {
  const char* at = static_cast<const char*>(bytes);
  while (length > 0) {
    ssize_t n = write(fd, at, length);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return -1;
    at += n;
    length -= static_cast<size_t>(n);
  }
  return 0;
}
