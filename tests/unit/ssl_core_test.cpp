// Native TLS connection record: set-up, idempotent release that owns the
// descriptor, bad-input answers after release, send start indexes.
#include "modules/security/ssl_core.h"

#include <errno.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <memory>

namespace {

// F_GETFD fails with EBADF only for a closed descriptor; any other outcome counts as open.
bool is_open(int fd) { return fcntl(fd, F_GETFD) != -1 || errno != EBADF; }

// From the cases: 0 and 1 both start at offset 0, i = 3 of 3 gives offset 2, and i past the length
// or negative fails. On an empty buffer only 0 is accepted.
TEST(SendStartOffset, IndexRules) {
  const struct {
    int32_t i;
    size_t length;
    int status;
    size_t offset;
  } cases[] = {
      {0, 3, 0, 0},   {1, 3, 0, 0}, {3, 3, 0, 2},  {4, 3, -1, 0},
      {-1, 3, -1, 0}, {0, 0, 0, 0}, {1, 0, -1, 0},
  };
  for (const auto& c : cases) {
    // Starts at 99, so a call that left offset unset would be seen.
    size_t offset = 99;
    EXPECT_EQ(send_start_offset(c.i, c.length, &offset), c.status) << c.i << "/" << c.length;
    if (c.status == 0) {
      EXPECT_EQ(offset, c.offset) << c.i;
    }
  }
}

TEST(TlsConnection, ReleaseClosesTheDescriptorOnce) {
  int fds[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
  auto c = std::make_unique<TlsConnection>();
  tls_connection_clear(c.get());
  // The cleared record does not hold fds[0], so releasing it must leave that descriptor open.
  tls_connection_release(c.get());  // a cleared record releases nothing
  EXPECT_TRUE(is_open(fds[0]));

  // The record takes fds[0]; the release below is what closes it.
  ASSERT_EQ(tls_connection_open(c.get(), fds[0], nullptr), 0);
  EXPECT_EQ(c->net.fd, fds[0]);
  EXPECT_TRUE(c->live);
  // No callbacks before a time-out is set.
  EXPECT_EQ(tls_connection_handshake(c.get()), MBEDTLS_ERR_SSL_BAD_INPUT_DATA);

  // Release closes the descriptor, sets fd to -1 and marks the record not live. The second release
  // then finds nothing left to close.
  tls_connection_release(c.get());
  EXPECT_FALSE(c->live);
  EXPECT_EQ(c->net.fd, -1);
  EXPECT_FALSE(is_open(fds[0]));
  tls_connection_release(c.get());

  // After release, each operation answers BAD_INPUT_DATA.
  EXPECT_EQ(tls_connection_set_hostname(c.get(), "vireo.test"), MBEDTLS_ERR_SSL_BAD_INPUT_DATA);
  EXPECT_EQ(tls_connection_handshake(c.get()), MBEDTLS_ERR_SSL_BAD_INPUT_DATA);
  EXPECT_EQ(tls_connection_write(c.get(), reinterpret_cast<const unsigned char*>("x"), 1),
            MBEDTLS_ERR_SSL_BAD_INPUT_DATA);
  EXPECT_EQ(receive_refill(c.get()), MBEDTLS_ERR_SSL_BAD_INPUT_DATA);
  // The peer end was never given to the record, so the test closes it.
  close(fds[1]);
}

TEST(TlsConnection, ConnectionsHaveTheirOwnRandomState) {
  auto a = std::make_unique<TlsConnection>();
  auto b = std::make_unique<TlsConnection>();
  tls_connection_clear(a.get());
  tls_connection_clear(b.get());
  // Opened with -1 as the descriptor; only the random generators are used here.
  ASSERT_EQ(tls_connection_open(a.get(), -1, nullptr), 0);
  ASSERT_EQ(tls_connection_open(b.get(), -1, nullptr), 0);
  unsigned char ra[32], rb[32];
  ASSERT_EQ(mbedtls_ctr_drbg_random(&a->drbg, ra, sizeof ra), 0);
  ASSERT_EQ(mbedtls_ctr_drbg_random(&b->drbg, rb, sizeof rb), 0);
  // The two generators must produce different 32-byte outputs.
  EXPECT_NE(memcmp(ra, rb, sizeof ra), 0);
  tls_connection_release(a.get());
  tls_connection_release(b.get());
}

TEST(ReceiveBuffer, ConsumeCountsAndEmpties) {
  auto c = std::make_unique<TlsConnection>();
  tls_connection_clear(c.get());
  ReceiveBuffer* rb = &c->rb;
  // Fills the buffer directly; first and last bound the unread bytes.
  memcpy(rb->data, "hello", 5);
  rb->first = 0;
  rb->last = 5;
  // Refill returns 1 while unread bytes remain, without reading; the cleared record has no socket
  // to read from.
  EXPECT_EQ(receive_refill(c.get()), 1);  // unread bytes: no read
  receive_consume(rb, 2);
  size_t n = 0;
  const unsigned char* p = receive_pending(rb, &n);
  EXPECT_EQ(n, 3u);
  EXPECT_EQ(memcmp(p, "llo", 3), 0);
  // Consuming the last bytes resets first and last to 0, while received keeps the total: 2 + 3 =
  // 5.
  receive_consume(rb, 3);
  EXPECT_EQ(rb->first, 0u);
  EXPECT_EQ(rb->last, 0u);
  EXPECT_EQ(rb->received, 5u);
}

}  // namespace
