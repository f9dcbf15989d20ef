// vireo-pack: turns an application script into the bundle "init.bin" that
// the daemon loads, and signs bundles and upgrade archives for supervisors
// that hold the matching "upgrade.pub".
#include <stdio.h>
#include <string.h>
#include <unistd.h>

#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "tools/bundle_pack.h"
#include "tools/sign.h"

namespace {

// Printed to stdout for --help and to stderr when the operands are wrong.
const char kUsage[] =
    "usage: vireo-pack [--version a.b.c.d] [--key-tail HEX] [--sign KEY.pem] SOURCE BUNDLE\n"
    "       vireo-pack sign --key KEY.pem FILE\n"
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
    "  --sign KEY.pem     also write BUNDLE.sig, the bundle's signature\n"
    "  --help             this text\n"
    "\n"
    "Place BUNDLE as init.bin beside vireo-dpi-inner (or in the data directory\n"
    "after an upgrade); it takes precedence over init.lua.\n"
    "\n"
    "The second form writes FILE.sig for any file (an upgrade archive). A\n"
    "signature is the SHA-256 digest signed with the private key KEY.pem (EC\n"
    "P-256, or RSA of 2048 bits and more), in the DER form that\n"
    "`openssl dgst -sha256 -sign KEY.pem` writes; `openssl dgst -sha256\n"
    "-verify upgrade.pub -signature FILE.sig FILE` checks it. Staged with its\n"
    "signature as /tmp/.uci/ttupgrade.tgz.sig, it lets a supervisor that has\n"
    "upgrade.pub beside it install the file.\n";

// Reads the file as raw bytes; reaching the end is normal, so only a failed open or a bad stream
// gives false, and an empty file gives empty contents and true.
bool read_file(const char* path, std::vector<unsigned char>* contents) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return false;
  contents->assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  return !in.bad();
}

// Written beside the target and renamed, so a failed run never leaves a
// half-written bundle where the daemon looks for one.
bool write_file(const char* path, const std::vector<unsigned char>& contents) {
  // The name is fixed, so a leftover path.tmp is overwritten.
  std::string temporary = std::string(path) + ".tmp";
  FILE* out = fopen(temporary.c_str(), "wbe");
  if (out == nullptr) return false;
  bool ok = fwrite(contents.data(), 1, contents.size(), out) == contents.size();
  // Each step is called before ok is tested, so the file is still flushed, synced and closed after
  // an earlier failure.
  ok = fflush(out) == 0 && ok;
  ok = fsync(fileno(out)) == 0 && ok;
  ok = fclose(out) == 0 && ok;
  if (ok && rename(temporary.c_str(), path) == 0) return true;
  // After any failure, rename included, the temporary is removed and the target stays as it was.
  unlink(temporary.c_str());
  return false;
}

// Prints "vireo-pack: what: detail", or only what when detail is null, and returns 1 so callers
// can return it as the exit status.
int fail(const char* what, const char* detail) {
  fprintf(stderr, "vireo-pack: %s%s%s\n", what, detail ? ": " : "", detail ? detail : "");
  return 1;
}

// The signature of contents, for writing beside `path` as path.sig.
int sign_for(const char* key, const std::vector<unsigned char>& contents,
             std::vector<unsigned char>* signature) {
  std::string error;
  if (sign_bytes(key, contents.data(), contents.size(), signature, &error) != 0) {
    // The message carries the reason that sign_bytes wrote into error.
    return fail("cannot sign", error.c_str());
  }
  return 0;
}

// vireo-pack sign --key KEY.pem FILE
int sign_command(int argc, char** argv) {
  const char* key = nullptr;
  const char* file = nullptr;
  // Starts at 2 to skip the program name and "sign"; "--key" given last has no value, so it falls
  // through to the unknown-option branch.
  for (int i = 2; i < argc; ++i) {
    if (strcmp(argv[i], "--key") == 0 && i + 1 < argc) {
      key = argv[++i];
    } else if (argv[i][0] == '-' && argv[i][1] != '\0') {
      return fail("unknown option (see --help)", argv[i]);
    } else if (file == nullptr) {
      file = argv[i];
    } else {
      // A second file operand clears file, so the check below prints the usage.
      file = nullptr;
      break;
    }
  }
  if (key == nullptr || file == nullptr) {
    fputs(kUsage, stderr);
    return 2;
  }
  std::vector<unsigned char> contents;
  std::vector<unsigned char> signature;
  if (!read_file(file, &contents)) return fail("cannot read", file);
  // sign_for has already printed the reason.
  if (sign_for(key, contents, &signature) != 0) return 1;
  std::string out = std::string(file) + ".sig";
  // The signature lands as FILE.sig through write_file's temporary and rename.
  if (!write_file(out.c_str(), signature)) return fail("cannot write", out.c_str());
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  // Only a first argument of "sign" selects the second form; anywhere else "sign" is an operand.
  if (argc > 1 && strcmp(argv[1], "sign") == 0) return sign_command(argc, argv);
  unsigned char version[4] = {0, 0, 0, 0};
  unsigned char key_tail[4] = {0, 0, 0, 0};
  const char* sign_key = nullptr;
  std::vector<const char*> operands;
  for (int i = 1; i < argc; ++i) {
    const char* arg = argv[i];
    if (strcmp(arg, "--help") == 0 || strcmp(arg, "-h") == 0) {
      fputs(kUsage, stdout);
      return 0;
    }
    // Both value options share the missing-value check; if one is given twice, the later value
    // wins.
    if (strcmp(arg, "--version") == 0 || strcmp(arg, "--key-tail") == 0) {
      if (i + 1 >= argc) return fail("missing value for", arg);
      const char* value = argv[++i];
      bool is_version = strcmp(arg, "--version") == 0;
      int parsed =
          is_version ? parse_bundle_version(value, version) : parse_key_tail(value, key_tail);
      // A parser may have written part of the array before failing, but the run ends here.
      if (parsed != 0)
        return fail(is_version ? "bad version (want a.b.c.d)" : "bad key tail (want 8 hex digits)",
                    value);
    } else if (strcmp(arg, "--sign") == 0) {
      if (i + 1 >= argc) return fail("missing value for", arg);
      sign_key = argv[++i];
    } else if (arg[0] == '-' && arg[1] != '\0') {
      return fail("unknown option (see --help)", arg);
    } else {
      operands.push_back(arg);
    }
  }
  // Options may come before, between or after the two operands; anything other than exactly two
  // prints the usage.
  if (operands.size() != 2) {
    fputs(kUsage, stderr);
    return 2;
  }
  std::vector<unsigned char> source;
  if (!read_file(operands[0], &source)) return fail("cannot read", operands[0]);
  std::vector<unsigned char> bundle;
  if (encode_bundle(source.data(), source.size(), version, key_tail, &bundle) != 0) {
    // encode_bundle fails on an empty source, on one too large for the 32-bit header fields, or
    // when zlib or AES fails.
    return fail("cannot pack (empty or unreadable source?)", operands[0]);
  }
  // Signed before anything is written: a key that fails leaves no bundle
  // without its signature behind.
  std::vector<unsigned char> signature;
  if (sign_key != nullptr && sign_for(sign_key, bundle, &signature) != 0) return 1;
  // The bundle and then its signature are each written through their own temporary file.
  if (!write_file(operands[1], bundle)) return fail("cannot write", operands[1]);
  std::string signature_path = std::string(operands[1]) + ".sig";
  // Without --sign, signature stays empty and no .sig file is written.
  if (sign_key != nullptr && !write_file(signature_path.c_str(), signature)) {
    return fail("cannot write", signature_path.c_str());
  }
  return 0;
}
