// Network introspection: route netlink dump, interface-address list,
// interface requests and address/MAC texts. No Lua here; c.sys binds it.
#include "modules/core/sys_net_core.h"

#include <arpa/inet.h>
#include <ctype.h>
#include <errno.h>
#include <ifaddrs.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <net/if.h>
#include <netpacket/packet.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <memory>
#include <new>

#include "common/log.h"
#include "common/unique_fd.h"

namespace {

// One buffer serves both the request and every received datagram; a datagram longer than this is
// rejected rather than read in part.
constexpr size_t kRouteBufferSize = 10240;
// Size of nlmsghdr; a message's body begins at this offset.
constexpr size_t kNlHeaderSize = 16;
// rtmsg takes 12 bytes, so 16 + 12 = 28 is where a route message's attributes begin.
constexpr size_t kRouteHeaderSize = 28;  // netlink header + struct rtmsg
constexpr size_t kAddrTextSize = 46;
constexpr size_t kDstTextSize = 51;

// Rounds up to the next multiple of 4, the padding netlink puts after messages and attributes: 17
// gives 20, and 20 stays 20.
size_t align4(size_t n) { return (n + 3) & ~static_cast<size_t>(3); }

// Copies the bytes out instead of casting, so a value at an unaligned offset is read safely; the
// result is in host byte order, as netlink attributes carry it.
uint32_t read_u32(const unsigned char* p) {
  uint32_t v;
  memcpy(&v, p, sizeof v);
  return v;
}

// Every family other than AF_INET6 counts as 4 bytes; payloads are checked against this before
// inet_ntop reads them.
size_t address_size(int family) { return family == AF_INET6 ? 16 : 4; }

// ---------------------------------------------------------------------------
// Route dump

[[nodiscard]] int send_route_request(int fd, unsigned char* buffer, int family) {
  // Clears the whole buffer, so every byte sent after the header and family byte is zero.
  memset(buffer, 0, kRouteBufferSize);
  nlmsghdr header{};
  header.nlmsg_len = kNlHeaderSize + 1;  // header and a one-byte family body
  header.nlmsg_type = RTM_GETROUTE;
  // NLM_F_DUMP asks for the whole table, not one route; the replies come as a series of messages
  // that ends with NLMSG_DONE.
  header.nlmsg_flags = NLM_F_REQUEST | NLM_F_DUMP;
  header.nlmsg_seq = 1;
  header.nlmsg_pid = static_cast<uint32_t>(getpid());
  memcpy(buffer, &header, sizeof header);
  // The family sits in the first body byte, where the kernel reads the requested address family.
  buffer[kNlHeaderSize] = static_cast<unsigned char>(family);

  // A zeroed sockaddr_nl has nl_pid 0, which addresses the kernel.
  sockaddr_nl kernel{};
  kernel.nl_family = AF_NETLINK;
  ssize_t sent;
  // Only EINTR is retried; any other failure is logged and returned as -1.
  do {
    sent = sendto(fd, buffer, header.nlmsg_len, 0, reinterpret_cast<sockaddr*>(&kernel),
                  sizeof kernel);
  } while (sent < 0 && errno == EINTR);
  if (sent < 0) {
    LOG_ERROR("lsys_getroute", "sendto failed: %s", strerror(errno));
    return -1;
  }
  return 0;
}

// Fills `entry` from the attributes that follow the route message.
void parse_route_attributes(const unsigned char* msg, size_t msg_len, RouteEntry* entry) {
  // rtmsg is copied out for alignment. Its family decides the address width and its rtm_dst_len
  // the prefix in dst. The caller only calls here when msg_len is at least 28, so the subtraction
  // below cannot wrap.
  rtmsg rt;
  memcpy(&rt, msg + kNlHeaderSize, sizeof rt);
  const unsigned char* attr = msg + kRouteHeaderSize;
  size_t remaining = msg_len - kRouteHeaderSize;
  // Each attribute is a 2-byte length (counting its own 4-byte header), a 2-byte type, then the
  // payload. A length under 4 or past the bytes left ends the walk, and fields parsed so far are
  // kept.
  while (remaining >= 4) {
    unsigned short length, type;
    memcpy(&length, attr, 2);
    memcpy(&type, attr + 2, 2);
    if (length < 4 || length > remaining) break;
    const unsigned char* payload = attr + 4;
    size_t payload_len = length - 4u;
    char text[kDstTextSize];
    switch (type) {
      case RTA_DST:
        if (payload_len >= address_size(rt.rtm_family) &&
            inet_ntop(rt.rtm_family, payload, text, sizeof text) != nullptr) {
          char dst[kDstTextSize + 8];
          snprintf(dst, sizeof dst, "%s/%u", text, static_cast<unsigned>(rt.rtm_dst_len));
          entry->dst = dst;
          entry->has_dst = true;
        }
        break;
      case RTA_OIF: {
        char name[IF_NAMESIZE];
        // The index is turned into an interface name; an index the system no longer knows leaves
        // oif unset.
        if (payload_len >= 4 && if_indextoname(read_u32(payload), name) != nullptr) {
          entry->oif = name;
          entry->has_oif = true;
        }
        break;
      }
      case RTA_GATEWAY:
        if (payload_len >= address_size(rt.rtm_family) &&
            inet_ntop(rt.rtm_family, payload, text, sizeof text) != nullptr) {
          entry->gateway = text;
          entry->has_gateway = true;
        }
        break;
      case RTA_PRIORITY:
        if (payload_len >= 4) {
          // The unsigned attribute is stored as int32, so values above INT32_MAX turn negative.
          entry->priority = static_cast<int32_t>(read_u32(payload));
          entry->has_priority = true;
        }
        break;
      case RTA_TABLE:
        if (payload_len >= 4) {
          entry->tableid = read_u32(payload);
          entry->has_tableid = true;
        }
        break;
      default:
        break;
    }
    // A 5-byte attribute steps 8 bytes. Once the step reaches the bytes left, the loop stops
    // instead of letting `remaining` wrap below zero.
    size_t step = align4(length);
    if (step >= remaining) break;
    attr += step;
    remaining -= step;
  }
}

// ---------------------------------------------------------------------------
// Interface requests

// Runs one interface request on a fresh IPv4 stream socket. `second_op`, when
// not 0, is issued on the same socket after the first; the status is that of
// the last request, and `first_ok` tells whether the first one worked.
[[nodiscard]] int if_request(const char* ifname, unsigned long op, ifreq* req,
                             unsigned long second_op = 0, ifreq* second = nullptr,
                             bool* first_ok = nullptr) {
  // The name and its terminator must fit in IFNAMSIZ; strnlen stops scanning at that bound.
  if (ifname == nullptr || strnlen(ifname, IFNAMSIZ) >= IFNAMSIZ) return -1;
  UniqueFd fd(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd.valid()) return -1;
  memset(req, 0, sizeof *req);
  memcpy(req->ifr_name, ifname, strlen(ifname) + 1);
  int status = ioctl(fd.get(), op, req);
  // With a single request, the result is that request's own status.
  if (second_op == 0) return status == 0 ? 0 : -1;
  // A failed first request does not stop the second; the failure is visible only through first_ok.
  if (first_ok != nullptr) *first_ok = status == 0;
  memset(second, 0, sizeof *second);
  memcpy(second->ifr_name, ifname, strlen(ifname) + 1);
  return ioctl(fd.get(), second_op, second) == 0 ? 0 : -1;
}

bool sockaddr_text(const sockaddr* sa, std::string* out) {
  char text[kAddrTextSize];
  // The family picks the address field. inet_ntop rejects any family other than AF_INET and
  // AF_INET6, so such an address yields false.
  const void* addr =
      sa->sa_family == AF_INET6
          ? static_cast<const void*>(&reinterpret_cast<const sockaddr_in6*>(sa)->sin6_addr)
          : static_cast<const void*>(&reinterpret_cast<const sockaddr_in*>(sa)->sin_addr);
  if (inet_ntop(sa->sa_family, addr, text, sizeof text) == nullptr) return false;
  *out = text;
  return true;
}

void fill_inet(const ifaddrs* ifa, IfaddrEntry* entry) {
  // kind is set only after the address text succeeds; otherwise the entry keeps only its name.
  if (!sockaddr_text(ifa->ifa_addr, &entry->addr)) return;
  entry->kind = IfaddrEntry::kInet;
  if (ifa->ifa_netmask != nullptr && ifa->ifa_netmask->sa_family == AF_INET) {
    entry->has_mask = sockaddr_text(ifa->ifa_netmask, &entry->mask);
  }
  // ifa_broadaddr and ifa_dstaddr share one field; the flags say which.
  const sockaddr* peer = ifa->ifa_broadaddr;
  // Only IPv4 peers are used. Broadcast and point-to-point share the `peer` text, and the flag
  // that is set tells which one it holds.
  if (peer == nullptr || peer->sa_family != AF_INET) return;
  if (ifa->ifa_flags & IFF_BROADCAST) {
    entry->has_bcast = sockaddr_text(peer, &entry->peer);
  } else if (ifa->ifa_flags & IFF_POINTOPOINT) {
    entry->has_ppp_dst = sockaddr_text(peer, &entry->peer);
  }
}

void fill_inet6(const ifaddrs* ifa, IfaddrEntry* entry) {
  if (!sockaddr_text(ifa->ifa_addr, &entry->addr)) return;
  entry->kind = IfaddrEntry::kInet6;
  if (ifa->ifa_netmask == nullptr) return;
  const auto* mask = reinterpret_cast<const sockaddr_in6*>(ifa->ifa_netmask);
  unsigned bits = 0;
  // The prefix length is the count of set bits in the mask: ffff:ffff:ffff:ffff:: gives 64.
  for (unsigned char byte : mask->sin6_addr.s6_addr) bits += __builtin_popcount(byte);
  entry->prefixlen = u32_to_text(bits);
  entry->has_prefixlen = true;
}

void fill_packet(const ifaddrs* ifa, IfaddrEntry* entry) {
  const auto* ll = reinterpret_cast<const sockaddr_ll*>(ifa->ifa_addr);
  // Addresses shorter than 6 bytes and the all-zero address are skipped, leaving the entry with
  // only its name.
  if (ll->sll_halen < 6) return;
  static const uint8_t kZero[6] = {};
  if (memcmp(ll->sll_addr, kZero, 6) == 0) return;
  entry->mac = format_mac(ll->sll_addr);
  entry->kind = IfaddrEntry::kMac;
}

// The terminator also yields -1, so a scan stops at the end of the text.
int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Six fields of one or two hexadecimal digits, split by `separator` ('\0':
// none); text after the sixth field is ignored. Like "%2x" fields, but a sign
// is not a digit: scanf would read "00-1A-..." as 00, -1, ... in the first form.
bool scan_mac(const char* text, char separator, uint8_t mac[6]) {
  const char* p = text;
  for (int i = 0; i < 6; ++i) {
    // The separator is checked before every field except the first, and only when one is given.
    if (i > 0 && separator != '\0' && *p++ != separator) return false;
    int value = hex_value(*p);
    if (value < 0) return false;
    ++p;
    // The second digit is optional: with ':' as separator, "0:1A:..." gives 0x00, 0x1A. With no
    // separator, "001A2B3C4D5E" is read as pairs.
    int low = hex_value(*p);
    if (low >= 0) {
      value = value << 4 | low;
      ++p;
    }
    mac[i] = static_cast<uint8_t>(value);
  }
  return true;
}

MacText first_17(const char* text) {
  MacText out{};
  snprintf(out.text, sizeof out.text, "%s", text);  // cut at 17 by design
  return out;
}

}  // namespace

// ---------------------------------------------------------------------------

WalkResult walk_route_datagram(const unsigned char* buffer, size_t n,
                               std::vector<RouteEntry>* routes) {
  const unsigned char* msg = buffer;
  size_t remaining = n;
  while (remaining >= kNlHeaderSize) {
    nlmsghdr header;
    memcpy(&header, msg, sizeof header);
    // A length below the header size or past the received bytes ends the dump as done, instead of
    // reading past the buffer.
    if (header.nlmsg_len < kNlHeaderSize || header.nlmsg_len > remaining) return WalkResult::kDone;
    if (header.nlmsg_type == NLMSG_DONE) return WalkResult::kDone;
    // An error message also ends the dump; routes already collected are kept, and net_dump_routes
    // still returns 0.
    if (header.nlmsg_type == NLMSG_ERROR) {
      LOG_ERROR("lsys_getroute", "Error in netlink message");
      return WalkResult::kDone;
    }
    RouteEntry entry;
    // A message too short to hold an rtmsg still adds an entry, with no fields set.
    if (header.nlmsg_len >= kRouteHeaderSize) parse_route_attributes(msg, header.nlmsg_len, &entry);
    routes->push_back(std::move(entry));
    size_t step = align4(header.nlmsg_len);
    // Running out of datagram without NLMSG_DONE returns kMore, and the caller reads the next
    // datagram.
    if (step >= remaining) break;
    msg += step;
    remaining -= step;
  }
  return WalkResult::kMore;
}

int net_dump_routes(int family, std::vector<RouteEntry>* routes) {
  // The buffer is freed on every return path, including the bad_alloc path.
  std::unique_ptr<unsigned char, decltype(&free)> buffer(
      static_cast<unsigned char*>(calloc(1, kRouteBufferSize)), &free);
  if (!buffer) {
    LOG_ERROR("lsys_getroute", "malloc failed: %d", static_cast<int>(kRouteBufferSize));
    return -1;
  }
  UniqueFd fd(socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_ROUTE));
  if (!fd.valid()) {
    LOG_ERROR("lsys_getroute", "NETLINK_ROUTE failed: %s", strerror(errno));
    return -1;
  }
  if (send_route_request(fd.get(), buffer.get(), family) != 0) return -1;
  try {
    // A large table arrives in many datagrams: read until the done message.
    for (;;) {
      ssize_t n;
      do {
        // With MSG_TRUNC, recv reports the datagram's full length even when it exceeds the buffer;
        // the size check below relies on that.
        n = recv(fd.get(), buffer.get(), kRouteBufferSize, MSG_TRUNC);
      } while (n < 0 && errno == EINTR);
      if (n < 0) {
        LOG_ERROR("lsys_getroute", "recv failed: %s", strerror(errno));
        return -1;
      }
      if (static_cast<size_t>(n) > kRouteBufferSize) {
        // A cut datagram would silently lose routes.
        LOG_ERROR("lsys_getroute", "recv failed: %s", strerror(EMSGSIZE));
        return -1;
      }
      // A zero-length read ends the loop and counts as success.
      if (n == 0) break;
      if (walk_route_datagram(buffer.get(), static_cast<size_t>(n), routes) == WalkResult::kDone) {
        break;
      }
    }
  } catch (const std::bad_alloc&) {
    // push_back can throw bad_alloc. Routes added before the throw stay in the vector, but -1 is
    // returned.
    LOG_ERROR("lsys_getroute", "malloc failed: %d", static_cast<int>(kRouteBufferSize));
    return -1;
  }
  return 0;
}

