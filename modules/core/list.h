// Intrusive circular doubly linked list (the c.thread message queues). An
// element embeds a ListNode as its first member; a head is a ListNode that
// points to itself when the list is empty.
#pragma once

#include <cstdint>

struct ListNode {
  ListNode* next;
  ListNode* prev;
};

// Values left in a removed node so that a stale use of it is recognisable.
inline ListNode* const kListPoison1 = reinterpret_cast<ListNode*>(uintptr_t{0x00100100});
inline ListNode* const kListPoison2 = reinterpret_cast<ListNode*>(uintptr_t{0x00200200});

inline void list_init(ListNode* node) {
  node->next = node;
  node->prev = node;
}

inline bool list_empty(const ListNode* head) { return head->next == head; }

// Links `node` between two adjacent nodes.
inline void list_insert(ListNode* node, ListNode* prev, ListNode* next) {
  next->prev = node;
  node->next = next;
  node->prev = prev;
  prev->next = node;
}

// Tail insertion: reading from head->next gives FIFO order.
inline void list_add_tail(ListNode* node, ListNode* head) { list_insert(node, head->prev, head); }

inline void list_del(ListNode* node) {
  node->next->prev = node->prev;
  node->prev->next = node->next;
  node->next = kListPoison1;
  node->prev = kListPoison2;
}
