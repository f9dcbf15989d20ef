// Network introspection without Lua: the kernel routing table over route
// netlink, the interface-address list, per-interface requests (address and
// mask, hardware address, index), address-text conversions and MAC texts.
// Every result is owned by the caller (no shared static buffers), so any
// thread may call any of these at the same time.
#pragma once

#include <netinet/in.h>
#include <stdint.h>

#include <string>
#include <vector>

constexpr size_t kMacTextSize = 18;  // "AA:BB:CC:DD:EE:FF" and a terminator

// A MAC text held by value: 17 characters at most and a terminator.
struct MacText {
  char text[kMacTextSize];
};

// "%02X:%02X:%02X:%02X:%02X:%02X" of six bytes.
MacText format_mac(const uint8_t mac[6]);

// Six bytes from "aabbccddeeff", "aa:bb:cc:dd:ee:ff" or "aa-bb-cc-dd-ee-ff"
// (tried in this order; fields of one or two hexadecimal digits, no signs).
// 0, or -1 when no form yields six values.
[[nodiscard]] int parse_mac(const char* text, uint8_t mac[6]);

// Six bytes from exactly 12 hexadecimal digits (high nibble first).
// 0, or -1 when the text is not 12 hexadecimal digits.
[[nodiscard]] int parse_mac_hex(const char* hex, uint8_t mac[6]);

// The text in upper case when shorter than 18 characters, else its first 17
// characters unchanged.
MacText upper_mac(const char* text);

// For exactly 12 characters the upper-case text with a colon after every
// second character; any other text, its first 17 characters unchanged.
MacText colon_mac(const char* text);

// Interface requests on an IPv4 stream socket. Names of 16 characters or
// more do not fit the request's name field and are refused (-1).
// Address and mask in network byte order; the status is 0 exactly when the
// netmask could be read (an unreadable address is then 0.0.0.0).
[[nodiscard]] int get_if_ipmask(const char* ifname, in_addr* addr, in_addr* mask);
[[nodiscard]] int get_if_hwaddr(const char* ifname, uint8_t mac[6]);
[[nodiscard]] int get_if_index(const char* ifname, int* index);

// One route message of the kernel's dump; only the attributes it carried.
struct RouteEntry {
  bool has_dst = false, has_oif = false, has_gateway = false;
  bool has_priority = false, has_tableid = false;
  std::string dst;      // "address/prefixlen"
  std::string oif;      // interface name
  std::string gateway;  // address text
  int32_t priority = 0;
  uint32_t tableid = 0;
};

// Neither walk is noexcept: a worker thread may be cancelled while blocked
// in one, and cancellation unwinds through these frames.
//
// Dumps every routing table of `family` (AF_INET or AF_INET6), reading every
// datagram until the kernel says the dump is done. An error message inside
// the dump ends the walk (logged); the routes before it are kept.
// 0, or -1 on a socket failure (logged under "lsys_getroute").
[[nodiscard]] int net_dump_routes(int family, std::vector<RouteEntry>* routes);

// Walks the messages of one datagram of the dump, appending a route per route
// message. kDone once the dump has ended: the done message, an error message,
// or a malformed message (nothing sensible follows). Any bytes are safe here.
enum class WalkResult { kMore, kDone };
WalkResult walk_route_datagram(const unsigned char* buffer, size_t n,
                               std::vector<RouteEntry>* routes);

// One element of the interface-address list that has a name and an address.
struct IfaddrEntry {
  enum Kind { kOther, kInet, kInet6, kMac };
  std::string ifname;
  Kind kind = kOther;
  std::string addr;       // inet, inet6
  bool has_mask = false;  // inet: "mask"
  std::string mask;
  bool has_bcast = false;      // inet: "bcast"
  bool has_ppp_dst = false;    // inet: "ppp_dst"
  std::string peer;            // the broadcast or point-to-point address
  bool has_prefixlen = false;  // inet6: decimal text of the mask's one bits
  std::string prefixlen;
  MacText mac{};  // mac
};

// 0, or -1 when the list cannot be read (logged under "lsys_getifaddrs").
[[nodiscard]] int net_getifaddrs(std::vector<IfaddrEntry>* entries);

// Canonical (compressed, lower-case) text of an IPv6 address text; false when
// the text is not an IPv6 address. `out` holds at least INET6_ADDRSTRLEN.
bool shorten_ipv6(const char* text, char* out, size_t size);

// The /proc/net address forms: 8 hexadecimal digits are the in-memory bytes
// of an IPv4 address, 32 are four such words of an IPv6 address. False for
// other lengths or unconvertible text.
bool hexaddr_to_text(const char* hex, size_t length, char* out, size_t size);
