// Native network utilities: MAC texts, address texts, interface requests.
#include "modules/core/sys_net_core.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <net/if.h>

#include <string>

TEST(Net, FormatMac) {
  const uint8_t mac[6] = {0x00, 0x1a, 0x2b, 0x3c, 0x4d, 0x5e};
  // format_mac writes each byte as two uppercase hex digits joined by colons, so 0x1a becomes
  // "1A".
  EXPECT_STREQ(format_mac(mac).text, "00:1A:2B:3C:4D:5E");
}

// Each accepted form must parse to the same six bytes. The forms are bare hex, colon or dash
// separators, either case, and a one-digit group. Rejected with -1 are a sign prefix, five groups,
// non-hex digits and the empty text.
TEST(Net, ParseMacForms) {
  struct Case {
    const char* text;
    int status;
  } cases[] = {
      {"001a2b3c4d5e", 0},       {"00:1a:2b:3c:4d:5e", 0},
      {"00-1A-2B-3C-4D-5E", 0},  {"0:1a:2b:3c:4d:5e", 0},
      {"+0:1a:2b:3c:4d:5e", -1}, {"00:1a:2b:3c:4d", -1},
      {"zz:1a:2b:3c:4d:5e", -1}, {"", -1},
  };
  for (const Case& c : cases) {
    uint8_t mac[6] = {};
    EXPECT_EQ(parse_mac(c.text, mac), c.status) << c.text;
    if (c.status == 0) {
      EXPECT_STREQ(format_mac(mac).text, "00:1A:2B:3C:4D:5E") << c.text;
    }
  }
}

// parse_mac_hex takes exactly twelve hex digits in any case and no separators.
TEST(Net, ParseMacHex) {
  uint8_t mac[6] = {};
  ASSERT_EQ(parse_mac_hex("A0b1C2d3E4f5", mac), 0);
  EXPECT_STREQ(format_mac(mac).text, "A0:B1:C2:D3:E4:F5");
  EXPECT_EQ(parse_mac_hex("A0b1C2d3E4f", mac), -1) << "11 digits";
  EXPECT_EQ(parse_mac_hex("A0b1C2d3E4fG", mac), -1) << "not hexadecimal";
}

// upper_mac and colon_mac both cut input to 17 characters, so the 20-character case loses ":00".
// colon_mac leaves text that already has colons unchanged.
TEST(Net, UpperAndColonMac) {
  struct Case {
    const char* text;
    const char* upper;
    const char* colon;
  } cases[] = {
      {"aabbccddeeff", "AABBCCDDEEFF", "AA:BB:CC:DD:EE:FF"},
      {"aa:bb:cc:dd:ee:ff", "AA:BB:CC:DD:EE:FF", "aa:bb:cc:dd:ee:ff"},
      {"aa:bb:cc:dd:ee:ff:00", "aa:bb:cc:dd:ee:ff", "aa:bb:cc:dd:ee:ff"},  // 20 chars: cut
      {"", "", ""},
  };
  for (const Case& c : cases) {
    EXPECT_STREQ(upper_mac(c.text).text, c.upper) << c.text;
    EXPECT_STREQ(colon_mac(c.text).text, c.colon) << c.text;
  }
}

// MacText is returned by value, so the second call cannot overwrite the first result.
TEST(Net, ResultsAreOwnedByTheCaller) {
  const uint8_t a[6] = {1, 2, 3, 4, 5, 6}, b[6] = {6, 5, 4, 3, 2, 1};
  MacText first = format_mac(a);
  MacText second = format_mac(b);
  EXPECT_STREQ(first.text, "01:02:03:04:05:06");
  EXPECT_STREQ(second.text, "06:05:04:03:02:01");
}

