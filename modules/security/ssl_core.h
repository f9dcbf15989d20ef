// Native state and operations of one TLS client connection (c.ssl): the
// record that lives inside the connection userdata, its set-up
// and idempotent release, and the 4096-byte receive area. No Lua here. The
// record holds pointers into itself (the library contexts refer to each
// other), so it must never move once set up: Lua userdata never do.
#pragma once

#include <mbedtls/ctr_drbg.h>
#include <mbedtls/entropy.h>
#include <mbedtls/net_sockets.h>
#include <mbedtls/ssl.h>
#include <mbedtls/x509_crt.h>
#include <stdint.h>
#include <time.h>

#include <cstddef>

constexpr size_t kReceiveAreaSize = 4096;

struct ReceiveBuffer {
  time_t birthday;    // wall-clock seconds at creation
  uint32_t sent;      // bytes the TLS layer accepted
  uint32_t received;  // bytes handed to the application
  size_t first;       // unread part of data is [first, last); 0, 0 when empty
  size_t last;
  unsigned char data[kReceiveAreaSize];
  mbedtls_ssl_context* ssl;  // the session it reads from
};

struct TlsConnection {
  mbedtls_net_context net;  // descriptor: -1 until built and after release
  mbedtls_ssl_context ssl;
  mbedtls_ssl_config conf;
  mbedtls_ctr_drbg_context drbg;    // private to this connection
  mbedtls_entropy_context entropy;  // private to this connection
  bool live;
  ReceiveBuffer rb;
  // Trust anchors of verify(); empty (and unused) until it is called.
  mbedtls_x509_crt anchors;
};

// A released-looking record (not live, descriptor -1): safe to release.
void tls_connection_clear(TlsConnection* c);

// Builds the client session around `fd` (verification off, no callbacks yet).
// 0, or -1 after releasing what was built, leaving `fd` open and untouched;
// the error slot then names the failing step for the application
// ("ctr_drbg_seed_failed", "ssl_config_defaults_failed", "ssl_setup_failed").
// Nothing is logged.
[[nodiscard]] int tls_connection_open(TlsConnection* c, int fd, char** err);

// Shuts down and closes the descriptor, frees the library state. Only the
// first call does anything. Sends no close-notify.
void tls_connection_release(TlsConnection* c);

// seconds != 0: reads wait at most that long (the library's timeout code
// otherwise); 0: reads block. Writes never time out. Attaches the callbacks.
void tls_connection_set_timeout(TlsConnection* c, int64_t seconds);

// Library result codes (0 on success). A released connection gives
// MBEDTLS_ERR_SSL_BAD_INPUT_DATA without touching the library.
int tls_connection_set_hostname(TlsConnection* c, const char* hostname);
int tls_connection_handshake(TlsConnection* c);

// Loads trust anchors from a PEM file or a directory of PEM files, in place
// of any loaded before, and makes the handshake require a certificate chain
// to them and, when a server name is set, a certificate for that name.
// Returns 0 or the library's code; *skipped counts certificates (files, for
// a directory) that could not be parsed beside those that were. Any call
// leaves verification on: after a failed one no peer is trusted.
int tls_connection_verify(TlsConnection* c, const char* ca_path, int* skipped);

// When `code` (from a handshake, a write or a read) says the peer's
// certificate was not accepted: true, with the reasons in words ("The
// certificate validity has expired; ...") in out. Otherwise false.
bool tls_connection_rejection(TlsConnection* c, int code, char* out, size_t size);

// One library write (at most one record); counts accepted bytes in `sent`.
int tls_connection_write(TlsConnection* c, const unsigned char* data, size_t n);

// Where a send with start index i (1-based; 0 = from the start) begins.
// -1 when i, read as an unsigned 32-bit number, exceeds the length.
int send_start_offset(int32_t i, size_t length, size_t* offset);

// Makes unread bytes available: when the area is empty, one library read of
// up to 4096 bytes. Returns 1 when bytes are available, 0 when the peer
// closed the transport, or the library's negative code.
int receive_refill(TlsConnection* c);

// Unread bytes and their count.
const unsigned char* receive_pending(const ReceiveBuffer* rb, size_t* n);

// Marks k unread bytes as handed over.
void receive_consume(ReceiveBuffer* rb, size_t k);

// SO_RCVBUF / SO_SNDBUF of the descriptor into *value; 0 or -1.
int socket_buffer_size(int fd, int option, int* value);
