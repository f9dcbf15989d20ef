// c.thread: worker threads, each with its own engine, and the process-wide
// message queue through which engines post texts addressed to a thread id.
//
// Shared state: the queue (thread_queue.cpp, one mutex), the start counter
// (atomic) and the registry of live threads (its own mutex): the host's
// threads (initial, main loop, ut) and the workers. A worker is in the
// registry from the moment it is created until its clean-up routine ends, so
// isalive and cancel only ever touch threads that still exist. No lock is
// held across a Lua call. All of it is plain storage that exit() leaves alone.
//
// Cancelling a worker. POSIX cancellation is never enabled in a worker: in
// C++ it is a forced unwind, which aborts the process when it starts inside a
// destructor or a noexcept frame (glibc declares most of its functions so)
// and leaks whatever a C library holds at the cancellation point (a FILE in
// fopen, a descriptor in popen). Instead, cancel is a request that the worker
// acts on only where that is safe:
//  1. cancel sets the worker's stop flag and sends it kStopSignal;
//  2. the handler, on the worker, marks the thread (common/thread_stop.h:
//     its waits on sockets, sleeps and selects end at once) and, while the
//     worker runs Lua code of its own messages, sets a count hook on its
//     engine, as lua.c does for Ctrl-C;
//  3. the worker ends at the next stop point (worker_stop_point): that hook
//     at the next Lua instruction, the entry and exit of LuaSocket's waiting
//     calls (socket_stop.cpp), and the start of its messages. Native code in
//     between (any c.* call) runs to its end untouched.
// A stop point ends the thread with pthread_exit, which runs the clean-up
// handler registered in run_with_cancel_cleanup (a C frame). The frames it
// leaves are the Lua interpreter's (C, no destructors; everything they hold
// lives in the engine, which the clean-up closes) and ours that call into Lua,
// which by the rule for lua_error hold nothing a destructor would free.
#include "modules/core/thread.h"

#include <errno.h>
#include <pthread.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <mutex>
#include <new>
#include <string>
#include <type_traits>
#include <vector>

#include "common/log.h"
#include "common/thread_stop.h"
#include "modules/core/app_call.h"
#include "modules/core/cancel_cleanup.h"
#include "modules/core/host_services.h"
#include "modules/core/list.h"
#include "modules/core/module.h"
#include "modules/core/socket_stop.h"
#include "modules/core/thread_queue.h"
#include "modules/openers.h"

