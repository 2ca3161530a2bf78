/*
 * Checks how a call's attempts are spread over several server addresses, from the single
 * endpoint's health up to whole sends with retries and hedges. The first tests drive an endpoint's
 * failure, probe and latency rules with time points passed in, so they need no sleeping. The
 * router tests then hold or drop Routes, since a Route counts as outstanding on its endpoint for
 * as long as it lives. The last group sends through a scripted HTTP client that records where and
 * when each attempt went, and reads the router's figures, the gates and the budgets afterwards.
 */
#include "client/endpoints.hpp"  // first: proves the header is self-contained

#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <set>

#include "support/scripted_client.hpp"

namespace zorvane::detail {
namespace {

using namespace std::chrono_literals;
using State = Endpoint::State;

// Gives all n failures the same time, so the ejection that the third one starts is counted from
// exactly `at`.
void fail_times(Endpoint& endpoint, int n, Endpoint::Clock::time_point at) {
  for (int i = 0; i < n; ++i) endpoint.failed(at);
}

TEST(Endpoint, ThreeFailuresInARowEjectForAGrowingTimeAndOneProbeTakesItBack) {
  Endpoint endpoint{0, "http://a", ""};
  const auto t0 = Endpoint::Clock::now();
  fail_times(endpoint, 2, t0);
  EXPECT_EQ(endpoint.state(t0), State::serving);
  endpoint.failed(t0);
  EXPECT_EQ(endpoint.state(t0 + 999ms), State::ejected);
  // Requests sent before it was ejected fail later: the ejection stays as it was.
  endpoint.failed(t0 + 500ms);
  // Had the late failure at 500 ms restarted the ejection, it would end at t0 + 1.5 s; had it
  // counted as a further ejection, the time would have doubled.
  EXPECT_EQ(endpoint.back_at(), t0 + 1s);
  // The end is inclusive: at 999 ms the endpoint is still out, at exactly 1 s a probe is due.
  EXPECT_EQ(endpoint.state(t0 + 1s), State::probe_due);

  // Each failed probe doubles the next ejection, up to 30 s.
  auto at = t0 + 1s;
  // The first ejection was 1 s, so the probes' failures give 2, 4, 8 and 16 s; the next doubling
  // would be 32 s and is cut to 30 s, where it stays.
  for (auto expected : {2s, 4s, 8s, 16s, 30s, 30s}) {
    SCOPED_TRACE(expected.count());
    ASSERT_TRUE(endpoint.take_probe());
    // One probe at a time: the slot stays taken until an outcome is reported or the attempt
    // finishes, so a second request cannot follow the first to an endpoint still in doubt.
    EXPECT_FALSE(endpoint.take_probe());
    endpoint.failed(at);
    EXPECT_EQ(endpoint.back_at(), at + expected);
    at += expected;
    EXPECT_EQ(endpoint.state(at), State::probe_due);
  }
  // Counted from the first ejection and not from the latest: 1 + 2 + 4 + 8 + 16 + 30 + 30 = 91 s
  // without a success between.
  EXPECT_EQ(endpoint.ejected_for(at), at - t0);

  ASSERT_TRUE(endpoint.take_probe());
  endpoint.succeeded();
  EXPECT_EQ(endpoint.state(at), State::serving);
  EXPECT_FALSE(endpoint.failing());
  // A success starts the doubling over.
  fail_times(endpoint, 3, at);
  EXPECT_EQ(endpoint.back_at(), at + 1s);
}

TEST(Endpoint, AProbeThatEndsWithoutAnOutcomeFreesItsSlot) {
  Endpoint endpoint{0, "http://a", ""};
  // Two seconds back, so that the ejection of 1 s has run out by the real clock as well.
  const auto t0 = Endpoint::Clock::now() - 2s;
  fail_times(endpoint, 3, t0);
  ASSERT_EQ(endpoint.state(t0 + 1s), State::probe_due);
  endpoint.start();
  ASSERT_TRUE(endpoint.take_probe());
  // Neither succeeded() nor failed() was called for this probe. If finish() left the slot taken,
  // no later request could probe the endpoint and it would stay out for good.
  endpoint.finish();  // its hedge won, or its call was aborted
  EXPECT_TRUE(endpoint.take_probe());
}

TEST(Endpoint, ItsLatencyMovesAnEighthOfTheWayToEachAnswer) {
  Endpoint endpoint{0, "http://a", ""};
  EXPECT_EQ(endpoint.latency(), 0ns);
  // The steps build on each other: 8 + (16 - 8) / 8 = 9 ms, then 9 + (8 - 9) / 8 = 8.875 ms. An
  // unanswered wait is only a lower bound, so 8.5 ms changes nothing, while 20 ms replaces the
  // figure outright instead of moving it an eighth of the way.
  const struct {
    bool answered;
    std::chrono::nanoseconds sample, then;
  } steps[] = {
      {true, 8ms, 8ms},         // the first answer is the figure
      {true, 16ms, 9ms},        // an eighth of the way up
      {true, 8ms, 8875us},      // and down
      {false, 8500us, 8875us},  // unanswered after less: says nothing
      {false, 20ms, 20ms},      // unanswered after more: at least that
  };
  const auto t0 = Endpoint::Clock::now();
  for (const auto& step : steps) {
    if (step.answered)
      endpoint.answered_in(step.sample, t0);
    else
      endpoint.unanswered_after(step.sample, t0);
    EXPECT_EQ(endpoint.latency(), step.then) << step.sample.count();
  }
  // Not heard of since: weighed at half for each second past the first.
  EXPECT_EQ(endpoint.latency_at(t0 + 1500ms), 20ms);
  // One whole second past the first halves 20 ms once; at 4 s three have passed, and 20 / 8 = 2.5
  // ms. At 1.5 s no whole second had passed, so nothing was halved.
  EXPECT_EQ(endpoint.latency_at(t0 + 2s), 10ms);
  EXPECT_EQ(endpoint.latency_at(t0 + 4s), 2500us);
  EXPECT_EQ(endpoint.latency(), 20ms) << "the figure itself stays";
  // Tried again then, and unanswered after more than it was weighed at: the figure is renewed.
  endpoint.unanswered_after(5ms, t0 + 4s);
  // The 5 ms wait is above the weighed 2.5 ms but below the stored 20 ms: the figure keeps its
  // value and only its age starts again.
  EXPECT_EQ(endpoint.latency_at(t0 + 4s), 20ms);
}

PreparedRequest request_to(std::string url) {
  PreparedRequest request;
  request.url = std::move(url);
  return request;
}

// Three endpoints with one router over them. The set is not refreshed by the tests that use this,
// so each base stays one endpoint and index i names a, b or c throughout.
struct Fixture {
  std::shared_ptr<EndpointSet> set =
      std::make_shared<EndpointSet>(std::vector<std::string>{"http://a", "http://b", "http://c"});
  std::shared_ptr<CallRouter> router = std::make_shared<CallRouter>(set);
  Endpoint& endpoint(std::size_t i) { return *(*set->current())[i]; }
  // `tried` has one bit for each endpoint already used by the request. The request pointed at the
  // endpoint is local and dropped here, so callers see only the Route, and must keep it to keep
  // the endpoint's count up.
  Route aim(std::uint64_t tried = 0) {
    PreparedRequest request = request_to("http://a/v1/embeddings");
    return router->aim(request, "/v1/embeddings", tried);
  }
};

TEST(CallRouter, TakesTheLeastLoadedUntriedEndpointThatCanServe) {
  Fixture f;
  {
    Route r0 = f.aim(), r1 = f.aim(), r2 = f.aim();
    // Compared as a set: each held Route makes its endpoint the busier one, so three must land on
    // three different endpoints, but the order among equals is left open.
    EXPECT_EQ((std::set<std::size_t>{r0.endpoint(), r1.endpoint(), r2.endpoint()}),
              (std::set<std::size_t>{0, 1, 2}));
    Route fourth = f.aim(Router::bit_of(0) | Router::bit_of(1));
    EXPECT_EQ(fourth.endpoint(), 2u) << "all carry one: the untried one";
  }
  // The Routes went at the end of the block, and their counts with them.
  for (std::size_t i = 0; i < 3; ++i) EXPECT_EQ(f.endpoint(i).outstanding(), 0u);

  const auto now = Endpoint::Clock::now();
  fail_times(f.endpoint(0), 3, now);
  for (int i = 0; i < 6; ++i) {
    // Endpoint 0 is ejected and 1 is marked as tried, which leaves 2. The Route is dropped on each
    // turn, so load does not build up there.
    Route held = f.aim(Router::bit_of(1));
    EXPECT_NE(held.endpoint(), 0u) << "ejected";
  }
  // The ejections end 1 s, 1.01 s and 1.02 s after `now`, which puts the endpoints in a definite
  // order of return while all three are still out.
  fail_times(f.endpoint(1), 3, now + 10ms);
  fail_times(f.endpoint(2), 3, now + 20ms);
  EXPECT_EQ(f.aim().endpoint(), 0u) << "all ejected: the one back soonest";
  EXPECT_EQ(f.aim(Router::bit_of(0)).endpoint(), 1u) << "then the soonest not tried";
}

TEST(CallRouter, KeepsOutAnEndpointWhoseGateIsClosedUntilNoneIsOpen) {
  const struct {
    const char* name;
    // A plain function pointer: the lambdas below capture nothing, so each converts to it, with
    // its `auto` parameter deduced from this signature.
    void (*close)(EndpointGate&, Endpoint::Clock::time_point);
  } closers[] = {
      {"held by a Retry-After", [](EndpointGate& g, auto now) { g.hold_until(now + 1s); }},
      {"in an outage whose probe is out", [](EndpointGate& g, auto now) { g.begin_outage(now); }},
  };
  for (const auto& closer : closers) {
    SCOPED_TRACE(closer.name);
    Fixture f;
    const auto now = Endpoint::Clock::now();
    closer.close(f.endpoint(0).gate(), now);
    // The closed one carries nothing, and would be the least loaded.
    for (int i = 0; i < 6; ++i) EXPECT_NE(f.aim().endpoint(), 0u);
    // Both holds end after the 1 s one on endpoint 0, so once no gate is open the choice goes back
    // to 0.
    f.endpoint(1).gate().hold_until(now + 2s);
    f.endpoint(2).gate().hold_until(now + 3s);
    EXPECT_EQ(f.aim().endpoint(), 0u) << "every gate closed: the one open soonest";
  }
}

TEST(CallRouter, WeighsTheOutstandingByTheLatencyOfAnEndpointMuchSlowerThanTheQuickest) {
  // With b at 3 ms, a and c take two each at costs 1 and 2; then all three cost 3 and take one
  // each, and the eighth goes to a or c at cost 4 against b's 6. So b ends with one. At 1.4 ms the
  // latencies count as alike, and eight over three gives b two or three.
  const struct {
    std::chrono::microseconds b_latency;
    std::size_t b_least, b_most;
  } cases[] = {
      {3000us, 1, 1},  // three times the quickest: (outstanding + 1) x 3 against x 1
      {1400us, 2, 3},  // within 1.5x: alike, least outstanding (8 over 3)
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.b_latency.count());
    Fixture f;
    const auto now = Endpoint::Clock::now();
    f.endpoint(0).answered_in(1ms, now);
    f.endpoint(1).answered_in(c.b_latency, now);  // c, unheard, counts as the quickest
    std::vector<Route> held;
    // Kept in the vector so that the counts add up; a dropped Route would leave each choice to
    // start from idle endpoints.
    for (int i = 0; i < 8; ++i) held.push_back(f.aim());
    EXPECT_GE(f.endpoint(1).outstanding(), c.b_least);
    EXPECT_LE(f.endpoint(1).outstanding(), c.b_most);
    EXPECT_LE(std::max(f.endpoint(0).outstanding(), f.endpoint(2).outstanding()) -
                  std::min(f.endpoint(0).outstanding(), f.endpoint(2).outstanding()),
              1u)
        << "equal latencies share alike";
  }
}

TEST(CallRouter, PointsTheRequestAtItsEndpointAndCountsItsFigures) {
  Fixture f;
  PreparedRequest request = request_to("http://a/v1/embeddings");
  // With 0 and 2 marked as tried, b is the only choice, so the URL it is given can be checked
  // exactly.
  Route route = f.router->aim(request, "/v1/embeddings", Router::bit_of(0) | Router::bit_of(2));
  ASSERT_EQ(route.endpoint(), 1u);
  EXPECT_EQ(request.url, "http://b/v1/embeddings");
  // Empty because this set was never refreshed: the host is left for the connection to resolve.
  EXPECT_EQ(request.connect_address, "");
  EXPECT_EQ(f.router->base_size(), std::string{"http://a"}.size());

  route.report(ClientError::connection("refused"));
  {
    // Endpoint 1 is marked as tried, so this goes to a or c. Which of the two is left open, and
    // the checks below add their figures together.
    Route other = f.aim(Router::bit_of(1));
    Result<HttpResponse> too_many = HttpResponse{429, {}, "", nullptr, std::nullopt};
    other.report(too_many);  // a live server's answer: no failure
  }
  const std::vector<EndpointFigures> figures = f.router->figures();
  ASSERT_EQ(figures.size(), 3u);
  EXPECT_EQ(figures[1].url, "http://b");
  EXPECT_EQ(figures[1].requests, 1u);
  EXPECT_EQ(figures[1].failures, 1u);
  EXPECT_EQ(figures[0].requests + figures[2].requests, 1u);
  EXPECT_EQ(figures[0].failures + figures[2].failures, 0u);
}

TEST(CallRouter, SaysNoEndpointCouldServeOnlyWhenEveryOneFailedLast) {
  Fixture f;
  const auto now = Endpoint::Clock::now();
  // One failure each, too few to eject: what counts for the message is that an endpoint's last
  // outcome was a failure, not that it is out of service.
  f.endpoint(0).failed(now);
  f.endpoint(1).failed(now);
  EXPECT_EQ(f.router->final_error(ClientError::connection("refused")).message(), "refused");
  f.endpoint(2).failed(now);
  EXPECT_EQ(f.router->final_error(ClientError::connection("refused")).message(),
            "no endpoint could serve the request (all 3 failed their last attempts); the last "
            "failure: refused");
}

TEST(EndpointSet, SplitsEachBaseIntoTheAddressesOfItsHostAtTheFirstCall) {
  auto set = std::make_shared<EndpointSet>(
      std::vector<std::string>{"http://127.0.0.1:1", "http://localhost:2", "http://[::1]:3"});
  ASSERT_EQ(set->current()->size(), 3u);
  EXPECT_EQ((*set->current())[1]->address(), "") << "before: each connection resolves";
  // The set is taken by value, so the coroutine's own frame keeps it alive while the refresh is
  // suspended. The Unit gives block_on a Result to return.
  auto refresh = [](std::shared_ptr<EndpointSet> s) -> asio::awaitable<Result<Unit>> {
    co_await s->refresh_for_call();
    co_return Unit{};
  };
  ASSERT_TRUE(testing::block_on(refresh(set)));
  // Grouped by the base each endpoint came from, since a name with several addresses becomes
  // several endpoints and their positions in the list no longer match the bases.
  std::map<std::size_t, std::set<std::string>> addresses;
  for (const auto& endpoint : *set->current())
    addresses[endpoint->url_index()].insert(endpoint->address());
  EXPECT_EQ(addresses[0], (std::set<std::string>{"127.0.0.1"}));
  // localhost may resolve to IPv4, IPv6 or both, depending on the machine.
  EXPECT_TRUE(addresses[1].contains("127.0.0.1") || addresses[1].contains("::1"));
  EXPECT_FALSE(addresses[1].contains(""));
  EXPECT_EQ(addresses[2], (std::set<std::string>{"::1"}));
}

// Answers each attempt by the endpoint its URL names, in the order of that endpoint's script (its
// last step repeated), and records the URLs and times in order.
class ByEndpoint : public HttpClient {
 public:
  using Scripts = std::map<std::string, std::vector<testing::Step>>;
  explicit ByEndpoint(Scripts scripts) : scripts_{std::move(scripts)} {}
  Executor executor() const override { return runtime().executor(0); }

