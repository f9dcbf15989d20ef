// Client side of the application's local request socket ".__scli": one
// framed request (4-byte native-order length + text) and one framed reply per
// connection. Used by the CLI personality, the daemon's own messages and
// c.sys lcmd_client. Error texts go to `char** err` slots (common/error_text.h).
// Nothing is shared between calls: any thread may make requests at once.
#pragma once

#include <cstddef>
#include <cstdint>

// Each wait for readiness is bounded by this (every wait separately).
constexpr int kRequestTimeoutMs = 180 * 1000;

// Requests built from operands in the fixed forms must fit in 255 bytes; a
// longer one is refused rather than cut in the middle of a value.
constexpr size_t kFixedRequestSize = 256;

// A reply announcing more than this is refused before anything is allocated.
constexpr uint32_t kMaxReplyLength = 64u * 1024 * 1024;

// The error text for a wrong number of operands, printed by the CLI.
extern const char kCliUsage[];
// What the CLI prints after it: the options and the reply wait.
extern const char kCliOptions[];

// count must be 1..3. On success a present reply slot receives the reply
// (malloc'd, NUL-terminated; the caller frees it).
[[nodiscard]] int local_request(const char* tmppath, int count, const char* const* arguments,
                                char** reply_slot, char** error_slot,
                                int timeout_ms = kRequestTimeoutMs);

// The request text for 1..3 CLI operands (malloc'd), or null. Operand values
// are JSON-escaped; ordinary operands give the plain forms byte for byte.
char* build_request(int count, const char* const* arguments, char** error_slot);

// A connected, non-blocking descriptor (close-on-exec), or -1. A server whose
// accept queue is full (one that stopped accepting) is retried until
// `timeout_ms` has passed instead of being waited for without end.
[[nodiscard]] int local_sock_connect(const char* path, char** error_slot,
                                     int timeout_ms = kRequestTimeoutMs);

// Sends the length prefix and the text.
[[nodiscard]] int local_sock_write(int fd, const char* text, char** error_slot, int timeout_ms);

// 0 once exactly n bytes are in `buffer`, else -1.
[[nodiscard]] int stream_read(int fd, char** error_slot, int timeout_ms, void* buffer, size_t n);

// 0 with a new NUL-terminated text in *reply_out, else -1.
[[nodiscard]] int read_reply(int fd, char** reply_out, char** error_slot, int timeout_ms);

// 1 ready (or hung up: the next read/write reports it), 0 time-out, -1 error.
int wait_ready(int fd, bool for_reading, int timeout_ms);

// The "CLI_client" personality: prints the reply (indented JSON) or the
// error text on standard output.
void cli_main(const char* tmppath, int count, const char* const* arguments,
              int timeout_ms = kRequestTimeoutMs);
