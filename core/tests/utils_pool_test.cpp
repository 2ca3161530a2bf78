/*
 * Exercises Pool first on one thread, then on several at once. Objects enter through give and
 * leave through take, which yields an empty result when nothing suits. Ids, weak pointers or
 * addresses show which object came back or whether a refused one was freed. Each test builds its
 * own pool, so nothing carries over between them.
 */
#include "zorvane/detail/pool.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

using zorvane::detail::Pool;
using zorvane::detail::PoolCaps;

namespace {

struct Buffer {
  std::unique_ptr<int> id;
  std::size_t capacity;
};

struct BufferCapacity {
  std::size_t operator()(const Buffer& b) const noexcept { return b.capacity; }
};

using BufferPool = Pool<Buffer, BufferCapacity>;

Buffer buffer(int id, std::size_t capacity) { return {std::make_unique<int>(id), capacity}; }

TEST(Pool, KeepsOnlyWhatItsCapsAllow) {
  struct Case {
    const char* name;
    PoolCaps caps;
    std::vector<std::size_t> given;  // capacities, ids 0, 1, ...
    std::vector<int> kept;           // ids taken back, newest first
  };
  // In the first row two objects are kept by the time id 2 arrives, so it is the one refused and
  // 1, 0 come back. The size bounds are inclusive: capacity 8 passes both a min_size and a
  // max_size of 8.
  const Case cases[] = {
      {"count cap", {.max_kept = 2}, {10, 10, 10}, {1, 0}},
      {"below the smallest", {.max_kept = 4, .min_size = 8}, {7, 8, 9}, {2, 1}},
      {"above the largest", {.max_kept = 4, .max_size = 8}, {7, 8, 9}, {1, 0}},
      {"nothing", {.max_kept = 0}, {10}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    BufferPool pool{c.caps};
    for (std::size_t i = 0; i < c.given.size(); ++i) {
      pool.give(buffer(static_cast<int>(i), c.given[i]));
    }
    // Read before the loop below, which empties the pool.
    EXPECT_EQ(pool.kept(), c.kept.size());
    std::vector<int> taken;
    while (auto b = pool.take()) taken.push_back(*b->id);
    EXPECT_EQ(taken, c.kept);
  }
}

TEST(Pool, HandsOutTheNewestThatIsLargeEnough) {
  BufferPool pool{{.max_kept = 8}};
  pool.give(buffer(0, 100));
  pool.give(buffer(1, 300));
  pool.give(buffer(2, 200));
  pool.give(buffer(3, 50));

  // From the newest down, 3 holds 50 and 2 holds 200, so the first to reach 250 is 1 with 300.
  auto large = pool.take(250);
  ASSERT_TRUE(large);
  EXPECT_EQ(*large->id, 1);
  // Id 0 would fit exactly, but 2 with 200 is newer and wins.
  auto medium = pool.take(100);
  ASSERT_TRUE(medium);
  EXPECT_EQ(*medium->id, 2);
  // Capacities 100 and 50 are left. A take that finds nothing also removes nothing, so both are
  // still counted.
  EXPECT_FALSE(pool.take(150));
  EXPECT_EQ(pool.kept(), 2u);

  // What was taken out comes back in, and is found again.
  pool.give(std::move(*large));
  auto again = pool.take(250);
  ASSERT_TRUE(again);
  EXPECT_EQ(*again->id, 1);
}

TEST(Pool, UnboundedByDefaultAndFreesWhatItRefuses) {
  Pool<std::shared_ptr<int>> pool{{}};
  auto watched = std::make_shared<int>(7);
  // The weak pointer does not keep the object alive, so it expires only if the pool holds no
  // reference after refusing it.
  std::weak_ptr<int> seen = watched;
  for (int i = 0; i < 2000; ++i) pool.give(std::make_shared<int>(i));
  EXPECT_EQ(pool.kept(), 2000u);

  Pool<std::shared_ptr<int>> full{{.max_kept = 0}};
  full.give(std::move(watched));
  EXPECT_TRUE(seen.expired());
}

// Threads take and give at once: no object is ever out twice, none is lost, and the count cap
// holds. Run under TSan too.
TEST(Pool, SharedByThreads) {
  constexpr int kThreads = 8;
  constexpr int kRounds = 2000;
  constexpr std::size_t kKept = 4;
  Pool<std::unique_ptr<std::atomic<int>>> pool{{.max_kept = kKept}};
  std::atomic<int> made{0};
  std::atomic<bool> twice{false};

  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&] {
      for (int round = 0; round < kRounds; ++round) {
        auto object = pool.take();
        if (!object) {
          object = std::make_unique<std::atomic<int>>(0);
          made.fetch_add(1);
        }
        // fetch_add returns the earlier value: anything but 0 means another thread holds the same
        // object right now.
        if ((*object)->fetch_add(1) != 0) twice = true;
        (*object)->fetch_sub(1);
        pool.give(std::move(*object));
      }
    });
  }
  for (auto& thread : threads) thread.join();

  EXPECT_FALSE(twice);
  EXPECT_LE(pool.kept(), kKept);
  EXPECT_GE(made.load(), 1);
  EXPECT_LE(made.load(), kThreads * kRounds);
  std::set<std::atomic<int>*> distinct;
  std::size_t left = 0;
  while (auto object = pool.take()) {
    distinct.insert(object->get());
    ++left;
  }
  // An object kept twice would count twice in `left` but only once in the set.
  EXPECT_EQ(distinct.size(), left);
}

}  // namespace
