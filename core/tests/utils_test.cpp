/*
 * Checks how permits and cancellation work together, how task outcomes become results, and how the
 * budgets round. Coroutine bodies run through block_on, each with its own semaphore and token.
 * Dropping a Permit gives it back, so the tests use small scopes to choose when a waiter may go
 * on. Inside a coroutine a failed check returns a ClientError, because gtest's ASSERT macros use a
 * plain return, which a coroutine cannot contain; the test body then asserts on the result.
 */
#include "zorvane/utils.hpp"

#include <gtest/gtest.h>

#include <stdexcept>

#include "support/scripted_client.hpp"

using namespace zorvane;
using namespace zorvane::testing;
using namespace std::chrono_literals;

namespace {

struct Acquired {
  std::optional<ErrorKind> kind;  // none: a permit
  std::string message;
  std::chrono::milliseconds waited;
  std::size_t free_after;
};

// `held` permits are taken by others first and kept until the attempt is over.
Acquired acquire_with(std::size_t permits, std::size_t held, bool raised) {
  // The arguments are passed by value, so the coroutine frame owns them across suspensions.
  auto body = [](std::size_t permits, std::size_t held,
                 bool raised) -> asio::awaitable<Result<Acquired>> {
    auto semaphore = Semaphore::create(permits);
    std::vector<Permit> others;
    for (std::size_t i = 0; i < held; ++i)
      others.push_back(std::move(*co_await semaphore->acquire_owned()));
    CancelToken token = make_cancel_token();
    if (raised) raise(token);
    auto start = std::chrono::steady_clock::now();
    Result<Permit> permit = co_await acquire_permit_or_cancel(semaphore, token);
    auto waited = std::chrono::duration_cast<std::chrono::milliseconds>(
        std::chrono::steady_clock::now() - start);
    Acquired a{{}, "", waited, 0};
    if (!permit) {
      a.kind = permit.error().kind();
      a.message = permit.error().message();
    }
    { auto drop = std::move(permit); }
    // Read after this attempt's own permit is dropped but while `others` still holds its share, so
    // the count is permits minus held unless the attempt leaked one.
    a.free_after = semaphore->available_permits();
    co_return a;
  };
  return *block_on(body(permits, held, raised));
}

}  // namespace

TEST(AcquirePermitOrCancel, HonoursTheFlagRaisedBeforeTheWait) {
  Acquired free = acquire_with(2, 0, false);
  EXPECT_FALSE(free.kind);

  // A permit is free, yet the raised flag wins and both permits are still there afterwards.
  Acquired raised_free = acquire_with(2, 0, true);
  EXPECT_EQ(raised_free.kind, ErrorKind::Cancellation);
  EXPECT_EQ(raised_free.message, "Operation cancelled due to a previous error");
  EXPECT_EQ(raised_free.free_after, 2u);

  // The only permit is held throughout, so the wait can end only through the flag. The lower bound
  // shows that it does wait briefly before giving up, the upper one that it does not hang.
  Acquired raised_busy = acquire_with(1, 1, true);
  EXPECT_EQ(raised_busy.kind, ErrorKind::Cancellation);
  EXPECT_GE(raised_busy.waited, 5ms);
  EXPECT_LT(raised_busy.waited, 1000ms);
  EXPECT_EQ(raised_busy.free_after, 0u);  // the abandoned wait took nothing
}

TEST(AcquirePermitOrCancel, AFlagRaisedDuringTheWaitIsSeenWhenThePermitArrives) {
  auto body = []() -> asio::awaitable<Result<std::string>> {
    auto executor = co_await asio::this_coro::executor;
    auto semaphore = Semaphore::create(1);
    Permit held = std::move(*co_await semaphore->acquire_owned());
    CancelToken token = make_cancel_token();
    // The semaphore and the token are parameters, not captures: captures live in the lambda
    // object, while parameters are kept in the coroutine frame of the spawned task.
    auto waiter = [](std::shared_ptr<Semaphore> s,
                     CancelToken t) -> asio::awaitable<Result<Permit>> {
      co_return co_await acquire_permit_or_cancel(s, t);
    };
    JoinHandle<Permit> handle = runtime().spawn(executor, waiter(semaphore, token));
    // Gives the waiter time to queue on the semaphore, so that the flag goes up during the wait
    // and not before it.
    co_await sleep_for(20ms);
    raise(token);
    co_await sleep_for(20ms);
    if (handle.is_finished()) co_return ClientError::network("woken by the flag alone");
    { Permit release = std::move(held); }
    // The waiter can finish only now that the scope above has given the permit back.
    TaskOutcome<Permit> outcome = co_await handle.join();
    // A permit still sitting in `outcome` would make this 0. Past this check the outcome is
    // therefore not a permit, and the next line can read its error.
    if (semaphore->available_permits() != 1) co_return ClientError::network("permit kept");
    co_return std::move(outcome).result().error().message();
  };
  Result<std::string> message = block_on(body());
  ASSERT_TRUE(message) << message.error().message();
  EXPECT_EQ(*message, "Operation cancelled due to a previous error");
}

