// The client's reply reading: the bytes a peer sends on the local socket
// (4-byte native-order length, then the text), fed through a socketpair to
// read_reply, then parsed and printed the way the CLI personality does.
#include <cjson/cJSON.h>
#include <fcntl.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>

#include "client/local_request.h"

namespace {

// Writes everything the socket buffer takes without blocking; the rest is
// dropped, which only looks like a peer that hung up early.
void feed(int fd, const uint8_t* data, size_t size) {
  while (size > 0) {
    ssize_t n = write(fd, data, size);
    if (n <= 0) return;
    data += n;
    size -= static_cast<size_t>(n);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  int fds[2];
  if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) abort();
  fcntl(fds[0], F_SETFL, O_NONBLOCK);
  fcntl(fds[1], F_SETFL, O_NONBLOCK);
  feed(fds[1], data, size);
  shutdown(fds[1], SHUT_WR);

  char* reply = nullptr;
  char* error = nullptr;
  if (read_reply(fds[0], &reply, &error, 1000) == 0) {
    if (reply == nullptr || error != nullptr) abort();
    uint32_t length;
    memcpy(&length, data, sizeof length);
    if (strnlen(reply, length + 1) > length) abort();
    cJSON* json = cJSON_Parse(reply);
    char* printed = json != nullptr ? cJSON_Print(json) : nullptr;
    free(printed);
    cJSON_Delete(json);
  } else if (reply != nullptr || error == nullptr) {
    abort();  // a failure always explains itself and hands nothing out
  }
  free(reply);
  free(error);
  close(fds[0]);
  close(fds[1]);
  return 0;
}
