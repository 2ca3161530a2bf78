/*
 * Drives send_request_with_retry over a scripted transport and checks how many attempts each
 * outcome gets, what it takes from the retry budget, whether the cancel flag ends up raised, which
 * lines are printed and how long the waits last. Most tests go through send_with, which runs one
 * send to its end with stdout captured and packs what it left behind into a Sent. The budget and
 * the cancel token are shared handles, so the caller's copy of the config still sees what the send
 * did to them.
 */
#include "zorvane/http_client.hpp"

#include <gtest/gtest.h>

#include "support/scripted_client.hpp"

using namespace zorvane;
using namespace zorvane::testing;
using namespace std::chrono_literals;

namespace {

// Makes a new budget and a new token on each call, so no case inherits units spent or a flag
// raised by another. With the default backoff the four waits of a full schedule come to 1 + 4 + 16
// + 64 = 85 ms before jitter.
SendRequestConfig config_with(std::size_t retry_budget, std::chrono::nanoseconds backoff = 1ms) {
  SendRequestConfig config;
  config.initial_backoff = backoff;
  config.retry_budget = make_budget(retry_budget);
  config.cancel_token = make_cancel_token();
  return config;
}

PreparedRequest request() {
  return PreparedRequest{"http://127.0.0.1:1/x", {}, std::make_shared<const std::string>("{}"), 1s};
}

// Read once the send has settled; cancelled and budget_left come from the handles in the config,
// not from the result.
struct Sent {
  Result<HttpResponse> result;
  std::size_t attempts;
  bool cancelled;
  std::size_t budget_left;
  std::string out;
};

// The script's last step has to repeat once the steps run out: the table below gives a single 503
// step and expects five attempts.
Sent send_with(std::vector<Step> steps, SendRequestConfig config) {
  auto transport = std::make_shared<ScriptedClient>(std::move(steps));
  // Transport and config are parameters, not captures: a coroutine copies its parameters into its
  // own frame, while captures stay in the lambda object and dangle if that goes first.
  auto body = [](std::shared_ptr<ScriptedClient> t,
                 SendRequestConfig c) -> asio::awaitable<Result<HttpResponse>> {
    co_return co_await send_request_with_retry(t, request(), c);
  };
  ::testing::internal::CaptureStdout();
  Result<HttpResponse> result = block_on(body(transport, config));
  std::string out = ::testing::internal::GetCapturedStdout();
  return {std::move(result), transport->attempts(), is_raised(config.cancel_token),
          config.retry_budget->load(), out};
}

}  // namespace

// Each row checks three things apart from the result, because two rules can agree on the attempts
// and still differ in the budget or the flag: a 404 and a timeout without budget both stop after
// one attempt, but only the 404 raises the flag.
TEST(SendWithRetry, RetriesByKindOfOutcome) {
  struct Case {
    const char* why;
    std::vector<Step> steps;
    std::size_t budget;
    std::size_t attempts;
    std::optional<ErrorKind> kind;  // none: success
    bool cancelled;
    // Equal to budget where retries are free or do not happen. Five timeouts take 9 down to 4, one
    // unit each, the fifth included although no attempt follows it.
    std::size_t budget_left;
  };
  // For "network errors draw from budget" the first error is free, the second and third take the
  // two units, and the fourth finds none: 4 attempts, 0 left.
  const Case cases[] = {
      {"2xx at once", {answer(204)}, 1, 1, {}, false, 1},
      {"503 then 200", {answer(503), answer(200)}, 0, 2, {}, false, 0},
      {"429 is retried like 5xx", {answer(429), answer(201)}, 0, 2, {}, false, 0},
      {"503 forever: five attempts", {answer(503, "busy")}, 9, 5, ErrorKind::Http, false, 9},
      {"404: no retry, call cancelled", {answer(404, "nope")}, 9, 1, ErrorKind::Http, true, 9},
      {"300: no retry", {answer(300)}, 9, 1, ErrorKind::Http, true, 9},
      {"400: no retry", {answer(400)}, 9, 1, ErrorKind::Http, true, 9},
      {"refused: first and two retries",
       {fail(connect_failure())},
       9,
       3,
       ErrorKind::Connection,
       false,
       9},
      {"timeout with budget", {fail(timeout_failure()), answer(200)}, 1, 2, {}, false, 0},
      {"timeout without budget",
       {fail(timeout_failure()), answer(200)},
       0,
       1,
       ErrorKind::Timeout,
       false,
       0},
      {"first network error is free", {fail(network_failure()), answer(200)}, 0, 2, {}, false, 0},
      {"second network error needs budget",
       {fail(network_failure()), fail(network_failure()), answer(200)},
       0,
       2,
       ErrorKind::Network,
       false,
       0},
      {"network errors draw from budget",
       {fail(network_failure())},
       2,
       4,
       ErrorKind::Network,
       false,
       0},
      {"the other HTTP: no retry, no budget, call cancelled",
       {fail(wrong_protocol_failure())},
       9,
       1,
       ErrorKind::Protocol,
       true,
       9},
      {"budget unit taken on the last attempt",
       {fail(timeout_failure())},
       9,
       5,
       ErrorKind::Timeout,
       false,
       4},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    Sent sent = send_with(c.steps, config_with(c.budget));
    EXPECT_EQ(sent.attempts, c.attempts);
    EXPECT_EQ(sent.cancelled, c.cancelled);
    EXPECT_EQ(sent.budget_left, c.budget_left);
    // A success has no error to read, hence the ASSERT before kind(). It leaves the whole test, so
    // a row that succeeds unexpectedly also skips the rows after it.
    if (c.kind) {
      ASSERT_FALSE(sent.result);
      EXPECT_EQ(sent.result.error().kind(), *c.kind);
    } else {
      EXPECT_TRUE(sent.result);
    }
  }
}

