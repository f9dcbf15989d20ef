// c.thread pieces that need a native harness: a worker's set-up while the
// main loop runs (its configuration request travels over the local socket to
// a stand-in main loop, or to a fake host), workers cancelled while they
// wait for that request, and the queue under a failing allocator.
#include "modules/core/thread.h"

#include <dirent.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "host/engine.h"
#include "host/host_context.h"
#include "modules/core/app_call.h"
#include "modules/core/host_services.h"
#include "modules/openers.h"
#include "modules/registry.h"
#include "tests/unit/test_support.h"

namespace {

bool read_all(int fd, void* buffer, size_t n) {
  auto* p = static_cast<char*>(buffer);
  while (n > 0) {
    ssize_t got = read(fd, p, n);
    if (got <= 0) return false;
    p += got;
    n -= static_cast<size_t>(got);
  }
  return true;
}

// Serves one framed request on <dir>/.__scli with a fixed reply, keeping the
// request text.
class StandInLoop {
 public:
  StandInLoop(const std::string& dir, std::string reply) : reply_(std::move(reply)) {
    listener_ = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    snprintf(addr.sun_path, sizeof addr.sun_path, "%s/.__scli", dir.c_str());
    if (bind(listener_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        listen(listener_, 4) != 0) {
      ADD_FAILURE() << "cannot listen on " << addr.sun_path;
    }
    server_ = std::thread([this] { serve(); });
  }
  ~StandInLoop() {
    shutdown(listener_, SHUT_RDWR);
    server_.join();
    close(listener_);
  }
  std::string request() {
    server_.join();
    server_ = std::thread([] {});
    return request_;
  }

 private:
  void serve() {
    int fd = accept(listener_, nullptr, nullptr);
    if (fd < 0) return;
    uint32_t n = 0;
    if (read_all(fd, &n, 4) && n < 65536) {
      std::string text(n, '\0');
      if (read_all(fd, text.data(), n)) request_ = text;
      uint32_t length = static_cast<uint32_t>(reply_.size());
      std::string frame(reinterpret_cast<char*>(&length), 4);
      frame += reply_;
      if (write(fd, frame.data(), frame.size()) != static_cast<ssize_t>(frame.size())) {
        ADD_FAILURE() << "reply not sent";
      }
    }
    close(fd);
  }

  int listener_ = -1;
  std::string reply_;
  std::string request_;
  std::thread server_;
};

// Runs `chunk` in L and returns its one string result ("" on failure).
std::string run_lua(lua_State* L, const char* chunk) {
  if (luaL_loadstring(L, chunk) != LUA_OK || lua_pcall(L, 0, 1, 0) != LUA_OK) {
    ADD_FAILURE() << lua_tostring(L, -1);
    lua_pop(L, 1);
    return "";
  }
  size_t n = 0;
  const char* text = lua_tolstring(L, -1, &n);
  std::string result = text != nullptr ? std::string(text, n) : "";
  lua_pop(L, 1);
  return result;
}

// The daemon's own host with its main loop running, the test application as
// the script and `tmp` for the request socket; an engine made on it.
lua_State* engine_on_daemon_host(const std::string& tmp) {
  HostContext& host = host_context();
  host.luapath = VIREO_SOURCE_DIR "/tests/lua";
  host.tmppath = tmp;
  host.loop_running = true;
  return create_engine(host.luapath.c_str());
}

// Starts the test application's "report" worker from L and answers
// `answer`, a Lua expression over its decoded report `r` ("no report" when
// none comes within 30 s).
std::string worker_report(lua_State* L, const std::string& answer) {
  static const char kStartAndWait[] = R"(
    local thread, cjson, socket = require "c.thread", require "cjson", require "socket.core"
    local me = thread.self()
    local id = thread.run(cjson.encode({subtype = "ut", action = "dofile", job = "report",
        file = rootpath .. "/thread_worker.lua", reply_to = me}))
    assert(id > 0, "worker not started")
    local deadline = socket.gettime() + 30
    repeat
      local text = thread.msgrecv(me)
      if text then return answer(cjson.decode(text)) end
      socket.sleep(0.005)
    until socket.gettime() > deadline
    return "no report"
  )";
  std::string chunk = "local function answer(r) return " + answer + " end\n" + kStartAndWait;
  return run_lua(L, chunk.c_str());
}

}  // namespace

