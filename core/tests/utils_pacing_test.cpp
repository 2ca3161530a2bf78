#include "zorvane/pacing.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <queue>
#include <thread>
#include <utility>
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

// A server of `slots` slots and a FIFO queue behind them, each request served in `service`
// stretched by up to `jitter` (spread evenly, from a fixed seed) and by `per_in_flight` for
// each request in flight as it is sent (a busy CPU), and a client that keeps the limiter's
// limit in flight, sending again the moment an answer comes.
struct QueueingServer {
  std::size_t slots;
  nanoseconds service;
  double jitter = 0.1;
  double per_in_flight = 0;

  struct Answer {
    TimePoint at;
    nanoseconds latency;
    std::size_t limit;  // as it was when the answer came
  };

  std::vector<Answer> run(Paced& paced, std::size_t requests) {
    using Serving = std::pair<TimePoint, TimePoint>;  // done, sent
    std::priority_queue<Serving, std::vector<Serving>, std::greater<>> serving;
    std::deque<TimePoint> waiting;
    std::uint64_t seed = 1;
    std::size_t in_flight = 0;
    const auto serve = [&](TimePoint sent, TimePoint from) {
      seed = seed * 6364136223846793005u + 1442695040888963407u;
      const double stretch = (1 + jitter * static_cast<double>(seed >> 11) * 0x1p-53) *
                             (1 + per_in_flight * static_cast<double>(in_flight));
      serving.push(
          {from + nanoseconds{static_cast<std::int64_t>(service.count() * stretch)}, sent});
    };
    std::size_t sent = 0;
    const auto send = [&] {
      for (; in_flight < paced.limiter.limit() && sent < requests; ++in_flight, ++sent) {
        if (serving.size() < slots)
          serve(paced.now, paced.now);
        else
          waiting.push_back(paced.now);
      }
    };
    std::vector<Answer> answers;
    send();
    while (!serving.empty()) {
      const auto [done, started] = serving.top();
      serving.pop();
      paced.now = done;
      --in_flight;
      paced.limiter.record(started, 1, AttemptEnd::Answered);
      answers.push_back({done, done - started, paced.limiter.limit()});
      if (!waiting.empty()) {
        serve(waiting.front(), done);
        waiting.pop_front();
      }
      send();
    }
    return answers;
  }
};

}  // namespace

// What 'auto' is for: against a server of K slots and a queue, as many requests a second as
// the slots can serve, at a median latency within 1.5x of an idle server's, for a few slots
// as for many; the limit settles between K and 1.5 K and stays there.
TEST(ConcurrencyLimiter, KeepsEverySlotOfAServerBusyWithAShortQueue) {
  for (std::size_t slots : {4u, 32u, 256u}) {
    SCOPED_TRACE(slots);
    Paced paced{1024};
    QueueingServer server{slots, 20ms};
    const std::vector<QueueingServer::Answer> answers = server.run(paced, 400 * slots);
    // The second half, settled (the last round drains, so it is left out).
    std::vector<QueueingServer::Answer> settled(
        answers.begin() + static_cast<std::ptrdiff_t>(answers.size() / 2),
        answers.end() - static_cast<std::ptrdiff_t>(2 * slots));
    const auto [fewest, most] =
        std::minmax_element(settled.begin(), settled.end(),
                            [](const auto& a, const auto& b) { return a.limit < b.limit; });
    EXPECT_GE(fewest->limit, slots);
    EXPECT_LE(static_cast<double>(most->limit), 1.5 * static_cast<double>(slots) + 1);
    const double unloaded = 20e6 * (1 + server.jitter / 2);
    std::vector<double> latencies;
    for (const auto& answer : settled)
      latencies.push_back(static_cast<double>(answer.latency.count()));
    std::nth_element(latencies.begin(), latencies.begin() + latencies.size() / 2, latencies.end());
    EXPECT_LE(latencies[latencies.size() / 2], 1.5 * unloaded);
    const double seconds =
        std::chrono::duration<double>(settled.back().at - settled.front().at).count();
    const double capacity = static_cast<double>(slots) / (unloaded / 1e9);
    EXPECT_GE(static_cast<double>(settled.size()) / seconds, 0.95 * capacity);
  }
}

// Short calls one after another: each starts from the last one's limit with that many requests
// at once, K of which find a free slot, so the median of its first window is the floor up to a
// burst of 2 K. Raising on it, call after call, would climb the limit past the slots for good;
// leaving it out, a call too short for a second window would never bring it down.
TEST(ConcurrencyLimiter, ACallsFirstBurstDoesNotRaiseTheLimit) {
  auto memory = std::make_shared<PacingMemory>();
  QueueingServer server{32, 20ms};
  TimePoint ended;
  {
    Paced first{256, memory};
    server.run(first, 4000);
    ended = first.now;
  }
  // Short calls one after another, each starting where the last one ended.
  const auto calls = [&](int count, std::size_t requests) {
    for (int call = 0; call < count; ++call) {
      Paced next{256, memory, ended + 1ms};
      server.run(next, requests);
      ended = next.now;
    }
  };
  calls(20, 64);
  {
    Paced last{256, memory, ended + 1ms};
    EXPECT_GE(last.limiter.limit(), 32u);
    EXPECT_LE(last.limiter.limit(), 49u);
  }
  // A limit learnt too high comes down within such calls, whose one window is their burst, to
  // where the burst's median no longer shows the queue.
  memory->remember({128, 20e6, ended, false, 1 + ConcurrencyLimiter::kQueueAllowance});
  calls(10, 128);
  Paced last{256, memory, ended + 1ms};
  EXPECT_GE(last.limiter.limit(), 32u);
  EXPECT_LE(last.limiter.limit(), 64u);
}

