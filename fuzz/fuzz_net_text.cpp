// Address and MAC texts from outside (/proc/net files, application input):
// hexaddr_to_text, parse_mac/parse_mac_hex, upper_mac/colon_mac and
// shorten_ipv6. Round trips: a parsed MAC prints back to the same six bytes;
// a shortened IPv6 text parses to the same address.
#include <arpa/inet.h>
#include <stdlib.h>
#include <string.h>

#include <cstdint>
#include <string>

#include "modules/core/sys_net_core.h"

namespace {

void check_mac(const char* text) {
  uint8_t mac[6];
  if (parse_mac(text, mac) == 0) {
    MacText printed = format_mac(mac);
    if (strlen(printed.text) != 17) abort();
    uint8_t again[6];
    if (parse_mac(printed.text, again) != 0 || memcmp(mac, again, 6) != 0) abort();
  }
  if (parse_mac_hex(text, mac) == 0 && strlen(text) != 12) abort();
  MacText upper = upper_mac(text);
  MacText colon = colon_mac(text);
  if (strnlen(upper.text, kMacTextSize) >= kMacTextSize) abort();
  if (strnlen(colon.text, kMacTextSize) >= kMacTextSize) abort();
}

void check_ipv6(const char* text) {
  char out[INET6_ADDRSTRLEN];
  if (!shorten_ipv6(text, out, sizeof out)) return;
  in6_addr original, shortened;
  if (inet_pton(AF_INET6, text, &original) != 1) abort();
  if (inet_pton(AF_INET6, out, &shortened) != 1) abort();
  if (memcmp(&original, &shortened, sizeof original) != 0) abort();
  // Too small an output buffer fails rather than overflowing.
  char tiny[4];
  if (strlen(out) >= sizeof tiny && shorten_ipv6(text, tiny, sizeof tiny)) abort();
}

void check_hexaddr(const char* text, size_t length) {
  char out[INET6_ADDRSTRLEN];
  if (hexaddr_to_text(text, length, out, sizeof out)) {
    if (strnlen(out, sizeof out) >= sizeof out) abort();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string text(reinterpret_cast<const char*>(data), size);
  const char* c = text.c_str();  // up to the first NUL, as from a C caller
  check_mac(c);
  check_ipv6(c);
  // hexaddr_to_text takes a length: give it the exact bytes, NULs included.
  check_hexaddr(text.data(), text.size());
  check_hexaddr(c, strlen(c));
  return 0;
}
