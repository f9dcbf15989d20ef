// The daemon's process-wide record. Paths are written by the initial thread
// before any other thread exists and only read afterwards; loop_running is
// set once by the main-loop thread and read by any thread. The record lives
// until the process is gone (it is never destroyed, not even by exit()).
#pragma once

#include <atomic>
#include <cstdint>
#include <lua.hpp>
#include <string>

struct HostContext {
  std::string luapath;
  std::string tmppath;
  std::string datapath;
  bool has_datapath = false;
  lua_State* main_engine = nullptr;
  // Bytes 16..19 of the last "init.bin" loaded, in file order (memcpy'd into
  // the integer); every engine load may write it, hence atomic.
  std::atomic<uint32_t> bundle_version{0};
  std::atomic<bool> loop_running{false};
  lua_State* console_engine = nullptr;
};

HostContext& host_context();

// Hands the native modules the daemon's services (a new worker engine,
// run_message, loop state, bundle version), answered from this record.
// Called before every engine is made; installing again changes nothing.
void install_host_services();
