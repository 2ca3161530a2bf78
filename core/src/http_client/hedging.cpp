// Hedged send: the attempt runs as a task of its own so that a duplicate can race it. Both
// tasks run on the calling task's shard; whoever finishes first wins and the other is aborted.
#include <boost/asio/steady_timer.hpp>

#include "diagnostics.hpp"
#include "sending.hpp"
#include "zorvane/http_client.hpp"

namespace zorvane {

namespace {

constexpr std::size_t kMain = 0, kHedge = 1, kTimer = 2;

// However this send ends, its answer taken or the call gone, neither attempt outlives it: one
// left to run would hold its stream open on the server until its own timeout.
struct AbortOnExit {
  ~AbortOnExit() {
    main.abort();
    hedge.abort();
  }
  JoinHandle<HttpResponse>& main;
  JoinHandle<HttpResponse>& hedge;
};

// The route is held to the attempt's end, and told its outcome unless the attempt lost its race.
asio::awaitable<Result<HttpResponse>> attempt(std::shared_ptr<HttpClient> client,
                                              PreparedRequest request, Route route) {
  Result<HttpResponse> outcome = convert_send_outcome(co_await client->send(std::move(request)));
  if (!co_await attempt_aborted()) route.report(outcome);
  co_return outcome;
}

Result<HttpResponse> outcome_of(TaskOutcome<HttpResponse> outcome, const char* prefix) {
  switch (outcome.state()) {
    case TaskOutcome<HttpResponse>::State::Finished: return std::move(outcome).result();
    case TaskOutcome<HttpResponse>::State::Panicked:
      return ClientError::network(prefix + outcome.panic_description());
    case TaskOutcome<HttpResponse>::State::Cancelled: break;
  }
  return ClientError::network(std::string{prefix} + "task was cancelled");
}

// The next event; when a second one is already waiting, the two are examined in random order.
asio::awaitable<std::optional<std::size_t>> next_event(detail::Wakeup& events,
                                                       std::optional<std::size_t>& deferred) {
  if (deferred) co_return std::exchange(deferred, std::nullopt);
  auto [ec, tag] = co_await events.async_receive(use_result);
  if (ec) co_return std::nullopt;
  std::optional<std::size_t> other;
  events.try_receive([&](boost::system::error_code e, std::size_t t) {
    if (!e) other = t;
  });
  if (other && detail::random_below(2) == 1) std::swap(tag, *other);
  deferred = other;
  co_return tag;
}

}  // namespace

asio::awaitable<Result<HttpResponse>> send_request_with_hedging(std::shared_ptr<HttpClient> client,
                                                                PreparedRequest request,
                                                                const SendRequestConfig& config,
                                                                Route route, std::string_view path,
                                                                std::uint64_t* tried) {
  const HedgeConfig& hedge = *config.hedge;
  std::optional<std::chrono::nanoseconds> delay = hedge.hedge_delay;
  if (hedge.measured)
    delay = config.pacing.latencies ? config.pacing.latencies->hedge_delay(config.texts, *delay)
                                    : std::nullopt;
  // Visibly exhausted, or too few answers yet to say what slow is: no task, no copy, the send.
  if (!delay || hedge.hedge_budget->load() == 0)
    co_return co_await attempt(std::move(client), std::move(request), std::move(route));

  std::optional<PreparedRequest> duplicate = request.try_clone();
  if (!duplicate) co_return ClientError::network("Failed to clone request builder for hedging");

  auto executor = co_await asio::this_coro::executor;
  auto events = std::make_shared<detail::Wakeup>(executor, 3);
  JoinHandle<HttpResponse> main =
      runtime().spawn(executor, attempt(client, std::move(request), std::move(route)));
  JoinHandle<HttpResponse> second;
  AbortOnExit abort_on_exit{main, second};
  main.outcome().watch(events, kMain);

  asio::steady_timer timer{executor, *delay};
  timer.async_wait([events](boost::system::error_code ec) {
    if (!ec) events->try_send(boost::system::error_code{}, kTimer);
  });

  std::optional<std::size_t> deferred;
  std::optional<std::size_t> first = co_await next_event(*events, deferred);
  if (!first) co_return ClientError::network("Original request task failed: hedged send abandoned");
  if (*first == kMain) {
    timer.cancel();
    co_return outcome_of(main.outcome().take(), "Original request task failed: ");
  }

  // The race is between endpoints when there are several: a slow one is what a hedge avoids.
  Route elsewhere;
  if (config.router && tried != nullptr) elsewhere = config.router->aim(*duplicate, path, *tried);
  // A duplicate sent while its endpoint is held would break the hold it asked for; and the
  // load above only spared a spawn; this decrement is what decides.
  const ServerWaits* waits = config.server_waits ? &*config.server_waits : nullptr;
  EndpointGate* gate = elsewhere.gate() ? elsewhere.gate() : waits ? waits->gate.get() : nullptr;
  const bool held =
      waits && (gate->not_before() > std::chrono::steady_clock::now() || gate->in_outage());
  if (held || !try_take(*hedge.hedge_budget)) {
    elsewhere.withdraw();
    co_return outcome_of(co_await main.join(), "Original request task failed: ");
  }

  if (config.counters) config.counters->hedges.fetch_add(1, std::memory_order_relaxed);
  if (config.router && tried != nullptr) *tried |= Router::bit_of(elsewhere.endpoint());
  elsewhere.sending(config.texts);
  second = runtime().spawn(executor,
                           attempt(std::move(client), std::move(*duplicate), std::move(elsewhere)));
  second.outcome().watch(events, kHedge);

  std::optional<std::size_t> winner = co_await next_event(*events, deferred);
  if (!winner)
    co_return ClientError::network("Original request task failed: hedged send abandoned");
  if (*winner == kMain) {
    second.abort();
    co_return outcome_of(main.outcome().take(), "Original request task failed: ");
  }
  main.abort();
  detail::write_diagnostic_line("hedged request completed first, original request cancelled");
  co_return outcome_of(second.outcome().take(), "Hedge request task failed: ");
}

}  // namespace zorvane
