// Stop requests ending waits (common/thread_stop): a wait loop like
// LuaSocket's, which retries after signals and after EAGAIN, ends once its
// thread is marked, on a datagram socket as well as on a stream; our own
// waits end with ECANCELED, also when the mark came before them.
#include "common/thread_stop.h"

#include <arpa/inet.h>
#include <errno.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>

#include "tests/unit/test_support.h"

namespace {

void on_stop_signal(int) { thread_stop_mark(); }

void install_handler() {
  thread_stop_prepare();
  struct sigaction action {};
  action.sa_handler = on_stop_signal;
  sigemptyset(&action.sa_mask);
  action.sa_flags = SA_RESTART;
  sigaction(kStopSignal, &action, nullptr);
}

// LuaSocket's receive on a non-blocking socket: read; on EAGAIN wait with
// poll and read again; a poll cut short by a signal is simply repeated.
ssize_t retrying_receive(int fd) {
  for (;;) {
    char byte;
    ssize_t got = recv(fd, &byte, 1, 0);
    if (got >= 0 || (errno != EAGAIN && errno != EINTR)) return got;
    pollfd entry{fd, POLLIN, 0};
    while (poll(&entry, 1, -1) < 0 && errno == EINTR) {
    }
  }
}

int udp_socket() {
  int fd = socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  EXPECT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  return fd;
}

int stream_socket(int* peer) {
  int pair[2];
  EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, pair), 0);
  *peer = pair[1];
  return pair[0];
}

// Runs `body` on a thread that can be stopped, sends it the stop signal once
// it says it is about to wait, and waits (bounded) for it to finish. False
// when it did not: the thread is then left behind, detached.
template <typename Body>
bool stopped_in_time(Body body) {
  std::atomic<bool> waiting{false}, done{false};
  std::atomic<pthread_t> self{};
  std::thread worker([&] {
    thread_stop_enable();
    self = pthread_self();
    body([&] { waiting = true; });
    done = true;
  });
  while (!waiting) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  std::this_thread::sleep_for(std::chrono::milliseconds(20));  // mostly inside the wait by now
  pthread_kill(self.load(), kStopSignal);
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (!done && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  if (!done) {
    worker.detach();
    return false;
  }
  worker.join();
  return true;
}

}  // namespace

TEST(ThreadStop, AMarkEndsARetryingWaitOnTheNamedSocket) {
  if (!threads_start()) GTEST_SKIP() << "threads cannot start here (user-mode emulator?)";
  install_handler();
  int peer = -1;
  const struct {
    const char* name;
    int fd;
  } cases[] = {{"udp", udp_socket()}, {"unix stream", stream_socket(&peer)}};
  for (const auto& c : cases) {
    ssize_t result = -2;
    bool in_time = stopped_in_time([&](auto about_to_wait) {
      int previous = thread_stop_wait_on(c.fd);
      about_to_wait();
      result = retrying_receive(c.fd);
      thread_stop_wait_on(previous);
    });
    ASSERT_TRUE(in_time) << c.name << ": the wait did not end";
    EXPECT_EQ(result, 0) << c.name << ": the end of the stream";
    close(c.fd);  // the descriptor (now the dead socket's copy) stays the owner's
  }
  close(peer);
}

TEST(ThreadStop, OwnWaitsEndWithEcanceledWhenMarkedBeforeOrDuring) {
  if (!threads_start()) GTEST_SKIP() << "threads cannot start here (user-mode emulator?)";
  install_handler();
  const timespec hour = {3600, 0};
  for (bool before : {true, false}) {
    for (bool use_select : {false, true}) {
      std::string name = std::string(use_select ? "pselect" : "ppoll") +
                         (before ? ", marked before" : ", marked during");
      int result = 0, error = 0;
      bool in_time = stopped_in_time([&](auto about_to_wait) {
        if (before) pthread_kill(pthread_self(), kStopSignal);
        about_to_wait();
        fd_set none;
        FD_ZERO(&none);
        result = use_select ? thread_stop_pselect(0, &none, &none, &hour)
                            : thread_stop_ppoll(nullptr, 0, &hour);
        error = errno;
      });
      ASSERT_TRUE(in_time) << name;
      EXPECT_EQ(result, -1) << name;
      EXPECT_EQ(error, ECANCELED) << name;
    }
  }
}
