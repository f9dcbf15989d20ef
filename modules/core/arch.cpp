// c.arch: the identity the service is addressed by (device MAC, serial
// number, model string, interface version) and the PPPoE account, read from
// the operator library on every call.
#include "common/constants.h"
#include "common/log.h"
#include "modules/core/devinfo.h"
#include "modules/core/module.h"
#include "modules/openers.h"

namespace {

// get_pppoe(): the account, or "" when the library fails (not logged).
int larch_get_pppoe(lua_State* L) {
  char account[kPppoeTextSize];
  if (devinfo_pppoe(account) != 0) account[0] = '\0';
  lua_pushstring(L, account);
  return 1;
}

// init(): the identity table, or nothing when the library fails.
int larch_init(lua_State* L) {
  uint8_t mac[6];
  if (devinfo_device_mac(mac) != 0) {
    LOG_ERROR("larch_init", "failed to get sn from InformGetData_func");
    return 0;
  }
  char serial[kSerialTextSize];
  devinfo_format_serial(mac, serial);

  lua_createtable(L, 0, 5);
  lua_pushlstring(L, reinterpret_cast<const char*>(mac), sizeof mac);
  lua_setfield(L, -2, "mac");
  lua_pushcfunction(L, larch_get_pppoe);
  lua_setfield(L, -2, "get_pppoe");
  lua_pushstring(L, serial);
  lua_setfield(L, -2, "sn");
  lua_pushstring(L, kAccessCode);  // the model string is also the -O access code
  lua_setfield(L, -2, "oui");
  lua_pushstring(L, "2.3.4.5");
  lua_setfield(L, -2, "int_ver");
  return 1;
}

}  // namespace

int luaopen_c_arch(lua_State* L) {
  static const luaL_Reg functions[] = {{"init", larch_init}, {nullptr, nullptr}};
  return module_open(L, functions);
}
