// Placeholder until the client lands: every request fails.
#include "client/local_request.h"

#include "common/error_text.h"

int local_request(const char*, int, const char* const*, char**, char** error_slot, int) {
  set_error_text(error_slot, "not available yet");
  return -1;
}
char* build_request(int, const char* const*, char**) { return nullptr; }
int local_sock_connect(const char*, char**) { return -1; }
int local_sock_write(int, const char*, char**, int) { return -1; }
int stream_read(int, char**, int, void*, size_t) { return -1; }
int read_reply(int, char**, char**, int) { return -1; }
int wait_ready(int, bool, int) { return -1; }
void cli_main(const char*, int, const char* const*) {}
