// The batched engine and its worker: every batch becomes a worker task as soon as it is at hand,
// the call's semaphore limits how many are in flight, outcomes are collected in completion
// order, the first failure abandons the call, and the answers are put back in input order.
#pragma once

#include <algorithm>
#include <chrono>
#include <type_traits>

#include "zorvane/client.hpp"
#include "zorvane/utils.hpp"

namespace zorvane::detail {

using Clock = std::chrono::steady_clock;

// Shared by all workers of one call, and by no other call.
struct CallShared {
  HttpClientWrapper clients;
  std::shared_ptr<Semaphore> semaphore;
  CancelToken cancel_token;
  Budget retry_budget;
  std::optional<HedgeConfig> hedge;
  std::chrono::nanoseconds timeout;
  Executor home;  // the call's own shard, where its outcomes are collected
  std::shared_ptr<SendCounters> counters;  // optional
};

template <class Answer>
struct WorkerOutput {
  Answer answer;
  std::chrono::nanoseconds duration;
  std::size_t start_index;
  std::size_t batch_index;
};

inline SendRequestConfig send_config_of(const CallShared& call) {
  return SendRequestConfig{defaults::kMaxRetries, defaults::kInitialBackoff, call.retry_budget,
                           call.cancel_token, call.hedge, call.counters};
}

// Serializes `body` once (retries and hedges share the bytes, and the texts are freed as soon as
// they are written), sends it with retry (and hedging), and checks the status.
template <class Request>
asio::awaitable<Result<HttpResponse>> post_json(std::shared_ptr<HttpClient> client, std::string url,
                                                Request body, std::string api_key,
                                                std::chrono::nanoseconds timeout,
                                                const SendRequestConfig& config) {
  auto bytes = std::make_shared<const std::string>(write_json(body));
  { Request drop = std::move(body); }
  Result<PreparedRequest> prepared =
      prepare_json_post(std::move(url), api_key, std::move(bytes), timeout);
  if (!prepared) co_return std::move(prepared).error();
  Result<HttpResponse> response =
      co_await send_request_with_retry(std::move(client), std::move(*prepared), config);
  if (!response) co_return std::move(response).error();
  co_return ensure_successful_response(std::move(response).value());
}

template <class Answer>
Result<Answer> decode_answer(HttpResponse& response) {
  if (response.body_error) {
    return ClientError::serialization(
        "Failed to parse response JSON: error decoding response body: " +
        from_transport_failure(std::move(*response.body_error)).message());
  }
  Result<Answer, std::string> answer = read_json<Answer>(response.body);
  if (!answer)
    return ClientError::serialization("Failed to parse response JSON: " + answer.error());
  return std::move(answer).value();
}

// A batch's answer, refused when it does not fit the batch's `texts`. Not retried: the same
// server gives the same answer again.
template <class Answer>
Result<Answer> decode_batch_answer(HttpResponse& response, std::size_t texts) {
  Result<Answer> answer = decode_answer<Answer>(response);
  if (!answer) return answer;
  if (Result<Unit, std::string> fits = check_answer(*answer, texts); !fits)
    return ClientError::serialization(std::move(fits).error());
  return answer;
}

// A request's exchange runs on the shard that owns its client's connections, so the nghttp2
// session, the retries and small decodes share one thread. Bodies this large are decoded on the
// next shard round the runtime: a call keeps only a few clients busy, and decoding on their
// shards alone would leave the other threads idle.
inline constexpr std::size_t kDecodeElsewhereBytes = 256 * 1024;

template <class Answer>
asio::awaitable<Result<Answer>> decode_here(HttpResponse response, std::size_t texts) {
  co_return decode_batch_answer<Answer>(response, texts);
}

// The whole exchange of a batched request of `texts` texts: the decoded answer or the error.
template <class Answer, class Request>
asio::awaitable<Result<Answer>> send_http_request_with_retry(std::shared_ptr<HttpClient> client,
                                                             std::string url, Request body,
                                                             std::size_t texts,
                                                             std::string api_key,
                                                             std::chrono::nanoseconds timeout,
                                                             const SendRequestConfig& config) {
  Result<HttpResponse> response = co_await post_json(
      std::move(client), std::move(url), std::move(body), std::move(api_key), timeout, config);
  if (!response) co_return std::move(response).error();
  if (response->body.size() >= kDecodeElsewhereBytes)
    co_return co_await run_on(runtime().next_executor(),
                              [response = std::move(*response), texts]() mutable {
                                return decode_here<Answer>(std::move(response), texts);
                              });
  co_return decode_batch_answer<Answer>(*response, texts);
}

template <class T>
struct Timed {
  T value;
  std::chrono::nanoseconds duration;
};

// Times an exchange from its start, on the client's shard, to its decoded answer.
template <class T>
asio::awaitable<Result<Timed<T>>> timed(asio::awaitable<Result<T>> exchange) {
  const Clock::time_point start = Clock::now();
  Result<T> value = co_await std::move(exchange);
  if (!value) co_return std::move(value).error();
  co_return Timed<T>{std::move(value).value(), Clock::now() - start};
}

// The exchange of a worker holding its permit: on its client's shard, then the config and the
// client guard released, and, when it succeeded, the permit given back there. The slot freed on
// the client's shard starts the next worker there, which takes the client just freed: a busy
// call's requests then follow each other on one thread, with no hand-over between shards.
template <class T, class Exchange>
asio::awaitable<Result<T>> exchange_then_release(const CallShared& call, std::shared_ptr<HttpClient> client,
                                                 ClientGuard guard, Permit& permit, Exchange exchange) {
  std::optional<const SendRequestConfig> config{send_config_of(call)};
  Result<T> answer = co_await exchange(std::move(client), *config);
  config.reset();
  { ClientGuard release = std::move(guard); }
  if (answer) permit.pass_on();
  co_return answer;
}

// Runs `exchange(client, config)` with a pooled client, on that client's shard (in place when the
// worker is there already). A failed request's permit goes back on the call's shard, behind its
// outcome: by the time it is granted the engine has collected the failure and raised the call's
// flag, so the queued worker that takes it gives it back instead of sending.
template <class T, class Exchange>
asio::awaitable<Result<T>> exchange_on_client(std::shared_ptr<CallShared> call, Permit permit,
                                              Exchange exchange) {
  auto [client, guard] = call->clients.get_client();
  Executor where = client->executor();
  // The permit is released there, or read back here once the exchange has ended.
  Result<T> answer = co_await run_on(where, [&call = *call, &permit, client = std::move(client),
                                             guard = std::move(guard), exchange = std::move(exchange)]() mutable {
    return exchange_then_release<T>(call, std::move(client), std::move(guard), permit, std::move(exchange));
  });
  if (permit) {
    Executor home = call->home;
    if (detail::runs_here(home))
      release_after_return(home, std::move(permit));
    else
      detail::post_across(home, [home, permit = std::move(permit)]() mutable {
        release_after_return(home, std::move(permit));
      });
  }
  co_return answer;
}

// Starts wherever its permit was given back (see detail::StartGate), and moves to its client's
// shard for the exchange unless it is there already.
template <class Request, class Answer>
asio::awaitable<Result<WorkerOutput<Answer>>> batched_worker(
    std::shared_ptr<CallShared> call, std::shared_ptr<const std::string> url, std::string api_key,
    Request body, std::size_t texts, PermitTicket ticket, std::size_t start_index,
    std::size_t batch_index) {
  Result<Permit> permit = co_await acquire_permit_or_cancel(std::move(ticket), call->cancel_token);
  if (!permit) co_return std::move(permit).error();
  const std::chrono::nanoseconds timeout = call->timeout;
  Result<Timed<Answer>> answer = co_await exchange_on_client<Timed<Answer>>(
      std::move(call), std::move(permit).value(),
      [url = std::string{*url}, body = std::move(body), texts, key = std::move(api_key), timeout](
          std::shared_ptr<HttpClient> client, const SendRequestConfig& config) mutable {
        return timed(send_http_request_with_retry<Answer>(std::move(client), std::move(url), std::move(body),
                                                          texts, std::move(key), timeout, config));
      });
  if (!answer) co_return std::move(answer).error();
  co_return WorkerOutput<Answer>{std::move(answer->value), answer->duration, start_index, batch_index};
}

// A call's batches in order: all cut before it starts, or cut from texts still arriving. A feed
// sends whole batches (its last chunk aside), so no batch spans two of its chunks.
class BatchSource {
 public:
  explicit BatchSource(std::vector<Batch> batches) : cut_{std::move(batches)} {
    count_ = cut_.size();
    for (const Batch& batch : cut_) texts_ += batch.size();
  }
  explicit BatchSource(std::shared_ptr<TextFeed> feed)
      : feed_{std::move(feed)},
        count_{(feed_->total() + feed_->batch_size() - 1) / feed_->batch_size()},
        texts_{feed_->total()} {}

