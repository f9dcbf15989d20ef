// pb.slice on hostile bytes: every format character and enter() over inputs
// that sit at the very end of an exact-size heap block, so that any read
// past the data is an AddressSanitizer report under scripts/leak-gate.
// Errors must come back as Lua errors, never as a crash.
#include "modules/protobuf/pb_slice.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <string.h>

#include <lua.hpp>
#include <random>
#include <string>
#include <vector>

#include "modules/openers.h"

namespace {

// Walks the slice `s` (global) with every format, entering every
// length-delimited value it finds, in protected calls. Returns the count of
// values read; errors are expected and counted as nothing.
const char kWalker[] = R"(
local slice, s = ...
local read = 0
local function walk(depth)
  while #s > 0 do
    local pos = s:unpack("@")
    for f in ("vdqsbfFijuxyIJUXY"):gmatch(".") do
      local ok, v = pcall(s.unpack, s, f)
      if ok and v ~= nil then read = read + 1 end
      s:unpack("*", pos)
    end
    pcall(s.unpack, s, "c", #s + 1)
    pcall(s.unpack, s, "+c", -1, 1)
    if depth < 8 and pcall(s.enter, s) then
      walk(depth + 1)
      s:leave()
    elseif not pcall(s.unpack, s, "v") then
      s:unpack("+", 1)
    end
  end
end
walk(0)
for n = -3, 3 do s:level(n) end
local _ = s:result(-2), s:tohex(2, -1), s:result(5, 1)
return read
)";

class PbSliceHostile : public ::testing::Test {
 protected:
  void SetUp() override {
    L_ = luaL_newstate();
    luaL_openlibs(L_);
    luaL_requiref(L_, "pb.slice", luaopen_pb_slice, 0);
    lua_pop(L_, 1);
    ASSERT_EQ(luaL_loadstring(L_, kWalker), LUA_OK);
    lua_setglobal(L_, "walker");
  }
  void TearDown() override { lua_close(L_); }

  // Walks `bytes` copied to the end of a block of exactly their size.
  void walk(const std::string& bytes) {
    char* block = static_cast<char*>(malloc(bytes.empty() ? 1 : bytes.size()));
    memcpy(block, bytes.data(), bytes.size());
    lua_getglobal(L_, "walker");
    lua_getglobal(L_, "require");
    lua_pushstring(L_, "pb.slice");
    lua_call(L_, 1, 1);
    pb_push_unowned_slice(L_, block, bytes.size());
    int status = lua_pcall(L_, 2, 1, 0);
    EXPECT_EQ(status, LUA_OK) << lua_tostring(L_, -1);
    lua_pop(L_, 1);
    lua_gc(L_, LUA_GCCOLLECT, 0);  // the slice goes before its memory
    free(block);
  }

  lua_State* L_ = nullptr;
};

TEST_F(PbSliceHostile, CraftedInputsRaiseNoFault) {
  const std::vector<std::string> inputs = {
      "",
      std::string("\x80", 1),                      // varint cut short
      std::string(10, '\xff'),                     // varint of 10 continuation bytes
      std::string(11, '\xff') + "\x01",            // longer than any varint
      "\x0a\x7f",                                  // bytes longer than the data
      "\x0a\xff\xff\xff\xff\x0f",                  // length of 4 GiB
      "\x0a\xff\xff\xff\xff\xff\xff\xff\xff\x7f",  // length near 2^63
      "\x12\x02\x0a\x05",                          // inner length past the outer view
      "\x01\x02\x03",                              // fixed values cut short
      "\x0a\x00\x0a\x01",                          // empty value, then one cut short
      std::string("\x0a\x03\x0a\x01\x0a", 5),      // nested, inner cut at the edge
  };
  for (const std::string& input : inputs) {
    SCOPED_TRACE(testing::PrintToString(input));
    walk(input);
  }
}

TEST_F(PbSliceHostile, RandomInputsRaiseNoFault) {
  std::mt19937 rng(20261213);
  for (int i = 0; i < 600; ++i) {
    std::string input(rng() % 24, '\0');
    for (char& c : input) {
      // Mostly small lengths and tags, so that enter() goes deep.
      c = static_cast<char>(rng() % 3 == 0 ? rng() % 256 : rng() % 16);
    }
    walk(input);
  }
}

}  // namespace
