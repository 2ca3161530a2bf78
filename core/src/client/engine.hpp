// The batched engine: every batch becomes a worker as soon as it is at hand (fan_out.hpp), and
// the answers are folded back in input order as they come in. Workers are in worker.hpp, where
// batches come from in batch_source.hpp; what a call kind adds is its CallHooks.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <vector>

#include "batch_source.hpp"
#include "endpoints.hpp"
#include "fan_out.hpp"
#include "worker.hpp"
#include "zorvane/client.hpp"
#include "zorvane/utils.hpp"

namespace zorvane::detail {

template <class Answer>
struct EngineResult {
  Answer answer;
  CallTimings timings;
};

// One call's state in the engine's frame, made before its first batch is sent.
template <class Answer>
struct BatchedCall {
  Clock::time_point start;
  std::shared_ptr<CallShared> shared;
  // Shared with the workers, which may still be running one when the call has failed.
  std::shared_ptr<const CallHooks<Answer>> hooks;
  BatchSource batches;
  std::size_t in_flight;  // the call's permits
};

// One limiter per call, not per client and endpoint: a call's requests are alike (one model, one
// batch size), and a limit learnt by one call would mislead the next, sized or spread otherwise,
// and would tie the calls of one client together through one lock.
inline CallPacing pacing_of(const RequestProcessingConfig& config,
                            std::shared_ptr<PacingMemory> memory) {
  CallPacing pacing;
  if (config.concurrency_auto())
    pacing.limiter = std::make_shared<ConcurrencyLimiter>(config.max_concurrent_requests(),
                                                          &std::chrono::steady_clock::now, nullptr,
                                                          std::move(memory));
  if (config.hedge_auto()) pacing.latencies = std::make_shared<LatencyWindow>();
  return pacing;
}

// The call's shared state from its settings and its source, or the error of a call aborted
// before it began. `home` is the call's shard, where its outcomes are collected.
template <class Answer>
Result<BatchedCall<Answer>> set_up_call(const ZorvaneClientCore& client, BatchSource batches,
                                        const RequestProcessingConfig& config,
                                        CallHooks<Answer> hooks, Executor home) {
  const Clock::time_point start = Clock::now();
  const std::size_t n = batches.count();
  const bool paced_outside = hooks.pacing.limiter || hooks.pacing.latencies;
  CallPacing pacing = paced_outside ? hooks.pacing : pacing_of(config, client.pacing_memory());
  const std::size_t in_flight =
      pacing.limiter && !paced_outside ? pacing.limiter->limit() : config.max_concurrent_requests();
  auto shared = std::make_shared<CallShared>(CallShared{
      client.http_client_wrapper(), Semaphore::create(in_flight), make_cancel_token(),
      make_budget(calculate_retry_timeout_budget(n)), std::nullopt, config.timeout_duration(), home,
      nullptr, client.api_key(), nullptr, pacing, std::nullopt});
  shared->accept_encoding = config.accept_encoding();
  if (pacing.limiter && !paced_outside)
    pacing.limiter->on_change(
        [semaphore = shared->semaphore](std::size_t limit) { semaphore->set_limit(limit); });
  if (auto delay = config.hedge_delay())
    shared->hedge = HedgeConfig{make_budget(calculate_hedge_budget(n)), seconds_to_duration(*delay),
                                config.hedge_auto()};
  if (hooks.control) {
    if (hooks.control->aborted()) return aborted_error();
    shared->counters = hooks.control->counters();
    // The options API spreads over the client's endpoints; the positional methods never do.
    if (const std::shared_ptr<EndpointSet>& endpoints = client.endpoints()) {
      auto router = std::make_shared<CallRouter>(endpoints);
      hooks.control->watch_endpoints(router);
      shared->router = std::move(router);
    }
    hooks.control->watch_concurrency(pacing.limiter, config.max_concurrent_requests());
  }
  if (const std::optional<WaitSettings>& waits = hooks.server_waits)
    shared->server_waits = ServerWaits{client.endpoint_gate(), waits->respect_retry_after,
                                       seconds_to_duration(waits->max_retry_wait_s)};
  return BatchedCall<Answer>{start, std::move(shared),
                             std::make_shared<const CallHooks<Answer>>(std::move(hooks)),
                             std::move(batches), in_flight};
}

template <class Answer>
FanOut<WorkerOutput<Answer>> fan_out_of(const BatchedCall<Answer>& call) {
  return FanOut<WorkerOutput<Answer>>{call.shared->home, call.shared, call.batches.count(),
                                      call.in_flight, call.hooks->control};
}

// One worker per batch, queued for the call's permits in batch order as each batch is at hand.
// Fails, abandoning the call, when the texts run out or the call is aborted meanwhile. `call`,
// `fan_out` and `build` live in the engine's frame, which awaits this to its end.
template <class Request, class Answer, class Builder>
asio::awaitable<Result<Unit>> fan_out_batches(BatchedCall<Answer>& call,
                                              FanOut<WorkerOutput<Answer>>& fan_out,
                                              std::shared_ptr<const std::string> url,
                                              Builder& build) {
  const std::shared_ptr<CallControl>& control = call.hooks->control;
  std::size_t start_index = 0;
  for (std::size_t batch_index = 0; batch_index < call.batches.count(); ++batch_index) {
    std::optional<RequestTexts> batch = co_await call.batches.next();
    if (!batch || (control && control->aborted()))
      co_return fan_out.abandon(batch ? aborted_error() : unread_texts_error());
    const BatchPlace place{start_index, batch_index};
    const std::size_t texts = batch->size();
    start_index += texts;
    Request body = build(std::move(*batch));
    co_await fan_out.add([shared = call.shared, url, key = call.shared->api_key,
                          body = std::move(body), texts, place,
                          hooks = call.hooks](PermitTicket ticket) mutable {
      return batched_worker<Request, Answer>(std::move(shared), std::move(url), std::move(key),
                                             std::move(body), texts, std::move(ticket), place,
                                             std::move(hooks));
    });
  }
  co_return Unit{};
}

// The workers' outcomes in completion order: the first failure, or an error of `on_batch`, is the
// call's. Answers are folded into the call's answer, in batch order, as soon as those before them
// are in: the merge overlaps the requests still in flight instead of following the last one.
// `call` and `fan_out` live in the engine's frame, which awaits this to its end.
template <class Answer>
asio::awaitable<Result<EngineResult<Answer>>> collect_answers(
    BatchedCall<Answer>& call, FanOut<WorkerOutput<Answer>>& fan_out) {
  const std::size_t n = call.batches.count();
  const std::size_t total_count = call.batches.text_count();
  const CallHooks<Answer>& hooks = *call.hooks;
  Answer combined = combine(std::vector<Answer>{}, total_count);
  std::vector<std::optional<Answer>> waiting(n);
  std::size_t folded = 0;
  CallTimings timings;
  timings.request_durations.resize(n);
  Result<Unit> collected =
      co_await fan_out.collect([&](WorkerOutput<Answer>& entry) -> Result<Unit> {
        if (hooks.on_batch) {
          if (Result<Unit> seen = hooks.on_batch(entry.answer, entry.batch_index); !seen)
            return seen;
        }
        timings.request_durations[entry.batch_index] = entry.duration;
        waiting[entry.batch_index].emplace(std::move(entry.answer));
        for (; folded < n && waiting[folded]; ++folded) {
          fold_answer(combined, std::move(*waiting[folded]), folded, total_count);
          waiting[folded].reset();
        }
        return Unit{};
      });
  if (!collected) co_return std::move(collected).error();
  timings.total = Clock::now() - call.start;
  co_return EngineResult<Answer>{std::move(combined), std::move(timings)};
}

// `config` is borrowed from the calling operation, which awaits this engine to its end.
// `build(texts)` makes a batch's request; `hooks` are what the call kind adds (client.hpp).
template <class Request, class Answer, class Builder>
requires Combinable<Answer> asio::awaitable<Result<EngineResult<Answer>>> process_batched_requests(
    std::shared_ptr<const ZorvaneClientCore> client, BatchSource batches,
    const RequestProcessingConfig& config, std::shared_ptr<const std::string> url, Builder build,
    CallHooks<Answer> hooks = {}) {
  Executor home = co_await asio::this_coro::executor;
  if (hooks.control && client->endpoints()) co_await client->endpoints()->refresh_for_call();
  Result<BatchedCall<Answer>> call =
      set_up_call(*client, std::move(batches), config, std::move(hooks), home);
  if (!call) co_return std::move(call).error();
  FanOut<WorkerOutput<Answer>> fan_out = fan_out_of(*call);
  Result<Unit> sent = co_await fan_out_batches<Request>(*call, fan_out, std::move(url), build);
  if (!sent) co_return std::move(sent).error();
  co_return co_await collect_answers(*call, fan_out);
}

}  // namespace zorvane::detail