  std::size_t count() const noexcept { return count_; }
  std::size_t text_count() const noexcept { return texts_; }

  // The next batch; nothing when the texts could not all be read. At most `count()` calls.
  asio::awaitable<std::optional<RequestTexts>> next() {
    if (!feed_) co_return RequestTexts{std::move(cut_[taken_++])};
    if (!chunk_ || at_ == chunk_->size()) {
      std::optional<PackedTexts> chunk = co_await feed_->take();
      if (!chunk || chunk->size() == 0) co_return std::nullopt;
      chunk_ = std::make_shared<const PackedTexts>(std::move(*chunk));
      at_ = 0;
    }
    const std::size_t count = std::min(chunk_->size() - at_, feed_->batch_size());
    RequestTexts batch{chunk_, at_, count};
    at_ += count;
    co_return batch;
  }

 private:
  std::vector<Batch> cut_;
  std::size_t taken_ = 0;
  std::shared_ptr<TextFeed> feed_;
  std::shared_ptr<const PackedTexts> chunk_;  // shared with the requests cut from it
  std::size_t at_ = 0;
  std::size_t count_ = 0;
  std::size_t texts_ = 0;
};

inline ClientError unread_texts_error() {
  return ClientError::invalid_parameter("The texts could not all be read");
}

// The batches of texts given whole, or sent through `feed`: taken as they come when the feed's
// batches are the config's, else gathered and cut as usual (a character budget needs them all).
inline asio::awaitable<Result<BatchSource>> batch_source(std::vector<std::string> texts,
                                                         std::shared_ptr<TextFeed> feed,
                                                         const RequestProcessingConfig& config) {
  if (feed && feed->batch_size() == config.batch_size() && !config.max_chars_per_request())
    co_return BatchSource{std::move(feed)};
  if (feed) {
    texts.reserve(feed->total());
    while (texts.size() < feed->total()) {
      std::optional<PackedTexts> chunk = co_await feed->take();
      if (!chunk || chunk->size() == 0) co_return unread_texts_error();
      for (std::size_t i = 0; i < chunk->size(); ++i) texts.emplace_back((*chunk)[i]);
    }
  }
  co_return BatchSource{create_batches_with_config(std::move(texts), config)};
}

template <class Answer>
struct EngineResult {
  Answer answer;
  CallTimings timings;
};

inline ClientError aborted_error() { return ClientError::cancellation("The call was aborted"); }

// A task of the call's set that ends, failing, when the call is aborted from outside: the
// engine then abandons the call as it does on any failed request.
template <class Output>
asio::awaitable<Result<Output>> fail_when_aborted(std::shared_ptr<CallControl> control) {
  if (co_await control->until_aborted()) co_return aborted_error();
  co_return ClientError::cancellation("Task was cancelled");
}

struct IgnoreAnswers {
  template <class Answer>
  void operator()(Answer&, std::size_t) const noexcept {}
};

// `config` is borrowed from the calling operation, which awaits this engine to its end.
// `observe(answer, batch_index)` sees each answer, shifted, as it is collected; when it returns a
// Result, an error fails the call. `control`, when given, can abort the call and counts its
// retries and hedges.
template <class Request, class Answer, class Builder, class Shifter, class Observer = IgnoreAnswers>
requires Combinable<Answer> asio::awaitable<Result<EngineResult<Answer>>> process_batched_requests(
    std::shared_ptr<const ZorvaneClientCore> client, BatchSource batches,
    const RequestProcessingConfig& config, std::shared_ptr<const std::string> url, Builder build,
    Shifter shift, Observer observe = {}, std::shared_ptr<CallControl> control = nullptr) {
  const Clock::time_point call_start = Clock::now();
  const std::size_t n = batches.count();
  auto executor = co_await asio::this_coro::executor;

  auto call = std::make_shared<CallShared>(
      CallShared{client->http_client_wrapper(), Semaphore::create(config.max_concurrent_requests()),
                 make_cancel_token(), make_budget(calculate_retry_timeout_budget(n)), std::nullopt,
                 config.timeout_duration(), executor});
  if (auto delay = config.hedge_delay())
    call->hedge = HedgeConfig{make_budget(calculate_hedge_budget(n)), seconds_to_duration(*delay)};
  if (control) {
    if (control->aborted()) co_return aborted_error();
    call->counters = control->counters();
  }

  const std::size_t total_count = batches.text_count();

  using Output = WorkerOutput<Answer>;
  TaskSet<Output> tasks{executor, n + (control ? 1 : 0)};
  if (control) tasks.spawn(executor, fail_when_aborted<Output>(control));
  // Answers are folded into the call's answer, in batch order, as soon as those before them are
  // in: the merge overlaps the requests still in flight instead of following the last one.
  Answer combined = combine(std::vector<Answer>{}, total_count);
  std::vector<std::optional<Answer>> waiting(n);
  std::size_t folded = 0;
  CallTimings timings;
  timings.request_durations.resize(n);

  std::size_t start_index = 0;
  for (std::size_t batch_index = 0; batch_index < n; ++batch_index) {
    std::optional<RequestTexts> batch = co_await batches.next();
    if (!batch || (control && control->aborted())) {
      raise(call->cancel_token);
      tasks.abort_all();
      co_return batch ? aborted_error() : unread_texts_error();
    }
    const std::size_t batch_start = start_index;
    const std::size_t batch_texts = batch->size();
    start_index += batch_texts;
    Request body = build(std::move(*batch));
    // Places in the permit queue are taken here, in batch order, not when each task first runs;
    // a task is made and started when its place comes up, so a queued one is its request alone.
    tasks.spawn_in_turn(executor, *call->semaphore,
                        [call, url, key = client->api_key(), body = std::move(body), batch_texts,
                         batch_start, batch_index](PermitTicket ticket) mutable {
                          return batched_worker<Request, Answer>(
                              std::move(call), std::move(url), std::move(key), std::move(body),
                              batch_texts, std::move(ticket), batch_start, batch_index);
                        });
    if (fan_out_yields(batch_index + 1, config.max_concurrent_requests())) co_await yield_now();
  }

  // The abort watcher, when there is one, is not waited for: it ends with the set.
  for (std::size_t left = n; left > 0; --left) {
    std::optional<TaskOutcome<Output>> outcome = co_await tasks.next();
    if (!outcome) break;
    Result<Output> output = process_joinset_outcome(std::move(*outcome), call->cancel_token);
    if (output) {
      Output& entry = output.value();
      entry.answer = shift(std::move(entry.answer), entry.start_index);
      if constexpr (std::is_same_v<std::invoke_result_t<Observer&, Answer&, std::size_t>,
                                   Result<Unit>>) {
        if (Result<Unit> seen = observe(entry.answer, entry.batch_index); !seen)
          output = std::move(seen).error();
      } else {
        observe(entry.answer, entry.batch_index);
      }
    }
    if (!output) {
      raise(call->cancel_token);
      tasks.abort_all();  // not awaited: they release what they hold as they unwind
      co_return std::move(output).error();
    }
    Output& entry = output.value();
    Answer answer = std::move(entry.answer);
    timings.request_durations[entry.batch_index] = entry.duration;
    waiting[entry.batch_index].emplace(std::move(answer));
    for (; folded < n && waiting[folded]; ++folded) {
      fold_answer(combined, std::move(*waiting[folded]), folded, total_count);
      waiting[folded].reset();
    }
  }

  timings.total = Clock::now() - call_start;
  co_return EngineResult<Answer>{std::move(combined), std::move(timings)};
}

}  // namespace zorvane::detail
