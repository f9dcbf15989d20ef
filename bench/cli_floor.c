/* The floor for CLI_client as a whole process: a minimal C client sending
 * the same framed request ("sys status") to <dir>/.__scli and printing the
 * reply as it comes. With a count it makes that many requests one after the
 * other (the load for the daemon's memory under requests) and prints the
 * mean time per request in microseconds instead.
 *   cli_floor DIR [COUNT] */
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <time.h>
#include <unistd.h>

static const char kRequest[] = "{\"action\":\"status\", \"subtype\":\"sys\"}";

static int read_all(int fd, char* out, size_t n) {
  while (n > 0) {
    ssize_t r = read(fd, out, n);
    if (r <= 0) return -1;
    out += r;
    n -= (size_t)r;
  }
  return 0;
}

static int request(const struct sockaddr_un* address, int print) {
  int fd = socket(AF_UNIX, SOCK_STREAM, 0);
  if (fd < 0 || connect(fd, (const struct sockaddr*)address, sizeof *address) != 0) return -1;
  char frame[4 + sizeof kRequest];
  uint32_t length = sizeof kRequest - 1;
  memcpy(frame, &length, 4);
  memcpy(frame + 4, kRequest, length);
  static char reply[65536];
  int status = -1;
  if (write(fd, frame, 4 + length) == (ssize_t)(4 + length) && read_all(fd, reply, 4) == 0) {
    memcpy(&length, reply, 4);
    if (length < sizeof reply && read_all(fd, reply, length) == 0) {
      if (print) printf("%.*s\n", (int)length, reply);
      status = 0;
    }
  }
  close(fd);
  return status;
}

int main(int argc, char** argv) {
  if (argc < 2) return 2;
  struct sockaddr_un address;
  memset(&address, 0, sizeof address);
  address.sun_family = AF_UNIX;
  snprintf(address.sun_path, sizeof address.sun_path, "%s/.__scli", argv[1]);
  if (argc < 3) return request(&address, 1) == 0 ? 0 : 1;
  long count = atol(argv[2]);
  struct timespec start, end;
  clock_gettime(CLOCK_MONOTONIC, &start);
  for (long i = 0; i < count; ++i) {
    if (request(&address, 0) != 0) return 1;
  }
  clock_gettime(CLOCK_MONOTONIC, &end);
  double us = ((double)(end.tv_sec - start.tv_sec) * 1e9 + (double)(end.tv_nsec - start.tv_nsec)) /
              1e3 / (double)count;
  printf("%.1f\n", us);
  return 0;
}