  asio::awaitable<Result<HttpResponse, TransportFailure>> send(PreparedRequest request) override {
    const std::string base = request.url.substr(0, request.url.find('/', 7));
    testing::Step step;
    {
      // Held for the bookkeeping only and released before the co_await below: a hedge's attempts
      // overlap, and a suspended coroutine must not keep the mutex.
      std::lock_guard lock{mutex_};
      urls_.push_back(base);
      times_.push_back(std::chrono::steady_clock::now());
      const std::vector<testing::Step>& script = scripts_.at(base);
      // The count is raised after its use, so the first attempt gets step 0; past the end the last
      // step is given again. A script needs at least one step, as size() - 1 would wrap on an
      // empty one.
      step = script[std::min(sent_[base]++, script.size() - 1)];
    }
    // The time was recorded before this wait, so `times_` holds when attempts were sent, not
    // answered. A wait cut short, as for the loser of a hedge, ends as an aborted transport
    // failure.
    if (step.delay.count() > 0 && !co_await sleep_for(step.delay))
      co_return TransportFailure{"aborted", {}, false, false};
    if (step.failure) co_return *step.failure;
    co_return HttpResponse{step.status, step.headers, step.body, nullptr, std::nullopt};
  }

  std::vector<std::string> urls() const {
    std::lock_guard lock{mutex_};
    return urls_;
  }
  std::vector<std::chrono::steady_clock::time_point> times() const {
    std::lock_guard lock{mutex_};
    return times_;
  }

