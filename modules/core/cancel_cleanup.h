// Cancellation clean-up around a call, for worker threads.
#pragma once

#ifdef __cplusplus
extern "C" {
#endif

// Calls body(arg) with cleanup(arg) registered as the calling thread's
// cancellation clean-up handler; the handler is removed without running when
// body returns. Built as C: glibc then reaches the handler by a jump to this
// frame instead of by unwinding, so a cancellation inside library frames that
// carry no unwind tables (Debian's armhf Lua library) still runs it. C++
// destructors between the cancellation point and this frame run only where
// unwinding works.
void run_with_cancel_cleanup(void (*body)(void*), void (*cleanup)(void*), void* arg);

#ifdef __cplusplus
}
#endif