TEST(ThreadWorker, GetsSetLogAndMasterConfigurationBeforeItsStartMessage) {
  std::string dir = make_temp_dir("vireo-thread-");
  StandInLoop loop(dir, "{\"subtype\":\"ut\",\"action\":\"master_conf\",\"value\":42}");
  lua_State* L = engine_on_daemon_host(dir);
  ASSERT_NE(L, nullptr);
  std::string report = worker_report(L, R"(table.concat(r.received, "\n"))");
  lua_close(L);

  EXPECT_EQ(loop.request(), "{\"subtype\":\"sys\",\"action\":\"get_conf_master_sync\"}");
  size_t first = report.find('\n'), second = report.find('\n', first + 1);
  ASSERT_NE(second, std::string::npos) << report;
  EXPECT_EQ(
      report.substr(0, first).find("{\"subtype\":\"sys\",\"action\":\"set_log\",\"isthread\":true"),
      0u)
      << report;
  EXPECT_EQ(report.substr(first + 1, second - first - 1),
            "{\"subtype\":\"ut\",\"action\":\"master_conf\",\"value\":42}");
  EXPECT_NE(report.find("\"job\":\"report\"", second), std::string::npos) << report;
  std::filesystem::remove_all(dir);
}

namespace fake_host {

// A host without a daemon: engines made from the module table and the test
// application, boot directories and the master configuration made up here.
// The worker thread writes `request` before it reports through the queue,
// whose lock orders it before the test reads it.
std::string request;

int open_modules(lua_State* L) {
  open_engine_modules(L);
  return 0;
}

lua_State* new_engine(lua_CFunction prepare) {
  lua_State* L = luaL_newstate();
  lua_pushcfunction(L, open_modules);
  if (lua_pcall(L, 0, 0, 0) != LUA_OK) ADD_FAILURE() << lua_tostring(L, -1);
  if (prepare != nullptr) {
    lua_pushcfunction(L, prepare);
    if (lua_pcall(L, 0, 0, 0) != LUA_OK) ADD_FAILURE() << lua_tostring(L, -1);
  }
  lua_pushliteral(L, VIREO_SOURCE_DIR "/tests/lua");
  lua_setglobal(L, "rootpath");
  if (luaL_dofile(L, VIREO_SOURCE_DIR "/tests/lua/init.lua") != LUA_OK) {
    ADD_FAILURE() << lua_tostring(L, -1);
  }
  return L;
}

int boot_engine(lua_State* L) {
  static const AppCall kBoot = {"lcmd_boot", "lcmd_boot", "lcmd_boot", true, 0, false, nullptr};
  const char* const args[] = {"/fake/tmp", nullptr};
  return app_call(L, kBoot, 2, args);
}

int run_message(const char* message, char** reply_slot, char**) {
  request = message;
  *reply_slot = strdup("{\"subtype\":\"ut\",\"action\":\"master_conf\",\"value\":7}");
  return 0;
}

bool loop_running() { return true; }

uint32_t bundle_version() { return 0x01020304; }

const HostServices kServices = {new_engine, boot_engine, run_message, loop_running, bundle_version};

}  // namespace fake_host

// The modules reach the program only through HostServices, so a worker runs
// on a fake host: no daemon, no socket.
TEST(ThreadWorker, RunsOnAFakeHost) {
  set_host_services(&fake_host::kServices);
  lua_State* L = fake_host::new_engine(nullptr);
  std::string report = worker_report(
      L, R"(r.boot_tmppath .. "\n" .. r.received[2] .. "\n" .. require("c.sys").show_luav())");
  lua_close(L);
  set_host_services(nullptr);

  uint32_t version = fake_host::bundle_version();
  EXPECT_EQ(report, "/fake/tmp\n{\"subtype\":\"ut\",\"action\":\"master_conf\",\"value\":7}\n" +
                        std::string(reinterpret_cast<const char*>(&version), 4));
  EXPECT_EQ(fake_host::request, "{\"subtype\":\"sys\",\"action\":\"get_conf_master_sync\"}");
}