 private:
  const Scripts scripts_;
  mutable std::mutex mutex_;
  std::map<std::string, std::size_t> sent_;
  std::vector<std::string> urls_;
  std::vector<std::chrono::steady_clock::time_point> times_;
};

// What a send left behind. The router and the config share their state with the finished call, so
// tests can still read its gates, counters and remaining budget.
struct Routed {
  Result<HttpResponse> result;
  std::vector<std::string> urls;
  std::vector<EndpointFigures> figures;
  std::vector<std::chrono::steady_clock::time_point> times;
  std::shared_ptr<CallRouter> router;
  SendRequestConfig config;
};

struct RouteSettings {
  std::optional<std::chrono::milliseconds> hedge_delay;
  // The options API's: each endpoint's word heeded at its own gate (the call's is a fallback).
  bool server_waits = false;
  std::chrono::milliseconds backoff = 1ms;
};

Routed send_scripted(ByEndpoint::Scripts scripts, RouteSettings settings = {}) {
  auto client = std::make_shared<ByEndpoint>(std::move(scripts));
  auto set =
      std::make_shared<EndpointSet>(std::vector<std::string>{"http://a", "http://b", "http://c"});
  auto router = std::make_shared<CallRouter>(set);
  SendRequestConfig config;
  config.initial_backoff = settings.backoff;
  // Tests compare what is left against this 4 to tell which retries were paid for.
  config.retry_budget = make_budget(4);
  config.cancel_token = make_cancel_token();
  config.counters = std::make_shared<SendCounters>();
  // A budget of one allows a single hedge for the whole call.
  if (settings.hedge_delay) config.hedge = HedgeConfig{make_budget(1), *settings.hedge_delay};
  if (settings.server_waits)
    config.server_waits = ServerWaits{std::make_shared<EndpointGate>(), true, 60s};
  config.router = router;
  // Captures nothing and takes its arguments by value, so the client, the config and the request
  // live in the coroutine's frame until the send ends.
  auto body = [](std::shared_ptr<ByEndpoint> c,
                 SendRequestConfig sending) -> asio::awaitable<Result<HttpResponse>> {
    PreparedRequest request{
        "http://a/v1/embeddings", {}, std::make_shared<const std::string>("{}"), 10s};
    co_return co_await send_request_with_retry(c, request, sending);
  };
  ::testing::internal::CaptureStdout();
  Result<HttpResponse> result = testing::block_on(body(client, config));
  ::testing::internal::GetCapturedStdout();
  return {std::move(result), client->urls(), router->figures(), client->times(), router, config};
}

Routed send_routed(std::map<std::string, testing::Step> steps,
                   std::optional<std::chrono::milliseconds> hedge_delay = std::nullopt) {
  ByEndpoint::Scripts scripts;
  for (auto& [base, step] : steps) scripts[base] = {std::move(step)};
  return send_scripted(std::move(scripts), {hedge_delay});
}

// Rounds down to whole milliseconds, so a lower bound checked on it cannot pass early. Attempt `i`
// must exist: the tests check the number of URLs first.
std::chrono::milliseconds since_first(const Routed& sent, std::size_t i) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(sent.times[i] - sent.times[0]);
}