// Latency that rises with the load but not as a queue for the slots would make it (a busy CPU
// on either side): each raise still brings more answers a second, so the limit goes on up to
// its most, where a rule of latency alone would stop at 1.3x the floor with a third less.
TEST(ConcurrencyLimiter, LatencyThatRisesWithoutAQueueDoesNotHoldItBack) {
  const auto fewest = [](auto from, auto to) {
    return std::min_element(from, to,
                            [](const auto& a, const auto& b) { return a.limit < b.limit; })
        ->limit;
  };
  QueueingServer server{1024, 20ms, 0.1, 0.002};
  auto memory = std::make_shared<PacingMemory>();
  TimePoint ended;
  {
    Paced paced{256, memory};
    const std::vector<QueueingServer::Answer> answers = server.run(paced, 100'000);
    const auto from = answers.begin() + 50'000;
    const auto to = answers.end() - 512;
    EXPECT_GE(fewest(from, to), 200u);
    const double seconds = std::chrono::duration<double>((to - 1)->at - from->at).count();
    const double at_most = 256 / (20e-3 * 1.05 * (1 + 0.002 * 256));
    EXPECT_GE(static_cast<double>(to - from) / seconds, 0.9 * at_most);
    ended = paced.now;
  }
  // The next call takes that latency as it comes rather than first cutting to 1.3x the floor.
  Paced next{256, memory, ended + 1s};
  const std::vector<QueueingServer::Answer> answers = server.run(next, 10'000);
  EXPECT_GE(fewest(answers.begin(), answers.end() - 512), 200u);
}

// A call of a few seconds against many slots: the limit must get there early in it. And a
// call that ended while the limit was still doubling leaves the next one doubling too.
TEST(ConcurrencyLimiter, AColdStartDoublesUntilLatencyLeavesTheFloor) {
  {
    Paced paced{256};
    QueueingServer server{256, 20ms};
    const std::vector<QueueingServer::Answer> answers = server.run(paced, 4096);
    const auto full =
        std::find_if(answers.begin(), answers.end(), [](const auto& a) { return a.limit == 256; });
    ASSERT_NE(full, answers.end());
    EXPECT_LE(full->at - answers.front().at, 15 * 22ms);
  }
  auto memory = std::make_shared<PacingMemory>();
  TimePoint ended;
  {
    Paced first{256, memory};
    while (first.limiter.limit() < 16) first.round(10ms);
    ASSERT_EQ(first.limiter.limit(), 16u);
    ended = first.now;
  }
  Paced next{256, memory, ended + 1s};
  // The call's first round is its burst, which does not raise; then 32, 64, 128, 256.
  for (int i = 0; i < 5; ++i) next.round(10ms);
  EXPECT_EQ(next.limiter.limit(), 256u);
  // Once a window has gone past the target, growth is by the allowance a window at most.
  next.rounds_against(64, 10ms, 20);
  const std::size_t settled = next.limiter.limit();
  next.round(10ms);
  EXPECT_LE(next.limiter.limit(),
            static_cast<std::size_t>(settled * (1 + ConcurrencyLimiter::kQueueAllowance)) + 1);
}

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
  // Back up by 30 % a window, a window being 4 rounds below a limit of 4 and 16 answers up to
  // a limit of 16.
  for (int i = 0; i < 60; ++i) paced.round(10ms);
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
    // The floor came along: a queue it meets at once still reads as one (the first 8 of the
    // call's burst find free slots).
    QueueingServer{8, 10ms}.run(next, 30 * learnt);
    EXPECT_LT(next.limiter.limit(), learnt);
    ended = next.now;
  }
  // A call that finds its burst's floor far off the one learnt has another server before it:
  // it starts slowly from the learnt limit (here against one 2.5x faster than the last).
  memory->remember({5, 25e6, ended, false, 1 + ConcurrencyLimiter::kQueueAllowance});
  {
    Paced faster{64, memory, ended + 1s};
    for (int i = 0; i < 12; ++i) faster.round(10ms);
    EXPECT_EQ(faster.changes, (std::vector<std::size_t>{10, 20, 40, 64}));
    ended = faster.now;
  }
  memory->remember({learnt + 0.0, 10e6, ended, false, 1 + ConcurrencyLimiter::kQueueAllowance});
  Paced capped{6, memory, ended + 1s};
  EXPECT_EQ(capped.limiter.limit(), 6u);
  Paced later{256, memory, ended + PacingMemory::kKept + 1s};
  EXPECT_EQ(later.limiter.limit(), ConcurrencyLimiter::kInitialLimit);
}