TEST(SendWithRetry, ErrorMessagesAndDiagnosticLines) {
  Sent http = send_with({answer(404, "no such model")}, config_with(0));
  ASSERT_FALSE(http.result);
  EXPECT_EQ(http.result.error().status(), 404);
  EXPECT_EQ(http.result.error().message(),
            "API request failed with status 404 Not Found: no such model");
  EXPECT_EQ(http.out, "");

  // The byte 0xFF is not valid UTF-8 and must come out as U+FFFD, encoded EF BF BD. The space
  // after each hex escape matters: a "b" directly behind it would be read as one more hex digit.
  Sent lossy = send_with({answer(418, "bad \xff bytes")}, config_with(0));
  EXPECT_EQ(lossy.result.error().message(),
            "API request failed with status 418 I'm a teapot: bad \xEF\xBF\xBD bytes");
  // 499 has no standard reason phrase, so the placeholder takes its place; the empty body leaves
  // the message ending in a colon and a space.
  Sent unknown = send_with({answer(499, "")}, config_with(0));
  EXPECT_EQ(unknown.result.error().message(),
            "API request failed with status 499 <unknown status code>: ");

  // The budget of 9 rules out an empty budget as the cause of the stop.
  Sent other_http = send_with({fail(wrong_protocol_failure())}, config_with(9));
  EXPECT_EQ(other_http.result.error().message(),
            "The server at http://127.0.0.1:1 answered in HTTP/1.1");
  EXPECT_EQ(other_http.out, "");

  Sent timeout = send_with({fail(timeout_failure())}, config_with(0));
  EXPECT_EQ(timeout.out, "client timeout error: Timeout error: operation timed out\n");

  // Both attempts fail, the first retry being free, yet one line is expected: the line does not
  // appear for every network error.
  Sent network = send_with({fail(network_failure()), fail(network_failure())}, config_with(0));
  EXPECT_EQ(network.out,
            "client network error (likely re-use expired http connection): Network error: "
            "connection reset\n");

  // Nothing is printed here in spite of the retries; the cause is kept in the message, on a line
  // of its own.
  Sent refused = send_with({fail(connect_failure())}, config_with(0));
  EXPECT_EQ(refused.out, "");
  EXPECT_EQ(refused.result.error().message(),
            "error sending request\n  caused by: tcp connect error: Connection refused");
}