testing::Step busy_for_ms(const char* ms) {
  return testing::answer_with(429, {{"retry-after-ms", ms}});
}

TEST(RoutedSend, EachRetryGoesToAnEndpointTheRequestHasNotTried) {
  Routed sent = send_routed({{"http://a", testing::fail(testing::connect_failure())},
                             {"http://b", testing::answer(503, "busy")},
                             {"http://c", testing::answer(200, "ok")}});
  ASSERT_TRUE(sent.result) << sent.result.error().display();
  EXPECT_EQ(sent.result->body, "ok");
  EXPECT_EQ(sent.urls, (std::vector<std::string>{"http://a", "http://b", "http://c"}));
  // A 503 counts against the endpoint just as a refused connection does, unlike the 429 reported
  // above.
  EXPECT_EQ(sent.figures[0].failures, 1u);
  EXPECT_EQ(sent.figures[1].failures, 1u);
  EXPECT_EQ(sent.figures[2].failures, 0u);
}

TEST(RoutedSend, WithEveryEndpointFailingTheLastFailureSaysNoneCouldServe) {
  Routed sent = send_routed({{"http://a", testing::fail(testing::connect_failure())},
                             {"http://b", testing::fail(testing::connect_failure())},
                             {"http://c", testing::fail(testing::connect_failure())}});
  ASSERT_FALSE(sent.result);
  EXPECT_EQ(sent.urls, (std::vector<std::string>{"http://a", "http://b", "http://c"}));
  EXPECT_NE(sent.result.error().message().find("no endpoint could serve the request (all 3"),
            std::string::npos)
      << sent.result.error().message();
}

