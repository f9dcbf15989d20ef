// The network functions of c.sys (bindings over modules/core/sys_net_core). Only
// c.sys registers them; they are declared here so that the module's table in
// sys.cpp keeps its one registration order.
#pragma once

#include <lua.hpp>

int lsys_getroute(lua_State* L);
int lsys_getifaddrs(lua_State* L);
int lsys_get_ipmask(lua_State* L);
int lsys_getmac(lua_State* L);
int lsys_get_ifindex(lua_State* L);
int lsys_shorten_ipv6(lua_State* L);
int lsys_hexaddr2str(lua_State* L);
int lsys_get_lan_brifname(lua_State* L);