// Eight digits give IPv4 and 32 digits give IPv6. Each four-byte group is reversed, so "0100007F"
// becomes 7F 00 00 01, which is 127.0.0.1. Other lengths, such as 7 or 31, and non-hex text give
// false.
TEST(Net, HexaddrToText) {
  struct Case {
    const char* hex;
    const char* text;  // null: no result
  } cases[] = {
      {"0100007F", "127.0.0.1"},
      {"7F000001", "1.0.0.127"},
      {"0000000000000000FFFF00000100007F", "::ffff:127.0.0.1"},
      {"000080FE000000000000000001000000", "fe80::1"},
      {"00000000000000000000000001000000", "::1"},
      {"0100007", nullptr},
      {"000080FE00000000000000000100000", nullptr},  // 31 characters
      {"XYZXYZXY", nullptr},
  };
  for (const Case& c : cases) {
    char out[INET6_ADDRSTRLEN];
    bool ok = hexaddr_to_text(c.hex, strlen(c.hex), out, sizeof out);
    EXPECT_EQ(ok, c.text != nullptr) << c.hex;
    // Comparing only when an address is expected keeps EXPECT_STREQ from receiving a null.
    if (ok && c.text != nullptr) {
      EXPECT_STREQ(out, c.text) << c.hex;
    }
  }
}

// shorten_ipv6 gives the compressed lowercase form, including the dotted tail of IPv4-mapped
// addresses. It refuses IPv4 text and a second "::".
TEST(Net, ShortenIpv6) {
  struct Case {
    const char* in;
    const char* out;
  } cases[] = {
      {"fe80:0000:0000:0000:0000:0000:0000:0001", "fe80::1"},
      {"2001:DB8:0:0:1:0:0:1", "2001:db8::1:0:0:1"},
      {"::", "::"},
      {"0:0:0:0:0:ffff:7f00:1", "::ffff:127.0.0.1"},
      {"127.0.0.1", nullptr},
      {"fe80::1::2", nullptr},
  };
  for (const Case& c : cases) {
    char out[INET6_ADDRSTRLEN];
    bool ok = shorten_ipv6(c.in, out, sizeof out);
    EXPECT_EQ(ok, c.out != nullptr) << c.in;
    if (ok && c.out != nullptr) {
      EXPECT_STREQ(out, c.out) << c.in;
    }
  }
}

TEST(Net, LoopbackRequests) {
  int index = 0;
  ASSERT_EQ(get_if_index("lo", &index), 0);
  EXPECT_EQ(static_cast<unsigned>(index), if_nametoindex("lo"));
  in_addr addr, mask;
  ASSERT_EQ(get_if_ipmask("lo", &addr, &mask), 0);
  char text[INET_ADDRSTRLEN];
  EXPECT_STREQ(inet_ntop(AF_INET, &addr, text, sizeof text), "127.0.0.1");
  EXPECT_STREQ(inet_ntop(AF_INET, &mask, text, sizeof text), "255.0.0.0");
  // Ones are written first, so the all-zero result proves get_if_hwaddr filled the array.
  uint8_t mac[6] = {1, 1, 1, 1, 1, 1};
  ASSERT_EQ(get_if_hwaddr("lo", mac), 0);
  EXPECT_STREQ(format_mac(mac).text, "00:00:00:00:00:00");
}

TEST(Net, LongOrUnknownNamesAreRefused) {
  // Fifteen characters fit an interface name with its terminator but name nothing; 16 and 40 are
  // too long. All three requests refuse each name with -1.
  const std::string names[] = {std::string(15, 'x'), std::string(16, 'x'), std::string(40, 'x'),
                               "no-such-if0"};
  for (const std::string& name : names) {
    int index = 0;
    in_addr addr, mask;
    uint8_t mac[6];
    EXPECT_EQ(get_if_index(name.c_str(), &index), -1) << name;
    EXPECT_EQ(get_if_ipmask(name.c_str(), &addr, &mask), -1) << name;
    EXPECT_EQ(get_if_hwaddr(name.c_str(), mac), -1) << name;
  }
}

TEST(Net, RouteDumpOfThisHost) {
  std::vector<RouteEntry> routes;
  ASSERT_EQ(net_dump_routes(AF_INET, &routes), 0);
  bool local_table = false;
  // Only entries with has_tableid set carry a meaningful tableid.
  for (const RouteEntry& r : routes) local_table |= r.has_tableid && r.tableid == 255;
  EXPECT_TRUE(local_table) << "the local table (255) holds at least 127.0.0.1";
}
