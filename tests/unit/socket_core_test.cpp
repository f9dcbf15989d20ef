// The Internet checksum of c.socket against plain word-by-word sums.
#include "modules/security/socket_core.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <random>
#include <string>
#include <vector>

namespace {

// The plain algorithm: 16-bit words low byte first into a 32-bit
// accumulator, two folds, complement. Exact up to 131074 bytes, where the
// accumulator cannot overflow yet.
uint16_t plain_checksum(const std::string& data) {
  uint32_t sum = 0;
  size_t i = 0;
  for (; i + 1 < data.size(); i += 2) {
    sum += static_cast<uint8_t>(data[i]) + 256u * static_cast<uint8_t>(data[i + 1]);
  }
  if (i < data.size()) sum += static_cast<uint8_t>(data[i]);
  sum = (sum >> 16) + (sum & 0xFFFF);
  sum = sum + (sum >> 16);
  return static_cast<uint16_t>(~sum & 0xFFFF);
}

// RFC 1071 with the end-around carry taken after every word: right for any
// length.
uint16_t carrying_checksum(const std::string& data) {
  uint32_t sum = 0;
  for (size_t i = 0; i < data.size(); i += 2) {
    uint32_t word = static_cast<uint8_t>(data[i]);
    if (i + 1 < data.size()) word += 256u * static_cast<uint8_t>(data[i + 1]);
    sum += word;
    sum = (sum & 0xFFFF) + (sum >> 16);
  }
  return static_cast<uint16_t>(~sum & 0xFFFF);
}

uint16_t checksum_of(const std::string& data) { return socket_checksum(data.data(), data.size()); }

std::string random_bytes(size_t length, uint32_t seed) {
  std::mt19937 generator(seed);
  std::string data(length, '\0');
  for (char& c : data) c = static_cast<char>(generator() & 0xFF);
  return data;
}

TEST(SocketChecksum, FixedCases) {
  struct Case {
    const char* name;
    std::string data;
    uint16_t expected;
  };
  const Case cases[] = {
      {"empty", std::string(), 65535},
      {"0x00 0x01", std::string("\x00\x01", 2), 65279},
      {"single 0x01", std::string("\x01", 1), 65534},
      {"single 0xFF", std::string("\xFF", 1), 0xFF00},
      {"two zero bytes", std::string(2, '\0'), 65535},
      {"0xFF 0xFF", std::string("\xFF\xFF", 2), 0},
  };
  for (const Case& c : cases) EXPECT_EQ(checksum_of(c.data), c.expected) << c.name;
}

TEST(SocketChecksum, HeaderWithItsChecksumVerifiesToZero) {
  // 192.168.1.1 -> 192.168.1.2, UDP, total length 40, id 0x1C46, DF, TTL 64.
  unsigned char header[20] = {0x45, 0x00, 0x00, 0x28, 0x1C, 0x46, 0x40, 0x00, 0x40, 0x11,
                              0x00, 0x00, 0xC0, 0xA8, 0x01, 0x01, 0xC0, 0xA8, 0x01, 0x02};
  uint16_t sum = socket_checksum(header, sizeof header);
  // Stored low byte first it is the network-order checksum.
  header[10] = static_cast<unsigned char>(sum & 0xFF);
  header[11] = static_cast<unsigned char>(sum >> 8);
  uint16_t network_order = static_cast<uint16_t>(header[10] << 8 | header[11]);
  EXPECT_EQ(network_order, 0x9B2B);  // the big-endian RFC 1071 sum of this header
  EXPECT_EQ(socket_checksum(header, sizeof header), 0);
}

TEST(SocketChecksum, MatchesPlainSumsForEveryShortLengthAndOffset) {
  const std::string data = random_bytes(300, 1);
  for (size_t offset = 0; offset < 4; ++offset) {
    for (size_t length = 0; length + offset <= data.size(); ++length) {
      std::string part = data.substr(offset, length);
      // Unaligned starts on purpose: the sum loads wider words.
      ASSERT_EQ(socket_checksum(data.data() + offset, length), plain_checksum(part))
          << "offset " << offset << " length " << length;
    }
  }
}

TEST(SocketChecksum, MatchesPlainSumsForLongInputs) {
  for (size_t length : {1499u, 1500u, 65535u, 131073u, 131074u}) {
    std::string random = random_bytes(length, static_cast<uint32_t>(length));
    EXPECT_EQ(checksum_of(random), plain_checksum(random)) << "random, length " << length;
    std::string ones(length, '\xFF');  // the largest words: most carries
    EXPECT_EQ(checksum_of(ones), plain_checksum(ones)) << "0xFF, length " << length;
  }
}

TEST(SocketChecksum, KeepsCarriesBeyondThe32BitRange) {
  // Past 131074 bytes a 32-bit accumulator would wrap and lose carries; the
  // checksum stays the one's-complement sum of RFC 1071.
  for (size_t length : {131076u, 200001u, 1u << 20}) {
    std::string ones(length, '\xFF');
    EXPECT_EQ(checksum_of(ones), carrying_checksum(ones)) << "0xFF, length " << length;
    std::string random = random_bytes(length, 7);
    EXPECT_EQ(checksum_of(random), carrying_checksum(random)) << "random, length " << length;
  }
  EXPECT_EQ(checksum_of(std::string(200000, '\xFF')), 0);
}

}  // namespace
