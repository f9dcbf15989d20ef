// vireo-pack: turns an application script into the bundle "init.bin" that
// the daemon loads.
#include <stdio.h>
#include <string.h>
#include <unistd.h>

#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "tools/bundle_pack.h"

namespace {

const char kUsage[] =
    "usage: vireo-pack [--version a.b.c.d] [--key-tail HEX] SOURCE BUNDLE\n"
    "\n"
    "Packs the application script SOURCE (Lua source or a precompiled chunk,\n"
    "usually init.lua) into the encrypted bundle BUNDLE (usually init.bin):\n"
    "a zlib stream (level 9), zero-padded to 16 bytes, encrypted with\n"
    "AES-128-ECB, behind a 24-byte big-endian header.\n"
    "\n"
    "  --version a.b.c.d  bundle version, four numbers 0..255 (default 0.0.0.0);\n"
    "                     the application reads it back with c.sys show_luav\n"
    "  --key-tail HEX     last four bytes of the AES key, eight hex digits\n"
    "                     (default 00000000)\n"
    "  --help             this text\n"
    "\n"
    "Place BUNDLE as init.bin beside vireo-dpi-inner (or in the data directory\n"
    "after an upgrade); it takes precedence over init.lua.\n";

bool read_file(const char* path, std::vector<unsigned char>* contents) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return false;
  contents->assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  return !in.bad();
}

// Written beside the target and renamed, so a failed run never leaves a
// half-written bundle where the daemon looks for one.
bool write_file(const char* path, const std::vector<unsigned char>& contents) {
  std::string temporary = std::string(path) + ".tmp";
  FILE* out = fopen(temporary.c_str(), "wbe");
  if (out == nullptr) return false;
  bool ok = fwrite(contents.data(), 1, contents.size(), out) == contents.size();
  ok = fflush(out) == 0 && ok;
  ok = fsync(fileno(out)) == 0 && ok;
  ok = fclose(out) == 0 && ok;
  if (ok && rename(temporary.c_str(), path) == 0) return true;
  unlink(temporary.c_str());
  return false;
}

int fail(const char* what, const char* detail) {
  fprintf(stderr, "vireo-pack: %s%s%s\n", what, detail ? ": " : "", detail ? detail : "");
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  unsigned char version[4] = {0, 0, 0, 0};
  unsigned char key_tail[4] = {0, 0, 0, 0};
  std::vector<const char*> operands;
  for (int i = 1; i < argc; ++i) {
    const char* arg = argv[i];
    if (strcmp(arg, "--help") == 0 || strcmp(arg, "-h") == 0) {
      fputs(kUsage, stdout);
      return 0;
    }
    if (strcmp(arg, "--version") == 0 || strcmp(arg, "--key-tail") == 0) {
      if (i + 1 >= argc) return fail("missing value for", arg);
      const char* value = argv[++i];
      bool is_version = strcmp(arg, "--version") == 0;
      int parsed =
          is_version ? parse_bundle_version(value, version) : parse_key_tail(value, key_tail);
      if (parsed != 0)
        return fail(is_version ? "bad version (want a.b.c.d)" : "bad key tail (want 8 hex digits)",
                    value);
    } else if (arg[0] == '-' && arg[1] != '\0') {
      return fail("unknown option (see --help)", arg);
    } else {
      operands.push_back(arg);
    }
  }
  if (operands.size() != 2) {
    fputs(kUsage, stderr);
    return 2;
  }
  std::vector<unsigned char> source;
  if (!read_file(operands[0], &source)) return fail("cannot read", operands[0]);
  std::vector<unsigned char> bundle;
  if (encode_bundle(source.data(), source.size(), version, key_tail, &bundle) != 0) {
    return fail("cannot pack (empty or unreadable source?)", operands[0]);
  }
  if (!write_file(operands[1], bundle)) return fail("cannot write", operands[1]);
  return 0;
}
