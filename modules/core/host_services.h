// What the native modules need from the program that embeds them, as one
// record of functions (in the manner of LuaSocket's t_io): the program fills
// it in once before its first engine, the modules only call through it. So
// modules never include the program's headers, and a test can install a fake
// host instead of standing up a daemon.
//
// Until a program installs its record, a built-in one answers as a program
// without a host would: no engines, no messages (-2), no running loop,
// bundle version 0.
#pragma once

#include <stdint.h>

#include <lua.hpp>

struct HostServices {
  // A new engine for a worker thread: every module registered, then
  // `prepare` (when given) run protected, then the application loaded from
  // the main engine's script directory. Null when it cannot be made (nothing
  // logged; the caller reports).
  lua_State* (*new_engine)(lua_CFunction prepare);
  // The application's lcmd_boot in `engine` with the program's temporary
  // and data directories. 0, or -1 after logging.
  int (*boot_engine)(lua_State* engine);
  // One JSON message to the application (run_message): 0, -1 on failure, -2
  // without a main loop or main engine. A present reply slot receives the
  // reply (malloc'd) when the message travelled over the local socket; the
  // error slot the socket failure's cause.
  int (*run_message)(const char* message, char** reply_slot, char** error_slot);
  // True once the main loop runs: from then on messages travel over the
  // local socket, and no other thread may enter the main engine.
  bool (*loop_running)();
  // Bytes 16..19 of the last script bundle loaded, in file order (memcpy'd
  // into the integer); 0 after a plain script.
  uint32_t (*bundle_version)();
};

// Installs `services` (kept, not copied; it must outlive every engine).
// Storing the same record again is harmless; any thread may read it after.
void set_host_services(const HostServices* services);

// The installed record, or the built-in one.
const HostServices& host_services();
