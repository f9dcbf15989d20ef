// Native state of a TLS client connection on mbed TLS (see ssl_core.h).
#include "modules/security/ssl_core.h"

#include <dirent.h>
#include <stdio.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/stat.h>

#include "common/constants.h"
#include "common/error_text.h"

namespace {

constexpr unsigned char kPersonalisation[] = "mini_client";
constexpr size_t kPersonalisationLength = sizeof kPersonalisation - 1;  // 11 bytes

// The regular files of a directory parsed into chain, those that fail
// counted in *skipped. Our own walk rather than the library's: ours reads
// directories with 64-bit inode numbers and offsets on 32-bit devices too
// (the library's readdir and stat fail there with EOVERFLOW on large file
// systems), and opens nothing that is not a regular file.
int parse_anchor_dir(mbedtls_x509_crt* chain, const char* path, int* skipped) {
  DIR* dir = opendir(path);
  if (dir == nullptr) return MBEDTLS_ERR_X509_FILE_IO_ERROR;
  while (struct dirent* entry = readdir(dir)) {
    char file[kPathSize];
    int n = snprintf(file, sizeof file, "%s/%s", path, entry->d_name);
    struct stat st;
    if (n < 0 || static_cast<size_t>(n) >= sizeof file) {
      ++*skipped;  // a name that does not fit is never cut to another file's
      continue;
    }
    if (stat(file, &st) != 0 || !S_ISREG(st.st_mode)) continue;
    int code = mbedtls_x509_crt_parse_file(chain, file);
    *skipped += code < 0 ? 1 : code;
  }
  closedir(dir);
  return 0;
}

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
  mbedtls_x509_crt_init(&c->anchors);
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
  mbedtls_x509_crt_free(&c->anchors);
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

int tls_connection_verify(TlsConnection* c, const char* ca_path, int* skipped) {
  *skipped = 0;
  if (!c->live) return MBEDTLS_ERR_SSL_BAD_INPUT_DATA;
  mbedtls_x509_crt_free(&c->anchors);
  mbedtls_x509_crt_init(&c->anchors);
  struct stat st;
  bool found = stat(ca_path, &st) == 0;
  int code;
  if (found && S_ISDIR(st.st_mode)) {
    code = parse_anchor_dir(&c->anchors, ca_path, skipped);
  } else if (found && !S_ISREG(st.st_mode)) {
    code = MBEDTLS_ERR_PK_FILE_IO_ERROR;  // a FIFO would block the reading thread
  } else {
    code = mbedtls_x509_crt_parse_file(&c->anchors, ca_path);
  }
  if (code > 0) {
    *skipped += code;
    code = 0;
  }
  // An empty directory, or one of which nothing parsed, holds no anchor.
  if (code == 0 && c->anchors.raw.p == nullptr) code = MBEDTLS_ERR_X509_CERT_UNKNOWN_FORMAT;
  if (code != 0) {
    mbedtls_x509_crt_free(&c->anchors);
    mbedtls_x509_crt_init(&c->anchors);
  }
  // Asked for once, verification stays on: without anchors the handshake
  // fails (no chain) rather than trusting anyone.
  mbedtls_ssl_conf_authmode(&c->conf, MBEDTLS_SSL_VERIFY_REQUIRED);
  mbedtls_ssl_conf_ca_chain(&c->conf, code == 0 ? &c->anchors : nullptr, nullptr);
  return code;
}

bool tls_connection_rejection(TlsConnection* c, int code, char* out, size_t size) {
  if (code != MBEDTLS_ERR_X509_CERT_VERIFY_FAILED || !c->live || size == 0) return false;
  uint32_t flags = mbedtls_ssl_get_verify_result(&c->ssl);
  char lines[1024] = "";
  if (mbedtls_x509_crt_verify_info(lines, sizeof lines, "", flags) < 0 || lines[0] == '\0') {
    snprintf(out, size, "verification flags 0x%08x", static_cast<unsigned>(flags));
    return true;
  }
  // The library writes a line per flag; the log gets them on one line.
  out[0] = '\0';
  size_t used = 0;
  char* rest = nullptr;  // strtok_r: connections on worker threads run at the same time
  for (char* line = strtok_r(lines, "\n", &rest); line != nullptr && used < size;
       line = strtok_r(nullptr, "\n", &rest)) {
    int n = snprintf(out + used, size - used, "%s%s", used > 0 ? "; " : "", line);
    if (n < 0) break;
    used += static_cast<size_t>(n);  // past size: the text is cut, the loop ends
  }
  return true;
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