TEST(RoutedSend, AHedgeRacesAnotherEndpointAndTheLoserCountsNoFailure) {
  // The 3 s answer is far beyond the 20 ms hedge delay, so the hedge wins; b and c answer alike,
  // because either may be chosen for it.
  Routed sent = send_routed({{"http://a", testing::answer(200, "slow", 3000ms)},
                             {"http://b", testing::answer(200, "fast")},
                             {"http://c", testing::answer(200, "fast")}},
                            20ms);
  ASSERT_TRUE(sent.result) << sent.result.error().display();
  EXPECT_EQ(sent.result->body, "fast");
  ASSERT_EQ(sent.urls.size(), 2u);
  EXPECT_EQ(sent.urls[0], "http://a");
  EXPECT_NE(sent.urls[1], "http://a");
  for (const EndpointFigures& f : sent.figures) EXPECT_EQ(f.failures, 0u) << f.url;
}

TEST(RoutedSend, ARetryAfterHoldsItsEndpointAloneAndTheRetryGoesElsewhereAtOnce) {
  Routed sent = send_scripted({{"http://a", {busy_for_ms("300"), testing::answer(200, "a")}},
                               {"http://b", {testing::answer(200, "b")}},
                               {"http://c", {testing::answer(200, "c")}}},
                              {.server_waits = true});
  ASSERT_TRUE(sent.result) << sent.result.error().display();
  ASSERT_EQ(sent.urls.size(), 2u);
  EXPECT_EQ(sent.urls[0], "http://a");
  EXPECT_NE(sent.urls[1], "http://a");
  EXPECT_LT(since_first(sent, 1), 250ms) << "the retry waited for a's pause";
  const auto now = std::chrono::steady_clock::now();
  // The hold of 300 ms is still running here only because the retry did not wait for it.
  EXPECT_GT(sent.router->gate(0).not_before(), now) << "a stays held for the others";
  EXPECT_LE(sent.router->gate(1).not_before(), now);
  EXPECT_LE(sent.config.server_waits->gate->not_before(), now) << "the call's gate is untouched";
  EXPECT_EQ(sent.config.counters->waited.total(), 0ns);
}