namespace {

int open_descriptors() {
  int count = 0;
  DIR* dir = opendir("/proc/self/fd");
  while (dir != nullptr && readdir(dir) != nullptr) ++count;
  if (dir != nullptr) closedir(dir);
  return count;
}

// A main loop that takes every request on <dir>/.__scli and answers every
// other one after a moment, the rest never: workers wait in their
// configuration request, some until they are cancelled.
class SlowLoop {
 public:
  explicit SlowLoop(const std::string& dir) {
    listener_ = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    snprintf(addr.sun_path, sizeof addr.sun_path, "%s/.__scli", dir.c_str());
    if (bind(listener_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        listen(listener_, 64) != 0) {
      ADD_FAILURE() << "cannot listen on " << addr.sun_path;
    }
    server_ = std::thread([this] { serve(); });
  }
  ~SlowLoop() {
    stop_ = true;
    server_.join();
    for (int fd : clients_) close(fd);
    close(listener_);
  }
  int accepted() const { return accepted_.load(); }

 private:
  void serve() {
    const std::string reply = "{\"subtype\":\"ut\",\"action\":\"master_conf\"}";
    uint32_t length = static_cast<uint32_t>(reply.size());
    std::string frame(reinterpret_cast<const char*>(&length), 4);
    frame += reply;
    while (!stop_) {
      pollfd entry{listener_, POLLIN, 0};
      if (poll(&entry, 1, 5) <= 0) continue;
      int fd = accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) continue;
      if (accepted_.fetch_add(1) % 2 == 0) {
        clients_.push_back(fd);  // never answered
        continue;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
      // The request is not read: the worker may be gone already.
      (void)!send(fd, frame.data(), frame.size(), MSG_NOSIGNAL);
      close(fd);
    }
  }

  int listener_ = -1;
  std::atomic<bool> stop_{false};
  std::atomic<int> accepted_{0};
  std::vector<int> clients_;
  std::thread server_;
};

}  // namespace

TEST(ThreadCancel, WorkersWaitingForTheMasterConfigurationEnd) {
  std::string dir = make_temp_dir("vireo-thread-");
  lua_State* L = engine_on_daemon_host(dir);
  ASSERT_NE(L, nullptr);
  run_lua(L, "thread = require 'c.thread' return ''");
  const std::string start =
      "{\"subtype\":\"ut\",\"action\":\"dofile\",\"job\":\"loop\","
      "\"call\":\"lua\",\"file\":\"" VIREO_SOURCE_DIR "/tests/lua/thread_worker.lua\"}";
  int before = open_descriptors();
  std::mt19937 random(std::random_device{}());
  {
    SlowLoop loop(dir);
    // 5 rounds of 4: the first of each cancelled at once, the others once
    // every one of them has at least connected.
    for (int round = 0; round < 5; ++round) {
      int connected = loop.accepted();
      std::vector<uint32_t> ids;
      for (int i = 0; i < 4; ++i) ids.push_back(lcmd_run_thread(strdup(start.c_str())));
      for (int i = 0; i < 4; ++i) {
        ASSERT_NE(ids[i], 0u);
        if (i == 1) {
          auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
          while (loop.accepted() < connected + 3 && std::chrono::steady_clock::now() < deadline) {
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
          }
        }
        if (i > 0) std::this_thread::sleep_for(std::chrono::microseconds(random() % 4000));
        run_lua(L, ("thread.cancel(" + std::to_string(ids[i]) + ") return ''").c_str());
      }
      // Bounded by far more than a cancel takes: an unanswered request alone
      // would wait three minutes.
      auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
      for (uint32_t id : ids) {
        std::string alive = "true";
        while (alive == "true" && std::chrono::steady_clock::now() < deadline) {
          std::this_thread::sleep_for(std::chrono::milliseconds(2));
          alive =
              run_lua(L, ("return tostring(thread.isalive(" + std::to_string(id) + "))").c_str());
        }
        EXPECT_EQ(alive, "false") << "worker " << id << " of round " << round;
      }
    }
    EXPECT_GE(loop.accepted(), 15) << "most workers reached their request";
  }
  EXPECT_EQ(open_descriptors(), before) << "descriptors left behind";
  lua_close(L);
  host_context().loop_running = false;
  std::filesystem::remove_all(dir);
}

namespace {

// Lua allocator that refuses to grow once `budget` allocations are used up.
struct Budget {
  long remaining = -1;  // -1: unlimited
};

void* budget_alloc(void* ud, void* ptr, size_t old_size, size_t new_size) {
  auto* budget = static_cast<Budget*>(ud);
  if (new_size == 0) {
    free(ptr);
    return nullptr;
  }
  if (ptr == nullptr) old_size = 0;
  if (new_size > old_size && budget->remaining >= 0) {
    if (budget->remaining == 0) return nullptr;
    --budget->remaining;
  }
  return realloc(ptr, new_size);
}

}  // namespace

TEST(ThreadQueue, MsgshowThatRunsOutOfMemoryLeavesTheQueueUsable) {
  Budget budget;
  lua_State* L = lua_newstate(budget_alloc, &budget);
  ASSERT_NE(L, nullptr);
  luaL_openlibs(L);
  luaL_requiref(L, "c.thread", luaopen_c_thread, 0);
  lua_setglobal(L, "thread");
  run_lua(L, "thread.msgflush() for i = 1, 40 do thread.msgsend(7, ('x'):rep(64) .. i) end");

  // Fail at every step of building the result, until it succeeds.
  int failures = 0;
  for (long allowed = 0; allowed < 10000; ++allowed) {
    lua_getglobal(L, "thread");
    lua_getfield(L, -1, "msgshow");
    budget.remaining = allowed;
    int status = lua_pcall(L, 0, 1, 0);
    budget.remaining = -1;
    std::string error = status == LUA_OK ? "" : lua_tostring(L, -1);
    lua_pop(L, 2);
    if (status == LUA_OK) break;
    EXPECT_EQ(error, "not enough memory");
    ++failures;
    // A lock left held would hang here.
    EXPECT_EQ(run_lua(L, "return tostring(thread.msgsend(8, 'z') and thread.msgrecv(8))"), "z");
  }
  EXPECT_GT(failures, 40) << "the table building was interrupted at many points";
  EXPECT_EQ(run_lua(L, "return tostring(#thread.msgshow())"), "40");
  run_lua(L, "thread.msgflush() return ''");
  lua_close(L);
}