int net_getifaddrs(std::vector<IfaddrEntry>* entries) {
  ifaddrs* list = nullptr;
  if (getifaddrs(&list) != 0) {
    LOG_ERROR("lsys_getifaddrs", "getifaddrs failed: %s", strerror(errno));
    return -1;
  }
  // The list is released with freeifaddrs on every return, including the bad_alloc path.
  std::unique_ptr<ifaddrs, decltype(&freeifaddrs)> owner(list, &freeifaddrs);
  try {
    for (const ifaddrs* ifa = list; ifa != nullptr; ifa = ifa->ifa_next) {
      // Entries without a name or address are skipped. Every other entry is added, even when its
      // fill step set nothing but the name.
      if (ifa->ifa_name == nullptr || ifa->ifa_addr == nullptr) continue;
      IfaddrEntry entry;
      entry.ifname = ifa->ifa_name;
      switch (ifa->ifa_addr->sa_family) {
        case AF_INET:
          fill_inet(ifa, &entry);
          break;
        case AF_INET6:
          fill_inet6(ifa, &entry);
          break;
        case AF_PACKET:
          fill_packet(ifa, &entry);
          break;
        default:
          break;
      }
      entries->push_back(std::move(entry));
    }
  } catch (const std::bad_alloc&) {
    LOG_ERROR("lsys_getifaddrs", "getifaddrs failed: %s", strerror(ENOMEM));
    return -1;
  }
  return 0;
}

