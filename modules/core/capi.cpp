// c.capi: the operator library's full device record, with its stations, as
// a table of texts. The record is read inside a protected call so that it
// goes back to the library exactly once even when Lua raises while the table
// is being built.
#include <string.h>

#include "common/log.h"
#include "modules/core/devinfo.h"
#include "modules/core/module.h"
#include "modules/core/sys_net_core.h"
#include "modules/openers.h"

namespace {

// Each helper sets one field of the table on top of the stack [-0, +0].
// The number buffer belongs to the call, never to the module.

void set_text(lua_State* L, const char* key, const char* field, size_t width) {
  set_text_field(L, key, field, devinfo_text_length(field, width));
}

void set_i32(lua_State* L, const char* key, int32_t value) {
  char text[kNumberTextSize];
  devinfo_format_i32(value, text);
  set_text_field(L, key, text);
}

void set_u64(lua_State* L, const char* key, uint64_t value) {
  char text[kNumberTextSize];
  devinfo_format_u64(value, text);
  set_text_field(L, key, text);
}

void set_tenths(lua_State* L, const char* key, double value) {
  char text[kNumberTextSize];
  devinfo_format_tenths(value, text);
  set_text_field(L, key, text);
}

void set_mac(lua_State* L, const char* key, const uint8_t mac[6]) {
  set_text_field(L, key, format_mac(mac).text);
}

#define SET_TEXT(L, s, field) set_text((L), #field, (s).field, sizeof((s).field))

// [-0, +1] the table of one station, in the record's field order.
void push_station(lua_State* L, const StationRecord& s) {
  lua_createtable(L, 0, 21);
  set_i32(L, "StaOnlineTime", s.StaOnlineTime);
  SET_TEXT(L, s, szStaName);
  SET_TEXT(L, s, pszStaType);
  set_mac(L, "szStaMac", s.szStaMac);
  SET_TEXT(L, s, szStaIP);
  SET_TEXT(L, s, szStaBrand);
  SET_TEXT(L, s, szStaOS);
  set_i32(L, "StaWIFIIntensity", s.StaWIFIIntensity);
  set_i32(L, "StaSpeed", s.StaSpeed);
  set_u64(L, "StaRecvTraffic", s.StaRecvTraffic);
  set_u64(L, "StaSendTraffic", s.StaSendTraffic);
  set_i32(L, "status", s.status);
  SET_TEXT(L, s, szRadioType);
  SET_TEXT(L, s, szWifiProtocol);
  set_i32(L, "connectionType", s.connectionType);
  set_i32(L, "usBandwidth", s.usBandwidth);
  set_i32(L, "dsBandwidth", s.dsBandwidth);
  set_i32(L, "usGuaranteeBandwidth", s.usGuaranteeBandwidth);
  set_i32(L, "dsGuaranteeBandwidth", s.dsGuaranteeBandwidth);
  set_i32(L, "upSpeed", s.upSpeed);
  set_i32(L, "downSpeed", s.downSpeed);
}

// Protected step: argument 1 is the record (light userdata); result the
// device table. Stations go under their MAC texts, so a later station with
// the same address replaces an earlier one.
int push_device(lua_State* L) {
  const auto& r = *static_cast<const DeviceInfoRecord*>(lua_touserdata(L, 1));
  lua_createtable(L, 0, 14);
  SET_TEXT(L, r, pppoe);
  set_tenths(L, "ponTXPower", r.ponTXPower);
  set_tenths(L, "ponRXPower", r.ponRXPower);
  set_mac(L, "szDeviceMac", r.szDeviceMac);
  set_i32(L, "onlineTime", r.onlineTime);
  set_u64(L, "recvTraffic", r.recvTraffic);
  set_u64(L, "sendTraffic", r.sendTraffic);
  set_u64(L, "sendSpeed", r.sendSpeed);
  set_u64(L, "recvSpeed", r.recvSpeed);
  set_i32(L, "cpuRate", r.cpuRate);
  set_i32(L, "memRate", r.memRate);
  char lan[kLanMacTextSize];
  devinfo_format_lan_macs(r.szDeviceLanMac, lan);
  set_text_field(L, "szDeviceLanMac", lan);
  set_tenths(L, "ponTemperature", r.ponTemperature);
  set_i32(L, "StaInfoNum", r.StaInfoNum);
  for (int32_t i = 0; i < r.StaInfoNum && r.stations != nullptr; ++i) {
    push_station(L, r.stations[i]);
    lua_setfield(L, -2, format_mac(r.stations[i].szStaMac).text);
  }
  return 1;
}

#undef SET_TEXT

int lcapi_getucdevinfo(lua_State* L) {
  LOG_WARN("op_getdeviceinfo", "start operator Interface: InformGetData_func");
  DeviceInfoRecord* record = nullptr;
  int status = devinfo_get(&record);
  LOG_WARN("op_getdeviceinfo", "end operator Interface: InformGetData_func, ret: %d", status);
  if (!devinfo_ok(status, record)) {
    LOG_ERROR("op_getdeviceinfo", "call InformGetData_func failed, ret: %d", status);
    devinfo_release(record);
    lua_pushnil(L);
    return 1;
  }
  int built = protected_push(L, push_device, record);
  devinfo_release(record);
  if (built != LUA_OK) return lua_error(L);
  return 1;
}

}  // namespace

int luaopen_c_capi(lua_State* L) {
  static const luaL_Reg functions[] = {{"getucdevinfo", lcapi_getucdevinfo}, {nullptr, nullptr}};
  return module_open(L, functions);
}
