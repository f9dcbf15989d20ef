// The c.thread message queue (see thread_queue.h).
//
// Every message is on two lists: the queue in posting order (msgshow,
// msgflush) and the list of its target's messages, also in posting order.
// A receive takes the head of its target's list, so it never walks past
// other targets' messages; the message it takes is the oldest one for that
// id, exactly the one a walk of the whole queue from its head would find.
// Only ids with messages queued have a list; the last receive removes it.
//
// The queue lives for the whole process and is never torn down: exit() from
// one engine must not destroy what workers on other threads are still using,
// so its state is plain storage and a map that is never deleted.
#include "modules/core/thread_queue.h"

#include <stddef.h>
#include <stdlib.h>
#include <string.h>

#include <mutex>
#include <new>
#include <type_traits>
#include <unordered_map>

#include "modules/core/list.h"

// One queued text. The queue link comes first so a queue node is its
// message; the text lives in the same allocation, just past the record.
struct ThreadMessage {
  ListNode link;         // posting order of the whole queue
  ListNode target_link;  // posting order among this target's messages
  uint32_t target;
  size_t length;
  char* text;
};

namespace {

using TargetMap = std::unordered_map<uint32_t, ListNode>;

std::once_flag g_once;
std::mutex g_mutex;
ListNode g_queue;  // head; initialised once
// Head of each target's list. Elements of an unordered_map keep their
// addresses when it rehashes, so the circular lists may point at them.
TargetMap* g_targets;  // made once, never deleted

static_assert(std::is_trivially_destructible<std::mutex>::value &&
                  std::is_trivially_destructible<std::once_flag>::value,
              "the queue must outlive exit()");

void init_queue() {
  list_init(&g_queue);
  g_targets = new TargetMap;
}

TargetMap& targets() {
  std::call_once(g_once, init_queue);
  return *g_targets;
}

ThreadMessage* message_of_target_link(ListNode* node) {
  return reinterpret_cast<ThreadMessage*>(reinterpret_cast<char*>(node) -
                                          offsetof(ThreadMessage, target_link));
}

}  // namespace

void thread_queue_init() { std::call_once(g_once, init_queue); }

bool thread_queue_send(uint32_t target, const char* text) {
  size_t length = strlen(text);
  auto* message = static_cast<ThreadMessage*>(malloc(sizeof(ThreadMessage) + length + 1));
  if (message == nullptr) return false;
  message->target = target;
  message->length = length;
  message->text = reinterpret_cast<char*>(message + 1);
  memcpy(message->text, text, length + 1);
  try {
    std::lock_guard<std::mutex> lock(g_mutex);
    auto [entry, created] = targets().try_emplace(target);
    if (created) list_init(&entry->second);
    list_add_tail(&message->link, &g_queue);
    list_add_tail(&message->target_link, &entry->second);
  } catch (const std::bad_alloc&) {
    free(message);  // nothing was linked: the map insertion failed first
    return false;
  }
  return true;
}

ThreadMessage* thread_queue_take(uint32_t target) {
  TargetMap& map = targets();
  std::lock_guard<std::mutex> lock(g_mutex);
  auto entry = map.find(target);
  if (entry == map.end()) return nullptr;
  ThreadMessage* message = message_of_target_link(entry->second.next);
  list_del(&message->link);
  list_del(&message->target_link);
  if (list_empty(&entry->second)) map.erase(entry);
  return message;
}

const char* thread_message_text(const ThreadMessage* message) { return message->text; }

size_t thread_message_length(const ThreadMessage* message) { return message->length; }

void thread_message_free(ThreadMessage* message) { free(message); }

bool thread_queue_copy(std::vector<QueuedCopy>* out) {
  thread_queue_init();
  try {
    std::lock_guard<std::mutex> lock(g_mutex);
    for (ListNode* node = g_queue.next; node != &g_queue; node = node->next) {
      const auto* message = reinterpret_cast<const ThreadMessage*>(node);
      out->push_back(QueuedCopy{message->target, std::string(message->text, message->length)});
    }
  } catch (const std::bad_alloc&) {
    return false;
  }
  return true;
}

void thread_queue_flush() {
  TargetMap& map = targets();
  std::lock_guard<std::mutex> lock(g_mutex);
  while (g_queue.next != &g_queue) {
    auto* message = reinterpret_cast<ThreadMessage*>(g_queue.next);
    list_del(&message->link);
    list_del(&message->target_link);
    free(message);
  }
  map.clear();
}
