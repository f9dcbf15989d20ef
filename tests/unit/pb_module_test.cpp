// Fault injection for the pb module: Lua memory errors longjmp out of
// encode and decode at every allocation; the state must stay usable and, once
// closed, hold nothing (the AddressSanitizer build reports leaks). Engines in
// different threads work independently.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <lua.hpp>
#include <string>
#include <thread>

#ifdef VIREO_WITH_PB
#include <google/protobuf/descriptor.pb.h>
#include <google/protobuf/text_format.h>

#include "modules/openers.h"

namespace {

// A recursive message with an int64, a repeated string and a map.
const char kSchema[] = R"(
  name: "t.proto" package: "t" syntax: "proto3"
  message_type {
    name: "M"
    field { name: "id" number: 1 type: TYPE_INT64 label: LABEL_OPTIONAL }
    field { name: "tags" number: 2 type: TYPE_STRING label: LABEL_REPEATED }
    field { name: "child" number: 3 type: TYPE_MESSAGE type_name: ".t.M" label: LABEL_OPTIONAL }
    field { name: "counts" number: 4 type: TYPE_MESSAGE type_name: ".t.M.CountsEntry"
            label: LABEL_REPEATED }
    nested_type {
      name: "CountsEntry" options { map_entry: true }
      field { name: "key" number: 1 type: TYPE_STRING label: LABEL_OPTIONAL }
      field { name: "value" number: 2 type: TYPE_INT32 label: LABEL_OPTIONAL }
    }
  })";

const char kRoundTrip[] = R"(
  local pb = require "pb"
  local m = {id = 1 << 40, tags = {"a", "b", "c"}, counts = {x = 1, y = 2, z = 3},
             child = {id = 2, tags = {"d"}, child = {counts = {w = 4}}}}
  local bytes = pb.encode("t.M", m)
  local back = pb.decode("t.M", bytes)
  assert(back.child.child.counts.w == 4 and back.tags[3] == "c" and back.id == 1 << 40)
  for name in pb.fields("t.M") do assert(pb.field("t.M", name)) end
  return #bytes
)";

std::string descriptor_set() {
  google::protobuf::FileDescriptorSet set;
  EXPECT_TRUE(google::protobuf::TextFormat::ParseFromString(kSchema, set.add_file()));
  return set.SerializeAsString();
}

// Lua allocator that refuses to grow any block once its budget is spent.
struct Budget {
  long left = -1;  // negative: unlimited
};

void* budget_alloc(void* ud, void* block, size_t old_size, size_t new_size) {
  Budget* budget = static_cast<Budget*>(ud);
  if (new_size == 0) {
    free(block);
    return nullptr;
  }
  if (block != nullptr && new_size <= old_size) return realloc(block, new_size);
  if (budget->left == 0) return nullptr;
  if (budget->left > 0) --budget->left;
  return realloc(block, new_size);
}

lua_State* new_engine(Budget* budget, const std::string& set) {
  lua_State* L = lua_newstate(budget_alloc, budget);
  luaL_openlibs(L);
  luaL_requiref(L, "pb", luaopen_pb, 0);
  lua_getfield(L, -1, "load");
  lua_pushlstring(L, set.data(), set.size());
  lua_call(L, 1, 1);
  EXPECT_TRUE(lua_toboolean(L, -1));
  lua_settop(L, 0);
  return L;
}

int run(lua_State* L, const char* chunk) {
  int status = luaL_loadstring(L, chunk);
  if (status == LUA_OK) status = lua_pcall(L, 0, 1, 0);
  lua_settop(L, 0);
  return status;
}

TEST(PbModule, MemoryErrorsAtEveryAllocationLeaveNothingBehind) {
  std::string set = descriptor_set();
  Budget budget;
  lua_State* L = new_engine(&budget, set);
  int failures = 0;
  for (long allowed = 0; allowed < 5000; ++allowed) {
    budget.left = allowed;
    int status = run(L, kRoundTrip);
    budget.left = -1;
    if (status == LUA_OK) break;
    ASSERT_EQ(status, LUA_ERRMEM) << "after " << allowed << " allocations";
    ++failures;
  }
  EXPECT_GT(failures, 20);
  lua_gc(L, LUA_GCCOLLECT, 0);
  EXPECT_EQ(run(L, kRoundTrip), LUA_OK) << "the state still works";
  lua_close(L);
}

TEST(PbModule, EnginesInThreadsAreIndependent) {
  std::string set = descriptor_set();
  auto work = [&set](bool clear_midway) {
    Budget budget;
    lua_State* L = new_engine(&budget, set);
    for (int i = 0; i < 200; ++i) {
      if (clear_midway && i == 100) {
        // Clearing one engine's types leaves the other's alone.
        EXPECT_EQ(run(L, "require('pb').clear()"), LUA_OK);
        EXPECT_NE(run(L, kRoundTrip), LUA_OK);
        break;
      }
      EXPECT_EQ(run(L, kRoundTrip), LUA_OK);
    }
    lua_close(L);
  };
  std::thread a(work, true);
  std::thread b(work, false);
  a.join();
  b.join();
}

}  // namespace

#else

TEST(PbModule, NotBuilt) { GTEST_SKIP() << "pb module not built (VIREO_WITH_PB=OFF)"; }

#endif
