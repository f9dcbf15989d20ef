// "pcap": live packet capture for the application, a thin binding over the
// system's libpcap, which is opened at the first open_live (pcap_library.h):
// the module itself is there in every engine either way. Defines the
// metatables "wt.pcap" (capture handles, with their methods) and
// "wt.pcap_dumper" (registered for the application, no methods). libpcap keeps no Lua state, so
// nothing here outlives a call but the handle inside its userdata.
#include <poll.h>

#include <cmath>
#include <cstdint>
#include <cstdio>

#include "common/error_text.h"
#include "common/log.h"
#include "modules/core/module.h"
#include "modules/openers.h"
#include "modules/security/pcap_library.h"

namespace {

// Userdata behind a capture object; `handle` is null when closed or when
// opening failed. `pcap` is the loaded library whenever `handle` is set.
struct CaptureHandle {
  const PcapLibrary* pcap;
  pcap_t* handle;
  int timeout_ms;  // read timeout given when opened; 0: next() blocks
};

constexpr int kDefaultSnaplen = 65535;

// Argument 1 as an open capture handle; raises otherwise.
CaptureHandle* check_pcap(lua_State* L) {
  auto* capture = static_cast<CaptureHandle*>(luaL_checkudata(L, 1, kPcapMetatable));
  if (capture->handle == nullptr) luaL_argerror(L, 1, "pcap has been closed");
  return capture;
}

// Opens a live capture. With a read timeout the handle is made non-blocking
// and next() does the waiting itself (wait_for_packet): on Linux, libpcap
// keeps polling past the timeout until a packet arrives, so a quiet link
// would block next() for good. On failure returns null with libpcap's text
// in `error` (libpcap's own buffer of PCAP_ERRBUF_SIZE; nothing logged).
pcap_t* open_capture(const PcapLibrary& pcap, const char* device, int snaplen, bool promisc,
                     int timeout_ms, char* error) {
  pcap_t* handle = pcap.open_live(device, snaplen, promisc ? 1 : 0, timeout_ms, error);
  if (handle == nullptr || timeout_ms <= 0) return handle;
  if (pcap.setnonblock(handle, 1, error) != 0) {
    pcap.close(handle);
    return nullptr;
  }
  return handle;
}

// One pcap_next_ex result. A handle with a read timeout is non-blocking:
// when nothing is ready, wait for its descriptor at most that long, once.
int wait_for_packet(const CaptureHandle* capture, struct pcap_pkthdr** header,
                    const u_char** data) {
  const PcapLibrary& pcap = *capture->pcap;
  int status = pcap.next_ex(capture->handle, header, data);
  if (status != 0 || capture->timeout_ms <= 0) return status;
  struct pollfd ready;
  ready.fd = pcap.get_selectable_fd(capture->handle);
  ready.events = POLLIN;
  ready.revents = 0;
  // An interrupted wait counts as the timeout: the caller simply asks again.
  if (poll(&ready, 1, capture->timeout_ms) <= 0) return 0;
  return pcap.next_ex(capture->handle, header, data);
}

// Compiles and installs `expression`; the compiled program is freed whatever
// the outcome. The mask is unknown on purpose: filters that need it fail.
// 0, or -1 after logging libpcap's reason, with the failing step for the
// application in the error slot.
int install_filter(const CaptureHandle* capture, const char* expression, bool optimize,
                   char** err) {
  const PcapLibrary& pcap = *capture->pcap;
  pcap_t* handle = capture->handle;
  struct bpf_program program;
  if (pcap.compile(handle, &program, expression, optimize ? 1 : 0, PCAP_NETMASK_UNKNOWN) != 0) {
    LOG_ERROR("lpcap_set_filter", "pcap_compile (%s) failed: %s", expression, pcap.geterr(handle));
    set_error_text(err, "pcap_compile failed");
    return -1;
  }
  int status = pcap.setfilter(handle, &program);
  if (status != 0) {
    LOG_ERROR("lpcap_set_filter", "pcap_setfilter (%s) failed: %s", expression,
              pcap.geterr(handle));
    set_error_text(err, "pcap_setfilter failed");
  }
  pcap.freecode(&program);
  return status == 0 ? 0 : -1;
}

// pcap.open_live([device [, snaplen [, promisc [, timeout_ms]]]]) -> object,
// or nil and libpcap's error text (or why libpcap cannot be loaded).
int lpcap_open_live(lua_State* L) {
  const char* device = luaL_optstring(L, 1, "any");
  lua_Integer snaplen = luaL_optinteger(L, 2, 0);
  bool promisc = lua_toboolean(L, 3) != 0;
  lua_Integer timeout_ms = luaL_optinteger(L, 4, 0);

  // Created closed: if anything below fails, __gc finds nothing to free.
  auto* capture = static_cast<CaptureHandle*>(lua_newuserdata(L, sizeof(CaptureHandle)));
  capture->pcap = nullptr;
  capture->handle = nullptr;
  capture->timeout_ms = saturate_int(timeout_ms);
  luaL_setmetatable(L, kPcapMetatable);

  if (snaplen == 0) snaplen = kDefaultSnaplen;
  char error[PCAP_ERRBUF_SIZE];
  error[0] = '\0';
  const PcapLibrary* pcap = pcap_library(error);
  if (pcap == nullptr) {
    LOG_ERROR("lpcap_open_live", "%s", error);
    return push_nil_message(L, error);
  }
  capture->pcap = pcap;
  capture->handle =
      open_capture(*pcap, device, saturate_int(snaplen), promisc, capture->timeout_ms, error);
  if (capture->handle == nullptr) return push_nil_message(L, error);
  return 1;  // the object
}

// h:close() and __gc: idempotent. The handle is cleared before it is closed.
int lpcap_close(lua_State* L) {
  auto* capture = static_cast<CaptureHandle*>(luaL_checkudata(L, 1, kPcapMetatable));
  pcap_t* handle = capture->handle;
  capture->handle = nullptr;
  if (handle != nullptr) capture->pcap->close(handle);
  return 0;
}

// h:set_filter(expression [, no_optimize]) -> h, or nil and a fixed text.
int lpcap_set_filter(lua_State* L) {
  const CaptureHandle* capture = check_pcap(L);
  const char* expression = luaL_checkstring(L, 2);
  bool optimize = lua_toboolean(L, 3) == 0;
  char* failure = nullptr;
  if (install_filter(capture, expression, optimize, &failure) != 0) {
    return push_nil_error(L, failure);
  }
  lua_pushvalue(L, 1);  // the object itself, so that calls chain
  return 1;
}

// h:getfd() -> descriptor (a float), or nil, "not selectable".
int lpcap_getfd(lua_State* L) {
  const CaptureHandle* capture = check_pcap(L);
  int fd = capture->pcap->get_selectable_fd(capture->handle);
  if (fd < 0) return push_nil_message(L, "not selectable");
  lua_pushnumber(L, static_cast<lua_Number>(fd));
  return 1;
}

// h:next() -> bytes, timestamp text, wire length; or nil and why not.
// The packet bytes stay libpcap's until the next call; they are copied into
// one Lua string at once.
int lpcap_next(lua_State* L) {
  const CaptureHandle* capture = check_pcap(L);
  struct pcap_pkthdr* header = nullptr;
  const u_char* data = nullptr;
  switch (wait_for_packet(capture, &header, &data)) {
    case 1: {
      char timestamp[64];
      snprintf(timestamp, sizeof timestamp, "%f",
               static_cast<double>(header->ts.tv_sec) +
                   static_cast<double>(header->ts.tv_usec) / 1000000.0);
      lua_pushlstring(L, reinterpret_cast<const char*>(data), header->caplen);
      lua_pushstring(L, timestamp);
      lua_pushinteger(L, header->len);
      return 3;
    }
    case 0:
      return push_nil_message(L, "timeout");
    case -1:
      LOG_ERROR("lpcap_next", "pcap_next_ex failed: %s", capture->pcap->geterr(capture->handle));
      return push_nil_message(L, "pcap_next_ex error");
    case -2:
      return push_nil_message(L, "closed");
    default:
      return luaL_error(L, "unreachable");
  }
}

// pcap.tv2secs(sec, usec) -> sec + usec / 1e6 (each part cut to 32 bits).
int lpcap_tv2secs(lua_State* L) {
  int32_t sec = saturate_i32(luaL_checknumber(L, 1));
  int32_t usec = saturate_i32(luaL_checknumber(L, 2));
  lua_pushnumber(L, static_cast<lua_Number>(sec) + static_cast<lua_Number>(usec) / 1000000.0);
  return 1;
}

// pcap.secs2tv(secs) -> seconds, microseconds (both floats). Parts keep the
// sign of secs; a microsecond fraction above one half rounds up (never for
// negative values), with no carry into the seconds.
int lpcap_secs2tv(lua_State* L) {
  lua_Number secs = luaL_checknumber(L, 1);
  lua_Number whole = 0;
  lua_Number fraction = std::modf(secs, &whole);
  lua_Number whole_usec = 0;
  lua_Number rest = std::modf(fraction * 1000000.0, &whole_usec);
  int32_t sec = saturate_i32(whole);
  int32_t usec = saturate_i32(whole_usec);
  if (rest > 0.5) usec += 1;  // at most 999999 + 1: no overflow
  lua_pushnumber(L, static_cast<lua_Number>(sec));
  lua_pushnumber(L, static_cast<lua_Number>(usec));
  return 2;
}

// Creates metatable `name` as its own __index with `methods` (may be null).
// Stack: unchanged.
void define_metatable(lua_State* L, const char* name, const luaL_Reg* methods) {
  luaL_newmetatable(L, name);
  if (methods != nullptr) luaL_setfuncs(L, methods, 0);
  lua_pushvalue(L, -1);
  lua_setfield(L, -2, "__index");
  lua_pop(L, 1);
}

}  // namespace

int luaopen_pcap(lua_State* L) {
  static const luaL_Reg functions[] = {
      {"open_live", lpcap_open_live},
      // The same operation under a second name.
      {"open_live_immediate", lpcap_open_live},
      {"tv2secs", lpcap_tv2secs},
      {"secs2tv", lpcap_secs2tv},
      {nullptr, nullptr},
  };
  static const luaL_Reg methods[] = {
      {"__gc", lpcap_close},  {"close", lpcap_close}, {"set_filter", lpcap_set_filter},
      {"getfd", lpcap_getfd}, {"next", lpcap_next},   {nullptr, nullptr},
  };
  module_open(L, functions);
  define_metatable(L, kPcapMetatable, methods);
  define_metatable(L, kPcapDumperMetatable, nullptr);
  lua_pushstring(L, "libpcap depends on os lib");
  lua_setfield(L, -2, "_LIB_VERSION");
  return 1;
}
