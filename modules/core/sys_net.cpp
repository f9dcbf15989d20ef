// c.sys network functions: Lua bindings over the native network unit.
// Results that need native memory are built through protected_push so the
// memory is released even if Lua raises while building them.
#include "modules/core/sys_net.h"

#include <arpa/inet.h>
#include <net/if.h>
#include <string.h>
#include <sys/socket.h>

#include <vector>

#include "common/log.h"
#include "modules/core/module.h"
#include "modules/core/sys_net_core.h"

namespace {

// The interface name argument (required), or null when it holds a zero byte
// (the kernel would see a different, shorter name).
const char* check_ifname(lua_State* L) {
  size_t length = 0;
  const char* name = luaL_checklstring(L, 1, &length);
  return strlen(name) == length ? name : nullptr;
}

void set_string(lua_State* L, const char* key, const std::string& value) {
  set_text_field(L, key, value.data(), value.size());
}

// [-0, +1] the route sequence from a std::vector<RouteEntry>.
int push_routes(lua_State* L) {
  const auto* routes = static_cast<const std::vector<RouteEntry>*>(lua_touserdata(L, 1));
  lua_createtable(L, static_cast<int>(routes->size()), 0);
  lua_Integer index = 1;
  for (const RouteEntry& route : *routes) {
    lua_createtable(L, 0, 5);
    if (route.has_dst) set_string(L, "dst", route.dst);
    if (route.has_oif) set_string(L, "oif", route.oif);
    if (route.has_gateway) set_string(L, "gateway", route.gateway);
    if (route.has_priority) {
      lua_pushinteger(L, route.priority);
      lua_setfield(L, -2, "priority");
    }
    if (route.has_tableid) {
      lua_pushinteger(L, route.tableid);
      lua_setfield(L, -2, "tableid");
    }
    lua_rawseti(L, -2, index++);
  }
  return 1;
}

void set_inet(lua_State* L, const IfaddrEntry& entry) {
  lua_createtable(L, 0, 3);
  set_string(L, "addr", entry.addr);
  if (entry.has_mask) set_string(L, "mask", entry.mask);
  if (entry.has_bcast) set_string(L, "bcast", entry.peer);
  if (entry.has_ppp_dst) set_string(L, "ppp_dst", entry.peer);
  lua_setfield(L, -2, "inet");
}

void set_inet6(lua_State* L, const IfaddrEntry& entry) {
  lua_createtable(L, 0, 2);
  set_string(L, "addr", entry.addr);
  // Decimal text, not a number: the application expects a string.
  if (entry.has_prefixlen) set_string(L, "prefixlen", entry.prefixlen);
  lua_setfield(L, -2, "inet6");
}

// [-0, +1] the interface sequence from a std::vector<IfaddrEntry>.
int push_ifaddrs(lua_State* L) {
  const auto* entries = static_cast<const std::vector<IfaddrEntry>*>(lua_touserdata(L, 1));
  lua_createtable(L, static_cast<int>(entries->size()), 0);
  lua_Integer index = 1;
  for (const IfaddrEntry& entry : *entries) {
    lua_createtable(L, 0, 2);
    set_string(L, "ifname", entry.ifname);
    switch (entry.kind) {
      case IfaddrEntry::kInet:
        set_inet(L, entry);
        break;
      case IfaddrEntry::kInet6:
        set_inet6(L, entry);
        break;
      case IfaddrEntry::kMac:
        lua_pushstring(L, entry.mac.text);
        lua_setfield(L, -2, "mac");
        break;
      case IfaddrEntry::kOther:
        break;
    }
    lua_rawseti(L, -2, index++);
  }
  return 1;
}

// The native vectors live only inside these two frames, which end before any
// error is re-raised.
int collect_routes(lua_State* L, int family) {
  std::vector<RouteEntry> routes;
  if (net_dump_routes(family, &routes) != 0) return -1;
  return protected_push(L, push_routes, &routes);
}

int collect_ifaddrs(lua_State* L) {
  std::vector<IfaddrEntry> entries;
  if (net_getifaddrs(&entries) != 0) return -1;
  return protected_push(L, push_ifaddrs, &entries);
}

}  // namespace

int lsys_getroute(lua_State* L) {
  int family = lua_isinteger(L, 1) && lua_tointeger(L, 1) == 6 ? AF_INET6 : AF_INET;
  int status = collect_routes(L, family);
  if (status == -1) {
    lua_pushnil(L);
    return 1;
  }
  if (status != LUA_OK) return lua_error(L);
  return 1;
}

int lsys_getifaddrs(lua_State* L) {
  int status = collect_ifaddrs(L);
  if (status == -1) return 0;
  if (status != LUA_OK) return lua_error(L);
  return 1;
}

int lsys_get_ipmask(lua_State* L) {
  const char* name = check_ifname(L);
  in_addr addr, mask;
  if (name == nullptr || get_if_ipmask(name, &addr, &mask) != 0) return 0;
  char text[INET_ADDRSTRLEN];
  lua_pushstring(L, inet_ntop(AF_INET, &addr, text, sizeof text));
  lua_pushstring(L, inet_ntop(AF_INET, &mask, text, sizeof text));
  return 2;
}

int lsys_getmac(lua_State* L) {
  const char* name = check_ifname(L);
  uint8_t mac[6];
  if (name == nullptr || get_if_hwaddr(name, mac) != 0) {
    LOG_ERROR("lsys_getmac", "failed to get mac from %s", lua_tostring(L, 1));
    return 0;
  }
  lua_pushlstring(L, reinterpret_cast<const char*>(mac), sizeof mac);
  return 1;
}

int lsys_get_ifindex(lua_State* L) {
  const char* name = check_ifname(L);
  int index = 0;
  if (name == nullptr || get_if_index(name, &index) != 0) return 0;
  lua_pushinteger(L, index);
  return 1;
}

int lsys_shorten_ipv6(lua_State* L) {
  const char* text = luaL_checkstring(L, 1);
  char out[INET6_ADDRSTRLEN];
  if (!shorten_ipv6(text, out, sizeof out)) return 0;
  lua_pushstring(L, out);
  return 1;
}

int lsys_hexaddr2str(lua_State* L) {
  size_t length = 0;
  const char* hex = luaL_checklstring(L, 1, &length);
  char out[INET6_ADDRSTRLEN];
  if (!hexaddr_to_text(hex, length, out, sizeof out)) return 0;
  lua_pushstring(L, out);
  return 1;
}

int lsys_get_lan_brifname(lua_State* L) {
  lua_pushliteral(L, "");  // no LAN bridge is configured in this system
  return 1;
}
