// LuaSocket in worker engines, made to end its waits when the worker is asked
// to stop (c.thread cancel). LuaSocket's own loops retry poll, select and
// nanosleep after a signal, so a worker blocked there would sleep on through
// a stop request. socket_stop_install, run while a worker's engine is made
// (before the application's script, so that no reference to the originals
// escapes), replaces in that engine:
//  - socket.sleep and socket.select by versions that wait in
//    thread_stop_ppoll/_pselect (common/thread_stop.h), which a stop request
//    interrupts; select still has LuaSocket's select build its results, by
//    calling it without a wait;
//  - the methods of LuaSocket's objects that wait for a peer (receive,
//    receivefrom, send, sendto, accept, connect) by closures that name the
//    object's socket to thread_stop_wait_on around LuaSocket's own method: a
//    stop request swaps a dead socket in and the method's wait ends.
// Each is a stop point on entry and after its wait (worker_stop_point), so the
// worker never sees a wait that the stop request cut short.
#pragma once

#include <lua.hpp>

// The `prepare` step of create_engine for worker engines.
int socket_stop_install(lua_State* L);