int get_if_ipmask(const char* ifname, in_addr* addr, in_addr* mask) {
  ifreq addr_req, mask_req;
  bool addr_ok = false;
  // The status is that of the netmask request. A failed address request still succeeds overall,
  // with the address given as 0.0.0.0.
  int status = if_request(ifname, SIOCGIFADDR, &addr_req, SIOCGIFNETMASK, &mask_req, &addr_ok);
  if (status != 0) return -1;
  addr->s_addr = addr_ok ? reinterpret_cast<sockaddr_in*>(&addr_req.ifr_addr)->sin_addr.s_addr : 0;
  mask->s_addr = reinterpret_cast<sockaddr_in*>(&mask_req.ifr_netmask)->sin_addr.s_addr;
  return 0;
}

int get_if_hwaddr(const char* ifname, uint8_t mac[6]) {
  ifreq req;
  if (if_request(ifname, SIOCGIFHWADDR, &req) != 0) return -1;
  // The first 6 bytes of sa_data are taken whatever the hardware type.
  memcpy(mac, req.ifr_hwaddr.sa_data, 6);
  return 0;
}

int get_if_index(const char* ifname, int* index) {
  ifreq req;
  if (if_request(ifname, SIOCGIFINDEX, &req) != 0) return -1;
  *index = req.ifr_ifindex;
  return 0;
}

