/*
 * Registers a clean-up handler around one call for a worker thread.
 */
#include "modules/core/cancel_cleanup.h"

#include <pthread.h>

void run_with_cancel_cleanup(void (*body)(void*), void (*cleanup)(void*), void* arg) {
  pthread_cleanup_push(cleanup, arg);
  body(arg);
  /* Zero: on a normal return the handler is dropped without running. */
  pthread_cleanup_pop(0);
}
