// The interactive console (-i): a read-evaluate-print loop on the main
// engine, run on the initial thread before the main loop starts.
#pragma once

#include <lua.hpp>

// Reads statements from standard input and runs them until end of input.
void run_console(lua_State* L);
