// Raw packet sending and the Internet checksum (the native side of
// "c.socket"). Every socket is opened, used once and closed on every path.
#include "modules/security/socket_core.h"

#include <arpa/inet.h>
#include <errno.h>
#include <linux/if_packet.h>
#include <net/ethernet.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/ioctl.h>
#include <sys/socket.h>

#include <cstring>

#include "common/log.h"
#include "common/unique_fd.h"

namespace {

// Four bytes as two 16-bit words, each low byte first, in one 32-bit value
// (first word in the low half). Loads through memcpy: data need not be aligned.
inline uint32_t load_word_pair(const unsigned char* p) {
  uint32_t v;
  std::memcpy(&v, p, sizeof v);
#if __BYTE_ORDER__ == __ORDER_BIG_ENDIAN__
  v = __builtin_bswap32(v);
#endif
  return v;
}

// sendto that retries when a signal interrupts it.
ssize_t send_retrying(int fd, const char* bytes, size_t length, const sockaddr* to,
                      socklen_t to_length) {
  ssize_t sent;
  do {
    sent = ::sendto(fd, bytes, length, 0, to, to_length);
  } while (sent < 0 && errno == EINTR);
  return sent;
}

// Binds `fd` to the device with index `ifindex`. The name look-up is not
// checked on purpose: an unknown index leaves the name empty, and binding to
// the empty name leaves the socket unbound (the routing table decides).
int bind_to_device(int fd, int ifindex) {
  struct ifreq request;
  std::memset(&request, 0, sizeof request);
  request.ifr_ifindex = ifindex;
  (void)::ioctl(fd, SIOCGIFNAME, &request);
  if (::setsockopt(fd, SOL_SOCKET, SO_BINDTODEVICE, &request, sizeof request) != 0) {
    LOG_ERROR("lsocket_raw_iudp_send", "setsockopt SO_BINDTODEVICE(%d) failed", ifindex);
    return -1;
  }
  return 0;
}

}  // namespace

uint16_t socket_checksum(const void* data, size_t length) noexcept {
  const unsigned char* p = static_cast<const unsigned char*>(data);
  // Pairs of words summed into 64 bits: 65536 is 1 modulo 0xFFFF, so the
  // final fold gives the one's-complement sum of the 16-bit words. No
  // overflow below 2^32 pairs (16 GiB).
  uint64_t sum = 0;
  size_t i = 0;
  for (; i + 4 <= length; i += 4) sum += load_word_pair(p + i);
  if (i + 2 <= length) {
    sum += p[i] | static_cast<uint32_t>(p[i + 1]) << 8;
    i += 2;
  }
  if (i < length) sum += p[i];  // odd last byte: the low byte of its own word
  // One fold at the end: end-around carries until 16 bits remain.
  while ((sum >> 16) != 0) sum = (sum >> 16) + (sum & 0xFFFFu);
  return static_cast<uint16_t>(~sum & 0xFFFFu);
}

int socket_raw_iudp_send(const char* packet, size_t length, const char* address, uint16_t port,
                         bool bind_device, int ifindex) noexcept {
  static const char kTag[] = "lsocket_raw_iudp_send";
  struct sockaddr_in to;
  std::memset(&to, 0, sizeof to);
  to.sin_family = AF_INET;
  to.sin_port = htons(port);
  // An unparsable text gives 255.255.255.255, the parser's error value.
  to.sin_addr.s_addr = inet_addr(address);

  UniqueFd fd(::socket(AF_INET, SOCK_RAW | SOCK_CLOEXEC, IPPROTO_UDP));
  if (!fd.valid()) {
    LOG_ERROR(kTag, "create socket failed");
    return -1;
  }
  if (bind_device && bind_to_device(fd.get(), ifindex) != 0) return -1;
  int on = 1;
  if (::setsockopt(fd.get(), IPPROTO_IP, IP_HDRINCL, &on, sizeof on) != 0) {
    LOG_ERROR(kTag, "setsockopt IP_HDRINCL failed");
    return -1;
  }
  ssize_t sent =
      send_retrying(fd.get(), packet, length, reinterpret_cast<sockaddr*>(&to), sizeof to);
  if (sent != static_cast<ssize_t>(length)) {
    LOG_ERROR(kTag, "send failed, ret %d, datalen %d", static_cast<int>(sent),
              static_cast<int>(length));
    return -1;
  }
  return 0;
}

int socket_raw_pip_send(const char* frame, size_t length, const unsigned char* hwaddr,
                        int ifindex) noexcept {
  static const char kTag[] = "lsocket_raw_pip_send";
  UniqueFd fd(::socket(AF_PACKET, SOCK_RAW | SOCK_CLOEXEC, htons(ETH_P_IP)));
  if (!fd.valid()) {
    LOG_ERROR(kTag, "create socket failed");
    return -1;
  }
  // The frame carries its own Ethernet header; the address only picks the
  // interface.
  struct sockaddr_ll to;
  std::memset(&to, 0, sizeof to);
  to.sll_family = AF_PACKET;
  to.sll_protocol = htons(ETH_P_IP);
  to.sll_ifindex = ifindex;
  to.sll_halen = kHardwareAddressSize;
  std::memcpy(to.sll_addr, hwaddr, kHardwareAddressSize);
  ssize_t sent =
      send_retrying(fd.get(), frame, length, reinterpret_cast<sockaddr*>(&to), sizeof to);
  if (sent != static_cast<ssize_t>(length)) {
    LOG_ERROR(kTag, "send failed, ret %d, datalen %d", static_cast<int>(sent),
              static_cast<int>(length));
    return -1;
  }
  return 0;
}
