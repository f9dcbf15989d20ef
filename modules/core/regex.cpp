// c.regex: the first parenthesised group of a POSIX extended regular
// expression match. The pattern is compiled on every call (no cache).
#include <regex.h>

#include "common/log.h"
#include "modules/core/module.h"
#include "modules/openers.h"

namespace {

struct GroupSpan {
  regoff_t start;
  regoff_t length;
};

// Group 1 of the first match of `pattern` in `subject`; false on no match,
// an empty or absent group, or a failure (logged).
bool match_group(const char* subject, const char* pattern, GroupSpan* span) {
  regex_t re;
  char reason[256];
  int status = regcomp(&re, pattern, REG_EXTENDED);
  if (status != 0) {
    regerror(status, &re, reason, sizeof reason);
    LOG_ERROR("lregex_match", "regcomp (%s) failed: %s", pattern, reason);
    return false;
  }
  bool found = false;
  if (re.re_nsub == 0) {
    LOG_ERROR("lregex_match", "regcomp (%s) failed: re_nsub is 0", pattern);
  } else {
    regmatch_t match[2];
    status = regexec(&re, subject, 2, match, 0);
    if (status == 0) {
      span->start = match[1].rm_so;
      span->length = match[1].rm_eo - match[1].rm_so;
      found = span->start != -1 && span->length > 0;
    } else if (status != REG_NOMATCH) {
      regerror(status, &re, reason, sizeof reason);
      LOG_ERROR("lregex_match", "regexec (%s) failed: %s", subject, reason);
    }
  }
  regfree(&re);
  return found;
}

// match(subject, pattern) -> group 1 text or nil.
int lregex_match(lua_State* L) {
  if (lua_gettop(L) != 2) return 0;
  const char* subject = luaL_checkstring(L, 1);
  const char* pattern = luaL_checkstring(L, 2);
  GroupSpan span{};
  if (!match_group(subject, pattern, &span)) {
    lua_pushnil(L);
    return 1;
  }
  lua_pushlstring(L, subject + span.start, static_cast<size_t>(span.length));
  return 1;
}

const luaL_Reg kFunctions[] = {
    {"match", lregex_match},
    {nullptr, nullptr},
};

}  // namespace

int luaopen_c_regex(lua_State* L) { return module_open(L, kFunctions); }