namespace {

constexpr size_t kSetLogSize = 4256;
constexpr size_t kLevelNameSize = 32;
// Received texts shorter than this are pushed without a protected call.
constexpr size_t kStackTextSize = 512;

struct WorkerContext;

// One live thread in the registry: a worker, or one of the host's threads.
struct LiveThread {
  ListNode link;
  pthread_t thread;
  uint32_t id;
  WorkerContext* worker;  // null for the host's threads: they cannot be cancelled
};

// One live worker; owned by its thread, listed in the registry.
struct WorkerContext {
  LiveThread live;
  char* message;                     // the start message
  std::atomic<lua_State*> engine{};  // read by the worker's own signal handler
  std::atomic<bool> stop_requested{false};
  // True while the worker runs its messages: the span in which a stop point
  // may end it (the engine exists and the clean-up handler is in place).
  std::atomic<bool> stoppable{false};
};

static_assert(std::atomic<lua_State*>::is_always_lock_free &&
                  std::atomic<bool>::is_always_lock_free,
              "read from a signal handler");

std::atomic<uint32_t> g_run_count{0};

std::mutex g_threads_mutex;
ListNode g_threads = {&g_threads, &g_threads};  // constant-initialised head

static_assert(std::is_trivially_destructible<std::mutex>::value,
              "the registry must outlive exit()");

// The calling thread's worker record (null on other threads), and the
// calling host thread's registry entry.
__attribute__((tls_model("initial-exec"))) thread_local WorkerContext* t_worker = nullptr;
thread_local LiveThread t_host_entry;
thread_local bool t_host_entered = false;

static_assert(sizeof(pthread_t) <= sizeof(uint64_t), "thread handle wider than expected");

// Thread ids are the low 32 bits of the thread handle.
uint32_t thread_id_of(pthread_t thread) {
  uint64_t value = 0;
  memcpy(&value, &thread, sizeof thread);
  return static_cast<uint32_t>(value);
}

// The registry entry of a live thread with that id, or null. Call locked.
LiveThread* find_thread(uint32_t id) {
  for (ListNode* node = g_threads.next; node != &g_threads; node = node->next) {
    auto* live = reinterpret_cast<LiveThread*>(node);
    if (live->id == id) return live;
  }
  return nullptr;
}

void enter_registry(LiveThread* live, pthread_t thread, WorkerContext* worker) {
  live->thread = thread;
  live->id = thread_id_of(thread);
  live->worker = worker;
  list_add_tail(&live->link, &g_threads);
}

// ---------------------------------------------------------------------------
// Stop requests (see the top of this file)

void stop_hook(lua_State*, lua_Debug*) { worker_stop_point(); }

// kStopSignal's handler; runs on the thread the signal was sent to and only
// touches what that thread owns: it sets flags, swaps a socket and sets
// a hook (lua_sethook may be called asynchronously, lua.c relies on it).
void on_stop_signal(int) {
  WorkerContext* worker = t_worker;
  if (worker == nullptr || !worker->stop_requested.load()) return;
  int error = errno;
  thread_stop_mark();
  lua_State* engine = worker->engine.load();
  if (engine != nullptr && worker->stoppable.load()) {
    lua_sethook(engine, stop_hook, LUA_MASKCOUNT, 1);
  }
  errno = error;
}

std::once_flag g_stop_signal_once;

void install_stop_signal() {
  struct sigaction action;
  memset(&action, 0, sizeof action);
  action.sa_handler = on_stop_signal;
  sigemptyset(&action.sa_mask);
  // Calls the handler interrupts go on where they can: only the waits that
  // thread_stop_mark ends need to end.
  action.sa_flags = SA_RESTART;
  sigaction(kStopSignal, &action, nullptr);
}

// Call locked (the worker cannot leave the registry meanwhile).
void request_stop(WorkerContext* worker) {
  worker->stop_requested.store(true);
  pthread_kill(worker->live.thread, kStopSignal);
}

// ---------------------------------------------------------------------------
// Worker side

// lcmd_runmsg(text) in a worker engine; a failure is logged under `tag` as
// "pcall %s failed :%s" with "lcmd_runmsg".
void call_runmsg(lua_State* L, const char* text, const char* tag) {
  const AppCall runmsg = {"lcmd_runmsg", tag, "lcmd_runmsg", false, 0, false, nullptr};
  (void)app_call(L, runmsg, 1, &text);
}

// JSON string body of `text` (quotes, backslashes and control characters
// escaped); ordinary paths pass unchanged. Cut at the buffer's size.
void json_escape(const char* text, char* out, size_t size) {
  size_t at = 0;
  for (const unsigned char* p = reinterpret_cast<const unsigned char*>(text); *p != 0; ++p) {
    char piece[8];
    if (*p == '"' || *p == '\\') {
      snprintf(piece, sizeof piece, "\\%c", *p);
    } else if (*p < 0x20) {
      snprintf(piece, sizeof piece, "\\u%04x", *p);
    } else {
      piece[0] = static_cast<char>(*p);
      piece[1] = '\0';
    }
    size_t n = strlen(piece);
    if (at + n >= size) break;
    memcpy(out + at, piece, n);
    at += n;
  }
  out[at] = '\0';
}

// Clean-up routine, run at the normal end and by a stop point's
// pthread_exit: frees the start message, closes the engine, leaves the
// registry, frees the context.
void worker_cleanup(void* arg) {
  auto* worker = static_cast<WorkerContext*>(arg);
  // From here on the stop signal's handler must not reach the engine.
  sigset_t stop;
  sigemptyset(&stop);
  sigaddset(&stop, kStopSignal);
  pthread_sigmask(SIG_BLOCK, &stop, nullptr);
  worker->stoppable.store(false);
  if (worker->message != nullptr) {
    free(worker->message);
    worker->message = nullptr;
  }
  lua_State* engine = worker->engine.exchange(nullptr);
  if (engine != nullptr) lua_close(engine);
  {
    std::lock_guard<std::mutex> lock(g_threads_mutex);
    list_del(&worker->live.link);
  }
  t_worker = nullptr;
  delete worker;
}

// Boot, the set-up messages and the job: the span a stop point may end.
void run_worker_messages(void* arg) {
  auto* worker = static_cast<WorkerContext*>(arg);
  lua_State* engine = worker->engine.load();
  worker->stoppable.store(true);
  worker_stop_point();  // asked to stop while the engine was being made
  if (host_services().boot_engine(engine) == 0) {
    thread_set_log(engine);
    thread_sync_conf(engine);
    call_runmsg(engine, worker->message, "run_thread");
  }
  worker->stoppable.store(false);
}

void* run_thread(void* arg) {
  // POSIX cancellation is never used (see the top of this file).
  pthread_setcancelstate(PTHREAD_CANCEL_DISABLE, nullptr);
  auto* worker = static_cast<WorkerContext*>(arg);
  t_worker = worker;
  thread_stop_enable();
  lua_State* engine = host_services().new_engine(socket_stop_install);
  if (engine == nullptr) {
    LOG_FATAL("run_thread", "failed load lua thread");
    worker_cleanup(worker);
    return nullptr;
  }
  worker->engine.store(engine);
  run_with_cancel_cleanup(run_worker_messages, worker_cleanup, worker);
  worker_cleanup(worker);
  return nullptr;
}

struct SyncRequest {
  lua_State* engine;
  char* reply;
};

void free_sync_reply(void* arg) { free(static_cast<SyncRequest*>(arg)->reply); }

void sync_conf_body(void* arg) {
  auto* request = static_cast<SyncRequest*>(arg);
  if (host_services().run_message("{\"subtype\":\"sys\",\"action\":\"get_conf_master_sync\"}",
                                  &request->reply, nullptr) == 0 &&
      request->reply != nullptr && request->reply[0] != '\0') {
    call_runmsg(request->engine, request->reply, "thread_sync_conf");
  }
}

// ---------------------------------------------------------------------------
// Building results from the queue

// [-0, +1] the msgshow sequence from a std::vector<QueuedCopy>.
int push_queue_copy(lua_State* L) {
  const auto* copies = static_cast<const std::vector<QueuedCopy>*>(lua_touserdata(L, 1));
  lua_createtable(L, static_cast<int>(copies->size()), 0);
  lua_Integer index = 1;
  for (const QueuedCopy& copy : *copies) {
    lua_createtable(L, 0, 2);
    lua_pushinteger(L, copy.target);
    lua_setfield(L, -2, "pthid");
    lua_pushlstring(L, copy.text.data(), copy.text.size());
    lua_setfield(L, -2, "msg");
    lua_rawseti(L, -2, index++);
  }
  return 1;
}

// [-0, +1] the text of a taken ThreadMessage.
int push_message_text(lua_State* L) {
  const auto* message = static_cast<const ThreadMessage*>(lua_touserdata(L, 1));
  lua_pushlstring(L, thread_message_text(message), thread_message_length(message));
  return 1;
}

// LUA_OK with the sequence pushed, an error status with the error object, or
// -1 (nothing pushed) when the snapshot could not be taken.
int show_queue(lua_State* L) {
  std::vector<QueuedCopy> copies;
  if (!thread_queue_copy(&copies)) return -1;
  return protected_push(L, push_queue_copy, &copies);
}

}  // namespace

