// Many small POSTs through the pooled HTTP/2 clients, the transport alone: N requests with C in
// flight, each answer's status checked and body kept, no JSON. Prints requests/s, the mean
// exchange and cycle, the two hand-overs between the worker's shard and the client's, and how
// many requests needed none.
// usage: bench_small_posts URL N C [BODY_FILE]  (a small JSON body by default)
#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <future>
#include <iterator>
#include <string>

#include "zorvane/client.hpp"

using namespace zorvane;
using Clock = std::chrono::steady_clock;

namespace {

std::atomic<std::int64_t> g_exchange_ns{0};
std::atomic<std::int64_t> g_hop_there_ns{0};  // from the permit to the exchange's start
std::atomic<std::int64_t> g_hop_back_ns{0};   // from the exchange's end to the caller's shard
std::atomic<std::int64_t> g_in_place{0};      // exchanged on the worker's own shard

struct Stamps {
  Clock::time_point permit, started, ended;
};

asio::awaitable<Result<std::size_t>> exchange(std::shared_ptr<HttpClient> client, std::string url,
                                              std::string key,
                                              std::shared_ptr<const std::string> body,
                                              Stamps* stamps) {
  const auto start = Clock::now();
  stamps->started = start;
  auto request = prepare_json_post(std::move(url), key, std::move(body), std::chrono::seconds{30});
  if (!request) co_return std::move(request).error();
  auto response = co_await client->send(std::move(*request));
  stamps->ended = Clock::now();
  g_exchange_ns.fetch_add(
      std::chrono::duration_cast<std::chrono::nanoseconds>(stamps->ended - start).count(),
      std::memory_order_relaxed);
  if (!response || response->status != 200) co_return ClientError::network("request failed");
  co_return response->body.size();
}

// As the engine's workers do: the permit taken wherever the worker started, the request made and
// exchanged on the client's shard, and the permit given back there.
asio::awaitable<Result<std::size_t>> released_after(asio::awaitable<Result<std::size_t>> exchange,
                                                    ClientGuard guard, Permit& permit) {
  auto result = co_await std::move(exchange);
  { ClientGuard release = std::move(guard); }
  permit.pass_on();
  co_return result;
}

asio::awaitable<Result<std::size_t>> one(std::shared_ptr<const ZorvaneClientCore> core,
                                         std::shared_ptr<const std::string> body,
                                         PermitTicket ticket,
                                         std::shared_ptr<const std::string> url) {
  auto granted = co_await ticket.wait();
  if (!granted) co_return ClientError::network(granted.error());
  Permit permit = std::move(granted).value();
  Stamps stamps{Clock::now(), {}, {}};  // outlives the exchange: this frame waits for it
  auto [client, guard] = core->http_client_wrapper().get_client();
  Executor where = client->executor();
  if (detail::runs_here(where)) g_in_place.fetch_add(1, std::memory_order_relaxed);
  auto result =
      co_await run_on(where, [client = std::move(client), guard = std::move(guard), url = *url,
                              key = core->api_key(), body, stamps = &stamps, &permit]() mutable {
        auto sent =
            exchange(std::move(client), std::move(url), std::move(key), std::move(body), stamps);
        return released_after(std::move(sent), std::move(guard), permit);
      });
  if (result) {
    g_hop_there_ns.fetch_add((stamps.started - stamps.permit).count(), std::memory_order_relaxed);
    g_hop_back_ns.fetch_add((Clock::now() - stamps.ended).count(), std::memory_order_relaxed);
  }
  co_return result;
}

asio::awaitable<Result<double>> run(std::shared_ptr<const ZorvaneClientCore> core, std::string url,
                                    std::shared_ptr<const std::string> body, std::size_t n,
                                    std::size_t in_flight) {
  auto executor = co_await asio::this_coro::executor;
  auto shared_url = std::make_shared<const std::string>(std::move(url));
  auto semaphore = Semaphore::create(in_flight);
  TaskSet<std::size_t> tasks{executor, n};
  auto start = Clock::now();
  for (std::size_t i = 0; i < n; ++i) {
    tasks.spawn_in_turn(executor, *semaphore, [=](PermitTicket ticket) {
      return one(core, body, std::move(ticket), shared_url);
    });
    if (fan_out_yields(i + 1, in_flight)) co_await yield_now();
  }
  std::size_t failed = 0;
  while (auto outcome = co_await tasks.next())
    if (outcome->state() != TaskOutcome<std::size_t>::State::Finished || !outcome->result())
      ++failed;
  double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  if (failed) co_return ClientError::network(std::to_string(failed) + " requests failed");
  co_return seconds;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 4) {
    std::fprintf(stderr, "usage: %s URL N IN_FLIGHT [BODY_FILE]\n", argv[0]);
    return 2;
  }
  std::string url = argv[1];
  std::size_t n = std::stoul(argv[2]), in_flight = std::stoul(argv[3]);
  std::string bytes = R"({"inputs":"ping"})";
  if (argc > 4) {
    std::ifstream in{argv[4], std::ios::binary};
    bytes.assign(std::istreambuf_iterator<char>{in}, std::istreambuf_iterator<char>{});
  }
  auto body = std::make_shared<const std::string>(std::move(bytes));
  auto core = ZorvaneClientCore::make(url, "bench-key", 2);
  if (!core) return 1;
  std::promise<Result<double>> done;
  auto waiter = [](std::shared_ptr<const ZorvaneClientCore> core, std::string url,
                   std::shared_ptr<const std::string> body, std::size_t n, std::size_t c,
                   std::promise<Result<double>>* done) -> asio::awaitable<Result<Unit>> {
    done->set_value(co_await run(core, url, body, n, c));
    co_return Unit{};
  };
  runtime().spawn(waiter(*core, url, body, 1000, in_flight, &done));  // warm-up: connections open
  if (!done.get_future().get()) return 1;
  std::promise<Result<double>> timed;
  runtime().spawn(waiter(*core, url, body, n, in_flight, &timed));
  Result<double> seconds = timed.get_future().get();
  if (!seconds) {
    std::fprintf(stderr, "%s\n", seconds.error().message().c_str());
    return 1;
  }
  const double all = static_cast<double>(n + 1000);
  std::printf(
      "%zu requests, %zu in flight: %.3f s, %.0f req/s; mean exchange %.0f us, mean cycle %.0f us; "
      "mean hand-over there %.0f us, back %.0f us; %.0f %% with no hand-over\n",
      n, in_flight, *seconds, n / *seconds, g_exchange_ns.load() / 1e3 / all,
      *seconds * 1e6 * in_flight / n, g_hop_there_ns.load() / 1e3 / all,
      g_hop_back_ns.load() / 1e3 / all, 100.0 * g_in_place.load() / all);
  return 0;
}
