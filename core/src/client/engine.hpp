// The batched engine: every batch becomes a worker as soon as it is at hand (fan_out.hpp), and
// the answers are folded back in input order as they come in. Workers are in worker.hpp, where
// batches come from in batch_source.hpp.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <type_traits>
#include <vector>

#include "batch_source.hpp"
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

struct IgnoreAnswers {
  template <class Answer>
  void operator()(Answer&, std::size_t) const noexcept {}
};

// `config` is borrowed from the calling operation, which awaits this engine to its end.
// `observe(answer, batch_index)` sees each answer, shifted, as it is collected; when it returns a
// Result, an error fails the call. `control`, when given, can abort the call and counts its
// retries and hedges. `decode_while_arriving`: embeddings answers are decoded as their bytes come,
// and never held whole. `observe_where_decoded`: `observe` (returning a Result) sees each answer,
// shifted, on the thread that decoded it, as soon as it is decoded, so for several batches at
// once; the collection then only folds what it leaves.
template <class Request, class Answer, class Builder, class Shifter, class Observer = IgnoreAnswers>
requires Combinable<Answer> asio::awaitable<Result<EngineResult<Answer>>> process_batched_requests(
    std::shared_ptr<const ZorvaneClientCore> client, BatchSource batches,
    const RequestProcessingConfig& config, std::shared_ptr<const std::string> url, Builder build,
    Shifter shift, Observer observe = {}, std::shared_ptr<CallControl> control = nullptr,
    bool decode_while_arriving = false, bool observe_where_decoded = false) {
  constexpr bool kObserverMayFail =
      std::is_same_v<std::invoke_result_t<Observer&, Answer&, std::size_t>, Result<Unit>>;
  const Clock::time_point call_start = Clock::now();
  const std::size_t n = batches.count();
  auto executor = co_await asio::this_coro::executor;

  auto call = std::make_shared<CallShared>(CallShared{
      client->http_client_wrapper(), Semaphore::create(config.max_concurrent_requests()),
      make_cancel_token(), make_budget(calculate_retry_timeout_budget(n)), std::nullopt,
      config.timeout_duration(), executor, nullptr, decode_while_arriving, client->api_key()});
  call->accept_encoding = config.accept_encoding();
  if (auto delay = config.hedge_delay())
    call->hedge = HedgeConfig{make_budget(calculate_hedge_budget(n)), seconds_to_duration(*delay)};
  if (control) {
    if (control->aborted()) co_return aborted_error();
    call->counters = control->counters();
  }

  const std::size_t total_count = batches.text_count();

  using Output = WorkerOutput<Answer>;
  FanOut<Output> fan_out{executor, call, n, config.max_concurrent_requests(), control};
  // Shared by the workers, which may still be running one when the call has failed.
  std::shared_ptr<Observer> early_observer;
  if constexpr (kObserverMayFail) {
    if (observe_where_decoded) early_observer = std::make_shared<Observer>(observe);
  }

  std::size_t start_index = 0;
  for (std::size_t batch_index = 0; batch_index < n; ++batch_index) {
    std::optional<RequestTexts> batch = co_await batches.next();
    if (!batch || (control && control->aborted()))
      co_return fan_out.abandon(batch ? aborted_error() : unread_texts_error());
    const std::size_t batch_start = start_index;
    const std::size_t batch_texts = batch->size();
    start_index += batch_texts;
    Request body = build(std::move(*batch));
    OnDecoded<Answer> on_decoded;
    if constexpr (kObserverMayFail) {
      if (early_observer) {
        on_decoded = [early_observer, shift, batch_start, batch_index](Answer& answer) {
          answer = shift(std::move(answer), batch_start);
          return (*early_observer)(answer, batch_index);
        };
      }
    }
    co_await fan_out.add([call, url, key = client->api_key(), body = std::move(body), batch_texts,
                          batch_start, batch_index,
                          on_decoded = std::move(on_decoded)](PermitTicket ticket) mutable {
      return batched_worker<Request, Answer>(std::move(call), std::move(url), std::move(key),
                                             std::move(body), batch_texts, std::move(ticket),
                                             batch_start, batch_index, std::move(on_decoded));
    });
  }

  // Answers are folded into the call's answer, in batch order, as soon as those before them are
  // in: the merge overlaps the requests still in flight instead of following the last one.
  Answer combined = combine(std::vector<Answer>{}, total_count);
  std::vector<std::optional<Answer>> waiting(n);
  std::size_t folded = 0;
  CallTimings timings;
  timings.request_durations.resize(n);
  Result<Unit> collected = co_await fan_out.collect([&](Output& entry) -> Result<Unit> {
    if constexpr (kObserverMayFail) {
      if (!early_observer) {
        entry.answer = shift(std::move(entry.answer), entry.start_index);
        if (Result<Unit> seen = observe(entry.answer, entry.batch_index); !seen) return seen;
      }
    } else {
      entry.answer = shift(std::move(entry.answer), entry.start_index);
      observe(entry.answer, entry.batch_index);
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

  timings.total = Clock::now() - call_start;
  co_return EngineResult<Answer>{std::move(combined), std::move(timings)};
}

}  // namespace zorvane::detail