// The flag is raised before the send begins. A 503 would otherwise be tried five times, so a count
// of 1 shows that the flag ended it, and the caller gets the server's 503, not an error about
// cancelling.
TEST(SendWithRetry, RaisedFlagStopsAtTheGateWithTheLastOutcome) {
  SendRequestConfig config = config_with(5);
  raise(config.cancel_token);
  Sent sent = send_with({answer(503, "busy")}, config);
  EXPECT_EQ(sent.attempts, 1u);  // the first attempt never looks at the flag
  ASSERT_FALSE(sent.result);
  EXPECT_EQ(sent.result.error().kind(), ErrorKind::Http);
  EXPECT_EQ(sent.result.error().status(), 503);

  // A new config brings an untouched budget of 5, so the 4 left at the end is this send's doing
  // alone.
  SendRequestConfig timed = config_with(5);
  raise(timed.cancel_token);
  Sent timeout = send_with({fail(timeout_failure())}, timed);
  EXPECT_EQ(timeout.attempts, 1u);
  EXPECT_EQ(timeout.budget_left, 4u);  // the unit is taken before the gate
}

// Calls the send directly because Sent does not carry the start times. The waits are real: 125 +
// 500 + 2000 + 8000 ms make this test run for more than ten seconds.
TEST(SendWithRetry, WaitsGrowFourfoldWithJitter) {
  auto transport = std::make_shared<ScriptedClient>(std::vector<Step>{answer(503)});
  SendRequestConfig config = config_with(0, 125ms);
  auto body = [](std::shared_ptr<ScriptedClient> t,
                 SendRequestConfig c) -> asio::awaitable<Result<HttpResponse>> {
    co_return co_await send_request_with_retry(t, request(), c);
  };
  Result<HttpResponse> result = block_on(body(transport, config));
  ASSERT_FALSE(result);
  auto starts = transport->starts();
  ASSERT_EQ(starts.size(), 5u);
  const std::chrono::milliseconds expected[] = {125ms, 500ms, 2000ms, 8000ms};
  for (std::size_t i = 0; i < 4; ++i) {
    // The cast drops the fraction, so a wait of 124.9 ms counts as 124 and still fails the lower
    // bound.
    auto gap = std::chrono::duration_cast<std::chrono::milliseconds>(starts[i + 1] - starts[i]);
    EXPECT_GE(gap, expected[i]) << "retry " << i;
    EXPECT_LT(gap, expected[i] + 100ms + 400ms) << "retry " << i;  // jitter < 100 ms, plus slack
  }
}

TEST(SendWithRetry, EachAttemptTellsTheCallsLimiterWhatItSaysOfTheLoad) {
  struct Case {
    const char* why;
    Step step;
    AttemptEnd end;
  };
  const Case cases[] = {
      {"2xx", answer(200), AttemptEnd::Answered},
      {"429", answer(429), AttemptEnd::Overloaded},
      {"503", answer(503), AttemptEnd::Overloaded},
      {"a timeout", fail(timeout_failure()), AttemptEnd::Overloaded},
      {"500", answer(500), AttemptEnd::Other},
      {"a reset connection", fail(network_failure()), AttemptEnd::Other},
      {"a refused connection", fail(connect_failure()), AttemptEnd::Other},
      {"404", answer(404), AttemptEnd::Answered},  // the server answered: no load to read
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    // Starts out as a success so that the status can be set through the arrow; a step with a
    // failure replaces the whole value.
    Result<HttpResponse> outcome = HttpResponse{};
    if (c.step.failure)
      outcome = from_transport_failure(*c.step.failure);
    else
      outcome->status = c.step.status;
    EXPECT_EQ(attempt_end(outcome), c.end);
  }

  // A 429 then a timeout cut the limit twice (the retry left after the first cut), a 500 and a
  // reset say nothing, and the answer's latency is a sample.
  SendRequestConfig config = config_with(9);
  // The send gets a copy of the config but shares this limiter, which is why its history can be
  // read here afterwards.
  config.pacing.limiter = std::make_shared<ConcurrencyLimiter>(64);
  config.pacing.latencies = std::make_shared<LatencyWindow>();
  Sent sent = send_with(
      {answer(429), fail(timeout_failure()), answer(500), fail(network_failure()), answer(200)},
      config);
  ASSERT_TRUE(sent.result);
  // Five is the most attempts a send makes here, so the 200 arrives on the last one and every step
  // of the script is met.
  EXPECT_EQ(sent.attempts, 5u);
  const ConcurrencyHistory history = config.pacing.limiter->history();
  EXPECT_EQ(history.backoffs, 2u);
  EXPECT_EQ(history.final, 1u);
}
