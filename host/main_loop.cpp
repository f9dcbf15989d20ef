// Main loop and health check. Once loop_running is set the initial thread
// reaches the application only over the local socket, so the main engine
// has one user at a time without a lock.
#include "host/main_loop.h"

#include <fcntl.h>
#include <pthread.h>
#include <stdio.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

#include <lua.hpp>

#include "common/constants.h"
#include "common/log.h"
#include "host/host_context.h"
#include "host/message.h"
#include "modules/core/app_call.h"
#include "modules/core/thread.h"

namespace {

// Consecutive failed probes that are still tolerated.
constexpr int kMaxProbeFailures = 3;

void* main_loop_entry(void*) {
  main_loop_thread();
  return nullptr;
}

void sleep_ms(unsigned ms) {
  struct timespec left = {static_cast<time_t>(ms / 1000), static_cast<long>(ms % 1000) * 1000000};
  while (nanosleep(&left, &left) != 0) {
  }
}

}  // namespace

void send_ret_code(uint32_t code) {
  char message[1024];
  snprintf(message, sizeof message,
           "{\"subtype\":\"__svr_oper\", \"action\":\"set_ret_code\", \"ret_code\":%d}",
           static_cast<int32_t>(code));
  (void)run_message(message, nullptr, nullptr);
}

void main_loop_thread() {
  // lcmd_errhandle, the application's own message handler, makes the text.
  static const AppCall kLoop = {
      "lcmd_loop", "app_lcmd_loop", "lcmd_loop", false, 0, false, "lcmd_errhandle",
  };
  // Known to isalive while it runs (the application may ask from a worker).
  thread_enter_host();
  HostContext& context = host_context();
  lua_State* L = context.main_engine;
  // From here on every message travels over the local socket.
  context.loop_running.store(true);
  (void)app_call(L, kLoop, 0, nullptr);
  LOG_FATAL("app_lcmd_loop", "exit main loop");
  lua_close(L);
  context.main_engine = nullptr;
  thread_leave_host();
}

int start_main_loop() {
  pthread_t thread;
  int error = pthread_create(&thread, nullptr, main_loop_entry, nullptr);
  if (error != 0) {
    LOG_FATAL("start_main_loop", "pthread_create failed: %s", strerror(error));
    return -1;
  }
  pthread_detach(thread);
  // Until the thread has switched the message route, a message from this
  // thread would still be a direct call into the engine the loop is about
  // to use.
  while (!host_context().loop_running.load()) sleep_ms(1);
  return 0;
}

int update_alive_file(const char* path) {
  int fd = open(path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) {
    LOG_ERROR("update_alive_file", "update alive file %s failed", path);
    return -1;
  }
  close(fd);
  return 0;
}

void health_check(const char* alive_path, unsigned interval_ms, int probe_timeout_ms) {
  int failures = 0;
  for (;;) {
    if (alive_path != nullptr) (void)update_alive_file(alive_path);
    sleep_ms(interval_ms);
    if (run_message("{\"subtype\":\"sys\", \"action\":\"collect_memory\"}", nullptr, nullptr,
                    probe_timeout_ms) >= 0) {
      if (failures != 0) {
        LOG_ERROR("health_check", "reset continuous errcnt to zero");
        failures = 0;
      }
      continue;
    }
    ++failures;
    LOG_ERROR("health_check", "lua engine block errcnt %d", failures);
    if (failures > kMaxProbeFailures) {
      LOG_ERROR("health_check", "lua engine block larger than 3 times, will restart");
      // The main-loop and worker threads may still be inside the engine:
      // leave without running static destructors under them.
      fflush(nullptr);
      _exit(kCodeNormal);
    }
  }
}
