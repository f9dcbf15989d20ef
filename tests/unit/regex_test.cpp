// c.regex reports its failures only in the log; the Lua side sees nil.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <string>

#include "common/log.h"
#include "modules/openers.h"

namespace {

TEST(Regex, FailuresAreLoggedUnderLregexMatch) {
  char path[] = "/tmp/vireo-regexlogXXXXXX";
  int fd = mkstemp(path);
  ASSERT_GE(fd, 0);
  close(fd);
  set_log_level("error", path);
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
    std::ofstream(path, std::ios::trunc);
    lua_getglobal(L, "regex");
    lua_getfield(L, -1, "match");
    lua_pushstring(L, c.subject);
    lua_pushstring(L, c.pattern);
    ASSERT_EQ(lua_pcall(L, 2, 1, 0), LUA_OK);
    EXPECT_TRUE(lua_isnil(L, -1));
    lua_settop(L, 0);
    std::ifstream in(path);
    std::stringstream log;
    log << in.rdbuf();
    if (c.log[0] == '\0') {
      EXPECT_EQ(log.str(), "");
    } else {
      EXPECT_NE(log.str().find(c.log), std::string::npos) << log.str();
    }
  }
  lua_close(L);
  set_log_level("fatal", nullptr);
  unlink(path);
}

}  // namespace
