// c.regex reports its failures only in the log; the Lua side sees nil.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <string>

#include "common/log.h"
#include "modules/openers.h"
#include "tests/unit/test_support.h"

namespace {

using Regex = TempDirTest;

// In every case match must return nil. The log then holds the expected text or, for an empty
// expectation, nothing at all.
TEST_F(Regex, FailuresAreLoggedUnderLregexMatch) {
  log_to_file("error");
  lua_State* L = luaL_newstate();
  luaL_openlibs(L);
  luaL_requiref(L, "c.regex", luaopen_c_regex, 0);
  lua_setglobal(L, "regex");
  struct Case {
    const char* subject;
    const char* pattern;
    const char* log;
  };
  const Case cases[] = {
      {"abc123", "[0-9]+", "[error][lregex_match]: regcomp ([0-9]+) failed: re_nsub is 0\n"},
      {"abc", "(", "[error][lregex_match]: regcomp (() failed: "},
      {"abc", "(x*)", ""},
      {"abc", "(z)", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.pattern);
    // The log is emptied before each case, so a line from an earlier case cannot satisfy a later
    // one.
    write_file(log_, "");
    lua_getglobal(L, "regex");
    lua_getfield(L, -1, "match");
    lua_pushstring(L, c.subject);
    lua_pushstring(L, c.pattern);
    ASSERT_EQ(lua_pcall(L, 2, 1, 0), LUA_OK);
    EXPECT_TRUE(lua_isnil(L, -1));
    lua_settop(L, 0);
    std::string log = log_text();
    // An empty expectation means that nothing may be logged, whether or not the pattern matched.
    if (c.log[0] == '\0') {
      EXPECT_EQ(log, "");
    } else {
      EXPECT_NE(log.find(c.log), std::string::npos) << log;
    }
  }
  lua_close(L);
}

}  // namespace
