// Native state of a TLS client connection on mbed TLS (see ssl_core.h).
#include "modules/security/ssl_core.h"

#include <string.h>
#include <sys/socket.h>

#include "common/error_text.h"

namespace {

constexpr unsigned char kPersonalisation[] = "mini_client";
constexpr size_t kPersonalisationLength = sizeof kPersonalisation - 1;  // 11 bytes

}  // namespace

void tls_connection_clear(TlsConnection* c) {
  memset(c, 0, sizeof *c);
  c->net.fd = -1;
  c->live = false;
}

int tls_connection_open(TlsConnection* c, int fd, char** err) {
  mbedtls_net_init(&c->net);
  mbedtls_ssl_init(&c->ssl);
  mbedtls_ssl_config_init(&c->conf);
  mbedtls_ctr_drbg_init(&c->drbg);
  mbedtls_entropy_init(&c->entropy);
  c->live = true;
  c->rb.birthday = time(nullptr);
  c->rb.sent = c->rb.received = 0;
  c->rb.first = c->rb.last = 0;
  c->rb.ssl = &c->ssl;

  const char* failure = nullptr;
  if (mbedtls_ctr_drbg_seed(&c->drbg, mbedtls_entropy_func, &c->entropy, kPersonalisation,
                            kPersonalisationLength) != 0) {
    failure = "ctr_drbg_seed_failed";
  } else if (mbedtls_ssl_config_defaults(&c->conf, MBEDTLS_SSL_IS_CLIENT,
                                         MBEDTLS_SSL_TRANSPORT_STREAM,
                                         MBEDTLS_SSL_PRESET_DEFAULT) != 0) {
    failure = "ssl_config_defaults_failed";
  } else {
    // No trust anchors exist on the device: the peer is not verified.
    mbedtls_ssl_conf_authmode(&c->conf, MBEDTLS_SSL_VERIFY_NONE);
    mbedtls_ssl_conf_rng(&c->conf, mbedtls_ctr_drbg_random, &c->drbg);
    if (mbedtls_ssl_setup(&c->ssl, &c->conf) != 0) failure = "ssl_setup_failed";
  }
  if (failure != nullptr) {
    tls_connection_release(c);  // the descriptor is not stored yet
    set_error_text(err, failure);
    return -1;
  }
  c->net.fd = fd;
  return 0;
}

void tls_connection_release(TlsConnection* c) {
  if (!c->live) return;
  c->live = false;            // marked first: a second call is a no-op whatever happens below
  mbedtls_net_free(&c->net);  // shutdown both ways, close, fd = -1
  c->net.fd = -1;
  mbedtls_ssl_free(&c->ssl);
  mbedtls_ssl_config_free(&c->conf);
  mbedtls_ctr_drbg_free(&c->drbg);
  mbedtls_entropy_free(&c->entropy);
}

void tls_connection_set_timeout(TlsConnection* c, int64_t seconds) {
  if (!c->live) return;  // the contexts are gone; later I/O reports bad input
  if (seconds != 0) {
    mbedtls_ssl_conf_read_timeout(&c->conf, static_cast<uint32_t>(seconds * 1000));
    mbedtls_ssl_set_bio(&c->ssl, &c->net, mbedtls_net_send, nullptr, mbedtls_net_recv_timeout);
  } else {
    mbedtls_ssl_conf_read_timeout(&c->conf, 0);
    mbedtls_ssl_set_bio(&c->ssl, &c->net, mbedtls_net_send, mbedtls_net_recv, nullptr);
  }
}

int tls_connection_set_hostname(TlsConnection* c, const char* hostname) {
  // After release the session is zeroed; a name copied into it would leak.
  if (!c->live) return MBEDTLS_ERR_SSL_BAD_INPUT_DATA;
  return mbedtls_ssl_set_hostname(&c->ssl, hostname);
}

int tls_connection_handshake(TlsConnection* c) {
  if (!c->live) return MBEDTLS_ERR_SSL_BAD_INPUT_DATA;
  return mbedtls_ssl_handshake(&c->ssl);
}

int tls_connection_write(TlsConnection* c, const unsigned char* data, size_t n) {
  if (!c->live) return MBEDTLS_ERR_SSL_BAD_INPUT_DATA;
  int written = mbedtls_ssl_write(&c->ssl, data, n);
  if (written > 0) c->rb.sent += static_cast<uint32_t>(written);
  return written;
}

int send_start_offset(int32_t i, size_t length, size_t* offset) {
  // Read unsigned, every negative index is past the end.
  if (static_cast<uint64_t>(static_cast<uint32_t>(i)) > length) return -1;
  *offset = i >= 1 ? static_cast<size_t>(i) - 1 : 0;
  return 0;
}

int receive_refill(TlsConnection* c) {
  ReceiveBuffer* rb = &c->rb;
  if (rb->first < rb->last) return 1;
  rb->first = rb->last = 0;
  int got = c->live ? mbedtls_ssl_read(rb->ssl, rb->data, sizeof rb->data)
                    : MBEDTLS_ERR_SSL_BAD_INPUT_DATA;
  if (got <= 0) return got;
  rb->last = static_cast<size_t>(got);
  return 1;
}

const unsigned char* receive_pending(const ReceiveBuffer* rb, size_t* n) {
  *n = rb->last - rb->first;
  return rb->data + rb->first;
}

void receive_consume(ReceiveBuffer* rb, size_t k) {
  rb->first += k;
  rb->received += static_cast<uint32_t>(k);
  if (rb->first >= rb->last) rb->first = rb->last = 0;
}

int socket_buffer_size(int fd, int option, int* value) {
  socklen_t size = sizeof *value;
  return getsockopt(fd, SOL_SOCKET, option, value, &size) == 0 ? 0 : -1;
}
