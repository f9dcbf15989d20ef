// Supervisor start-up pieces: the "config" table, directories, the run file.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <memory>
#include <sstream>
#include <string>

#include "tests/unit/test_support.h"
#include "watchdog/startup.h"

namespace {

// Each test gets its own temporary directory; write_config reuses one "config" path in it, so
// every case overwrites the previous case's text.
class WatchdogConfig : public TempDirTest {
 protected:
  WatchdogConfig() : TempDirTest("vireo-wdconfig-") {}

  // The stream truncates the file, so a case's text replaces the previous text whole; an empty
  // string leaves an empty file.
  std::string write_config(const std::string& text) {
    std::string path = dir_ + "/config";
    std::ofstream(path) << text;
    return path;
  }
};

// A result of -1 means the load failed and nothing else is checked. Up to four entries are
// compared, and a null name skips the name check for that entry.
struct Expected {
  int result;
  int count;
  const char* names[4];
  const char* alive[4];
};

// Keys match regardless of case. A missing "__watch" or an empty process list yields the single
// default entry "vireo-dpi-inner" with no alive path. Only excheck true, not 1, gives
// "/tmp/.uci//<base>.alive". A fifth process is dropped, and a missing or non-string base fails
// the load.
TEST_F(WatchdogConfig, LoadTable) {
  const char* a = "/tmp/.uci//a.alive";
  // The launch path is "../data//" (9 characters) plus the name. A 246-character name gives
  // exactly 255 and loads; 247 is one too many and fails.
  std::string long_name(247, 'n');
  // The alive path is "/tmp/.uci//" (11) + 239 + ".alive" (6) = 256 characters, one past the
  // limit, so the load fails.
  std::string long_alive = "{\"__watch\":{\"processes\":[{\"base\":\"" + std::string(239, 'n') +
                           "\",\"excheck\":true}]}}";
  struct Case {
    std::string config;
    Expected expected;
  } cases[] = {
      {"{}", {0, 1, {"vireo-dpi-inner"}, {""}}},
      {"{\"__watch\":{}}", {0, 1, {"vireo-dpi-inner"}, {""}}},
      {"{\"__watch\":{\"processes\":[]}}", {0, 1, {"vireo-dpi-inner"}, {""}}},
      {"{\"other\":1,\"__WATCH\":{\"Processes\":[{\"BASE\":\"a\",\"ExCheck\":true}]}}",
       {0, 1, {"a"}, {a}}},
      {"{\"__watch\":{\"processes\":[{\"base\":\"a\",\"excheck\":1},{\"base\":\"b\"}]}}",
       {0, 2, {"a", "b"}, {"", ""}}},
      {"{\"__watch\":{\"processes\":[{\"base\":\"a\",\"excheck\":true},{\"base\":\"b\"},"
       "{\"base\":\"c\"},{\"base\":\"d\",\"excheck\":true},{\"base\":\"e\"}]}}",
       {0, 4, {"a", "b", "c", "d"}, {a, "", "", "/tmp/.uci//d.alive"}}},
      {"{\"__watch\":{\"processes\":[{\"excheck\":true}]}}", {-1, -1, {}, {}}},
      {"{\"__watch\":{\"processes\":[{\"base\":1}]}}", {-1, -1, {}, {}}},
      {"", {-1, -1, {}, {}}},
      {"{\"__watch\":", {-1, -1, {}, {}}},
      // Launch arguments are 255 characters: "../data//" + name, the alive path.
      {"{\"__watch\":{\"processes\":[{\"base\":\"" + std::string(246, 'n') + "\"}]}}",
       {0, 1, {nullptr}, {""}}},
      {"{\"__watch\":{\"processes\":[{\"base\":\"" + long_name + "\"}]}}", {-1, -1, {}, {}}},
      {long_alive, {-1, -1, {}, {}}},
  };
  for (const Case& c : cases) {
    // A fresh state for each case, so no count or entry from an earlier case can leak into the
    // checks.
    auto state = std::make_unique<SupervisorState>();
    std::string path = write_config(c.config);
    int result = load_watch_config(path.c_str(), state.get());
    ASSERT_EQ(result, c.expected.result) << c.config;
    if (result != 0) continue;
    ASSERT_EQ(state->count, c.expected.count) << c.config;
    for (int i = 0; i < state->count; ++i) {
      if (c.expected.names[i] != nullptr) {
        EXPECT_STREQ(state->entries[i].name, c.expected.names[i]) << c.config;
      }
      EXPECT_STREQ(state->entries[i].alive_path, c.expected.alive[i]) << c.config;
      // A loaded entry has no process yet, so its pid starts at 0.
      EXPECT_EQ(state->entries[i].pid.load(), 0);
    }
  }
  auto state = std::make_unique<SupervisorState>();
  EXPECT_EQ(load_watch_config((dir_ + "/missing").c_str(), state.get()), -1);
}

// The umask is cleared so the new directory gets exactly 0755. The second call, with 0777 on an
// existing directory, still returns 0 and leaves the mode alone. A missing parent gives -1 and
// prints its message to stdout with no trailing newline.
TEST_F(WatchdogConfig, EnsureDirectory) {
  std::string made = dir_ + "/made";
  mode_t mask = umask(0);
  EXPECT_EQ(ensure_directory(made.c_str(), 0755), 0);
  umask(mask);
  EXPECT_EQ(ensure_directory(made.c_str(), 0777), 0);
  struct stat st;
  ASSERT_EQ(stat(made.c_str(), &st), 0);
  EXPECT_TRUE(S_ISDIR(st.st_mode));
  EXPECT_EQ(st.st_mode & 07777, 0755u) << "made with the mode asked for; an existing one stays";
  testing::internal::CaptureStdout();
  EXPECT_EQ(ensure_directory((dir_ + "/missing/deeper").c_str(), 0777), -1);
  EXPECT_EQ(testing::internal::GetCapturedStdout(),
            "mkdir (" + dir_ + "/missing/deeper) error: No such file or directory");
}

TEST_F(WatchdogConfig, RunFileHoldsDirectoryAndIsExclusive) {
  char cwd[4096];
  ASSERT_NE(getcwd(cwd, sizeof cwd), nullptr);
  auto first = std::make_unique<SupervisorState>();
  snprintf(first->run_path, sizeof first->run_path, "%s/dpi-watchdog.run", dir_.c_str());
  // The file's content is the current working directory plus a newline, not the directory of the
  // program path passed in.
  ASSERT_EQ(lock_run_file("./dpi-watchdog", first.get()), 0);
  std::ifstream in(first->run_path);
  std::stringstream content;
  content << in.rdbuf();
  EXPECT_EQ(content.str(), std::string(cwd) + "\n");

  auto second = std::make_unique<SupervisorState>();
  snprintf(second->run_path, sizeof second->run_path, "%s", first->run_path);
  testing::internal::CaptureStdout();
  // The first state still holds the lock, so a second lock on the same path fails. It prints the
  // path and then the program name it was given.
  EXPECT_EQ(lock_run_file("/x/dpi-watchdog", second.get()), -1);
  EXPECT_EQ(testing::internal::GetCapturedStdout(), std::string("already in use for ") +
                                                        first->run_path +
                                                        "\nprocess(/x/dpi-watchdog) already run\n");
  close(first->run_fd);
}

}  // namespace
