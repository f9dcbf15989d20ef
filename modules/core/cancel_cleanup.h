// Thread clean-up around a call, for worker threads.
#pragma once

#ifdef __cplusplus
extern "C" {
#endif

// Calls body(arg) with cleanup(arg) registered as the calling thread's
// clean-up handler: it runs when the thread ends inside body by pthread_exit
// (a worker's stop point, thread.cpp); it is removed without running when
// body returns. Built as C: glibc then reaches the handler by a jump to this
// frame instead of by unwinding, so an exit inside library frames that carry
// no unwind tables (Debian's armhf Lua library) still runs it, and musl calls
// it without any unwinding. C++ destructors between the exit point and this
// frame run only where unwinding works: the frames there must not need them.
void run_with_cancel_cleanup(void (*body)(void*), void (*cleanup)(void*), void* arg);

#ifdef __cplusplus
}
#endif