// ---------------------------------------------------------------------------
// Native operations

uint32_t lcmd_run_thread(char* message) {
  std::call_once(g_stop_signal_once, install_stop_signal);
  auto* worker = new (std::nothrow) WorkerContext;
  uint32_t id = 0;
  bool created = false;
  if (worker != nullptr) {
    worker->message = message;
    // Registered under the lock that the worker's clean-up also takes, so a
    // worker that ends at once still finds itself in the registry.
    std::lock_guard<std::mutex> lock(g_threads_mutex);
    pthread_t thread;
    if (pthread_create(&thread, nullptr, run_thread, worker) == 0) {
      enter_registry(&worker->live, thread, worker);
      pthread_detach(thread);
      id = worker->live.id;  // the worker may be gone once the lock is released
      created = true;
    }
  }
  if (!created) {
    LOG_ERROR("lcmd_run_thread", "call pthread_create failed");
    free(message);
    delete worker;
    return 0;
  }
  return id;
}

void thread_enter_host() {
  if (t_host_entered) return;
  std::lock_guard<std::mutex> lock(g_threads_mutex);
  enter_registry(&t_host_entry, pthread_self(), nullptr);
  t_host_entered = true;
}

void thread_leave_host() {
  if (!t_host_entered) return;
  std::lock_guard<std::mutex> lock(g_threads_mutex);
  list_del(&t_host_entry.link);
  t_host_entered = false;
}

void worker_stop_point() {
  WorkerContext* worker = t_worker;
  if (worker != nullptr && worker->stoppable.load() && worker->stop_requested.load()) {
    pthread_exit(nullptr);
  }
}

void thread_set_log(lua_State* L) {
  char level[kLevelNameSize] = {};
  char file[kLogPathSize] = {};
  get_log_level(level, sizeof level, file, sizeof file);
  char message[kSetLogSize];
  if (file[0] != '\0') {
    char escaped[kLogPathSize];
    json_escape(file, escaped, sizeof escaped);
    snprintf(message, sizeof message,
             "{\"subtype\":\"sys\",\"action\":\"set_log\",\"isthread\":true,\"tag\":\"[thread]\","
             "\"level\":\"%s\",\"file\":\"%s\"}",
             level, escaped);
  } else {
    snprintf(message, sizeof message,
             "{\"subtype\":\"sys\",\"action\":\"set_log\",\"isthread\":true,\"tag\":\"[thread]\","
             "\"level\":\"%s\"}",
             level);
  }
  call_runmsg(L, message, "thread_set_log");
}

