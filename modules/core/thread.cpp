// c.thread: worker threads, each with its own engine, and the process-wide
// message queue through which engines post texts addressed to a thread id.
//
// Shared state: the queue (thread_queue.cpp, one mutex), the start counter
// (atomic) and the registry of live workers (its own mutex). A worker is in
// the registry from the moment it is created until its clean-up routine ends,
// so isalive and cancel only ever touch threads that still exist. No lock is
// held across a Lua call or a cancellation point.
#include "modules/core/thread.h"

#include <pthread.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <mutex>
#include <string>
#include <vector>

#include "common/constants.h"
#include "common/log.h"
#include "modules/core/app_call.h"
#include "modules/core/cancel_cleanup.h"
#include "modules/core/host_services.h"
#include "modules/core/list.h"
#include "modules/core/module.h"
#include "modules/core/thread_queue.h"
#include "modules/openers.h"

namespace {

constexpr size_t kSetLogSize = 4256;
constexpr size_t kLevelNameSize = 32;
// Received texts shorter than this are pushed without a protected call.
constexpr size_t kStackTextSize = 512;

// One live worker; owned by its thread, listed in the registry.
struct WorkerContext {
  ListNode link;
  pthread_t thread;
  uint32_t id;
  char* message;  // the start message
  lua_State* engine;
};

std::once_flag g_workers_once;

std::atomic<uint32_t> g_run_count{0};

std::mutex g_workers_mutex;
ListNode g_workers;  // head; initialised once

static_assert(sizeof(pthread_t) <= sizeof(uint64_t), "thread handle wider than expected");

// Thread ids are the low 32 bits of the thread handle.
uint32_t thread_id_of(pthread_t thread) {
  uint64_t value = 0;
  memcpy(&value, &thread, sizeof thread);
  return static_cast<uint32_t>(value);
}

void init_workers() { list_init(&g_workers); }

// The registry entry of a live worker with that id, or null. Call locked.
WorkerContext* find_worker(uint32_t id) {
  for (ListNode* node = g_workers.next; node != &g_workers; node = node->next) {
    auto* worker = reinterpret_cast<WorkerContext*>(node);
    if (worker->id == id) return worker;
  }
  return nullptr;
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

// Cancellation clean-up, also run at the normal end: frees the start message,
// closes the engine, leaves the registry, frees the context.
void worker_cleanup(void* arg) {
  pthread_setcancelstate(PTHREAD_CANCEL_DISABLE, nullptr);
  auto* worker = static_cast<WorkerContext*>(arg);
  if (worker->message != nullptr) {
    free(worker->message);
    worker->message = nullptr;
  }
  if (worker->engine != nullptr) {
    lua_close(worker->engine);
    worker->engine = nullptr;
  }
  {
    std::lock_guard<std::mutex> lock(g_workers_mutex);
    list_del(&worker->link);
  }
  free(worker);
}

// The worker's set-up messages and its job: the part that may be cancelled.
void run_worker_messages(void* arg) {
  auto* worker = static_cast<WorkerContext*>(arg);
  pthread_setcancelstate(PTHREAD_CANCEL_ENABLE, nullptr);
  thread_set_log(worker->engine);
  thread_sync_conf(worker->engine);
  call_runmsg(worker->engine, worker->message, "run_thread");
  pthread_setcancelstate(PTHREAD_CANCEL_DISABLE, nullptr);
}

void* run_thread(void* arg) {
  // Nothing may cancel this thread until the clean-up handler is in place.
  pthread_setcancelstate(PTHREAD_CANCEL_DISABLE, nullptr);
  auto* worker = static_cast<WorkerContext*>(arg);
  const HostServices& host = host_services();
  worker->engine = host.new_engine();
  if (worker->engine == nullptr) {
    LOG_FATAL("run_thread", "failed load lua thread");
    worker_cleanup(worker);
    return nullptr;
  }
  if (host.boot_engine(worker->engine) != 0) {
    worker_cleanup(worker);
    return nullptr;
  }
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
  auto* worker = static_cast<WorkerContext*>(calloc(1, sizeof(WorkerContext)));
  uint32_t id = 0;
  bool created = false;
  if (worker != nullptr) {
    worker->message = message;
    // Registered under the lock that the worker's clean-up also takes, so a
    // worker that ends at once still finds itself in the registry.
    std::lock_guard<std::mutex> lock(g_workers_mutex);
    pthread_t thread;
    if (pthread_create(&thread, nullptr, run_thread, worker) == 0) {
      worker->thread = thread;
      worker->id = thread_id_of(thread);
      list_add_tail(&worker->link, &g_workers);
      pthread_detach(thread);
      id = worker->id;  // the worker may be gone once the lock is released
      created = true;
    }
  }
  if (!created) {
    LOG_ERROR("lcmd_run_thread", "call pthread_create failed");
    free(message);
    free(worker);
    return 0;
  }
  return id;
}

void thread_set_log(lua_State* L) {
  char level[kLevelNameSize] = {};
  char file[kPathSize] = {};
  get_log_level(level, sizeof level, file, sizeof file);
  char message[kSetLogSize];
  if (file[0] != '\0') {
    char escaped[kPathSize];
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
  std::lock_guard<std::mutex> lock(g_workers_mutex);
  WorkerContext* worker = find_worker(id);
  if (worker != nullptr) pthread_cancel(worker->thread);
  return 0;
}

static int lthread_isalive(lua_State* L) {
  int top = lua_gettop(L);
  uint32_t id = low_u32(luaL_checkinteger(L, top > 0 ? top : 1));
  bool alive = id == thread_id_of(pthread_self());
  if (!alive) {
    std::lock_guard<std::mutex> lock(g_workers_mutex);
    WorkerContext* worker = find_worker(id);
    alive = worker != nullptr && pthread_kill(worker->thread, 0) == 0;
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
  // Any engine may be first (a test harness opens several); once is enough.
  std::call_once(g_workers_once, init_workers);
  thread_queue_init();
  return module_open(L, functions);
}
