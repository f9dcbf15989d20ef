// The c.thread message queue: one process-wide queue of texts addressed to
// 32-bit thread ids, kept in posting order, behind one mutex. Lua-free, so
// that the binding (thread.cpp) and benchmarks call the same code.
// Receiving takes the oldest message for one id; other ids' messages keep
// their places.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include <string>
#include <vector>

struct ThreadMessage;

// Sets the queue up; the first call does it, later ones do nothing.
void thread_queue_init();

// Appends a private copy of `text` (up to its first zero byte) for `target`.
// False when memory ran out; the queue is then unchanged.
[[nodiscard]] bool thread_queue_send(uint32_t target, const char* text);

// The oldest message for `target`, removed from the queue, or null. The
// caller reads it with thread_message_text and frees it.
ThreadMessage* thread_queue_take(uint32_t target);

const char* thread_message_text(const ThreadMessage* message);
size_t thread_message_length(const ThreadMessage* message);  // strlen of the text
void thread_message_free(ThreadMessage* message);

struct QueuedCopy {
  uint32_t target;
  std::string text;
};

// A snapshot of the queue in posting order; false when memory ran out.
bool thread_queue_copy(std::vector<QueuedCopy>* out);

// Removes and frees every message, whatever its target.
void thread_queue_flush();
