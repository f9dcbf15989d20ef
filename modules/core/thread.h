// Worker threads of the application (c.thread): each worker is a detached
// thread with an engine of its own, loaded from the main engine's script
// directory. Workers and the main engine exchange texts through one
// process-wide queue (c.thread msgsend/msgrecv).
#pragma once

#include <stdint.h>

#include <lua.hpp>

// Starts a worker for `message` (malloc'd; ownership passes to the worker,
// or it is freed here on failure). The worker's id, or 0 when no thread could
// be created (logged under "lcmd_run_thread").
uint32_t lcmd_run_thread(char* message);

// Enters the calling thread in the registry of live threads that isalive and
// cancel know: the daemon's initial and main-loop threads, ut's thread. Such
// a thread can be seen but not cancelled. Leave before the thread ends.
void thread_enter_host();
void thread_leave_host();

// A stop point: ends the calling worker here, its clean-up running, when it
// has been asked to stop (c.thread cancel) while it runs its messages;
// returns otherwise (and on any other thread). Only for places whose native
// frames, down to the worker's entry, hold nothing but Lua-owned state: a
// Lua hook, a lua_CFunction that owns nothing yet.
void worker_stop_point();

// Sends the current log settings to a worker engine as a set_log message.
void thread_set_log(lua_State* L);

// Asks the main engine for the master configuration and hands the reply to
// the worker engine. Skipped while the main loop is not running: before that
// the main engine may only be entered from the thread that owns it.
void thread_sync_conf(lua_State* L);
