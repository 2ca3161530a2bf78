#include "zorvane/pacing.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <thread>
#include <vector>

using namespace zorvane;
using namespace std::chrono_literals;
using std::chrono::nanoseconds;
using TimePoint = std::chrono::steady_clock::time_point;

namespace {

// A clock the test moves, and the limiter that reads it.
struct Paced {
  explicit Paced(std::size_t max, std::shared_ptr<PacingMemory> memory = nullptr,
                 TimePoint start = {})
      : now{start},
        limiter{max, [this] { return now; },
                [this](std::size_t limit) { changes.push_back(limit); }, std::move(memory)} {}

  // One round of the limiter's requests, each `latency` long with `texts` texts, sent together.
  void round(nanoseconds latency, std::size_t texts = 1) {
    const TimePoint started = now;
    now += latency;
    for (std::size_t i = limiter.limit(); i > 0; --i)
      limiter.record(started, texts, AttemptEnd::Answered);
  }
  // Rounds against a server with `slots` slots and a queue: past the slots, latency grows with
  // the count in flight, as its queue makes it.
  void rounds_against(std::size_t slots, nanoseconds service, int count) {
    for (int i = 0; i < count; ++i) {
      const double load = static_cast<double>(limiter.limit()) / static_cast<double>(slots);
      round(nanoseconds{static_cast<std::int64_t>(service.count() * std::max(1.0, load))});
    }
  }
  void overloaded(TimePoint started) { limiter.record(started, 1, AttemptEnd::Overloaded); }

  TimePoint now{};
  std::vector<std::size_t> changes;
  ConcurrencyLimiter limiter;
};

}  // namespace

TEST(ConcurrencyLimiter, StartsLowAndGrowsUnderFlatLatencyToItsMax) {
  Paced paced{64};
  EXPECT_EQ(paced.limiter.limit(), ConcurrencyLimiter::kInitialLimit);
  for (int i = 0; i < 40; ++i) paced.round(10ms);
  EXPECT_EQ(paced.limiter.limit(), 64u);
  EXPECT_TRUE(std::is_sorted(paced.changes.begin(), paced.changes.end()));
  ConcurrencyHistory history = paced.limiter.history();
  EXPECT_EQ(history.final, 64u);
  EXPECT_EQ(history.min, ConcurrencyLimiter::kInitialLimit);
  EXPECT_EQ(history.max, 64u);
}

TEST(ConcurrencyLimiter, SettlesNearAServersSlotCountWhateverTheBatchSize) {
  struct Case {
    std::size_t slots;
    std::size_t texts;
  };
  for (Case c : {Case{4, 1}, Case{16, 32}, Case{128, 8}}) {
    SCOPED_TRACE(c.slots);
    Paced paced{1024};
    for (int i = 0; i < 200; ++i) {
      const double load = static_cast<double>(paced.limiter.limit()) / static_cast<double>(c.slots);
      paced.round(nanoseconds{static_cast<std::int64_t>(2e6 * c.texts * std::max(1.0, load))},
                  c.texts);
    }
    EXPECT_GE(paced.limiter.limit(), c.slots);
    EXPECT_LE(paced.limiter.limit(), 2 * c.slots + 4);
  }
}

TEST(ConcurrencyLimiter, BacksOffWhenLatencyRisesAndBelievesASlowerServerLater) {
  Paced paced{256};
  paced.rounds_against(64, 5ms, 60);
  const std::size_t settled = paced.limiter.limit();
  ASSERT_GE(settled, 64u);
  // The server gets three times slower at every load: the limiter first reads it as a queue.
  for (int i = 0; i < 20; ++i) paced.round(15ms);
  EXPECT_LE(paced.limiter.limit(), settled / 2);
  // Two floor windows later the slower latency is the floor, and the limit grows again.
  paced.now += 2 * ConcurrencyLimiter::kFloorWindow;
  for (int i = 0; i < 60; ++i) paced.round(15ms);
  EXPECT_EQ(paced.limiter.limit(), 256u);
}

TEST(ConcurrencyLimiter, HalvesOncePerOverloadAndRecovers) {
  Paced paced{32};
  for (int i = 0; i < 12; ++i) paced.round(10ms);
  ASSERT_EQ(paced.limiter.limit(), 32u);
  // A burst of 429s from the requests of one round is one overload.
  const TimePoint sent = paced.now;
  paced.now += 10ms;
  for (int i = 0; i < 32; ++i) paced.overloaded(sent);
  EXPECT_EQ(paced.limiter.limit(), 16u);
  // What those requests answered afterwards says nothing of the new limit.
  for (int i = 0; i < 32; ++i) paced.limiter.record(sent, 1, AttemptEnd::Answered);
  EXPECT_EQ(paced.limiter.limit(), 16u);
  // Each later round that overloads halves it again, down to 1 and no further.
  for (int i = 0; i < 8; ++i) {
    const TimePoint next = paced.now;
    paced.now += 10ms;
    paced.overloaded(next);
  }
  EXPECT_EQ(paced.limiter.limit(), 1u);
  EXPECT_EQ(paced.limiter.history().min, 1u);
  EXPECT_EQ(paced.limiter.history().backoffs, 9u);
  for (int i = 0; i < 30; ++i) paced.round(10ms);
  EXPECT_EQ(paced.limiter.limit(), 32u);
  // Answers that say nothing of the load change nothing.
  const TimePoint other = paced.now;
  for (int i = 0; i < 100; ++i) paced.limiter.record(other, 1, AttemptEnd::Other);
  EXPECT_EQ(paced.limiter.limit(), 32u);
}

