// Upgrade signatures: what vireo-pack signs, the supervisor's check accepts,
// and any change to the bytes or the signature is refused, for both kinds
// of key (made by openssl here, public keys as PEM and as DER).
#include "common/signature.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <string>
#include <vector>

#include "tests/unit/test_support.h"
#include "tools/sign.h"

namespace {

using Bytes = std::vector<unsigned char>;

// Read as raw bytes because the DER key file is binary.
Bytes read_bytes(const std::string& path) {
  std::string s = read_file(path);
  return Bytes(s.begin(), s.end());
}

class UpgradeSignature : public ::testing::Test {
 protected:
  // Keys are made once for the suite: RSA key generation is slow.
  static void SetUpTestSuite() {
    // Static members, so every test in the suite shares one directory and one set of keys.
    dir_ = make_temp_dir("vireo-signature-");
    ASSERT_FALSE(dir_.empty());
    // Each pair holds a file base name and the genpkey options for that kind of key.
    const char* key_types[][2] = {{"ec", "-algorithm EC -pkeyopt ec_paramgen_curve:P-256"},
                                  {"rsa", "-algorithm RSA -pkeyopt rsa_keygen_bits:2048"}};
    for (auto& genpkey_args : key_types) {
      std::string key = dir_ + "/" + genpkey_args[0];
      // Writes base.pem as the private key, base.pub as the public key in PEM and base.der as the
      // public key in DER. The steps are joined by &&, so any failure makes system return nonzero.
      std::string command = "openssl genpkey " + std::string(genpkey_args[1]) + " -out " + key +
                            ".pem 2>/dev/null && openssl pkey -in " + key + ".pem -pubout -out " +
                            key + ".pub && openssl pkey -in " + key +
                            ".pem -pubout -outform DER -out " + key + ".der";
      ASSERT_EQ(system(command.c_str()), 0) << command;
    }
  }
  static void TearDownTestSuite() {
    std::error_code ignored;
    // The error_code overload reports failures in ignored instead of throwing.
    std::filesystem::remove_all(dir_, ignored);
  }

  static std::string dir_;
};

std::string UpgradeSignature::dir_;

TEST_F(UpgradeSignature, SignedBytesVerifyAndChangesDoNot) {
  // Holds zero bytes, so its length always comes from size and never from a terminator.
  const Bytes data = {'a', 'r', 'c', 'h', 'i', 'v', 'e', 0, 1, 2};
  for (const char* kind : {"ec", "rsa"}) {
    std::string base = dir_ + "/" + kind;
    Bytes signature;
    std::string error;
    // Signs with the private PEM key; both public forms below must verify the result.
    ASSERT_EQ(sign_bytes((base + ".pem").c_str(), data.data(), data.size(), &signature, &error), 0)
        << kind << ": " << error;
    for (const char* form : {".pub", ".der"}) {
      SCOPED_TRACE(std::string(kind) + form);
      Bytes key_bytes = read_bytes(base + form);
      PkKey key;
      char why[256] = "";
      ASSERT_EQ(parse_public_key(key_bytes.data(), key_bytes.size(), key.get(), why, sizeof why), 0)
          << why;
      Bytes other = data;
      // Flips the low bit of the last message byte. The signature stays intact, so the result must
      // be a mismatch, not a malformed signature.
      other.back() ^= 1;
      // Signatures one byte short or one byte long count as malformed, while a flipped inner byte
      // is still well formed but wrong.
      Bytes cut(signature.begin(), signature.end() - 1);
      Bytes longer = signature;
      longer.push_back(0);
      Bytes flipped = signature;
      flipped[flipped.size() - 3] ^= 0x10;  // a value inside, not the DER framing
      struct Case {
        const char* name;
        const Bytes& message;
        const Bytes& signature;
        SignatureCheck expected;
      } cases[] = {
          {"as signed", data, signature, SignatureCheck::kValid},
          {"other bytes", other, signature, SignatureCheck::kMismatch},
          {"changed signature", data, flipped, SignatureCheck::kMismatch},
          {"signature cut short", data, cut, SignatureCheck::kMalformed},
          {"byte after the signature", data, longer, SignatureCheck::kMalformed},
          {"empty signature", data, Bytes(), SignatureCheck::kMalformed},
      };
      for (const Case& c : cases) {
        // check_signature takes the SHA-256 digest, not the message, so each case hashes its
        // message first.
        unsigned char digest[kSha256Size];
        Sha256 hash;
        hash.update(c.message.data(), c.message.size());
        ASSERT_TRUE(hash.finish(digest));
        EXPECT_EQ(check_signature(key.get(), digest, c.signature.data(), c.signature.size(), why,
                                  sizeof why),
                  c.expected)
            << c.name;
      }
    }
  }
}

TEST_F(UpgradeSignature, KeysOfTheWrongSide) {
  // A private key where the public one belongs, and the other way round.
  Bytes private_pem = read_bytes(dir_ + "/ec.pem");
  PkKey key;
  char why[256] = "";
  EXPECT_EQ(parse_public_key(private_pem.data(), private_pem.size(), key.get(), why, sizeof why),
            -1);
  // Compares exactly the first 20 characters, the length of "is not a public key " with its
  // trailing space.
  EXPECT_STREQ(std::string(why).substr(0, 20).c_str(), "is not a public key ");
  Bytes signature;
  std::string error;
  const unsigned char data[] = "x";
  // Passing the public key file to the signer must fail, with an error that starts with the path.
  EXPECT_EQ(sign_bytes((dir_ + "/ec.pub").c_str(), data, 1, &signature, &error), -1);
  EXPECT_EQ(error.find(dir_ + "/ec.pub is not a private key ("), 0u) << error;
}

}  // namespace
