// Signed upgrades: whatever "upgrade.pub" and "ttupgrade.tgz.sig" hold (the
// fuzzer's bytes), the supervisor's upgrade installs the staged bundle
// exactly when the key parses as an accepted kind and the signature verifies
// (checked here directly), leaves the installed bundle untouched otherwise,
// and removes both staged files either way.
// Input: two bytes (big-endian) give the key's length, then the key, then
// the signature (the rest).
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <string>

#include "common/signature.h"
#include "fuzz/fuzz_util.h"
#include "watchdog/bootchk.h"

namespace {

const uint8_t kStaged[] = "staged bundle";
const uint8_t kInstalled[] = "installed bundle";

// What the supervisor must decide, from the library directly.
bool verifies(const uint8_t* key, size_t key_length, const uint8_t* signature, size_t length) {
  PkKey pk;
  char why[512];
  if (parse_public_key(key, key_length, pk.get(), why, sizeof why) != 0) return false;
  unsigned char digest[kSha256Size];
  Sha256 hash;
  hash.update(kStaged, sizeof kStaged - 1);
  if (!hash.finish(digest)) abort();
  return check_signature(pk.get(), digest, signature, length, why, sizeof why) ==
         SignatureCheck::kValid;
}

bool exists(const std::string& path) { return access(path.c_str(), F_OK) == 0; }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  size_t key_length = (static_cast<size_t>(data[0]) << 8 | data[1]) % (size - 1);
  const uint8_t* key = data + 2;
  const uint8_t* signature = key + key_length;
  size_t signature_length = size - 2 - key_length;

  const std::string& base = fuzz_scratch_dir();
  std::string tmp = base + "/tmp";
  std::string data_dir = base + "/data";
  std::string key_path = base + "/upgrade.pub";
  mkdir(tmp.c_str(), 0700);
  mkdir(data_dir.c_str(), 0700);
  fuzz_write_file(tmp + "/ttupgrade.tgz", kStaged, sizeof kStaged - 1);
  fuzz_write_file(tmp + "/ttupgrade.tgz.sig", signature, signature_length);
  fuzz_write_file(key_path, key, key_length);
  fuzz_write_file(data_dir + "/init.bin", kInstalled, sizeof kInstalled - 1);

  apply_upgrade_in(WatchDirs{tmp.c_str(), data_dir.c_str(), key_path.c_str()}, 131);

  bool valid = verifies(key, key_length, signature, signature_length);
  const uint8_t* expected = valid ? kStaged : kInstalled;
  if (fuzz_read_file(data_dir + "/init.bin") != reinterpret_cast<const char*>(expected)) abort();
  if (exists(tmp + "/ttupgrade.tgz") || exists(tmp + "/ttupgrade.tgz.sig")) abort();
  return 0;
}
