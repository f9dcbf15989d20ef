// The message queue against a model of its definition: one list in posting
// order, a receive walking it from the head for the first message of its id.
// The indexed queue must give the same texts and leave the same order.
#include "modules/core/thread_queue.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <list>
#include <random>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "tests/unit/test_support.h"

namespace {

using Model = std::list<std::pair<uint32_t, std::string>>;

// nullopt-free: "" is never queued by these tests, so it means "none".
std::string model_take(Model* model, uint32_t target) {
  for (auto it = model->begin(); it != model->end(); ++it) {
    if (it->first == target) {
      std::string text = it->second;
      model->erase(it);
      return text;
    }
  }
  return "";
}

std::string queue_take(uint32_t target) {
  ThreadMessage* message = thread_queue_take(target);
  if (message == nullptr) return "";
  std::string text = thread_message_text(message);
  thread_message_free(message);
  return text;
}

void expect_same_order(const Model& model, const std::string& where) {
  std::vector<QueuedCopy> copies;
  ASSERT_TRUE(thread_queue_copy(&copies));
  ASSERT_EQ(copies.size(), model.size()) << where;
  auto it = model.begin();
  for (size_t i = 0; i < copies.size(); ++i, ++it) {
    EXPECT_EQ(copies[i].target, it->first) << where << " entry " << i;
    EXPECT_EQ(copies[i].text, it->second) << where << " entry " << i;
  }
}

class ThreadQueueTest : public ::testing::Test {
 protected:
  void SetUp() override {
    thread_queue_init();
    thread_queue_flush();
  }
  void TearDown() override { thread_queue_flush(); }
};

TEST_F(ThreadQueueTest, RandomTrafficMatchesTheWalkFromTheHead) {
  std::mt19937 random(20240611);
  Model model;
  // Few ids, so that lists empty and refill often; id 0 and the top id too.
  const uint32_t ids[] = {0, 1, 2, 3, 0xFFFFFFFFu, 0x7f3a1000u};
  for (int step = 0; step < 20000; ++step) {
    uint32_t id = ids[random() % (sizeof ids / sizeof ids[0])];
    if (random() % 100 < 55) {
      std::string text = "m" + std::to_string(step);
      ASSERT_TRUE(thread_queue_send(id, text.c_str()));
      model.emplace_back(id, text);
    } else {
      ASSERT_EQ(queue_take(id), model_take(&model, id)) << "step " << step << " id " << id;
    }
    if (step % 997 == 0) expect_same_order(model, "step " + std::to_string(step));
  }
  expect_same_order(model, "end");
}

TEST_F(ThreadQueueTest, FlushEmptiesEveryTargetAndTheQueueWorksAfterwards) {
  for (uint32_t id = 0; id < 50; ++id) ASSERT_TRUE(thread_queue_send(id % 5, "x"));
  thread_queue_flush();
  for (uint32_t id = 0; id < 5; ++id) EXPECT_EQ(queue_take(id), "") << id;
  ASSERT_TRUE(thread_queue_send(3, "after"));
  EXPECT_EQ(queue_take(3), "after");
  EXPECT_EQ(queue_take(3), "");
}

TEST_F(ThreadQueueTest, TextIsCopiedUpToItsFirstZeroByte) {
  std::string text = "kept";
  ASSERT_TRUE(thread_queue_send(9, text.c_str()));
  text[0] = 'X';  // the queue holds its own copy
  const char with_zero[] = "ab\0cd";
  ASSERT_TRUE(thread_queue_send(9, with_zero));
  EXPECT_EQ(queue_take(9), "kept");
  EXPECT_EQ(queue_take(9), "ab");
}

TEST_F(ThreadQueueTest, ConcurrentSendersAndReceiversLoseAndDuplicateNothing) {
  if (!threads_start()) GTEST_SKIP() << "threads cannot start here (user-mode emulator?)";
  constexpr int kPerThread = 5000;
  constexpr uint32_t kThreads = 4;
  std::vector<std::thread> threads;
  std::vector<std::vector<std::string>> got(kThreads);
  for (uint32_t t = 0; t < kThreads; ++t) {
    threads.emplace_back([t] {
      for (int i = 0; i < kPerThread; ++i) {
        std::string text = std::to_string(t) + ":" + std::to_string(i);
        ASSERT_TRUE(thread_queue_send((t + 1) % kThreads, text.c_str()));
      }
    });
    threads.emplace_back([t, &got] {
      while (got[t].size() < kPerThread) {
        std::string text = queue_take(t);
        if (!text.empty()) got[t].push_back(text);
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  for (uint32_t t = 0; t < kThreads; ++t) {
    // Each receiver gets its one sender's texts, in the order they were sent.
    uint32_t sender = (t + kThreads - 1) % kThreads;
    ASSERT_EQ(got[t].size(), size_t{kPerThread});
    for (int i = 0; i < kPerThread; ++i) {
      EXPECT_EQ(got[t][i], std::to_string(sender) + ":" + std::to_string(i));
    }
  }
  EXPECT_EQ(queue_take(0), "");
}

}  // namespace
