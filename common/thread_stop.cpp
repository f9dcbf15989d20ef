// Stop requests for waiting threads (see thread_stop.h). The handler and the
// thread it interrupts share the thread-local record; volatile sig_atomic_t
// and signal fences are all they need between them.
#include "common/thread_stop.h"

#include <errno.h>
#include <fcntl.h>
#include <pthread.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>

namespace {

struct StopState {
  volatile sig_atomic_t stoppable;
  volatile sig_atomic_t marked;
  volatile sig_atomic_t fd;  // the socket waited on, or -1
};

// Initial-exec: reached from a signal handler, so no lazy allocation.
__attribute__((tls_model("initial-exec"))) thread_local StopState t_stop = {0, 0, -1};

void fence() { std::atomic_signal_fence(std::memory_order_seq_cst); }

// Puts in place of the socket `fd` a stream socket whose peer is gone: a wait
// for reading sees the end of the stream at once, a write fails, an accept
// or a connect fails. A hang-up alone (shutdown) is not enough: a
// non-blocking datagram socket that is shut down still answers a read with
// EAGAIN after every wake-up, and a wait loop would spin. A poll already
// waiting on `fd` is not woken by the swap, but this runs in the signal
// handler that interrupted it (or before the wait). Whoever closes `fd` later
// closes the replacement. Async-signal-safe.
void end_waits_on(int fd) {
  int error = errno;
  int pair[2];
  if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) == 0) {
    close(pair[1]);
    dup3(pair[0], fd, O_CLOEXEC);
    close(pair[0]);
  } else {
    shutdown(fd, SHUT_RDWR);  // no descriptor to spare: ends the stream waits
  }
  errno = error;
}

// Runs wait(mask) with kStopSignal blocked around it and `mask` (the
// caller's mask without kStopSignal) in force only inside the wait: a signal
// that comes before the wait stays pending and interrupts it at once.
template <typename Wait>
int wait_interruptibly(Wait wait) {
  if (!t_stop.stoppable) return wait(nullptr);
  sigset_t stop, saved;
  sigemptyset(&stop);
  sigaddset(&stop, kStopSignal);
  pthread_sigmask(SIG_BLOCK, &stop, &saved);
  int result = -1;
  if (t_stop.marked) {
    errno = ECANCELED;
  } else {
    sigset_t during = saved;
    sigdelset(&during, kStopSignal);
    result = wait(&during);
    if (result < 0 && errno == EINTR && t_stop.marked) errno = ECANCELED;
  }
  int error = errno;
  pthread_sigmask(SIG_SETMASK, &saved, nullptr);
  errno = error;
  return result;
}

}  // namespace

void thread_stop_enable() {
  t_stop.stoppable = 1;
  sigset_t stop;
  sigemptyset(&stop);
  sigaddset(&stop, kStopSignal);
  pthread_sigmask(SIG_UNBLOCK, &stop, nullptr);
}

void thread_stop_mark() {
  if (t_stop.marked) return;  // the socket is already replaced
  t_stop.marked = 1;
  fence();
  int fd = t_stop.fd;
  if (fd >= 0) end_waits_on(fd);
}

bool thread_stop_marked() { return t_stop.marked != 0; }

int thread_stop_wait_on(int fd) {
  int previous = t_stop.fd;
  t_stop.fd = fd;
  fence();
  // A mark that came before the socket was named could not reach it.
  if (t_stop.marked && fd >= 0) end_waits_on(fd);
  return previous;
}

int thread_stop_ppoll(struct pollfd* fds, nfds_t count, const struct timespec* timeout) {
  return wait_interruptibly(
      [&](const sigset_t* mask) { return ppoll(fds, count, timeout, mask); });
}

int thread_stop_pselect(int nfds, fd_set* readable, fd_set* writable,
                        const struct timespec* timeout) {
  return wait_interruptibly([&](const sigset_t* mask) {
    return pselect(nfds, readable, writable, nullptr, timeout, mask);
  });
}
