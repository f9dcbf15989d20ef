// Fault injection for the pb module: Lua memory errors longjmp out of
// load, encode and decode (hooks on) at every allocation; the state must stay usable and, once
// closed, hold nothing (the AddressSanitizer build reports leaks). Engines in
// different threads work independently.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <string.h>

#include <lua.hpp>
#include <string>
#include <thread>

#ifdef VIREO_WITH_PB
#include "modules/openers.h"
#include "modules/protobuf/pb_wire.h"

namespace {

// Serialized descriptor pieces, written with our own wire writer.
struct Bytes {
  std::string data;
  Bytes& text(uint32_t number, const std::string& value) { return bytes(number, value); }
  Bytes& bytes(uint32_t number, const std::string& value) {
    PbWriter w;
    pb_writer_init(&w);
    pb_write_tag(&w, number, kPbWireBytes);
    pb_write_bytes(&w, value.data(), value.size());
    data.append(w.data, w.size);
    pb_writer_free(&w);
    return *this;
  }
  Bytes& number(uint32_t field, uint64_t value) {
    PbWriter w;
    pb_writer_init(&w);
    pb_write_tag(&w, field, kPbWireVarint);
    pb_write_varint(&w, value);
    data.append(w.data, w.size);
    pb_writer_free(&w);
    return *this;
  }
};

// FieldDescriptorProto: name 1, number 3, label 4, type 5, type_name 6.
std::string field(const char* name, int number, int label, int type, const char* type_name = "") {
  Bytes f;
  f.text(1, name).number(3, number).number(4, label).number(5, type);
  if (type_name[0] != '\0') f.text(6, type_name);
  return f.data;
}

// A recursive proto3 message with an int64, a repeated string and a map.
std::string descriptor_set() {
  Bytes entry;
  entry.text(1, "CountsEntry")
      .bytes(2, field("key", 1, 1, 9))
      .bytes(2, field("value", 2, 1, 5))
      .bytes(7, Bytes().number(7, 1).data);  // options: map_entry
  Bytes message;
  message.text(1, "M")
      .bytes(2, field("id", 1, 1, 3))
      .bytes(2, field("tags", 2, 3, 9))
      .bytes(2, field("child", 3, 1, 11, ".t.M"))
      .bytes(2, field("counts", 4, 3, 11, ".t.M.CountsEntry"))
      .bytes(3, entry.data);
  Bytes file;
  file.text(1, "t.proto").text(2, "t").bytes(4, message.data).text(12, "proto3");
  return Bytes().bytes(1, file.data).data;
}

const char kRoundTrip[] = R"(
  local pb = require "pb"
  if SET then  -- a fresh state loaded from the set, hooks on
    pb.state(nil)
    assert(pb.load(SET))
    pb.option("enable_hooks")
    pb.hook("t.M", function(t) t.hooked = true end)
  end
  local m = {id = 1 << 40, tags = {"a", "b", "c"}, counts = {x = 1, y = 2, z = 3},
             child = {id = 2, tags = {"d"}, child = {counts = {w = 4}}}}
  local bytes = pb.encode("t.M", m)
  local back = pb.decode("t.M", bytes)
  assert(back.child.child.counts.w == 4 and back.tags[3] == "c" and back.id == 1 << 40)
  for name in pb.fields("t.M") do assert(pb.field("t.M", name)) end
  return #bytes
)";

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

// Runs a chunk; a native buffer that could not grow raises "not enough
// memory" as a plain error, which counts as a memory error here.
int run(lua_State* L, const char* chunk) {
  int status = luaL_loadstring(L, chunk);
  if (status == LUA_OK) status = lua_pcall(L, 0, 1, 0);
  if (status == LUA_ERRRUN && lua_type(L, -1) == LUA_TSTRING &&
      strstr(lua_tostring(L, -1), "not enough memory") != nullptr) {
    status = LUA_ERRMEM;
  }
  lua_settop(L, 0);
  return status;
}

TEST(PbModule, MemoryErrorsAtEveryAllocationLeaveNothingBehind) {
  std::string set = descriptor_set();
  Budget budget;
  lua_State* L = new_engine(&budget, set);
  lua_pushlstring(L, set.data(), set.size());
  lua_setglobal(L, "SET");  // load and hooks inside the failing runs too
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
