// The module table and the CENUM constants every engine receives.
#include "modules/registry.h"

#include <cstdint>

#include "common/constants.h"
#include "modules/openers.h"

namespace {

struct NamedConstant {
  const char* name;
  int32_t value;
};

// Return codes (the process exit statuses the daemon, the application and
// the supervisor share) and the codes of the application's reporting
// protocol, which the host only publishes. Ends with an empty name.
const NamedConstant kCenum[] = {
    {"APP_RETCODE_NORMAL", kCodeNormal},
    {"APP_RETCODE_ERROR", kCodeError},
    {"APP_RETCODE_UPDATE", kCodeUpdate},
    {"APP_RETCODE_UPDATE_LUA", kCodeUpdateLua},
    {"APP_RETCODE_UPDATE_SIG", kCodeUpdateSig},
    {"APP_RETCODE_RESTORE", kCodeRestore},
    {"APP_RETCODE_MEMORY_OVERLIMIT", kCodeMemoryOverlimit},
    {"APP_RETCODE_COMMAND_EXIT", kCodeCommandExit},
    {"COMM_BUSINESS_SN", 1},
    {"COMM_BUSINESS_OUI", 4},
    {"COMM_BUSINESS_IPv4_MAC", 7},
    {"COMM_BUSINESS_PPPOE_ACCOUNT", 8},
    {"COMM_ACTION_UPLOAD", 2},
    {"COMM_ACTION_RESULT_OK", 0x100},
    {"COMM_ACTION_RESULT_FAIL", 0x101},
    {"COMM_ACTION_RESULT_CKEY_ERROR", 0x102},
    {"COMM_ACTION_CKEY_GET", 0xFF},
    {"COMM_ACTION_COMMON_HEART", 0x200},
    {"COMM_ACTION_GZIP_ACTION", 0xFFFF},
    {"COMM_ACTION_DEVOPS_DPI_INIT", 0xF000 + 1},
    {"COMM_ACTION_DEVOPS_DPI_HEART", 0xF000 + 2},
    {"COMM_ACTION_DEVOPS_DPI_RESULT", 0xF000 + 3},
    {"COMM_ACTION_DEVOPS_DPI_DATA", 0xF000 + 4},
    {"COMM_ACTION_DEVOPS_DPI_REQUEST", 0xF000 + 5},
    {"COMM_ACTION_DEVOPS_DPI_SIGCOLLECT", 0xF000 + 6},
    {"COMM_ACTION_DEVOPS_DPI_ROUTE", 0xF000 + 7},
    {"COMM_ACTION_DEVOPS_DPI_SIGCOLLECTLIST", 0xF000 + 8},
    {"COMM_ACTION_DEVOPS_DPI_SIGCOLLECT_UPDATE", 0xF000 + 9},
    {"COMM_ACTION_UPLOAD_JSON", 0xF},
    {"COMM_ACTION_UPLOAD_MULTI_JSON", 0x1F},
    {"USERSPACE_ENGINE", 1},
    {"", 0},
};

// [-0, +1] the CENUM table.
int luaopen_cenum(lua_State* L) {
  lua_createtable(L, 0, static_cast<int>(sizeof kCenum / sizeof kCenum[0]) - 1);
  for (const NamedConstant* c = kCenum; c->name[0] != '\0'; ++c) {
    lua_pushinteger(L, c->value);
    lua_setfield(L, -2, c->name);
  }
  return 1;
}

// How an entry reaches the application.
enum class Reach {
  kGlobal,       // standard library: package.loaded and a global of its name
  kRequire,      // package.loaded only (luaL_requiref, global flag off)
  kGlobalValue,  // only a global of its name, holding the opener's result
  kPreload,      // package.preload: opened by the first require of its name
};

struct ModuleEntry {
  const char* name;
  lua_CFunction opener;
  Reach reach;
};

const ModuleEntry kModuleTable[] = {
    {"_G", luaopen_base, Reach::kGlobal},
    {LUA_LOADLIBNAME, luaopen_package, Reach::kGlobal},
    {LUA_COLIBNAME, luaopen_coroutine, Reach::kGlobal},
    {LUA_TABLIBNAME, luaopen_table, Reach::kGlobal},
    {LUA_IOLIBNAME, luaopen_io, Reach::kGlobal},
    {LUA_OSLIBNAME, luaopen_os, Reach::kGlobal},
    {LUA_STRLIBNAME, luaopen_string, Reach::kGlobal},
    {LUA_MATHLIBNAME, luaopen_math, Reach::kGlobal},
    {LUA_UTF8LIBNAME, luaopen_utf8, Reach::kGlobal},
    {LUA_DBLIBNAME, luaopen_debug, Reach::kGlobal},
    {"lfs", luaopen_lfs, Reach::kGlobal},
    {LUA_BITLIBNAME, luaopen_bit32, Reach::kGlobal},
    // Library modules.
    {"cjson", luaopen_cjson, Reach::kRequire},
    {"pcap", luaopen_pcap, Reach::kRequire},
    {"socket.core", luaopen_socket_core, Reach::kRequire},
    {"socket.unix", luaopen_socket_unix, Reach::kRequire},
    {"mime.core", luaopen_mime_core, Reach::kRequire},
#ifdef VIREO_WITH_PB
    {"pb", luaopen_pb, Reach::kRequire},
    // pb's sub-modules, opened only by engines that require them.
    {"pb.buffer", luaopen_pb_buffer, Reach::kPreload},
    {"pb.slice", luaopen_pb_slice, Reach::kPreload},
    {"pb.conv", luaopen_pb_conv, Reach::kPreload},
    {"pb.io", luaopen_pb_io, Reach::kPreload},
    {"pb.unsafe", luaopen_pb_unsafe, Reach::kPreload},
#endif
    {"CENUM", luaopen_cenum, Reach::kGlobalValue},
    // Core modules.
    {"c.kernel", luaopen_c_kernel, Reach::kRequire},
    {"c.regex", luaopen_c_regex, Reach::kRequire},
    {"c.sys", luaopen_c_sys, Reach::kRequire},
    {"c.thread", luaopen_c_thread, Reach::kRequire},
    {"c.time", luaopen_c_time, Reach::kRequire},
    {"c.file", luaopen_c_file, Reach::kRequire},
    // Security, identity and firewall modules.
    {"c.crypto", luaopen_c_crypto, Reach::kRequire},
    {"c.ssl", luaopen_c_ssl, Reach::kRequire},
    {"c.capi", luaopen_c_capi, Reach::kRequire},
    {"c.mnf", luaopen_c_mnf, Reach::kRequire},
    {"c.arch", luaopen_c_arch, Reach::kRequire},
    {"c.socket", luaopen_c_socket, Reach::kRequire},
    {nullptr, nullptr, Reach::kRequire},
};

}  // namespace

void open_engine_modules(lua_State* L) {
  for (const ModuleEntry* m = kModuleTable; m->name != nullptr; ++m) {
    if (m->reach == Reach::kGlobalValue) {
      lua_pushcfunction(L, m->opener);
      lua_call(L, 0, 1);
      lua_setglobal(L, m->name);
    } else if (m->reach == Reach::kPreload) {
      luaL_getsubtable(L, LUA_REGISTRYINDEX, LUA_PRELOAD_TABLE);
      lua_pushcfunction(L, m->opener);
      lua_setfield(L, -2, m->name);
      lua_pop(L, 1);
    } else {
      luaL_requiref(L, m->name, m->opener, m->reach == Reach::kGlobal);
      lua_pop(L, 1);
    }
  }
}