MacText format_mac(const uint8_t mac[6]) {
  MacText out{};
  // Uppercase hex with colons fills exactly 17 characters.
  snprintf(out.text, sizeof out.text, "%02X:%02X:%02X:%02X:%02X:%02X", mac[0], mac[1], mac[2],
           mac[3], mac[4], mac[5]);
  return out;
}

int parse_mac(const char* text, uint8_t mac[6]) {
  if (text == nullptr) return -1;
  // The forms are tried in this order: "001A2B3C4D5E" matches the first, and "00-1a-2b-3c-4d-5e"
  // fails the first two and matches '-'.
  static const char kSeparators[] = {'\0', ':', '-'};
  for (char separator : kSeparators) {
    uint8_t out[6];
    if (scan_mac(text, separator, out)) {
      memcpy(mac, out, 6);
      return 0;
    }
  }
  return -1;
}

int parse_mac_hex(const char* hex, uint8_t mac[6]) {
  // The text must be exactly 12 characters; the bound of 13 keeps strnlen from scanning a long
  // string.
  if (hex == nullptr || strnlen(hex, 13) != 12) return -1;
  uint8_t out[6];
  for (int i = 0; i < 6; ++i) {
    int high = hex_value(hex[2 * i]), low = hex_value(hex[2 * i + 1]);
    if (high < 0 || low < 0) return -1;
    out[i] = static_cast<uint8_t>(high << 4 | low);
  }
  memcpy(mac, out, 6);
  return 0;
}