void thread_sync_conf(lua_State* L) {
  // Before the loop runs, run_message would enter the main engine directly
  // from this thread; the worker then goes without the master configuration.
  if (!host_services().loop_running()) return;
  SyncRequest request{L, nullptr};
  run_with_cancel_cleanup(sync_conf_body, free_sync_reply, &request);
  free_sync_reply(&request);
}

// ---------------------------------------------------------------------------
// Lua functions

static int lthread_run(lua_State* L) {
  int top = lua_gettop(L);
  uint32_t id = 0;
  if (top > 0 && is_text(L, top)) {
    char* copy = strdup(lua_tostring(L, top));
    if (copy != nullptr) {
      id = lcmd_run_thread(copy);
    } else {
      LOG_ERROR("lcmd_run_thread", "call pthread_create failed");
    }
  }
  // Every call counts, also one that started nothing.
  g_run_count.fetch_add(1);
  lua_pushinteger(L, id);
  return 1;
}

static int lthread_show_run_allcnt(lua_State* L) {
  lua_pushinteger(L, g_run_count.load());
  return 1;
}

static int lthread_gettid(lua_State* L) {
  lua_pushinteger(L, static_cast<lua_Integer>(syscall(SYS_gettid)));
  return 1;
}

static int lthread_self(lua_State* L) {
  lua_pushinteger(L, thread_id_of(pthread_self()));
  return 1;
}

static int lthread_cancel(lua_State* L) {
  int top = lua_gettop(L);
  uint32_t id = low_u32(luaL_checkinteger(L, top > 0 ? top : 1));
  bool refused = false;
  {
    std::lock_guard<std::mutex> lock(g_threads_mutex);
    LiveThread* live = find_thread(id);
    if (live != nullptr && live->worker != nullptr) {
      request_stop(live->worker);
    } else {
      refused = live != nullptr;
    }
  }
  // The main loop and the health check are not the application's to end.
  if (refused) LOG_ERROR("lthread_cancel", "thread %u is not a worker, not cancelled", id);
  return 0;
}

static int lthread_isalive(lua_State* L) {
  int top = lua_gettop(L);
  uint32_t id = low_u32(luaL_checkinteger(L, top > 0 ? top : 1));
  bool alive = id == thread_id_of(pthread_self());
  if (!alive) {
    std::lock_guard<std::mutex> lock(g_threads_mutex);
    LiveThread* live = find_thread(id);
    alive = live != nullptr && pthread_kill(live->thread, 0) == 0;
  }
  lua_pushboolean(L, alive);
  return 1;
}

static int lthread_msgsend(lua_State* L) {
  if (lua_gettop(L) != 2 || !lua_isinteger(L, 1) || !is_text(L, 2)) return push_boolean(L, false);
  uint32_t target = low_u32(lua_tointeger(L, 1));
  const char* text = lua_tostring(L, 2);  // queued up to its first zero byte
  lua_pushboolean(L, thread_queue_send(target, text));
  return 1;
}

static int lthread_msgrecv(lua_State* L) {
  if (lua_gettop(L) != 1 || !lua_isinteger(L, 1)) return 0;
  ThreadMessage* message = thread_queue_take(low_u32(lua_tointeger(L, 1)));
  if (message == nullptr) {
    lua_pushnil(L);
    return 1;
  }
  size_t length = thread_message_length(message);
  if (length < kStackTextSize) {
    // Copied out and freed first: the push may raise, and then nothing of
    // ours is left to leak.
    char text[kStackTextSize];
    memcpy(text, thread_message_text(message), length);
    thread_message_free(message);
    lua_pushlstring(L, text, length);
    return 1;
  }
  int status = protected_push(L, push_message_text, message);
  thread_message_free(message);
  if (status != LUA_OK) return lua_error(L);
  return 1;
}

static int lthread_msgshow(lua_State* L) {
  int status = show_queue(L);
  if (status == -1) lua_pushliteral(L, "not enough memory");
  if (status != LUA_OK) return lua_error(L);
  return 1;
}

static int lthread_msgflush(lua_State*) {
  thread_queue_flush();
  return 0;
}

// ---------------------------------------------------------------------------

int luaopen_c_thread(lua_State* L) {
  static const luaL_Reg functions[] = {{"run", lthread_run},
                                       {"show_run_allcnt", lthread_show_run_allcnt},
                                       {"gettid", lthread_gettid},
                                       {"self", lthread_self},
                                       {"cancel", lthread_cancel},
                                       {"isalive", lthread_isalive},
                                       {"msgsend", lthread_msgsend},
                                       {"msgrecv", lthread_msgrecv},
                                       {"msgshow", lthread_msgshow},
                                       {"msgflush", lthread_msgflush},
                                       {nullptr, nullptr}};
  thread_queue_init();
  // Here rather than with the first worker: the descriptor it keeps is part
  // of the process from its first engine on.
  thread_stop_prepare();
  return module_open(L, functions);
}
