// c.mnf: the application's packet-filter control. Lua binding over
// mnf_core.h: IP sets through `ipset`, chains and rules through `iptables`.
// Every function returns exactly one value and never raises: a wrong
// argument form gives false (nil for the listings) and runs nothing.
#include "modules/core/module.h"
#include "modules/firewall/mnf_core.h"
#include "modules/openers.h"

namespace {

// [-0, +1] the malloc'd listing, or nil when it is null or cannot be made
// into a string (running out of memory here gives nil, not an error). The
// listing is freed in every case.
int push_listing(lua_State* L, char* text, size_t length) {
  if (text == nullptr) {
    lua_pushnil(L);
    return 1;
  }
  if (push_owned_bytes(L, text, length) != LUA_OK) {
    lua_pop(L, 1);
    lua_pushnil(L);
  }
  return 1;
}

}  // namespace

// ---- IP sets --------------------------------------------------------------

static int lmnf_ipset_check(lua_State* L) {
  if (!texts_only(L, 1)) return push_boolean(L, false);
  return push_boolean(L, mnf_ipset_check(lua_tostring(L, 1)));
}

static int lmnf_ipset_create(lua_State* L) {
  if (!texts_only(L, 1)) return push_boolean(L, false);
  return push_boolean(L, mnf_ipset_create(lua_tostring(L, 1)) == 0);
}

static int lmnf_ipset_add(lua_State* L) {
  if (!texts_only(L, 2)) return push_boolean(L, false);
  return push_boolean(L, mnf_ipset_add_del("add", lua_tostring(L, 1), lua_tostring(L, 2)) == 0);
}

static int lmnf_ipset_del(lua_State* L) {
  if (!texts_only(L, 2)) return push_boolean(L, false);
  return push_boolean(L, mnf_ipset_add_del("del", lua_tostring(L, 1), lua_tostring(L, 2)) == 0);
}

static int lmnf_ipset_add_list(lua_State* L) {
  if (!texts_only(L, 2)) return push_boolean(L, false);
  return push_boolean(L,
                      mnf_ipset_add_del_list("add", lua_tostring(L, 1), lua_tostring(L, 2)) == 0);
}

static int lmnf_ipset_del_list(lua_State* L) {
  if (!texts_only(L, 2)) return push_boolean(L, false);
  return push_boolean(L,
                      mnf_ipset_add_del_list("del", lua_tostring(L, 1), lua_tostring(L, 2)) == 0);
}

static int lmnf_ipset_flush(lua_State* L) {
  if (!texts_only(L, 1)) return push_boolean(L, false);
  return push_boolean(L, mnf_ipset_flush(lua_tostring(L, 1)) == 0);
}

static int lmnf_ipset_destroy(lua_State* L) {
  if (!texts_only(L, 1)) return push_boolean(L, false);
  return push_boolean(L, mnf_ipset_destroy(lua_tostring(L, 1)) == 0);
}

static int lmnf_ipset_destroy_by_prefix(lua_State* L) {
  if (!texts_only(L, 1)) return push_boolean(L, false);
  return push_boolean(L, mnf_ipset_destroy_by_prefix(lua_tostring(L, 1)) == 0);
}

static int lmnf_ipset_test(lua_State* L) {
  if (!texts_only(L, 2)) return push_boolean(L, false);
  return push_boolean(L, mnf_ipset_test(lua_tostring(L, 1), lua_tostring(L, 2)));
}

// No name (or a first argument that is not a string) lists every set.
static int lmnf_ipset_list(lua_State* L) {
  const char* name = "";
  if (lua_gettop(L) >= 1 && is_text(L, 1)) name = lua_tostring(L, 1);
  size_t length = 0;
  char* listing = mnf_ipset_list(name, &length);
  return push_listing(L, listing, length);
}

// ---- Chains and rules -----------------------------------------------------

static int chain_handle(lua_State* L, const char* flag) {
  if (!texts_only(L, 2)) return push_boolean(L, false);
  return push_boolean(L, mnf_chain_handle(flag, lua_tostring(L, 1), lua_tostring(L, 2)) == 0);
}

static int lmnf_chain_new(lua_State* L) { return chain_handle(L, "-N"); }
static int lmnf_chain_flush(lua_State* L) { return chain_handle(L, "-F"); }
static int lmnf_chain_delete(lua_State* L) { return chain_handle(L, "-X"); }

static int rule_handle(lua_State* L, const char* flag) {
  if (!texts_only(L, 1)) return push_boolean(L, false);
  return push_boolean(L, mnf_rule_handle(flag, lua_tostring(L, 1)) == 0);
}

static int lmnf_rule_append(lua_State* L) { return rule_handle(L, "-A"); }
static int lmnf_rule_insert(lua_State* L) { return rule_handle(L, "-I"); }
static int lmnf_rule_delete(lua_State* L) { return rule_handle(L, "-D"); }

// A table is required; without a chain (or with a non-string one) every
// chain of the table is listed.
static int lmnf_rule_list(lua_State* L) {
  int count = lua_gettop(L);
  if (count < 1 || !is_text(L, 1)) {
    lua_pushnil(L);
    return 1;
  }
  const char* table = lua_tostring(L, 1);
  const char* chain = "";
  if (count >= 2 && is_text(L, 2)) chain = lua_tostring(L, 2);
  size_t length = 0;
  char* listing = mnf_rule_list(table, chain, &length);
  return push_listing(L, listing, length);
}

static int lmnf_target_test(lua_State* L) {
  if (!texts_only(L, 3)) return push_boolean(L, false);
  return push_boolean(L,
                      mnf_target_test(lua_tostring(L, 1), lua_tostring(L, 2), lua_tostring(L, 3)));
}

int luaopen_c_mnf(lua_State* L) {
  static const luaL_Reg functions[] = {
      {"ipset_check", lmnf_ipset_check},
      {"ipset_create", lmnf_ipset_create},
      {"ipset_add", lmnf_ipset_add},
      {"ipset_del", lmnf_ipset_del},
      {"ipset_add_list", lmnf_ipset_add_list},
      {"ipset_del_list", lmnf_ipset_del_list},
      {"ipset_flush", lmnf_ipset_flush},
      {"ipset_destroy", lmnf_ipset_destroy},
      {"ipset_destroy_by_prefix", lmnf_ipset_destroy_by_prefix},
      {"ipset_test", lmnf_ipset_test},
      {"ipset_list", lmnf_ipset_list},
      {"chain_new", lmnf_chain_new},
      {"chain_flush", lmnf_chain_flush},
      {"chain_delete", lmnf_chain_delete},
      {"rule_append", lmnf_rule_append},
      {"rule_insert", lmnf_rule_insert},
      {"rule_delete", lmnf_rule_delete},
      {"rule_list", lmnf_rule_list},
      {"target_test", lmnf_target_test},
      {nullptr, nullptr},
  };
  return module_open(L, functions);
}
