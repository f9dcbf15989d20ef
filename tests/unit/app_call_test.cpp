// app_call, the one road into the application's lcmd_* functions: each
// failure gives exactly one log line in its form, the stack is left as found.
#include "modules/core/app_call.h"

#include <gtest/gtest.h>

#include <string>

#include "tests/unit/test_support.h"

namespace {

const char kApp[] = R"(
function raise_text() error("broken", 0) end
function raise_table() error({}) end
function answer_text() return "refused" end
function answer_nothing() end
function echo(a, b) LAST = tostring(a) .. "," .. tostring(b) end
function handler(e) return "handled: " .. tostring(e) end
)";

// Each test gets a fresh interpreter with the standard libraries and kApp loaded, and logging at
// debug level into the temporary directory's log file, so log_text sees only what app_call wrote.
class AppCallTest : public TempDirTest {
 protected:
  void SetUp() override {
    TempDirTest::SetUp();
    log_to_file("debug");
    L_ = luaL_newstate();
    luaL_openlibs(L_);
    ASSERT_EQ(luaL_dostring(L_, kApp), LUA_OK);
  }
  void TearDown() override {
    lua_close(L_);
    TempDirTest::TearDown();
  }
  lua_State* L_ = nullptr;
};

// The cases pin the message forms: with the fourth field set the "pcall " prefix is dropped, a
// raised table shows as "(error object is a table value)", a named handler rewrites the message,
// and a returned string is a failure only when the sixth field is set (the same call succeeds
// silently without it).
TEST_F(AppCallTest, EachFailureLogsOneLineInItsForm) {
  struct Case {
    AppCall call;
    int result;
    const char* line;  // after the time stamp; "" for none
  } cases[] = {
      {{"raise_text", "t", "raise_text", false, 0, false, nullptr},
       -1,
       "[fatal][t]: pcall raise_text failed :broken\n"},
      {{"raise_text", "t", "lcmd_boot", true, 0, false, nullptr},
       -1,
       "[fatal][t]: lcmd_boot failed :broken\n"},
      {{"raise_table", "t", "runmsg", false, 0, false, nullptr},
       -1,
       "[fatal][t]: pcall runmsg failed :(error object is a table value)\n"},
      {{"raise_text", "t", "lcmd_loop", false, 0, false, "handler"},
       -1,
       "[fatal][t]: pcall lcmd_loop failed :handled: broken\n"},
      {{"no_such_function", "t", "x", false, 0, false, nullptr},
       -1,
       "[fatal][t]: pcall x failed :attempt to call a nil value\n"},
      {{"answer_text", "t", "lcmd_init", false, 1, true, nullptr},
       -1,
       "[fatal][t]: lcmd_init return failed :refused\n"},
      {{"answer_text", "t", "lcmd_init", false, 1, false, nullptr}, 0, ""},
      {{"answer_nothing", "t", "lcmd_init", false, 2, true, nullptr}, 0, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.call.function);
    // Removing the log before each case makes log_text show this case's output alone.
    unlink(log_.c_str());
    // A sentinel value below the call: afterwards the stack must hold exactly this one value, so
    // app_call neither pops the caller's values nor leaves results or error text behind.
    lua_pushliteral(L_, "below");
    EXPECT_EQ(app_call(L_, c.call, 0, nullptr), c.result);
    EXPECT_EQ(lua_gettop(L_), 1);
    lua_settop(L_, 0);
    std::string log = log_text();
    if (c.line[0] == '\0') {
      EXPECT_EQ(log, "");
    } else {
      ASSERT_GT(log.size(), 21u) << log;
      // Comparing the whole remainder also proves there is exactly one line.
      EXPECT_EQ(log.substr(21), c.line);  // one line, after "[YYYY-MM-DD hh:mm:ss]"
    }
  }
}

// A null entry in the argument array must reach the Lua function as nil, so echo records "a,nil"
// with the count of two still including it.
TEST_F(AppCallTest, NullArgumentsArriveAsNil) {
  const AppCall echo = {"echo", "t", "echo", false, 0, false, nullptr};
  const char* const args[] = {"a", nullptr};
  EXPECT_EQ(app_call(L_, echo, 2, args), 0);
  lua_getglobal(L_, "LAST");
  EXPECT_STREQ(lua_tostring(L_, -1), "a,nil");
  lua_pop(L_, 1);
}

}  // namespace
