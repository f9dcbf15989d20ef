// Raw packet sending and the Internet checksum behind "c.socket". No Lua
// here: the binding (socket.cpp) reads arguments and calls these.
// Each send opens its own socket and closes it before returning; failures are
// logged at level error under the Lua function's tag.
#pragma once

#include <cstddef>
#include <cstdint>

constexpr size_t kHardwareAddressSize = 6;

// RFC 1071 checksum with 16-bit words taken low byte first (byte[2k] +
// 256 * byte[2k+1]; an odd last byte is a word of its own). Store the result
// low byte first: it is the network-order checksum with its bytes swapped.
uint16_t socket_checksum(const void* data, size_t length) noexcept;

// Sends a complete IPv4 packet (its own header included) through a raw IP
// socket to `address`:`port`. With `bind_device`, the socket is first bound
// to the interface with index `ifindex` (an unknown index leaves it unbound).
// 0 when the whole packet went out, else -1.
[[nodiscard]] int socket_raw_iudp_send(const char* packet, size_t length, const char* address,
                                       uint16_t port, bool bind_device, int ifindex) noexcept;

// Sends a complete Ethernet frame through a raw packet socket on interface
// `ifindex`, addressed to the 6-byte hardware address `hwaddr`. 0 or -1.
[[nodiscard]] int socket_raw_pip_send(const char* frame, size_t length, const unsigned char* hwaddr,
                                      int ifindex) noexcept;
