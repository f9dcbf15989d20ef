// The wire side of the local request socket: connect, framed write, framed
// read, each wait bounded. Every failure leaves its text in the error slot;
// every path closes and frees what it opened.
#include "client/local_request.h"

#include <errno.h>
#include <poll.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <time.h>
#include <unistd.h>

#include "common/error_text.h"
#include "common/thread_stop.h"

namespace {

// What the first read of a reply takes at most: its length and, mostly, all
// of its text.
constexpr size_t kReplyHeadSize = 4096;

bool would_block(int error) { return error == EAGAIN || error == EWOULDBLOCK; }

int64_t monotonic_ms() {
  struct timespec now;
  clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<int64_t>(now.tv_sec) * 1000 + now.tv_nsec / 1000000;
}

}  // namespace

int wait_ready(int fd, bool for_reading, int timeout_ms) {
  struct pollfd entry;
  entry.fd = fd;
  entry.events = for_reading ? POLLIN : POLLOUT;
  int64_t deadline = monotonic_ms() + timeout_ms;
  for (;;) {
    entry.revents = 0;
    int64_t left = deadline - monotonic_ms();
    int ready = poll(&entry, 1, left > 0 ? static_cast<int>(left) : 0);
    if (ready < 0 && errno == EINTR) continue;  // a signal does not end the wait
    if (ready <= 0) return ready;
    // A hang-up or socket error counts as ready: the read or write that
    // follows reports what happened.
    return (entry.revents & POLLNVAL) ? -1 : 1;
  }
}

int local_sock_connect(const char* path, char** error_slot, int timeout_ms) {
  int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) {
    set_error_format(error_slot, "failed to create sock, %s. path(%s)", strerror(errno), path);
    return -1;
  }
  struct sockaddr_un address;
  memset(&address, 0, sizeof address);
  address.sun_family = AF_UNIX;
  // A path that does not fit the address would silently name another socket.
  if (strlen(path) >= sizeof address.sun_path) {
    set_error_format(error_slot, "Failed to connect path %s, err is %s", path,
                     strerror(ENAMETOOLONG));
    close(fd);
    return -1;
  }
  memcpy(address.sun_path, path, strlen(path));
  // A local stream connect does not block when the socket is non-blocking:
  // it succeeds at once or fails with EAGAIN while the server's accept queue
  // is full. A blocking one would then wait for as long as the server does
  // not accept, which is for ever when its loop hangs; the health check
  // probing that loop would hang with it.
  int64_t deadline = monotonic_ms() + timeout_ms;
  while (connect(fd, reinterpret_cast<struct sockaddr*>(&address), sizeof address) != 0) {
    int error = errno;
    if (error == EINTR) continue;
    // A thread asked to stop gives up instead of waiting for room.
    if (would_block(error) && monotonic_ms() < deadline && !thread_stop_marked()) {
      struct timespec pause = {0, 10 * 1000 * 1000};
      nanosleep(&pause, nullptr);
      continue;
    }
    set_error_format(error_slot, "Failed to connect path %s, err is %s", path, strerror(error));
    close(fd);
    return -1;
  }
  return fd;
}

int local_sock_write(int fd, const char* text, char** error_slot, int timeout_ms) {
  size_t n = strlen(text);
  // The length prefix is 32 bits and the frame adds 4 bytes (one bound for
  // both 32- and 64-bit size_t).
  if (n > static_cast<size_t>(UINT32_MAX) - 4) {
    set_error_text(error_slot, "request too long");
    return -1;
  }
  char* frame = static_cast<char*>(malloc(n + 4));
  if (frame == nullptr) {
    set_error_text(error_slot, "malloc failed");
    return -1;
  }
  uint32_t length = static_cast<uint32_t>(n);
  memcpy(frame, &length, 4);
  memcpy(frame + 4, text, n);

  int result = 0;
  size_t sent = 0;
  while (sent < n + 4) {
    // MSG_NOSIGNAL: a peer that closed early makes this call fail with
    // EPIPE instead of ending the whole process with SIGPIPE.
    ssize_t wrote = send(fd, frame + sent, n + 4 - sent, MSG_NOSIGNAL);
    if (wrote > 0) {
      sent += static_cast<size_t>(wrote);
      continue;
    }
    if (wrote < 0 && errno == EINTR) continue;
    if (wrote < 0 && would_block(errno)) {
      int ready = wait_ready(fd, false, timeout_ms);
      if (ready < 1) {
        set_error_format(error_slot, "[%s] failed to write ready, ret(%d)", "local_sock_write",
                         ready);
        result = -1;
        break;
      }
      continue;
    }
    set_error_format(error_slot, "[%s] sock error(%s)", "local_sock_write",
                     strerror(wrote < 0 ? errno : EIO));
    result = -1;
    break;
  }
  free(frame);
  return result;
}

