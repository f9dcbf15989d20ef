#include "common/lock_file.h"

#include <fcntl.h>
#include <stdio.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>

namespace {

// Closes `fd` (when open) and gives errno back the cause saved before the
// message was printed; returns -1.
int refused(int fd, int cause) {
  if (fd >= 0) close(fd);
  errno = cause;
  return -1;
}

}  // namespace

int lock_file(const char* path, const void* bytes, size_t n) {
  if (path == nullptr) {
    printf("NULL file name\n");
    return refused(-1, EINVAL);
  }
  // No O_CLOEXEC here on purpose: the flag is set below so that its failure
  // gets its own message.
  int fd = open(path, O_RDWR | O_CREAT, 0644);
  if (fd < 0) {
    int cause = errno;
    printf("failed to open %s\n", path);
    return refused(fd, cause);
  }
  int flags = fcntl(fd, F_GETFD);
  if (flags < 0 || fcntl(fd, F_SETFD, flags | FD_CLOEXEC) < 0) {
    int cause = errno;
    printf("FD_CLOEXEC failed for %s\n", path);
    return refused(fd, cause);
  }
  if (flock(fd, LOCK_EX | LOCK_NB) != 0) {
    int cause = errno;
    printf("already in use for %s\n", path);
    return refused(fd, cause);
  }
  // Only the winner rewrites the content. The results are not examined: the
  // lock is what counts, the content only tells who holds it.
  if (ftruncate(fd, 0) != 0) {
  }
  if (n > 0 && pwrite(fd, bytes, n, 0) < 0) {
  }
  return fd;
}
