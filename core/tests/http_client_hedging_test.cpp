/*
 * Races a slow request against a duplicate on real timers, using a scripted transport whose steps
 * each give an outcome and a delay. The tests build a config with a hedge budget and a hedge
 * delay, run a coroutine to its end with block_on, then read back the transport's attempt count
 * and the budget. The config is copied into the coroutine, but its budgets are held by pointer, so
 * the caller's copy sees what was spent. Stdout is captured around the run because a winning hedge
 * announces itself there.
 */
#include "zorvane/http_client.hpp"

#include <gtest/gtest.h>

#include "support/scripted_client.hpp"

using namespace zorvane;
using namespace zorvane::testing;
using namespace std::chrono_literals;

namespace {

struct Hedged {
  Result<HttpResponse> result;
  std::size_t attempts;
  std::size_t budget_left;
  int aborted;
  std::string out;
};

// Steps are handed out in the order attempts start, so the first belongs to the main request and
// the second to the hedge. expect_aborted is the number of cancelled attempts the caller waits for
// once the result is in.
Hedged hedged_send(std::vector<Step> steps, std::size_t budget, std::chrono::milliseconds delay,
                   int expect_aborted = 0) {
  auto transport = std::make_shared<ScriptedClient>(std::move(steps));
  SendRequestConfig config;
  config.retry_budget = make_budget(0);
  config.cancel_token = make_cancel_token();
  config.hedge = HedgeConfig{make_budget(budget), delay};
  // The transport and config are parameters, not captures, so they are copied into the coroutine
  // frame and do not depend on the closure staying alive.
  auto body = [](std::shared_ptr<ScriptedClient> t,
                 SendRequestConfig c) -> asio::awaitable<Result<HttpResponse>> {
    PreparedRequest request{
        "http://127.0.0.1:1/x", {}, std::make_shared<const std::string>("{}"), 1s};
    co_return co_await send_request_with_hedging(t, request, c);
  };
  ::testing::internal::CaptureStdout();
  Result<HttpResponse> result = block_on(body(transport, config));
  // Read after the result but before the capture ends, so output written while the loser settles
  // still lands in out.
  int aborted = transport->aborted_after_settling(expect_aborted);
  std::string out = ::testing::internal::GetCapturedStdout();
  return {std::move(result), transport->attempts(), config.hedge->hedge_budget->load(), aborted,
          out};
}

// Expected whenever the hedge finishes first, and absent when the main request wins, even if a
// hedge was started.
constexpr const char* kHedgeWon = "hedged request completed first, original request cancelled\n";

}  // namespace

