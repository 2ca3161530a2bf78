#include "client/endpoints.hpp"  // first: proves the header is self-contained

#include <gtest/gtest.h>

#include <chrono>
#include <set>

namespace zorvane::detail {
namespace {

using namespace std::chrono_literals;
using State = Endpoint::State;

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
  EXPECT_EQ(endpoint.back_at(), t0 + 1s);
  EXPECT_EQ(endpoint.state(t0 + 1s), State::probe_due);

  // Each failed probe doubles the next ejection, up to 30 s.
  auto at = t0 + 1s;
  for (auto expected : {2s, 4s, 8s, 16s, 30s, 30s}) {
    SCOPED_TRACE(expected.count());
    ASSERT_TRUE(endpoint.take_probe());
    EXPECT_FALSE(endpoint.take_probe());
    endpoint.failed(at);
    EXPECT_EQ(endpoint.back_at(), at + expected);
    at += expected;
    EXPECT_EQ(endpoint.state(at), State::probe_due);
  }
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
  const auto t0 = Endpoint::Clock::now() - 2s;
  fail_times(endpoint, 3, t0);
  ASSERT_EQ(endpoint.state(t0 + 1s), State::probe_due);
  endpoint.start();
  ASSERT_TRUE(endpoint.take_probe());
  endpoint.finish();  // its hedge won, or its call was aborted
  EXPECT_TRUE(endpoint.take_probe());
}

PreparedRequest request_to(std::string url) {
  PreparedRequest request;
  request.url = std::move(url);
  return request;
}

struct Fixture {
  std::shared_ptr<EndpointSet> set =
      std::make_shared<EndpointSet>(std::vector<std::string>{"http://a", "http://b", "http://c"});
  std::shared_ptr<CallRouter> router = std::make_shared<CallRouter>(set);
  Endpoint& endpoint(std::size_t i) { return *(*set->current())[i]; }
  Route aim(std::uint64_t tried = 0) {
    PreparedRequest request = request_to("http://a/v1/embeddings");
    return router->aim(request, "/v1/embeddings", tried);
  }
};

TEST(CallRouter, TakesTheLeastLoadedUntriedEndpointThatCanServe) {
  Fixture f;
  {
    Route r0 = f.aim(), r1 = f.aim(), r2 = f.aim();
    EXPECT_EQ((std::set<std::size_t>{r0.endpoint(), r1.endpoint(), r2.endpoint()}),
              (std::set<std::size_t>{0, 1, 2}));
    Route fourth = f.aim(Router::bit_of(0) | Router::bit_of(1));
    EXPECT_EQ(fourth.endpoint(), 2u) << "all carry one: the untried one";
  }
  for (std::size_t i = 0; i < 3; ++i) EXPECT_EQ(f.endpoint(i).outstanding(), 0u);

  const auto now = Endpoint::Clock::now();
  fail_times(f.endpoint(0), 3, now);
  for (int i = 0; i < 6; ++i) {
    Route held = f.aim(Router::bit_of(1));
    EXPECT_NE(held.endpoint(), 0u) << "ejected";
  }
  fail_times(f.endpoint(1), 3, now + 10ms);
  fail_times(f.endpoint(2), 3, now + 20ms);
  EXPECT_EQ(f.aim().endpoint(), 0u) << "all ejected: the one back soonest";
  EXPECT_EQ(f.aim(Router::bit_of(0)).endpoint(), 1u) << "then the soonest not tried";
}

TEST(CallRouter, PointsTheRequestAtItsEndpointAndCountsItsFigures) {
  Fixture f;
  PreparedRequest request = request_to("http://a/v1/embeddings");
  Route route = f.router->aim(request, "/v1/embeddings", Router::bit_of(0) | Router::bit_of(2));
  ASSERT_EQ(route.endpoint(), 1u);
  EXPECT_EQ(request.url, "http://b/v1/embeddings");
  EXPECT_EQ(request.connect_address, "");
  EXPECT_EQ(f.router->base_size(), std::string{"http://a"}.size());

  route.report(ClientError::connection("refused"));
  {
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
  f.endpoint(0).failed(now);
  f.endpoint(1).failed(now);
  EXPECT_EQ(f.router->final_error(ClientError::connection("refused")).message(), "refused");
  f.endpoint(2).failed(now);
  EXPECT_EQ(f.router->final_error(ClientError::connection("refused")).message(),
            "no endpoint could serve the request (all 3 failed their last attempts); the last "
            "failure: refused");
}

}  // namespace
}  // namespace zorvane::detail