TEST(RoutedSend, WithEveryEndpointHeldTheRequestWaitsForTheOneOpenSoonest) {
  // The first three attempts are refused in the order a, b, c. Of the holds, b's 300 ms ends
  // first, so the fourth attempt goes there, although a was refused earlier.
  Routed sent = send_scripted({{"http://a", {busy_for_ms("600"), testing::answer(200, "a")}},
                               {"http://b", {busy_for_ms("300"), testing::answer(200, "b")}},
                               {"http://c", {busy_for_ms("900"), testing::answer(200, "c")}}},
                              {.server_waits = true});
  ASSERT_TRUE(sent.result) << sent.result.error().display();
  ASSERT_EQ(sent.urls.size(), 4u);
  EXPECT_EQ(sent.result->body, "b");
  EXPECT_EQ(sent.urls[3], "http://b");
  // Never back at a refusing endpoint before its time: b refused at the second attempt.
  EXPECT_GE(std::chrono::duration_cast<std::chrono::milliseconds>(sent.times[3] - sent.times[1]),
            300ms);
  EXPECT_EQ(sent.config.retry_budget->load(), 4u) << "announced waits spend no budget";
}

TEST(RoutedSend, ARefusedEndpointIsLeftAtOnceAndItsOutageHoldsNoOne) {
  // The 500 ms backoff is there to be noticed: a retry that waited for it could not leave within
  // the 250 ms checked below.
  Routed sent = send_scripted({{"http://a", {testing::fail(testing::connect_failure())}},
                               {"http://b", {testing::answer(200, "b")}},
                               {"http://c", {testing::answer(200, "c")}}},
                              {.server_waits = true, .backoff = 500ms});
  ASSERT_TRUE(sent.result) << sent.result.error().display();
  ASSERT_EQ(sent.urls.size(), 2u);
  EXPECT_EQ(sent.urls[0], "http://a");
  EXPECT_LT(since_first(sent, 1), 250ms) << "held for the outage's backoff";
  for (std::size_t i = 0; i < 3; ++i) {
    EXPECT_FALSE(sent.router->gate(i).in_outage()) << i;
    EXPECT_LE(sent.router->gate(i).not_before(), std::chrono::steady_clock::now()) << i;
  }
  EXPECT_EQ(sent.config.retry_budget->load(), 4u);
  EXPECT_EQ(sent.figures[0].failures, 1u) << "the endpoint's health still hears of it";
}

TEST(RoutedSend, WithEveryEndpointRefusingTheOutageIsProbedOnTheWholeSchedule) {
  const testing::Step refused = testing::fail(testing::connect_failure());
  Routed sent =
      send_scripted({{"http://a", {refused}}, {"http://b", {refused}}, {"http://c", {refused}}},
                    {.server_waits = true, .backoff = 5ms});
  ASSERT_FALSE(sent.result);
  EXPECT_NE(sent.result.error().message().find("no endpoint could serve"), std::string::npos);
  // Each endpoint once, then the probe's four retries on the backoff 5, 20, 80 and 320 ms,
  // wherever it goes, for one unit of the call's budget.
  ASSERT_EQ(sent.urls.size(), 7u);
  // The seventh attempt follows all four waits: 5 + 20 + 80 + 320 = 425 ms.
  EXPECT_GE(since_first(sent, 6), 425ms);
  EXPECT_EQ(sent.config.retry_budget->load(), 3u);
}

}  // namespace
}  // namespace zorvane::detail
