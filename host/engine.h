// Interpreter engines: creation with every module, loading the application
// script ("init.bin" bundle or "init.lua"), the start calls lcmd_boot and
// lcmd_init, and the main engine's place in the host context.
#pragma once

#include <cstddef>
#include <lua.hpp>

// A fully equipped engine with the script of `script_dir` run and lcmd_init
// and lcmd_runmsg defined, or null (nothing logged beyond load errors).
// `prepare`, when given, runs (protected) once every module is registered and
// before the script: worker engines adjust their modules there.
lua_State* create_engine(const char* script_dir, lua_CFunction prepare = nullptr);

// 0, or -1 when the file is missing, undecodable, or fails to load or run.
int lcmd_load_file(lua_State* L, const char* script_dir);

// The whole file ("init.bin", else "init.lua") in a malloc'd buffer, or null;
// `name` receives the chosen file name. An "init.bin" that exists but cannot
// be read does not fall back to "init.lua".
char* read_script_file(const char* script_dir, size_t* length, const char** name);

// Calls lcmd_boot(tmppath, datapath); an absent path is passed as nil.
// 0, or -1 after logging.
int call_boot(lua_State* L, const char* tmppath, const char* datapath);

// Creates the main engine, calls lcmd_boot and lcmd_init(config_path,
// messages...) and stores the engine in the host context. 0 or -1.
int lcmd_init_all(const char* luapath, const char* tmppath, const char* datapath,
                  const char* config_path, int count, const char* const* messages);
