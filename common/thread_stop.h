// Stop requests that end a thread's waits. A thread that others may ask to
// stop (a c.thread worker) gets kStopSignal; its handler, running on that
// thread, calls thread_stop_mark. From then on the thread's waits end at once:
//  - a wait inside code we cannot change (LuaSocket's own loops retry poll,
//    select and nanosleep after a signal) ends because the mark puts a dead
//    socket in place of the one the thread named before waiting: the retried
//    wait finds the end of the stream;
//  - our own sleeps and selects go through thread_stop_ppoll/_pselect, which
//    let the signal in only during the wait, so a mark that comes just
//    before the wait is not missed.
// All state is per thread (the handler runs on the thread it marks); nothing
// is shared between threads.
#pragma once

#include <poll.h>
#include <signal.h>
#include <sys/select.h>
#include <time.h>

// Ignored by default, so a stray one harms no thread.
constexpr int kStopSignal = SIGURG;

// Makes, once per process, the dead socket that ends waits (one descriptor,
// kept until the process ends). Done before the first thread that can be
// stopped exists; later calls do nothing.
void thread_stop_prepare();

// Makes the calling thread one that can be stopped: unblocks kStopSignal
// (threads inherit their creator's mask) and lets the waits below watch it.
void thread_stop_enable();

// For kStopSignal's handler on the thread to stop (async-signal-safe): marks
// the thread and ends the waits on the socket it named, if any (the
// descriptor then refers to a dead socket; closing it stays the owner's job).
void thread_stop_mark();

bool thread_stop_marked();

// Names the socket the calling thread is about to wait on (-1: none) and
// returns the one named before, to be named again when the wait is over. A
// socket named by a thread that is already marked is replaced at once.
int thread_stop_wait_on(int fd);

// ppoll(2) and pselect(2) without a mask of the caller's: the stop signal
// interrupts them. -1 with errno ECANCELED once the thread is marked (also
// when the mark came before the call). timeout null: no limit.
int thread_stop_ppoll(struct pollfd* fds, nfds_t count, const struct timespec* timeout);
int thread_stop_pselect(int nfds, fd_set* readable, fd_set* writable,
                        const struct timespec* timeout);
