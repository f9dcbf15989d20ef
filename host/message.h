// Delivering JSON messages to the application: a direct lcmd_runmsg call on
// the main engine before the main loop runs, a request over the local
// socket ".__scli" once it does.
#pragma once

#include "client/local_request.h"

// 0 on success, -1 on failure, -2 when there is neither a running main loop
// nor a main engine. Over the socket a present reply slot receives the
// application's reply (malloc'd, the caller frees it); the direct call
// leaves it untouched. The error slot receives the socket failure's cause.
// `timeout_ms` bounds each wait on the socket.
int run_message(const char* message, char** reply_slot, char** error_slot,
                int timeout_ms = kRequestTimeoutMs);
