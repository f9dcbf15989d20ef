#include "common/lock_file.h"

#include <fcntl.h>
#include <stdio.h>
#include <sys/file.h>
#include <unistd.h>

int lock_file(const char* path, const void* bytes, size_t n) {
  if (path == nullptr) {
    printf("NULL file name\n");
    return -1;
  }
  // No O_CLOEXEC here on purpose: the flag is set below so that its failure
  // gets its own message.
  int fd = open(path, O_RDWR | O_CREAT, 0644);
  if (fd < 0) {
    printf("failed to open %s\n", path);
    return -1;
  }
  int flags = fcntl(fd, F_GETFD);
  if (flags < 0 || fcntl(fd, F_SETFD, flags | FD_CLOEXEC) < 0) {
    printf("FD_CLOEXEC failed for %s\n", path);
    close(fd);
    return -1;
  }
  if (flock(fd, LOCK_EX | LOCK_NB) != 0) {
    printf("already in use for %s\n", path);
    close(fd);
    return -1;
  }
  // Only the winner rewrites the content; results are deliberately unchecked.
  if (ftruncate(fd, 0) != 0) {}
  if (n > 0) {
    if (pwrite(fd, bytes, n, 0) < 0) {}
  }
  return fd;
}
