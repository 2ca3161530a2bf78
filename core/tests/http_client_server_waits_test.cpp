/*
 * Checks how a server's own announcements shape the retries: reading durations, Retry-After and
 * rate headers into a ServerWord, adding up the time spent waiting, and holding, pacing or probing
 * at an EndpointGate. The reading tests work on plain values, while the send tests run
 * send_request_with_retry over a scripted transport and judge the gaps between the starts of
 * attempts. Gate, counters and budget are shared pointers in the config, so their state carries
 * over when a config is used for a second send, and the outage test depends on that.
 */
#include "zorvane/http_client.hpp"

#include <gtest/gtest.h>

#include "support/scripted_client.hpp"

using namespace zorvane;
using namespace zorvane::testing;
using namespace std::chrono_literals;

namespace {

using std::chrono::nanoseconds;

// Keeps "no value" apart from zero: 250us is cut to 0, while text that cannot be read stays empty.
std::optional<std::int64_t> ms_of(std::optional<nanoseconds> d) {
  if (!d) return std::nullopt;
  return std::chrono::duration_cast<std::chrono::milliseconds>(*d).count();
}

HttpResponse response_of(std::uint16_t status, std::vector<HttpHeader> headers) {
  HttpResponse response;
  response.status = status;
  response.headers = std::move(headers);
  return response;
}

// Each call makes its own gate and counters, so holds and outages do not leak between tests. The
// 20 ms backoff gives waits of 20, 80, 320 and 1280 ms before jitter.
SendRequestConfig waiting_config(std::size_t budget, bool respect = true) {
  SendRequestConfig config;
  config.initial_backoff = 20ms;
  config.retry_budget = make_budget(budget);
  config.cancel_token = make_cancel_token();
  config.counters = std::make_shared<SendCounters>();
  config.server_waits = ServerWaits{std::make_shared<EndpointGate>(), respect, 60s};
  return config;
}

// retries is the running total of the config's counters, so it covers one send only while the
// config is fresh.
struct Sent {
  Result<HttpResponse> result;
  std::vector<std::chrono::steady_clock::time_point> starts;
  std::size_t budget_left;
  std::size_t retries;
};

// The timeout goes into the request itself and also bounds how long announced waits may go on.
// What the send prints is captured and dropped.
Sent send_with(std::vector<Step> steps, const SendRequestConfig& config, nanoseconds timeout = 5s) {
  auto transport = std::make_shared<ScriptedClient>(std::move(steps));
  auto body = [](std::shared_ptr<ScriptedClient> t, SendRequestConfig c,
                 nanoseconds timeout) -> asio::awaitable<Result<HttpResponse>> {
    PreparedRequest request{
        "http://127.0.0.1:1/x", {}, std::make_shared<const std::string>("{}"), timeout};
    co_return co_await send_request_with_retry(t, std::move(request), c);
  };
  ::testing::internal::CaptureStdout();
  Result<HttpResponse> result = block_on(body(transport, config, timeout));
  ::testing::internal::GetCapturedStdout();
  return {std::move(result), transport->starts(), config.retry_budget->load(),
          config.counters->retries.load()};
}

// Measured from start to start, so it includes the time the earlier attempt took. The index is not
// checked: callers first make sure that attempt i + 1 took place.
std::chrono::milliseconds gap(const Sent& sent, std::size_t i) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(sent.starts[i + 1] - sent.starts[i]);
}

Step busy_for(const char* name, const char* value) { return answer_with(429, {{name, value}}); }

}  // namespace

