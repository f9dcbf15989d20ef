// The route-netlink attribute walker, fed recorded and edited dump
// datagrams (corpus/fuzz_route_dump holds dumps taken from a real kernel).
#include <stdlib.h>
#include <string.h>

#include <cstdint>
#include <vector>

#include "modules/core/sys_net_core.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // The daemon reads into a 10240-byte buffer; keep the input exactly that
  // long at most so that ASan sees any read past it.
  if (size > 10240) return 0;
  std::vector<unsigned char> buffer(data, data + size);
  std::vector<RouteEntry> routes;
  (void)walk_route_datagram(buffer.data(), buffer.size(), &routes);
  // A route message is at least a netlink header.
  if (routes.size() > size / 16) abort();
  for (const RouteEntry& route : routes) {
    if (route.has_dst && route.dst.find('/') == std::string::npos) abort();
  }
  return 0;
}
