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
#include <mutex>

namespace {

struct StopState {
  volatile sig_atomic_t stoppable;
  volatile sig_atomic_t marked;
  volatile sig_atomic_t fd;  // the socket waited on, or -1
};

// Initial-exec: reached from a signal handler, so no lazy allocation.
__attribute__((tls_model("initial-exec"))) thread_local StopState t_stop = {0, 0, -1};

void fence() { std::atomic_signal_fence(std::memory_order_seq_cst); }

// One stream socket whose peer is gone, made once per process and never
// closed: a copy of it in place of a socket makes every wait on that socket
// end. A wait for reading sees the end of the stream at once; a write fails,
// and so do an accept and a connect. A hang-up alone (shutdown) is not
// enough: a non-blocking datagram socket that is shut down still answers a
// read with EAGAIN after every wake-up, so a wait loop would spin.
std::atomic<int> g_dead_socket{-1};
std::once_flag g_dead_once;

void make_dead_socket() {
  int pair[2];
  if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0) return;
  close(pair[1]);
  g_dead_socket.store(pair[0]);
}

// Puts a copy of the dead socket in place of `fd` (whoever closes `fd` later
// closes the copy). A poll already waiting on `fd` is not woken by the swap,
// but this runs in the signal handler that interrupted that poll, or before
// the wait. Async-signal-safe.
void end_waits_on(int fd) {
  int error = errno;
  int dead = g_dead_socket.load();
  if (dead < 0 || dup3(dead, fd, O_CLOEXEC) < 0) {
    shutdown(fd, SHUT_RDWR);  // no dead socket: a hang-up ends the stream waits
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
  int error = ECANCELED;
  if (!t_stop.marked) {
    sigset_t during = saved;
    sigdelset(&during, kStopSignal);
    result = wait(&during);
    error = errno;
  }
  pthread_sigmask(SIG_SETMASK, &saved, nullptr);
  // Checked once the mask is back: a sanitizer may run the handler of a
  // signal that ended the wait only then.
  if (result < 0 && error == EINTR && t_stop.marked) error = ECANCELED;
  errno = error;
  return result;
}

}  // namespace

void thread_stop_prepare() { std::call_once(g_dead_once, make_dead_socket); }

void thread_stop_enable() {
  thread_stop_prepare();
  t_stop.stoppable = 1;
  sigset_t stop;
  sigemptyset(&stop);
  sigaddset(&stop, kStopSignal);
  pthread_sigmask(SIG_UNBLOCK, &stop, nullptr);
}

void thread_stop_mark() {
  if (t_stop.marked) return;  // the socket is replaced already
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
  return wait_interruptibly([&](const sigset_t* mask) { return ppoll(fds, count, timeout, mask); });
}

int thread_stop_pselect(int nfds, fd_set* readable, fd_set* writable,
                        const struct timespec* timeout) {
  return wait_interruptibly([&](const sigset_t* mask) {
    return pselect(nfds, readable, writable, nullptr, timeout, mask);
  });
}
