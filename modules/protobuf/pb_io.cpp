// Module "pb.io": whole files and the standard streams in binary form, for
// schemas and messages (pb.io.read, write, dump, and load, which hands what
// it reads to pb.load). Failures come back as nil and "<name>: <reason>".
#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "modules/core/module.h"
#include "modules/openers.h"
#include "modules/protobuf/pb_api.h"
#include "modules/protobuf/pb_slice.h"
#include "modules/protobuf/pb_values.h"

namespace {

// What reading a whole file gave: malloc'd bytes, or null with the errno.
struct FileBytes {
  char* data;
  size_t size;
  int error;
};

// Reads all of `path` (standard input when null). No Lua here.
FileBytes read_all(const char* path) noexcept {
  FileBytes result{nullptr, 0, 0};
  FILE* f = path != nullptr ? fopen(path, "rb") : stdin;
  if (f == nullptr) {
    result.error = errno;
    return result;
  }
  size_t cap = 0;
  for (;;) {
    if (result.size == cap) {
      size_t next = cap == 0 ? 4096 : cap * 2;
      char* grown = static_cast<char*>(realloc(result.data, next));
      if (grown == nullptr) {
        result.error = ENOMEM;
        break;
      }
      result.data = grown;
      cap = next;
    }
    size_t n = fread(result.data + result.size, 1, cap - result.size, f);
    result.size += n;
    if (n == 0) {
      if (ferror(f)) result.error = errno != 0 ? errno : EIO;
      break;
    }
  }
  if (path != nullptr) fclose(f);
  if (result.error != 0) {
    free(result.data);
    result.data = nullptr;
    result.size = 0;
  }
  return result;
}

// [-0, +2] nil and "<name>: <reason>"; returns 2.
int push_failure(lua_State* L, const char* name, int error) {
  lua_pushnil(L);
  lua_pushfstring(L, "%s: %s", name, strerror(error));
  return 2;
}

// Checks that every argument from `first` on is bytes (a string, number,
// buffer or slice); numbers become their text in place.
void check_pieces(lua_State* L, int first) {
  for (int i = first, top = lua_gettop(L); i <= top; ++i) {
    size_t size;
    if (pb_tobytes(L, i, &size) == nullptr) luaL_checklstring(L, i, &size);
  }
}

// Writes the checked arguments from `first` on to `f`; false with errno set
// when a write fails. Raises nothing.
bool write_pieces(lua_State* L, int first, FILE* f) {
  for (int i = first, top = lua_gettop(L); i <= top; ++i) {
    size_t size;
    const char* bytes = pb_tobytes(L, i, &size);
    if (size != 0 && fwrite(bytes, 1, size, f) != size) return false;
  }
  return true;
}

// [-0, +1 or +2] The bytes of `path` (stdin when null), or nil and the
// reason; returns the count pushed.
int push_file(lua_State* L, const char* path) {
  FileBytes bytes = read_all(path);
  if (bytes.data == nullptr && bytes.error != 0) {
    return push_failure(L, path != nullptr ? path : "stdin", bytes.error);
  }
  if (push_owned_bytes(L, bytes.data, bytes.size) != LUA_OK) return lua_error(L);
  return 1;
}

// read([path]) -> the whole file (or standard input) as a string.
int lio_read(lua_State* L) {
  const char* path = luaL_optstring(L, 1, nullptr);
  return push_file(L, path);
}

// write(...) -> true: the values, as they are, to standard output.
int lio_write(lua_State* L) {
  check_pieces(L, 1);
  if (!write_pieces(L, 1, stdout) || fflush(stdout) != 0) {
    return push_failure(L, "stdout", errno);
  }
  lua_pushboolean(L, 1);
  return 1;
}

// dump(path, ...) -> true: the values, as they are, into the file (created
// or truncated).
int lio_dump(lua_State* L) {
  const char* path = luaL_checkstring(L, 1);
  check_pieces(L, 2);
  FILE* f = fopen(path, "wb");
  if (f == nullptr) return push_failure(L, path, errno);
  bool written = write_pieces(L, 2, f);
  int error = errno;
  if (fclose(f) != 0 && written) {
    written = false;
    error = errno;
  }
  if (!written) return push_failure(L, path, error);
  lua_pushboolean(L, 1);
  return 1;
}

// load([path]) -> what pb.load gives for the file's bytes (standard input
// without a path), or nil and the reason when it cannot be read.
int lio_load(lua_State* L) {
  const char* path = luaL_optstring(L, 1, nullptr);
  if (push_file(L, path) != 1) return 2;
  size_t size;
  const char* data = lua_tolstring(L, -1, &size);
  return pb_load_bytes(L, data, size);
}

const luaL_Reg kFunctions[] = {
    {"read", lio_read}, {"write", lio_write}, {"dump", lio_dump},
    {"load", lio_load}, {nullptr, nullptr},
};

}  // namespace

int luaopen_pb_io(lua_State* L) {
  pb_require_core(L);
  return module_open(L, kFunctions);
}