TEST(Hedging, RacesASlowAttemptAgainstADuplicate) {
  struct Case {
    const char* why;
    std::vector<Step> steps;
    std::size_t budget;
    std::size_t attempts;
    std::size_t budget_left;
    std::string body;
    int aborted;
    const char* line;
  };
  // With the 50 ms delay, the fast hedge starts at 50 ms and answers near 55 ms, long before the
  // main's 2000 ms. In the third case the hedge would need until about 2050 ms, so the main wins
  // at 150 ms; the hedge is aborted, yet its unit stays spent and 3 becomes 2. With a budget of 0
  // the 150 ms request outlasts the delay and still goes out alone.
  const Case cases[] = {
      {"fast main: no hedge", {answer(200, "main", 5ms)}, 3, 1, 3, "main", 0, ""},
      {"slow main, fast hedge",
       {answer(200, "main", 2000ms), answer(200, "hedge", 5ms)},
       3,
       2,
       2,
       "hedge",
       1,
       kHedgeWon},
      {"slow main still first",
       {answer(200, "main", 150ms), answer(200, "hedge", 2000ms)},
       3,
       2,
       2,
       "main",
       1,
       ""},
      {"no budget: sent inline", {answer(200, "main", 150ms)}, 0, 1, 0, "main", 0, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    Hedged h = hedged_send(c.steps, c.budget, 50ms, c.aborted);
    // Stops the whole test on failure, since the next line dereferences the result.
    ASSERT_TRUE(h.result);
    EXPECT_EQ(h.result->body, c.body);
    EXPECT_EQ(h.attempts, c.attempts);
    EXPECT_EQ(h.budget_left, c.budget_left);
    EXPECT_EQ(h.aborted, c.aborted);
    EXPECT_EQ(h.out, c.line);
  }
}

TEST(Hedging, AFastFailureWinsAndIsReturned) {
  // The failure arrives at 1 ms, well before the 100 ms delay, so no hedge starts and the budget
  // stays at 3.
  Hedged quick = hedged_send({fail(connect_failure(), 1ms)}, 3, 100ms);
  ASSERT_FALSE(quick.result);
  EXPECT_EQ(quick.result.error().kind(), ErrorKind::Connection);
  EXPECT_EQ(quick.attempts, 1u);
  EXPECT_EQ(quick.budget_left, 3u);

  // The hedge's own failure is returned, and the line is written all the same.
  Hedged failing_hedge =
      hedged_send({answer(200, "main", 2000ms), fail(network_failure(), 1ms)}, 1, 20ms);
  // The hedge starts at 20 ms and fails about 1 ms later. That ends the race, although the main
  // request would have answered 200 at 2000 ms.
  ASSERT_FALSE(failing_hedge.result);
  EXPECT_EQ(failing_hedge.result.error().kind(), ErrorKind::Network);
  EXPECT_EQ(failing_hedge.out, kHedgeWon);
}

TEST(Hedging, OneBudgetUnitSharedByTwoSlowRequests) {
  // One step serves all three attempts, because the last step repeats once the script runs out.
  auto transport = std::make_shared<ScriptedClient>(std::vector<Step>{answer(200, "slow", 300ms)});
  SendRequestConfig config;
  config.retry_budget = make_budget(0);
  config.cancel_token = make_cancel_token();
  config.hedge = HedgeConfig{make_budget(1), 30ms};
  auto body = [](std::shared_ptr<ScriptedClient> t,
                 SendRequestConfig c) -> asio::awaitable<Result<Unit>> {
    auto executor = co_await asio::this_coro::executor;
    auto one = [](std::shared_ptr<ScriptedClient> t,
                  SendRequestConfig c) -> asio::awaitable<Result<HttpResponse>> {
      PreparedRequest request{
          "http://127.0.0.1:1/x", {}, std::make_shared<const std::string>("{}"), 1s};
      co_return co_await send_request_with_hedging(t, request, c);
    };
    TaskSet<HttpResponse> set{executor, 2};
    // Both copies of c point at the same hedge budget. Each request outlasts the 30 ms delay, so
    // both want a hedge, but only one can take the single unit.
    set.spawn(executor, one(t, c));
    set.spawn(executor, one(t, c));
    // An empty outcome ends the loop; a failed request ends the coroutine early with its error.
    while (auto outcome = co_await set.next())
      if (!outcome->result()) co_return outcome->result().error();
    co_return Unit{};
  };
  ::testing::internal::CaptureStdout();
  ASSERT_TRUE(block_on(body(transport, config)));
  ::testing::internal::GetCapturedStdout();
  EXPECT_EQ(transport->attempts(), 3u);  // two mains and one hedge
  EXPECT_EQ(config.hedge->hedge_budget->load(), 0u);
}

TEST(Hedging, OnlyTheFirstTwoAttemptsAreHedged) {
  // Every attempt is much slower than the delay (a loaded machine must not let an answer beat the
  // hedge timer) and ends in 503: attempts 1 and 2 each get a hedge.
  auto transport = std::make_shared<ScriptedClient>(std::vector<Step>{answer(503, "", 200ms)});
  SendRequestConfig config;
  config.initial_backoff = 1ms;
  config.retry_budget = make_budget(0);
  config.cancel_token = make_cancel_token();
  // Ten units are more than five attempts could use, so the budget cannot be what limits the
  // hedges.
  config.hedge = HedgeConfig{make_budget(10), 10ms};
  auto body = [](std::shared_ptr<ScriptedClient> t,
                 SendRequestConfig c) -> asio::awaitable<Result<HttpResponse>> {
    PreparedRequest request{
        "http://127.0.0.1:1/x", {}, std::make_shared<const std::string>("{}"), 1s};
    co_return co_await send_request_with_retry(t, request, c);
  };
  ::testing::internal::CaptureStdout();
  Result<HttpResponse> result = block_on(body(transport, config));
  ::testing::internal::GetCapturedStdout();
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().status(), 503);
  EXPECT_EQ(transport->attempts(), 7u);  // 5 attempts + 2 hedges
  // 10 minus 2. Attempts 3 to 5 also outlast the 10 ms delay with 8 units left, so the limit comes
  // from the attempt number.
  EXPECT_EQ(config.hedge->hedge_budget->load(), 8u);
}
