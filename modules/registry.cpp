// Module registration for every engine (main, worker, unit-test).
#include "modules/registry.h"

#include <cstdint>

#include "modules/openers.h"

// Openers of Debian's Lua libraries; their headers are C without linkage
// guards, so they are declared here.
extern "C" {
int luaopen_cjson(lua_State* L);
int luaopen_socket_core(lua_State* L);
int luaopen_socket_unix(lua_State* L);
int luaopen_mime_core(lua_State* L);
}

void register_module(lua_State* L, const char* name, lua_CFunction opener) {
  luaL_requiref(L, name, opener, 0);
}

void open_library_modules(lua_State* L) {
  register_module(L, "cjson", luaopen_cjson);
  // Packet capture binding (modules/security/pcap.cpp).
  register_module(L, "pcap", luaopen_pcap);
  register_module(L, "socket.core", luaopen_socket_core);
  register_module(L, "socket.unix", luaopen_socket_unix);
  register_module(L, "mime.core", luaopen_mime_core);
  // Protocol buffers (modules/protobuf/); optional in the build.
#ifdef VIREO_WITH_PB
  register_module(L, "pb", luaopen_pb);
#endif
}

namespace {

struct NamedConstant {
  const char* name;
  int32_t value;
};

// Return codes (the process exit statuses the daemon, the application and
// the supervisor share) and the codes of the application's reporting
// protocol, which the host only publishes. Ends with an empty name.
const NamedConstant kCenum[] = {
    {"APP_RETCODE_NORMAL", 128},
    {"APP_RETCODE_ERROR", 129},
    {"APP_RETCODE_UPDATE", 130},
    {"APP_RETCODE_UPDATE_LUA", 131},
    {"APP_RETCODE_UPDATE_SIG", 132},
    {"APP_RETCODE_RESTORE", 160},
    {"APP_RETCODE_MEMORY_OVERLIMIT", 180},
    {"APP_RETCODE_COMMAND_EXIT", 181},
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

}  // namespace

void install_cenum(lua_State* L) {
  lua_createtable(L, 0, static_cast<int>(sizeof kCenum / sizeof kCenum[0]) - 1);
  for (const NamedConstant* c = kCenum; c->name[0] != '\0'; ++c) {
    lua_pushinteger(L, c->value);
    lua_setfield(L, -2, c->name);
  }
  lua_setglobal(L, "CENUM");
}

void open_core_modules(lua_State* L) {
  register_module(L, "c.kernel", luaopen_c_kernel);
  register_module(L, "c.regex", luaopen_c_regex);
  register_module(L, "c.sys", luaopen_c_sys);
  register_module(L, "c.thread", luaopen_c_thread);
  register_module(L, "c.time", luaopen_c_time);
  register_module(L, "c.file", luaopen_c_file);
}
