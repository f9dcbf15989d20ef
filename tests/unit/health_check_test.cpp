// Main loop and health check in a child process with a short probe
// interval: a real engine, a real main-loop thread and real probes over the
// local socket, served by a small application with a scripted behaviour.
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

#include "common/log.h"
#include "host/engine.h"
#include "host/main_loop.h"
#include "tests/unit/test_support.h"

namespace {

constexpr unsigned kIntervalMs = 50;

// Serves ".__scli"; the first FAIL connections are closed unanswered.
// Probes that are answered are counted in ANSWERED.
const char kApp[] = R"(
local unix = require "socket.unix"
FAIL = FAIL or 0
function lcmd_boot(tmp) TMP = tmp end
function lcmd_init() end
function lcmd_runmsg() end
function lcmd_errhandle(e) return "handled: " .. tostring(e) end
function lcmd_loop()
  local path = TMP .. "/.__scli"
  local server = assert(unix.stream())
  assert(server:bind(path))
  assert(server:listen(8))
  local seen = 0
  while true do
    local conn = server:accept()
    seen = seen + 1
    local n = string.unpack("=I4", conn:receive(4))
    conn:receive(n)
    if STOP_AFTER and seen > STOP_AFTER then
      conn:close()
      server:close()
      os.remove(path)
      error("stopped serving")
    end
    if seen > FAIL then conn:send(string.pack("=I4", 2) .. "{}") end
    conn:close()
  end
end
)";

// The daemon's running phase runs in a child process; dir_ holds its
// application and log_ the child's log.
class HealthCheckTest : public TempDirTest {
 protected:
  HealthCheckTest() : TempDirTest("vireo-health") {}
  void TearDown() override {
    if (child_ > 0) {
      kill(child_, SIGKILL);
      waitpid(child_, nullptr, 0);
    }
    TempDirTest::TearDown();
  }

  // Starts the daemon's running phase in a child with `prelude` placed
  // before the application; the alive path may be null.
  void start(const std::string& prelude, const char* alive_path) {
    std::ofstream(dir_ + "/init.lua") << prelude << kApp;
    child_ = fork();
    ASSERT_GE(child_, 0);
    if (child_ == 0) {
      set_log_level("error", log_.c_str());
      if (lcmd_init_all(dir_.c_str(), dir_.c_str(), nullptr, "config", 0, nullptr) != 0 ||
          start_main_loop() != 0) {
        _exit(99);
      }
      health_check(alive_path, kIntervalMs);
    }
  }

  // The exit status, or -1 when the child still runs after `seconds`.
  int wait_exit(int seconds) {
    for (int i = 0; i < seconds * 20; ++i) {
      int status = 0;
      if (waitpid(child_, &status, WNOHANG) == child_) {
        child_ = -1;
        return WIFEXITED(status) ? WEXITSTATUS(status) : 1000 + WTERMSIG(status);
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return -1;
  }

  bool wait_for_log(const std::string& text, int seconds) {
    for (int i = 0; i < seconds * 20; ++i) {
      if (log_text().find(text) != std::string::npos) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return false;
  }

  // The messages of the health check's lines, in order.
  std::string health_lines() {
    std::istringstream in(log_text());
    std::string line, out;
    const std::string tag = "][health_check]: ";
    while (std::getline(in, line)) {
      size_t at = line.find(tag);
      if (at != std::string::npos) out += line.substr(at + tag.size()) + "\n";
    }
    return out;
  }

  pid_t child_ = -1;
};

TEST_F(HealthCheckTest, UnansweredProbesEndTheProcessWith128) {
  start("FAIL = 1000000\n", nullptr);
  EXPECT_EQ(wait_exit(30), 128) << log_text();
  EXPECT_EQ(health_lines(),
            "lua engine block errcnt 1\n"
            "lua engine block errcnt 2\n"
            "lua engine block errcnt 3\n"
            "lua engine block errcnt 4\n"
            "lua engine block larger than 3 times, will restart\n");
}

TEST_F(HealthCheckTest, ASuccessAfterThreeFailuresResetsTheCountOnce) {
  start("FAIL = 3\n", nullptr);
  ASSERT_TRUE(wait_for_log("reset continuous errcnt to zero", 30)) << log_text();
  // Several more answered probes: no further lines, no exit.
  std::this_thread::sleep_for(std::chrono::milliseconds(kIntervalMs * 8));
  EXPECT_EQ(wait_exit(0), -1) << "still running";
  EXPECT_EQ(health_lines(),
            "lua engine block errcnt 1\n"
            "lua engine block errcnt 2\n"
            "lua engine block errcnt 3\n"
            "reset continuous errcnt to zero\n");
}

TEST_F(HealthCheckTest, AnEndedLoopIsLoggedAndCaughtByTheProbes) {
  start("STOP_AFTER = 2\n", nullptr);
  EXPECT_EQ(wait_exit(30), 128) << log_text();
  std::string log = log_text();
  EXPECT_NE(log.find("[fatal][app_lcmd_loop]: pcall lcmd_loop failed :handled: "
                     "[string \"init.lua\"]"),
            std::string::npos)
      << log;
  EXPECT_NE(log.find("stopped serving\n"), std::string::npos) << log;
  EXPECT_NE(log.find("[fatal][app_lcmd_loop]: exit main loop\n"), std::string::npos) << log;
  EXPECT_NE(health_lines().find("lua engine block errcnt 4\n"), std::string::npos);
}

TEST_F(HealthCheckTest, AliveFileIsRecreatedEachCycle) {
  std::string alive = dir_ + "/alive";
  start("", alive.c_str());
  struct stat st;
  for (int round = 0; round < 3; ++round) {
    bool seen = false;
    for (int i = 0; i < 100 && !seen; ++i) {
      seen = stat(alive.c_str(), &st) == 0;
      if (!seen) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    ASSERT_TRUE(seen) << "round " << round;
    ASSERT_EQ(unlink(alive.c_str()), 0);
  }
}

TEST_F(HealthCheckTest, WithoutAlivePathNoFileAppears) {
  start("", nullptr);
  std::this_thread::sleep_for(std::chrono::milliseconds(kIntervalMs * 5));
  EXPECT_EQ(wait_exit(0), -1);
  // Only the script, the socket and (maybe) the log.
  std::string listing;
  FILE* ls = popen(("ls -A '" + dir_ + "'").c_str(), "r");
  char name[256];
  while (fgets(name, sizeof name, ls) != nullptr) listing += name;
  pclose(ls);
  EXPECT_TRUE(listing == ".__scli\ninit.lua\n" || listing == ".__scli\ninit.lua\nlog\n") << listing;
}

TEST_F(HealthCheckTest, UnwritableAliveFileIsLoggedAndChecksGoOn) {
  std::string alive = dir_ + "/missing-dir/alive";
  start("", alive.c_str());
  ASSERT_TRUE(
      wait_for_log("[error][update_alive_file]: update alive file " + alive + " failed", 10))
      << log_text();
  EXPECT_EQ(wait_exit(0), -1);
}

}  // namespace