// The engine may not have collected the failure yet: the flag must be up before the permit is.
TEST(ReleaseAfterReturn, TheNextHolderFindsTheFlagRaisedAndSendsNothing) {
  auto body = []() -> asio::awaitable<Result<std::string>> {
    auto executor = co_await asio::this_coro::executor;
    auto semaphore = Semaphore::create(1);
    Permit failed = std::move(*co_await semaphore->acquire_owned());
    CancelToken token = make_cancel_token();
    auto waiter = [](std::shared_ptr<Semaphore> s,
                     CancelToken t) -> asio::awaitable<Result<Permit>> {
      co_return co_await acquire_permit_or_cancel(s, t);
    };
    JoinHandle<Permit> handle = runtime().spawn(executor, waiter(semaphore, token));
    co_await sleep_for(20ms);
    // Nothing else in this test raises the token, so a raised flag below must come from this call,
    // which also has to give the permit back for the join to end.
    release_after_return(executor, std::move(failed), token);
    TaskOutcome<Permit> outcome = co_await handle.join();
    if (!is_raised(token)) co_return ClientError::network("flag not raised");
    if (semaphore->available_permits() != 1) co_return ClientError::network("permit kept");
    Result<Permit> permit = std::move(outcome).result();
    if (permit) co_return ClientError::network("the next holder got its permit");
    co_return permit.error().message();
  };
  Result<std::string> message = block_on(body());
  ASSERT_TRUE(message) << message.error().message();
  EXPECT_EQ(*message, "Operation cancelled due to a previous error");
}

TEST(ProcessJoinsetOutcome, MapsEveryOutcomeAndRaisesTheFlagOnFailures) {
  struct Case {
    const char* why;
    TaskOutcome<int> outcome;
    std::optional<ErrorKind> kind;
    std::string message;
    bool raised;
  };
  Case cases[] = {
      {"value", TaskOutcome<int>::finished(7), {}, "", false},
      {"worker error unchanged", TaskOutcome<int>::finished(ClientError::http(503, "busy")),
       ErrorKind::Http, "busy", true},
      {"panic", TaskOutcome<int>::panicked("boom"), ErrorKind::Network, "Task panicked: boom",
       true},
      {"cancelled", TaskOutcome<int>::cancelled(), ErrorKind::Cancellation, "Task was cancelled",
       true},
  };
  // Not const, because the outcome is moved out of the case; each case can be used once.
  for (Case& c : cases) {
    SCOPED_TRACE(c.why);
    // A new token for each case, or one failure would leave the flag up for the next.
    CancelToken token = make_cancel_token();
    Result<int> r = process_joinset_outcome(std::move(c.outcome), token);
    EXPECT_EQ(is_raised(token), c.raised);
    if (!c.kind) {
      ASSERT_TRUE(r);
      EXPECT_EQ(*r, 7);
      continue;
    }
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind(), *c.kind);
    EXPECT_EQ(r.error().message(), c.message);
    if (c.kind == ErrorKind::Http) EXPECT_EQ(r.error().status(), 503);
  }
}

TEST(Budgets, RoundUpAndSaturate) {
  // One for every 20 requests, rounded up: 20 gives 1, 21 gives 2, and 0 stays 0.
  const std::pair<std::size_t, std::size_t> retry[] = {{0, 0},  {1, 1},   {20, 1},   {21, 2},
                                                       {60, 3}, {100, 5}, {1000, 50}};
  for (auto [n, budget] : retry) EXPECT_EQ(calculate_retry_timeout_budget(n), budget) << n;
  // One for every 10, rounded up: 11 gives 2.
  const std::pair<std::size_t, std::size_t> hedge[] = {{0, 0},  {1, 1},    {10, 1},
                                                       {11, 2}, {100, 10}, {1000, 100}};
  for (auto [n, budget] : hedge) EXPECT_EQ(calculate_hedge_budget(n), budget) << n;
  // Rounding up by adding 9 before dividing by 10 would wrap here: SIZE_MAX + 9 is 8, and 8 / 10
  // is 0.
  EXPECT_GT(calculate_hedge_budget(SIZE_MAX), 0u);
}
