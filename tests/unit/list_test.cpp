/*
 * Checks the intrusive circular list: an empty head points at itself, tail insertion keeps order,
 * and deletion unlinks a node, then overwrites its pointers.
 */
#include "modules/core/list.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

namespace {

struct Item {
  ListNode link;  // first member: a node pointer is the item pointer
  int value;
};

std::vector<int> values(ListNode* head) {
  std::vector<int> out;
  // Walks from head->next until it returns to the head; the cast holds because link is Item's
  // first member.
  for (ListNode* n = head->next; n != head; n = n->next)
    out.push_back(reinterpret_cast<Item*>(n)->value);
  return out;
}

TEST(ListNode, TailInsertionIsFifoAndDeletePoisons) {
  ListNode head;
  list_init(&head);
  EXPECT_TRUE(list_empty(&head));
  Item items[3] = {{{}, 1}, {{}, 2}, {{}, 3}};
  for (Item& item : items) list_add_tail(&item.link, &head);
  EXPECT_EQ(values(&head), (std::vector<int>{1, 2, 3}));
  EXPECT_EQ(head.prev, &items[2].link);

  list_del(&items[1].link);
  EXPECT_EQ(values(&head), (std::vector<int>{1, 3}));
  // A deleted node's links are set to these fixed values instead of still pointing into the list.
  EXPECT_EQ(reinterpret_cast<uintptr_t>(items[1].link.next), 0x00100100u);
  EXPECT_EQ(reinterpret_cast<uintptr_t>(items[1].link.prev), 0x00200200u);

  list_del(&items[0].link);
  list_del(&items[2].link);
  EXPECT_TRUE(list_empty(&head));
  EXPECT_EQ(head.prev, &head);
}

}  // namespace
