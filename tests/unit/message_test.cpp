// run_message routes: none, direct call into the main engine, local socket.
#include "host/message.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <string>

#include "common/log.h"
#include "host/host_context.h"
#include "tests/unit/test_support.h"

namespace {

class RunMessageTest : public TempDirTest {
 protected:
  RunMessageTest() : TempDirTest("vireo-msglog") {}
  void SetUp() override {
    TempDirTest::SetUp();
    // Logging goes to the fixture's file at debug level, so log_text() shows what each call
    // reported.
    log_to_file("debug");
  }
  void TearDown() override {
    HostContext& context = host_context();
    // host_context() is shared by every test, so the engine is closed and the flags reset to keep
    // one test's engine out of the next.
    if (context.main_engine != nullptr) lua_close(context.main_engine);
    context.main_engine = nullptr;
    context.loop_running = false;
    TempDirTest::TearDown();
  }
  // The main engine with `script` run in it.
  lua_State* engine(const char* script) {
    lua_State* L = luaL_newstate();
    luaL_openlibs(L);
    // The script must load cleanly before the state becomes the engine run_message calls.
    EXPECT_EQ(luaL_dostring(L, script), LUA_OK);
    host_context().main_engine = L;
    return L;
  }
};

TEST_F(RunMessageTest, WithoutEngineIsMinusTwoAndSilent) {
  EXPECT_EQ(run_message("{}", nullptr, nullptr), -2);
  EXPECT_EQ(log_text(), "");
}

TEST_F(RunMessageTest, DirectCallResults) {
  lua_State* L = engine(
      "function lcmd_runmsg(m)\n"
      "  LAST = m\n"
      "  if m == 'raise' then error('broken', 0) end\n"
      "  if m == 'text' then return nil, 'refused' end\n"
      "  if m == 'number' then return nil, 7 end\n"
      "  if m == 'table' then return 'x', {} end\n"
      "  return 'ok', nil\n"
      "end");
  struct Case {
    const char* message;
    int result;
    const char* log;
  };
  // A raised error, or a nil first result with a string or number second result, gives -1 and a
  // fatal line; anything else, even a table as second result, gives 0 and no log.
  const Case cases[] = {
      {"{\"subtype\":\"sys\"}", 0, ""},
      {"table", 0, ""},
      {"raise", -1, "[fatal][app_lcmd_runmsg]: pcall runmsg failed :broken"},
      {"text", -1, "[fatal][app_lcmd_runmsg]: runmsg return failed :refused"},
      {"number", -1, "[fatal][app_lcmd_runmsg]: runmsg return failed :7"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message);
    // Truncating the log for each case keeps each check to that case's own lines.
    std::ofstream(log_, std::ios::trunc);
    char sentinel[] = "untouched";
    char* reply = sentinel;
    EXPECT_EQ(run_message(c.message, &reply, nullptr), c.result);
    // Compared by address: the slot still points at sentinel.
    EXPECT_EQ(reply, sentinel) << "the direct route leaves the reply slot alone";
    // Each call leaves the Lua stack empty.
    EXPECT_EQ(lua_gettop(L), 0);
    lua_getglobal(L, "LAST");
    EXPECT_STREQ(lua_tostring(L, -1), c.message);
    lua_pop(L, 1);
    std::string log = log_text();
    if (c.log[0] == '\0') {
      EXPECT_EQ(log, "");
    } else {
      EXPECT_NE(log.find(c.log), std::string::npos) << log;
    }
  }
}

TEST_F(RunMessageTest, OnceTheLoopRunsTheEngineIsNotCalled) {
  lua_State* L = engine("function lcmd_runmsg(m) CALLED = true end");
  HostContext& context = host_context();
  context.tmppath = "/nonexistent-vireo-dir";
  // With the loop running, run_message takes the socket route instead of calling the engine;
  // tmppath names a missing directory, so it fails with -1 and an allocated error text the caller
  // frees.
  context.loop_running = true;
  char* error = nullptr;
  EXPECT_EQ(run_message("{\"subtype\":\"sys\", \"action\":\"collect_memory\"}", nullptr, &error),
            -1);
  EXPECT_NE(error, nullptr) << "the cause reaches the error slot";
  free(error);
  EXPECT_NE(log_text().find("[error][app_lcmd_runmsg]: pcall runmsg failed\n"), std::string::npos);
  // CALLED is still nil, so the Lua function never ran.
  EXPECT_EQ(lua_getglobal(L, "CALLED"), LUA_TNIL);
  lua_pop(L, 1);
}

}  // namespace