TEST(ConcurrencyLimiter, StaysWithinOneAndItsMax) {
  for (std::size_t max : {1u, 2u, 5u}) {
    SCOPED_TRACE(max);
    Paced paced{max};
    EXPECT_EQ(paced.limiter.limit(), std::min<std::size_t>(max, 4));
    for (int i = 0; i < 20; ++i) paced.round(1ms);
    EXPECT_EQ(paced.limiter.limit(), max);
    for (int i = 0; i < 5; ++i) {
      const TimePoint sent = paced.now;
      paced.now += 1ms;
      paced.overloaded(sent);
    }
    EXPECT_EQ(paced.limiter.limit(), 1u);
    for (int i = 0; i < 20; ++i) paced.round(100ms);  // no floor under 1 from latency either
    EXPECT_GE(paced.limiter.limit(), 1u);
    EXPECT_LE(paced.limiter.limit(), max);
  }
}

TEST(ConcurrencyLimiter, ReportsFromManyThreadsReachTheSemaphoreInOrder) {
  std::atomic<std::size_t> last{0};
  ConcurrencyLimiter limiter{512, &std::chrono::steady_clock::now,
                             [&](std::size_t limit) { last.store(limit); }};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([&limiter, t] {
      for (int i = 0; i < 2000; ++i) {
        const auto started = limiter.now();
        limiter.record(started, 1, i % 97 == t ? AttemptEnd::Overloaded : AttemptEnd::Answered);
      }
    });
  for (std::thread& thread : threads) thread.join();
  const ConcurrencyHistory history = limiter.history();
  EXPECT_EQ(history.final, limiter.limit());
  if (last.load() != 0) EXPECT_EQ(last.load(), limiter.limit());
  EXPECT_GE(history.min, 1u);
  EXPECT_LE(history.max, 512u);
}

TEST(LatencyWindow, AHedgeDelayIsAHighPercentileOfRecentAnswersPerTextAndNeverUnderTheFloor) {
  LatencyWindow window;
  for (int i = 1; i < 20; ++i) window.add(std::chrono::milliseconds{i}, 1);
  EXPECT_FALSE(window.hedge_delay(1, 0ms)) << "too few answers yet";
  window.add(20ms, 1);
  for (int i = 21; i <= 100; ++i) window.add(std::chrono::milliseconds{i * 4}, 4);  // i ms a text
  EXPECT_EQ(window.hedge_delay(1, 0ms), nanoseconds{95ms});
  EXPECT_EQ(window.hedge_delay(10, 0ms), nanoseconds{950ms});
  EXPECT_EQ(window.hedge_delay(1, 200ms), nanoseconds{200ms});
  // Only the last answers count: a slow start is forgotten.
  for (int i = 0; i < 300; ++i) window.add(2ms, 1);
  EXPECT_EQ(window.hedge_delay(100, 0ms), nanoseconds{200ms});
}

// A client's calls follow one another: the next starts where the last one's limit and floor
// were, not at the start again, while what was learnt is recent; a call that comes much later,
// or asks for a lower most, starts within its own bounds.
TEST(ConcurrencyLimiter, TheNextCallStartsWhereTheLastEnded) {
  auto memory = std::make_shared<PacingMemory>();
  TimePoint ended;
  {
    Paced first{256, memory};
    first.rounds_against(32, 10ms, 60);
    EXPECT_GT(first.limiter.limit(), 24u);
    ended = first.now;
  }
  std::size_t learnt = 0;
  {
    Paced next{256, memory, ended + 1s};
    learnt = next.limiter.limit();
    EXPECT_GT(learnt, 24u);
    EXPECT_LE(learnt, 64u);
    // The floor came along: a queue it meets at once still reads as one.
    next.rounds_against(8, 10ms, 30);
    EXPECT_LT(next.limiter.limit(), learnt);
    ended = next.now;
  }
  Paced capped{6, memory, ended + 1s};
  EXPECT_EQ(capped.limiter.limit(), 6u);
  Paced later{256, memory, ended + PacingMemory::kKept + 1s};
  EXPECT_EQ(later.limiter.limit(), ConcurrencyLimiter::kInitialLimit);
}