TEST(ServerWord, ReadsRateDurations) {
  struct Case {
    const char* text;
    std::optional<std::int64_t> ms;
  };
  // Units add up, so "1h2m3.5s" is 3,600,000 + 120,000 + 3,500 = 3,723,500 ms. A bare number means
  // seconds, but not behind a part with a unit, so "1s2" is refused whole and not read as 1 s.
  const Case cases[] = {
      {"1s", 1000}, {"6m0s", 360'000}, {"20ms", 20},     {"1h2m3.5s", 3'723'500},
      {"2", 2000},  {"0.5", 500},      {" 1.5s ", 1500}, {"250us", 0},
      {"", {}},     {"abc", {}},       {"5x", {}},       {"-1", {}},
      {"1s2", {}},  {"s", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(ms_of(parse_rate_duration(c.text)), c.ms);
  }
}

TEST(ServerWord, ReadsRetryAfterAsSecondsOrADate) {
  // Sun, 06 Nov 1994 08:49:37 GMT
  const std::chrono::system_clock::time_point date{std::chrono::seconds{784111777}};
  // now is part of the row because a date only becomes a wait relative to it: ten seconds before
  // the date gives 10,000 ms, ten seconds after it gives 0. A zone other than GMT or an unknown
  // month gives no value at all, which is not the same as 0.
  struct Case {
    const char* text;
    std::chrono::system_clock::time_point now;
    std::optional<std::int64_t> ms;
  };
  const Case cases[] = {
      {"120", date, 120'000},
      {"0.25", date, 250},
      {"Sun, 06 Nov 1994 08:49:37 GMT", date - 10s, 10'000},
      {"Sun, 06 Nov 1994 08:49:37 GMT", date + 10s, 0},  // past: no wait
      {"Sun, 06 Nov 1994 08:49:37 UTC", date - 10s, {}},
      {"Sun, 06 Nox 1994 08:49:37 GMT", date - 10s, {}},
      {"soon", date, {}},
      {"-3", date, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(ms_of(parse_retry_after(c.text, c.now)), c.ms);
  }
}

TEST(ServerWord, ReadsTheHeadersOfAnAnswer) {
  const auto now = std::chrono::system_clock::now();
  struct Case {
    const char* why;
    HttpResponse response;
    std::optional<std::int64_t> retry_after_ms;
    std::optional<std::uint64_t> requests_left;
    std::optional<std::uint64_t> tokens_left;
  };
  // With both headers present the finer one wins: 15 ms, not 9 s. A rate window needs its count
  // and its reset together, since a count alone does not say over what time to spread it.
  const Case cases[] = {
      {"a 429's Retry-After, any case", response_of(429, {{"Retry-After", "2"}}), 2000, {}, {}},
      {"retry-after-ms first",
       response_of(503, {{"retry-after", "9"}, {"retry-after-ms", "15"}}),
       15,
       {},
       {}},
      {"only on 429 and 503", response_of(500, {{"retry-after", "2"}}), {}, {}, {}},
      {"zero is no announced wait", response_of(429, {{"retry-after", "0"}}), {}, {}, {}},
      {"the pace on any answer",
       response_of(200, {{"x-ratelimit-remaining-requests", "5"},
                         {"x-ratelimit-reset-requests", "1s"},
                         {"x-ratelimit-remaining-tokens", "900"},
                         {"x-ratelimit-reset-tokens", "6m0s"}}),
       {},
       5,
       900},
      {"a count without its reset is no pace",
       response_of(200, {{"x-ratelimit-remaining-requests", "5"}}),
       {},
       {},
       {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    ServerWord word = read_server_word(c.response, now);
    EXPECT_EQ(ms_of(word.retry_after), c.retry_after_ms);
    // The explicit optional gives both branches a common type; a bare count and nullopt have none,
    // and the expression would not compile.
    EXPECT_EQ(word.requests ? std::optional{word.requests->remaining} : std::nullopt,
              c.requests_left);
    EXPECT_EQ(word.tokens ? std::optional{word.tokens->remaining} : std::nullopt, c.tokens_left);
  }
}

// Waits of 100 ms and 70 ms overlap between 0 and 120 ms and count as 120, not 170. The separate
// stretch from 200 to 300 ms adds 100, which makes 220.
TEST(WaitClock, CountsWaitsHeldTogetherOnce) {
  WaitClock clock;
  // Made-up time points keep the sums exact and the test free of sleeping.
  const std::chrono::steady_clock::time_point t0{1s};
  clock.begin(t0);
  clock.begin(t0 + 50ms);
  clock.end(t0 + 100ms);
  clock.end(t0 + 120ms);  // overlaps: 20 ms more
  clock.begin(t0 + 200ms);
  clock.end(t0 + 300ms);
  EXPECT_EQ(clock.total(), 220ms);
  // Held after the first and let through before it, as a refused request's retry waits longest:
  // the stretch is the first one's (counting ends past the last one counted gave 880 ms).
  clock.begin(t0 + 1s);
  clock.begin(t0 + 1150ms);
  clock.end(t0 + 2030ms);
  EXPECT_EQ(clock.total(), 220ms);  // one is still held
  clock.end(t0 + 2050ms);
  // The stretch runs from the first begin at 1000 ms to the last end at 2050 ms, hence 1050 ms
  // more.
  EXPECT_EQ(clock.total(), 220ms + 1050ms);
}

TEST(SendWithServerWaits, AnAnnouncedWaitIsHonouredAndSpendsNoRetry) {
  // Six refusals, more than the four retries a request has: none of them spends one.
  std::vector<Step> steps(6, busy_for("retry-after-ms", "30"));
  // Goes in front, so the script is one wait of 300 ms, six of 30 ms and then the answer: eight
  // starts with seven gaps between them.
  steps.insert(steps.begin(), busy_for("retry-after", "0.3"));
  steps.push_back(answer(200, "ok"));
  // With no budget at all, a refusal that needed a unit would end the request early.
  SendRequestConfig config = waiting_config(0);
  Sent sent = send_with(steps, config);
  ASSERT_TRUE(sent.result) << sent.result.error().display();
  ASSERT_EQ(sent.starts.size(), 8u);
  EXPECT_GE(gap(sent, 0), 300ms);
  for (std::size_t i = 1; i < 7; ++i) EXPECT_GE(gap(sent, i), 30ms) << i;
  // The counter takes in every resend, including those that do not use up the request's own
  // retries.
  EXPECT_EQ(sent.retries, 7u);
  // 300 + 6 x 30 = 480 ms is the least the announced waits can add up to.
  EXPECT_GE(config.counters->waited.total(), 480ms);
}

TEST(SendWithServerWaits, AnnouncedWaitingEndsWithTheRequestsTime) {
  SendRequestConfig config = waiting_config(5);
  const auto started = std::chrono::steady_clock::now();
  // The single refusal repeats for as long as the request keeps asking, so only the 1 s limit can
  // end it. The caller then gets the last 429 as an Http error, not a timeout.
  Sent sent = send_with({busy_for("retry-after-ms", "300")}, config, 1s);
  ASSERT_FALSE(sent.result);
  EXPECT_EQ(sent.result.error().kind(), ErrorKind::Http);
  // Sent at 0, ~0.3, ~0.6 (and ~0.9 with little jitter); the next wait would pass 1 s.
  EXPECT_GE(sent.starts.size(), 3u);
  EXPECT_LE(sent.starts.size(), 4u);
  // Shows that the request gives up in time and does not sleep through one more announced wait
  // first.
  EXPECT_LT(std::chrono::steady_clock::now() - started, 1500ms);
  EXPECT_EQ(sent.budget_left, 5u);
}

// The server asks for 5 s, but the first wait is the 20 ms backoff plus jitter. The waited clock
// stays at zero although the backoff did wait: it counts announced waits only.
TEST(SendWithServerWaits, WithoutRespectTheScheduleIsTheFixedOne) {
  SendRequestConfig config = waiting_config(0, false);
  Sent sent = send_with({busy_for("retry-after", "5"), answer(200, "ok")}, config);
  ASSERT_TRUE(sent.result);
  EXPECT_LT(gap(sent, 0), 1000ms);
  EXPECT_EQ(config.counters->waited.total(), 0ns);
}

TEST(SendWithServerWaits, AnOutageIsProbedOnTheWholeScheduleForOneUnitOfBudget) {
  // Both sends below share this config. The first takes the budget from 2 to 1 and the second from
  // 1 to 0, one unit for an outage however many attempts are refused.
  SendRequestConfig config = waiting_config(2);
  EndpointGate& gate = *config.server_waits->gate;
  Sent healed = send_with({fail(connect_failure()), fail(connect_failure()),
                           fail(connect_failure()), fail(connect_failure()), answer(200, "ok")},
                          config);
  ASSERT_TRUE(healed.result) << healed.result.error().display();
  EXPECT_EQ(healed.starts.size(), 5u);
  EXPECT_EQ(healed.budget_left, 1u);
  EXPECT_FALSE(gate.in_outage());
  // The waits add up to 1700 ms before jitter, and the lasting outage goes through the same
  // schedule again.
  const std::chrono::milliseconds backoff[] = {20ms, 80ms, 320ms, 1280ms};
  for (std::size_t i = 0; i < 4; ++i) EXPECT_GE(gap(healed, i), backoff[i]) << i;

  // An outage that outlasts the schedule fails the request, and leaves the probe to the next.
  Sent lasting = send_with({fail(connect_failure())}, config);
  ASSERT_FALSE(lasting.result);
  EXPECT_EQ(lasting.result.error().kind(), ErrorKind::Connection);
  EXPECT_EQ(lasting.starts.size(), 5u);
  EXPECT_EQ(lasting.budget_left, 0u);
  EXPECT_TRUE(gate.in_outage());
  // Plays the next request at the gate. It must be let through as the one that probes; if the
  // failed request had kept the probe, nobody would find out that the server is back.
  auto next = [](std::shared_ptr<EndpointGate> gate) -> asio::awaitable<Result<bool>> {
    EndpointGate::Pass pass =
        co_await gate->wait_until_open(make_cancel_token(), 0, true, false, nullptr);
    co_return pass.open&& pass.probing;
  };
  Result<bool> probes = block_on(next(config.server_waits->gate));
  ASSERT_TRUE(probes);
  EXPECT_TRUE(*probes);
}

TEST(SendWithServerWaits, AnOutageWithoutBudgetEndsAtOnce) {
  SendRequestConfig config = waiting_config(0);
  Sent sent = send_with({fail(connect_failure()), answer(200, "ok")}, config);
  ASSERT_FALSE(sent.result);
  // The second step would have succeeded, so a single start shows that the missing unit ended the
  // request.
  EXPECT_EQ(sent.starts.size(), 1u);
}

TEST(EndpointGate, PacesTheRemainingRequestsOverTheWindow) {
  auto gate = std::make_shared<EndpointGate>();
  ServerWord word;
  word.requests = RateWindow{4, 400ms};
  // Timed from the word: the window runs from then, however late the sends begin.
  const auto start = std::chrono::steady_clock::now();
  gate->observe(word, start);
  // start is a capture and lives in the lambda object, not in the coroutine's frame. That holds
  // because pass_five is a local that outlives block_on.
  auto pass_five =
      [start](
          std::shared_ptr<EndpointGate> gate) -> asio::awaitable<Result<std::chrono::nanoseconds>> {
    for (int i = 0; i < 5; ++i)
      co_await gate->wait_until_open(make_cancel_token(), 0, true, false, nullptr);
    co_return std::chrono::steady_clock::now() - start;
  };
  Result<std::chrono::nanoseconds> took = block_on(pass_five(gate));
  ASSERT_TRUE(took);
  // Four spread over 400 ms, the fifth once the window is over.
  EXPECT_GE(*took, 350ms);
  // Four requests over 400 ms are 100 ms apart. The upper bound catches a gate that stays shut
  // long after the window has ended.
  EXPECT_LT(*took, 1500ms);
}

// A window first learnt while other requests are on their way: they went out under none and
// count against it, so they come off what it has left (4 in flight at a window of 5: the next
// two sends are the window's last, the second of them held to its end).
TEST(EndpointGate, ANewWindowCountsTheRequestsAlreadyOnTheirWay) {
  // Runs the same window with and without requests under way, so the difference in timing can only
  // come from the in_flight argument.
  for (const std::size_t in_flight : {std::size_t{0}, std::size_t{4}}) {
    SCOPED_TRACE(in_flight);
    auto gate = std::make_shared<EndpointGate>();
    ServerWord word;
    word.requests = RateWindow{5, 500ms};
    // Taken before the gate hears of the window, so the time measured covers the window from its
    // very start.
    const auto start = std::chrono::steady_clock::now();
    gate->observe(word, start, in_flight);
    auto pass_two = [start](std::shared_ptr<EndpointGate> gate)
        -> asio::awaitable<Result<std::chrono::nanoseconds>> {
      for (int i = 0; i < 2; ++i)
        co_await gate->wait_until_open(make_cancel_token(), 0, true, false, nullptr);
      co_return std::chrono::steady_clock::now() - start;
    };
    Result<std::chrono::nanoseconds> took = block_on(pass_two(gate));
    ASSERT_TRUE(took);
    if (in_flight == 0)
      EXPECT_LT(*took, 300ms);  // the second a fifth of the window on
    else
      EXPECT_GE(*took, 450ms);
  }
}

// The second call names an earlier time and must change nothing: had it won, not_before would be
// 100 ms away and not 500.
TEST(EndpointGate, AHoldIsNeverShortened) {
  EndpointGate gate;
  const auto now = std::chrono::steady_clock::now();
  gate.hold_until(now + 500ms);
  gate.hold_until(now + 100ms);
  EXPECT_GE(gate.not_before(), now + 499ms);
}
