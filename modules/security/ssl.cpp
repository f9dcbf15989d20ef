// c.ssl: TLS client connections over descriptors the application connected
// itself, with LuaSocket's calling conventions (partial sends resumed from a
// start index, receive patterns with a prefix, nil/message/partial results).
// Defines the metatable "Lssl:Connection". ssl_core holds the native state;
// the connection record lives inside the userdata, which is created closed
// and only then opened, so a raising Lua call never strands library state.
// Peers are not verified unless the application calls verify() with its
// trust anchors before the handshake.
#include <stdint.h>
#include <string.h>
#include <sys/socket.h>
#include <time.h>

#include "common/log.h"
#include "modules/core/module.h"
#include "modules/openers.h"
#include "modules/security/ssl_core.h"

namespace {

// ---------------------------------------------------------------- helpers

TlsConnection* check_connection(lua_State* L) {
  return static_cast<TlsConnection*>(luaL_checkudata(L, 1, kSslConnectionMetatable));
}

// [-0, +2]: true, or false and "errcode (%d)" for a library failure.
int code_result(lua_State* L, int code) {
  if (code == 0) {
    lua_pushboolean(L, 1);
    return 1;
  }
  lua_pushboolean(L, 0);
  lua_pushfstring(L, "errcode (%d)", code);
  return 2;
}

// Logs, under the calling function's tag, why the peer's certificate was
// refused when `code` says it was (the application only sees the code).
void log_rejection(TlsConnection* c, int code, const char* tag) {
  char reasons[512];
  if (tls_connection_rejection(c, code, reasons, sizeof reasons)) {
    LOG_ERROR(tag, "peer certificate not accepted: %s", reasons);
  }
}

// ---------------------------------------------------------------- wrap

int lssl_wrap(lua_State* L) {
  if (lua_gettop(L) != 1) return push_nil_message(L, "wrong format");
  int fd = static_cast<int>(lua_tointegerx(L, 1, nullptr));
  // lua_newuserdata raises rather than return null.
  TlsConnection* c = static_cast<TlsConnection*>(lua_newuserdata(L, sizeof(TlsConnection)));
  tls_connection_clear(c);  // closed first: __gc of a half-built object is a no-op
  luaL_setmetatable(L, kSslConnectionMetatable);
  char* failure = nullptr;
  if (tls_connection_open(c, fd, &failure) != 0) return push_nil_error(L, failure);
  return 1;
}

// ---------------------------------------------------------------- methods

int lssl_getfd(lua_State* L) {
  TlsConnection* c = check_connection(L);
  lua_pushnumber(L, static_cast<lua_Number>(c->net.fd));
  return 1;
}

int lssl_getstats(lua_State* L) {
  TlsConnection* c = check_connection(L);
  lua_pushnumber(L, static_cast<lua_Number>(c->rb.received));
  lua_pushnumber(L, static_cast<lua_Number>(c->rb.sent));
  lua_pushnumber(L, static_cast<lua_Number>(time(nullptr) - c->rb.birthday));
  return 3;
}

int lssl_getoption(lua_State* L) {
  if (lua_gettop(L) != 2) return push_nil_message(L, "wrong format");
  TlsConnection* c = check_connection(L);
  if (!is_text(L, 2)) return push_nil_message(L, "wrong format");
  const char* name = lua_tostring(L, 2);
  int value = 0;
  if (strcmp(name, "recv-buffer-size") == 0) {
    if (socket_buffer_size(c->net.fd, SO_RCVBUF, &value) != 0) {
      return push_nil_message(L, "getsockopt SO_RCVBUF failed");
    }
  } else if (strcmp(name, "send-buffer-size") == 0) {
    if (socket_buffer_size(c->net.fd, SO_SNDBUF, &value) != 0) {
      return push_nil_message(L, "getsockopt SO_SNDBUF failed");
    }
  } else {
    return push_nil_message(L, "not support this optname");
  }
  lua_pushinteger(L, value);
  return 1;
}

int lssl_settimeout(lua_State* L) {
  if (lua_gettop(L) != 2) return push_false_message(L, "wrong format");
  TlsConnection* c = check_connection(L);
  tls_connection_set_timeout(c, static_cast<int64_t>(lua_tointegerx(L, 2, nullptr)));
  lua_pushboolean(L, 1);
  return 1;
}

int lssl_dohandshake(lua_State* L) {
  if (lua_gettop(L) != 1) return push_false_message(L, "wrong format");
  TlsConnection* c = check_connection(L);
  int code = tls_connection_handshake(c);
  log_rejection(c, code, "lssl_dohandshake");
  return code_result(L, code);
}

int lssl_sni(lua_State* L) {
  if (lua_gettop(L) != 2) return push_false_message(L, "wrong format");
  TlsConnection* c = check_connection(L);
  const char* hostname = nullptr;  // nil clears the name
  if (is_text(L, 2)) {
    hostname = lua_tostring(L, 2);
  } else if (!lua_isnil(L, 2)) {
    return push_false_message(L, "wrong format");
  }
  return code_result(L, tls_connection_set_hostname(c, hostname));
}

int lssl_send(lua_State* L) {
  if (lua_gettop(L) < 2) {
    push_nil_message(L, "wrong format");
    lua_pushinteger(L, 0);
    return 3;
  }
  TlsConnection* c = check_connection(L);
  size_t length = 0;
  const char* data = luaL_checklstring(L, 2, &length);
  int32_t start = lua_gettop(L) >= 3 ? low_i32_at(L, 3) : 0;
  size_t offset = 0;
  if (send_start_offset(start, length, &offset) != 0) {
    push_nil_message(L, "start index overflow");
    lua_pushinteger(L, 0);
    return 3;
  }
  size_t remaining = length - offset;
  int written =
      tls_connection_write(c, reinterpret_cast<const unsigned char*>(data) + offset, remaining);
  log_rejection(c, written, "lssl_send");  // the first send may run the handshake
  if (written < 0) {
    lua_pushnil(L);
    lua_pushfstring(L, "ssl_write errcode (%d)", written);
    lua_pushinteger(L, 0);
    return 3;
  }
  if (static_cast<size_t>(written) == remaining) {
    lua_pushinteger(L, written);
    return 1;
  }
  // One record at most per call: the application resumes with i + written.
  push_nil_message(L, "wantwrite");
  lua_pushinteger(L, written);
  return 3;
}

// ---------------------------------------------------------------- receive

// [-0, +1 (error text) or +0]: the text for a refill status other than 1.
void push_receive_error(lua_State* L, int status) {
  if (status == 0) {
    lua_pushliteral(L, "closed");
  } else if (status == MBEDTLS_ERR_SSL_WANT_READ) {
    lua_pushliteral(L, "wantread");
  } else {
    lua_pushfstring(L, "ssl_read errcode (%d)", status);
  }
}

// Appends up to `wanted` bytes; returns the last refill status (1: no error).
int receive_count(TlsConnection* c, luaL_Buffer* b, uint64_t wanted) {
  uint64_t taken = 0;
  for (;;) {
    // The refill comes first: a count of 0 on an empty area still reads once.
    int status = receive_refill(c);
    if (status != 1) return status;
    size_t available = 0;
    const unsigned char* pending = receive_pending(&c->rb, &available);
    size_t take = wanted - taken < available ? static_cast<size_t>(wanted - taken) : available;
    luaL_addlstring(b, reinterpret_cast<const char*>(pending), take);
    receive_consume(&c->rb, take);
    taken += take;
    if (taken >= wanted) return 1;
  }
}

// Appends one line without its LF; every CR is dropped wherever it stands.
int receive_line(TlsConnection* c, luaL_Buffer* b) {
  for (;;) {
    int status = receive_refill(c);
    if (status != 1) return status;
    size_t available = 0;
    const unsigned char* pending = receive_pending(&c->rb, &available);
    size_t i = 0;
    for (; i < available && pending[i] != '\n'; ++i) {
      if (pending[i] != '\r') luaL_addchar(b, static_cast<char>(pending[i]));
    }
    if (i < available) {
      receive_consume(&c->rb, i + 1);
      return 1;
    }
    receive_consume(&c->rb, available);
  }
}

enum class ReceiveMode { kCount, kLine, kUnsupported, kInvalid };

ReceiveMode receive_mode(lua_State* L, uint64_t* count) {
  if (lua_gettop(L) >= 2 && lua_isnumber(L, 2)) {
    // Read unsigned: a negative count means "until an error".
    *count = static_cast<uint64_t>(lua_tointegerx(L, 2, nullptr));
    return ReceiveMode::kCount;
  }
  size_t length = 2;
  const char* pattern = "*l";
  if (lua_gettop(L) >= 2 && lua_type(L, 2) == LUA_TSTRING) pattern = lua_tolstring(L, 2, &length);
  if (length >= 2 && pattern[0] == '*' && pattern[1] == 'l') return ReceiveMode::kLine;
  if (length >= 2 && pattern[0] == '*' && pattern[1] == 'a') return ReceiveMode::kUnsupported;
  return ReceiveMode::kInvalid;
}

int lssl_receive(lua_State* L) {
  if (lua_gettop(L) < 1) return push_nil_message(L, "wrong format");
  TlsConnection* c = check_connection(L);
  size_t prefix_length = 0;
  const char* prefix = "";
  if (lua_gettop(L) >= 3 && is_text(L, 3)) prefix = lua_tolstring(L, 3, &prefix_length);
  uint64_t count = 0;
  ReceiveMode mode = receive_mode(L, &count);

  luaL_Buffer b;
  luaL_buffinit(L, &b);
  luaL_addlstring(&b, prefix, prefix_length);
  int status = 1;
  const char* mode_error = nullptr;
  switch (mode) {
    case ReceiveMode::kCount:
      // A prefix that already holds the count is the whole answer.
      if (prefix_length == 0 || count > prefix_length) {
        status = receive_count(c, &b, count - prefix_length);
      }
      break;
    case ReceiveMode::kLine:
      status = receive_line(c, &b);
      break;
    case ReceiveMode::kUnsupported:
      mode_error = "not supported mode";
      break;
    case ReceiveMode::kInvalid:
      mode_error = "invalid mode";
      break;
  }
  luaL_pushresult(&b);
  log_rejection(c, status, "lssl_receive");  // the first read may run the handshake
  if (mode_error == nullptr && status == 1) {
    lua_pushnil(L);
    lua_pushnil(L);
    return 3;
  }
  lua_pushnil(L);
  if (mode_error != nullptr) {
    lua_pushstring(L, mode_error);
  } else {
    push_receive_error(L, status);
  }
  lua_rotate(L, -3, -1);  // partial, nil, message -> nil, message, partial
  return 3;
}

// verify(ca_path): trust anchors from a PEM file or a directory of them;
// from then on the handshake checks the peer's chain (and name, with sni).
int lssl_verify(lua_State* L) {
  if (lua_gettop(L) != 2) return push_false_message(L, "wrong format");
  TlsConnection* c = check_connection(L);
  size_t length = 0;
  const char* path = is_text(L, 2) ? lua_tolstring(L, 2, &length) : nullptr;
  if (path == nullptr || strlen(path) != length) return push_false_message(L, "wrong format");
  int skipped = 0;
  int code = tls_connection_verify(c, path, &skipped);
  if (code == 0 && skipped > 0) {
    LOG_WARN("lssl_verify", "%d certificate(s) in %s could not be parsed", skipped, path);
  }
  return code_result(L, code);
}

int lssl_close(lua_State* L) {
  if (lua_gettop(L) != 1) return push_false_message(L, "wrong format");
  tls_connection_release(check_connection(L));
  lua_pushboolean(L, 1);
  return 1;
}

// ---------------------------------------------------------------- metamethods

int lssl_gc(lua_State* L) {
  tls_connection_release(check_connection(L));
  return 0;
}

int lssl_tostring(lua_State* L) {
  lua_pushliteral(L, "for the future using");
  return 1;
}

// [-0, +0]: creates the connection metatable once per interpreter state.
void create_connection_metatable(lua_State* L) {
  static const luaL_Reg metamethods[] = {
      {"__gc", lssl_gc},
      {"__tostring", lssl_tostring},
      {nullptr, nullptr},
  };
  static const luaL_Reg methods[] = {
      {"getfd", lssl_getfd},
      {"getstats", lssl_getstats},
      {"getoption", lssl_getoption},
      {"settimeout", lssl_settimeout},
      {"dohandshake", lssl_dohandshake},
      {"sni", lssl_sni},
      {"send", lssl_send},
      {"receive", lssl_receive},
      {"close", lssl_close},
      {"verify", lssl_verify},
      {nullptr, nullptr},
  };
  if (luaL_newmetatable(L, kSslConnectionMetatable)) {
    luaL_setfuncs(L, metamethods, 0);
    lua_createtable(L, 0, 10);
    luaL_setfuncs(L, methods, 0);
    lua_setfield(L, -2, "__index");
  }
  lua_pop(L, 1);
}

}  // namespace

int luaopen_c_ssl(lua_State* L) {
  static const luaL_Reg functions[] = {
      {"wrap", lssl_wrap},
      {nullptr, nullptr},
  };
  int results = module_open(L, functions);
  create_connection_metatable(L);
  return results;
}
