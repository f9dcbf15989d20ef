// Binding helpers shared by every native module ("c.*", "pcap", "pb"): the
// opening pattern, argument checks, integer conversions, pushing native
// memory, common results and the metatable names. Binding files include this
// and their module's Lua-free unit; nothing else of Lua's is repeated there.
//
// Reporting native errors, one way for every Lua-free unit:
//   - A routine returns int: 0 (or a length or count) on success, -1 on
//     failure, marked [[nodiscard]]; a second kind of failure that callers
//     must tell apart is -2 and its header says when. Predicates that answer
//     a question rather than do work return bool.
//   - The routine that detects a failure reports it once, in the log, "what
//     failed: why" under the tag of the routine or of the Lua function it
//     serves; its callers only pass the status on. Where the text belongs to
//     the binding (a Lua function's own tag and wording), the routine stays
//     silent and its header says so.
//   - A text the application must get as a result (the message of nil,
//     message) travels in an error slot (common/error_text.h): char** err,
//     last, may be null, untouched on success, a malloc'd text on failure.
//   - errno is kept across clean-up, so a caller can still name the cause.
// The binding turns these into the Lua results its module documents (nil,
// message; false; no values) and raises only through the auxiliary
// library's own argument checks or on memory exhaustion.
//
// The longjmp rule (DESIGN.md 4): read every argument first while nothing is
// owned, call the Lua-free routine, then push; native memory that must be
// freed after a push goes through protected_push or push_owned_bytes.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include <lua.hpp>

// ------------------------------------------------------------ opening

// Checks that the interpreter core matches (version 503, 64-bit integers and
// doubles), pushes one pre-sized table of `functions` (no upvalues) and
// returns 1, the opener's result count. No module sets a global.
int module_open(lua_State* L, const luaL_Reg* functions);

// ------------------------------------------------------------ metatable names

// The names the application sees in error messages and __name.
constexpr char kTmemMetatable[] = "c.sys.tmem";                // c.sys memory blocks
constexpr char kSslConnectionMetatable[] = "Lssl:Connection";  // c.ssl connections
constexpr char kPcapMetatable[] = "wt.pcap";                   // pcap capture handles
constexpr char kPcapDumperMetatable[] = "wt.pcap_dumper";      // registered, no methods
constexpr char kPbStateMetatable[] = "pb.State";               // pb schemas of an engine
constexpr char kPbBoxMetatable[] = "pb.Box";                   // pb call-scoped objects
constexpr char kPbBufferMetatable[] = "pb.Buffer";             // pb.buffer byte buffers
constexpr char kPbSliceMetatable[] = "pb.Slice";               // pb.slice views of bytes

// ------------------------------------------------------------ argument checks

// A string or a number: the forms Lua converts to text without complaint
// (a number is used as its decimal text). Same as lua_isstring.
inline bool is_text(lua_State* L, int index) {
  int type = lua_type(L, index);
  return type == LUA_TSTRING || type == LUA_TNUMBER;
}

// Arguments first..last are all text.
bool are_texts(lua_State* L, int first, int last);

// Exactly `count` arguments, each text.
bool texts_only(lua_State* L, int count);

// Logs "wrong format" under `tag` (level error); returns 0, no results.
int wrong_format(const char* tag);

// ------------------------------------------------------------ integers

// Integers taken as 32-bit values keep their low 32 bits.
inline uint32_t low_u32(lua_Integer value) {
  return static_cast<uint32_t>(static_cast<uint64_t>(value));
}
inline int32_t low_i32(lua_Integer value) { return static_cast<int32_t>(low_u32(value)); }

// The same for the value at `index`; a value that is not an integer (a
// fractional float, a non-number) counts as 0.
inline int32_t low_i32_at(lua_State* L, int index) {
  return low_i32(lua_tointegerx(L, index, nullptr));
}

// A number truncated toward zero to 32 bits, saturating (NaN as 0), so the
// conversion is always defined.
int32_t saturate_i32(lua_Number value);

// An integer clamped to the range of int (for library calls taking int).
int saturate_int(lua_Integer value);

// ------------------------------------------------------------ results

// [-0, +0] t[key] = text for the table t on top of the stack: a C text ("" for
// null), or exactly `length` bytes.
void set_text_field(lua_State* L, const char* key, const char* text);
void set_text_field(lua_State* L, const char* key, const char* text, size_t length);

// [-0, +1] one boolean; returns 1.
inline int push_boolean(lua_State* L, bool value) {
  lua_pushboolean(L, value);
  return 1;
}

// [-0, +2] nil (or false) and `message`; returns 2.
int push_nil_message(lua_State* L, const char* message);
int push_false_message(lua_State* L, const char* message);

// [-0, +2] nil and the text of an error slot, which is freed; a slot left
// empty (no memory for the text) reads "not enough memory". Raises only when
// Lua itself runs out of memory, after the text is freed.
int push_nil_error(lua_State* L, char* error);

// Building Lua results from native data that must be freed afterwards. Lua
// raises by longjmp (out of memory, say), which would skip the free. These
// build inside a protected call, so the caller always regains control,
// releases its data and only then re-raises:
//
//   int status = protected_push(L, push_things, &things);  // +1 result or error
//   release(things);
//   if (status != LUA_OK) return lua_error(L);
//
// protected_push calls push(L) with `data` as its only argument (a light
// userdata) and leaves its one result, or the error object, on the stack.
// Returns the status of the protected call.
int protected_push(lua_State* L, lua_CFunction push, void* data);

// [-0, +1] n bytes of the malloc'd `bytes` as a string, or the error object;
// `bytes` is freed in either case. Returns LUA_OK or the error status.
int push_owned_bytes(lua_State* L, void* bytes, size_t n);