namespace {

// Waits until readable, reporting a failed wait as stream_read does.
int wait_readable(int fd, char** error_slot, int timeout_ms) {
  int ready = wait_ready(fd, true, timeout_ms);
  if (ready < 1) {
    set_error_format(error_slot, "[%s] failed to read ready, ret(%d)", "stream_read", ready);
    return -1;
  }
  return 0;
}

// Reads at least `least` and at most `n` bytes into `buffer`; the count goes
// to *got. With `wait_first` the first read waits for readiness instead of
// trying and finding nothing (the reply to a request just sent is hardly
// ever there yet, so this saves a system call per request).
int stream_read_some(int fd, char** error_slot, int timeout_ms, void* buffer, size_t least,
                     size_t n, bool wait_first, size_t* got_out) {
  if (wait_first && least > 0 && wait_readable(fd, error_slot, timeout_ms) != 0) return -1;
  char* out = static_cast<char*>(buffer);
  size_t got = 0;
  while (got < least) {
    ssize_t r = read(fd, out + got, n - got);
    if (r > 0) {
      got += static_cast<size_t>(r);
      continue;
    }
    if (r == 0) {
      set_error_text(error_slot, "read sock is closed");
      return -1;
    }
    if (errno == EINTR) continue;
    if (!would_block(errno)) {
      set_error_format(error_slot, "[%s] sock error(%s)", "stream_read", strerror(errno));
      return -1;
    }
    if (wait_readable(fd, error_slot, timeout_ms) != 0) return -1;
  }
  *got_out = got;
  return 0;
}

}  // namespace

int stream_read(int fd, char** error_slot, int timeout_ms, void* buffer, size_t n) {
  size_t got = 0;
  return stream_read_some(fd, error_slot, timeout_ms, buffer, n, n, false, &got);
}

int read_reply(int fd, char** reply_out, char** error_slot, int timeout_ms) {
  // A reply mostly arrives whole: one read takes the length and the start of
  // the text (or all of it). The connection carries nothing after the reply.
  char head[kReplyHeadSize];
  size_t got = 0;
  if (stream_read_some(fd, error_slot, timeout_ms, head, sizeof(uint32_t), sizeof head, true,
                       &got) != 0) {
    return -1;
  }
  uint32_t length = 0;
  memcpy(&length, head, sizeof length);
  // The length comes from the peer: bound it before allocating.
  if (length > kMaxReplyLength) {
    set_error_format(error_slot, "reply too long: %u bytes, at most %u", length, kMaxReplyLength);
    return -1;
  }
  char* reply = static_cast<char*>(malloc(static_cast<size_t>(length) + 1));
  if (reply == nullptr) {
    set_error_text(error_slot, "malloc failed");
    return -1;
  }
  size_t have = got - sizeof length;
  if (have > length) have = length;  // bytes past the reply are not the caller's
  memcpy(reply, head + sizeof length, have);
  if (stream_read(fd, error_slot, timeout_ms, reply + have, length - have) != 0) {
    free(reply);
    return -1;
  }
  reply[length] = '\0';
  *reply_out = reply;
  return 0;
}

int local_request(const char* tmppath, int count, const char* const* arguments, char** reply_slot,
                  char** error_slot, int timeout_ms) {
  if (count < 1 || count > 3) {
    set_error_text(error_slot, kCliUsage);
    return -1;
  }
  if (tmppath == nullptr) {
    set_error_text(error_slot, "no temporary directory for the request socket");
    return -1;
  }
  char* request = build_request(count, arguments, error_slot);
  if (request == nullptr) return -1;

  char path[256];
  snprintf(path, sizeof path, "%s/.__scli", tmppath);
  int fd = local_sock_connect(path, error_slot, timeout_ms);
  if (fd < 0) {
    free(request);
    return -1;
  }
  char* reply = nullptr;
  int result = -1;
  // Named for the whole exchange: a stop request (c.thread cancel of the
  // worker making this request) ends the waits on the socket at once.
  int previous = thread_stop_wait_on(fd);
  if (local_sock_write(fd, request, error_slot, timeout_ms) == 0 &&
      read_reply(fd, &reply, error_slot, timeout_ms) == 0) {
    result = 0;
    if (reply_slot != nullptr) {
      *reply_slot = reply;
    } else {
      free(reply);
    }
  }
  thread_stop_wait_on(previous);
  free(request);
  close(fd);
  return result;
}
