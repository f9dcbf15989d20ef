// Worker threads of the application (c.thread): each worker is a detached
// thread with an engine of its own, loaded from the main engine's script
// directory. Workers and the main engine exchange texts through one
// process-wide queue (c.thread msgsend/msgrecv).
#pragma once

#include <lua.hpp>

#include <stdint.h>

// Starts a worker for `message` (malloc'd; ownership passes to the worker,
// or it is freed here on failure). The worker's id, or 0 when no thread could
// be created (logged under "lcmd_run_thread").
uint32_t lcmd_run_thread(char* message);

// Sends the current log settings to a worker engine as a set_log message.
void thread_set_log(lua_State* L);

// Asks the main engine for the master configuration and hands the reply to
// the worker engine. Skipped while the main loop is not running: before that
// the main engine may only be entered from the thread that owns it.
void thread_sync_conf(lua_State* L);
