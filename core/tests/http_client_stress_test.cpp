// Many requests through pooled clients and the retry layer against a peer that delays, resets,
// drops connections and answers 503 at random: every request settles, and no client, task or
// permit is left behind. Run under the sanitizers in CI, which is where it earns its keep.
#include "zorvane/http_client.hpp"

#include <gtest/gtest.h>

#include <random>

#include "support/http_peer.hpp"
#include "support/scripted_client.hpp"

using namespace zorvane;
using namespace std::chrono_literals;

namespace {

// A path for the peer: mostly a quick answer, sometimes slow, busy, reset or cut off. The same
// request meets its fault on every attempt; a drop also cuts the other requests on that
// connection, which their retries must absorb.
std::string random_path(std::mt19937& rng, std::size_t& answerable) {
  const unsigned roll = rng() % 100;
  if (roll >= 9) ++answerable;
  if (roll < 3) return "/reset";
  if (roll < 5) return "/drop";
  if (roll < 9) return "/answer?status=503&body=busy";
  if (roll < 20) return "/answer?delay=" + std::to_string(rng() % 30) + "&body=late";
  return "/answer?body=ok";
}

struct Tally {
  std::atomic<int> ok{0};
  std::atomic<int> failed{0};
  std::size_t answerable = 0;
};

asio::awaitable<Result<Unit>> one_request(std::vector<std::shared_ptr<HttpClient>> clients,
                                          std::string url, PermitTicket ticket,
                                          SendRequestConfig config, std::shared_ptr<Tally> tally,
                                          std::size_t i) {
  auto permit = co_await ticket.wait();
  Result<PreparedRequest> request = prepare_json_post(
      std::move(url), "stress-key", std::make_shared<const std::string>("{}"), 5s);
  if (!request) co_return std::move(request).error();
  Result<HttpResponse> response =
      co_await send_request_with_retry(clients[i % clients.size()], std::move(*request), config);
  ++(response ? tally->ok : tally->failed);
  co_return Unit{};
}

}  // namespace

TEST(Stress, TenThousandRequestsUnderRandomFaultsAllSettle) {
  zorvane::testing::HttpPeer peer;
  std::vector<std::shared_ptr<HttpClient>> clients;
  for (std::size_t i = 0; i < 4; ++i) {
    auto client = make_http_client(HttpClientOptions{}, runtime().next_executor());
    ASSERT_TRUE(client);
    clients.push_back(std::move(client).value());
  }
  constexpr std::size_t kRequests = 10'000;
  auto tally = std::make_shared<Tally>();
  auto body = [](std::vector<std::shared_ptr<HttpClient>> clients, std::string base,
                 std::shared_ptr<Tally> tally) -> asio::awaitable<Result<Unit>> {
    auto executor = co_await asio::this_coro::executor;
    auto semaphore = Semaphore::create(64);
    SendRequestConfig config;
    config.initial_backoff = 1ms;
    config.retry_budget = make_budget(kRequests);
    config.cancel_token = make_cancel_token();
    std::mt19937 rng{12345};
    TaskSet<Unit> tasks{executor, kRequests};
    for (std::size_t i = 0; i < kRequests; ++i)
      tasks.spawn(runtime().next_executor(),
                  one_request(clients, base + random_path(rng, tally->answerable),
                              semaphore->enqueue(), config, tally, i));
    while (auto outcome = co_await tasks.next())
      if (outcome->state() != TaskOutcome<Unit>::State::Finished)
        co_return ClientError::network("a request task did not finish");
    if (semaphore->available_permits() != 64) co_return ClientError::network("a permit leaked");
    co_return Unit{};
  };
  ::testing::internal::CaptureStdout();  // the retry lines
  Result<Unit> done = zorvane::testing::block_on(body(clients, peer.url(""), tally));
  ::testing::internal::GetCapturedStdout();
  ASSERT_TRUE(done) << done.error().message();
  EXPECT_EQ(tally->ok + tally->failed, static_cast<int>(kRequests));
  // What the peer can answer nearly all gets through: a dropped connection takes every request
  // on it along, and a few of those meet a drop on every attempt they have.
  EXPECT_GE(tally->ok.load(), static_cast<int>(tally->answerable * 95 / 100));
  EXPECT_LE(tally->ok.load(), static_cast<int>(tally->answerable));
}