MacText upper_mac(const char* text) {
  MacText out = first_17(text != nullptr ? text : "");
  // Text at least kMacTextSize long is returned cut but not uppercased.
  if (strnlen(text != nullptr ? text : "", kMacTextSize) < kMacTextSize) {
    for (char& c : out.text) c = static_cast<char>(toupper(static_cast<unsigned char>(c)));
  }
  return out;
}

MacText colon_mac(const char* text) {
  // Text that is not exactly 12 characters comes back unchanged, cut at 17. "001a2b3c4d5e" becomes
  // "00:1A:2B:3C:4D:5E": twelve digits plus five colons.
  if (text == nullptr || strnlen(text, 13) != 12) return first_17(text != nullptr ? text : "");
  MacText out{};
  size_t at = 0;
  for (int i = 0; i < 12; ++i) {
    out.text[at++] = static_cast<char>(toupper(static_cast<unsigned char>(text[i])));
    if (i % 2 == 1 && i != 11) out.text[at++] = ':';
  }
  out.text[at] = '\0';
  return out;
}

bool shorten_ipv6(const char* text, char* out, size_t size) {
  in6_addr addr;
  // The round trip through inet_pton and inet_ntop gives the canonical short form:
  // "2001:0db8:0:0:0:0:0:1" becomes "2001:db8::1".
  if (text == nullptr || inet_pton(AF_INET6, text, &addr) != 1) return false;
  return inet_ntop(AF_INET6, &addr, out, static_cast<socklen_t>(size)) != nullptr;
}

bool hexaddr_to_text(const char* hex, size_t length, char* out, size_t size) {
  if (length == 8) {
    unsigned value;
    // The hex is read as a host integer: on a little-endian host, "0100007F" gives 0x0100007F,
    // whose bytes 7F 00 00 01 print as 127.0.0.1.
    if (sscanf(hex, "%X", &value) != 1) return false;
    uint32_t word = value;  // its in-memory bytes are the address, as in /proc/net
    return inet_ntop(AF_INET, &word, out, static_cast<socklen_t>(size)) != nullptr;
  }
  if (length == 32) {
    unsigned v[4];
    // Each 8-digit group becomes one host-order word, as in the 8-character case, and the four
    // words in memory form the IPv6 address.
    if (sscanf(hex, "%08X%08X%08X%08X", &v[0], &v[1], &v[2], &v[3]) != 4) return false;
    uint32_t words[4] = {v[0], v[1], v[2], v[3]};
    return inet_ntop(AF_INET6, words, out, static_cast<socklen_t>(size)) != nullptr;
  }
  return false;
}
