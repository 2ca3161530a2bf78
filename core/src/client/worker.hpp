// A worker: one request of a call, from its permit to its decoded answer. The exchange runs on
// the shard that owns its client's connections; large answers are decoded on another shard, and
// the answer type's decoder (decoder.hpp) says how. Used by both engines.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "decoder.hpp"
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
  Executor home;                           // the call's own shard, where its outcomes are collected
  std::shared_ptr<SendCounters> counters;  // optional
  std::string api_key;                     // kept out of every failure's message
  std::shared_ptr<Router> router;          // optional: spreads the requests over endpoints
  CallPacing pacing;                       // its 'auto' settings' limiter and latencies
  std::optional<ServerWaits> server_waits;  // the options API's
  bool accept_encoding = false;             // the requests ask for compressed answers
};

template <class Answer>
struct WorkerOutput {
  Answer answer;
  std::chrono::nanoseconds duration;
  std::size_t batch_index;
};

inline SendRequestConfig send_config_of(const CallShared& call, std::size_t texts) {
  return SendRequestConfig{defaults::kMaxRetries,
                           defaults::kInitialBackoff,
                           call.retry_budget,
                           call.cancel_token,
                           call.hedge,
                           call.counters,
                           call.accept_encoding,
                           call.router,
                           call.pacing,
                           texts,
                           call.server_waits};
}

// Serializes `body` once (retries and hedges share the bytes, and the texts are freed as soon as
// they are written), sends it with retry (and hedging), and checks the status.
template <class Request>
asio::awaitable<Result<HttpResponse>> post_json(std::shared_ptr<HttpClient> client, std::string url,
                                                Request body, std::string api_key,
                                                std::chrono::nanoseconds timeout,
                                                const SendRequestConfig& config,
                                                MakeDecoder make_decoder = nullptr) {
  auto bytes = std::make_shared<const std::string>(write_json(body));
  { Request drop = std::move(body); }
  Result<PreparedRequest> prepared =
      prepare_json_post(std::move(url), api_key, std::move(bytes), timeout);
  if (!prepared) co_return std::move(prepared).error();
  prepared->make_decoder = make_decoder;
  if (config.accept_encoding) accept_compressed_answers(*prepared);
  Result<HttpResponse> response =
      co_await send_request_with_retry(std::move(client), std::move(*prepared), config);
  if (!response) co_return std::move(response).error();
  co_return ensure_successful_response(std::move(response).value());
}

// Where a batch sits in its call: the index of its first text in the whole input, and its own.
struct BatchPlace {
  std::size_t start_index;
  std::size_t batch_index;
};

// A batch's answer numbers its items from 0; the call's number them from the batch's first text.
inline void number_from(std::size_t start_index, CoreOpenAIEmbeddingsResponse& answer) noexcept {
  for (auto& item : answer.data) item.index += start_index;
}
inline void number_from(std::size_t start_index, RerankAnswer& answer) noexcept {
  for (auto& item : answer) item.index += start_index;
}
inline void number_from(std::size_t, ClassifyAnswer&) noexcept {}  // in input order, no index

// The answer, numbered as the call's, and handed to the call's `on_decoded` where it was decoded.
// An error of the hook fails the request, and is not retried.
template <class Answer>
Result<Answer> decode_and_hand_on(HttpResponse& response, std::size_t texts, BatchPlace place,
                                  const CallHooks<Answer>& hooks) {
  Result<Answer> answer = decode_batch_answer<Answer>(response, texts);
  if (!answer) return answer;
  number_from(place.start_index, *answer);
  if (hooks.on_decoded) {
    if (Result<Unit> taken = hooks.on_decoded(*answer, place.batch_index); !taken)
      return std::move(taken).error();
  }
  return answer;
}

template <class Answer>
asio::awaitable<Result<Answer>> decode_here(HttpResponse response, std::size_t texts,
                                            BatchPlace place,
                                            std::shared_ptr<const CallHooks<Answer>> hooks) {
  co_return decode_and_hand_on<Answer>(response, texts, place, *hooks);
}

// The whole exchange of a batched request of `texts` texts: the decoded answer or the error.
// `hooks` is shared with the call's other workers and its engine.
template <class Answer, class Request>
asio::awaitable<Result<Answer>> send_http_request_with_retry(
    std::shared_ptr<HttpClient> client, std::string url, Request body, std::size_t texts,
    std::string api_key, std::chrono::nanoseconds timeout, const SendRequestConfig& config,
    BatchPlace place, std::shared_ptr<const CallHooks<Answer>> hooks) {
  using Decoder = DecoderOf<Answer>;
  Result<HttpResponse> response =
      co_await post_json(std::move(client), std::move(url), std::move(body), std::move(api_key),
                         timeout, config, Decoder::maker(*hooks));
  if (!response) co_return std::move(response).error();
  if (std::optional<Executor> elsewhere = Decoder::where_to_read(*response))
    co_return co_await run_on(*elsewhere, [response = std::move(*response), texts, place,
                                           hooks = std::move(hooks)]() mutable {
      return decode_here<Answer>(std::move(response), texts, place, std::move(hooks));
    });
  co_return decode_and_hand_on<Answer>(*response, texts, place, *hooks);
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
asio::awaitable<Result<T>> exchange_then_release(const CallShared& call,
                                                 std::shared_ptr<HttpClient> client,
                                                 ClientGuard guard, Permit& permit,
                                                 Exchange exchange, std::size_t texts) {
  std::optional<const SendRequestConfig> config{send_config_of(call, texts)};
  Result<T> answer = co_await exchange(std::move(client), *config);
  config.reset();
  { ClientGuard release = std::move(guard); }
  if (answer) permit.pass_on();
  co_return answer;
}

// Runs `exchange(client, config)` with a pooled client, on that client's shard (in place when the
// worker is there already). A failed request's permit goes back on the call's shard, behind its
// outcome and with the call's flag raised, so the queued worker that takes it gives it back
// instead of sending. The engine may not be collecting yet (it may still be waiting for texts to
// make batches of), so its raising the flag on collection comes too late to stop that worker.
// Every failure of a request, its status, its answer or its connection, leaves here without the
// call's key: a server may echo the request's headers into what it answers.
template <class T, class Exchange>
asio::awaitable<Result<T>> exchange_on_client(std::shared_ptr<CallShared> call, Permit permit,
                                              Exchange exchange, std::size_t texts = 1) {
  auto [client, guard] = call->clients.get_client();
  Executor where = client->executor();
  // The permit is released there, or read back here once the exchange has ended.
  Result<T> answer = co_await run_on(
      where, [&call = *call, &permit, client = std::move(client), guard = std::move(guard),
              exchange = std::move(exchange), texts]() mutable {
        return exchange_then_release<T>(call, std::move(client), std::move(guard), permit,
                                        std::move(exchange), texts);
      });
  if (permit) {
    Executor home = call->home;
    if (detail::runs_here(home))
      release_after_return(home, std::move(permit), call->cancel_token);
    else
      detail::post_across(
          home, [home, permit = std::move(permit), cancel_token = call->cancel_token]() mutable {
            release_after_return(home, std::move(permit), std::move(cancel_token));
          });
  }
  if (!answer) co_return std::move(answer).error().redacted(call->api_key);
  co_return answer;
}

// Starts wherever its permit was given back (see detail::StartGate), and moves to its client's
// shard for the exchange unless it is there already.
template <class Request, class Answer>
asio::awaitable<Result<WorkerOutput<Answer>>> batched_worker(
    std::shared_ptr<CallShared> call, std::shared_ptr<const std::string> url, std::string api_key,
    Request body, std::size_t texts, PermitTicket ticket, BatchPlace place,
    std::shared_ptr<const CallHooks<Answer>> hooks) {
  Result<Permit> permit = co_await acquire_permit_or_cancel(std::move(ticket), call->cancel_token);
  if (!permit) co_return std::move(permit).error();
  const std::chrono::nanoseconds timeout = call->timeout;
  Result<Timed<Answer>> answer = co_await exchange_on_client<Timed<Answer>>(
      std::move(call), std::move(permit).value(),
      [url = std::string{*url}, body = std::move(body), texts, key = std::move(api_key), timeout,
       place, hooks = std::move(hooks)](std::shared_ptr<HttpClient> client,
                                        const SendRequestConfig& config) mutable {
        return timed(send_http_request_with_retry<Answer>(
            std::move(client), std::move(url), std::move(body), texts, std::move(key), timeout,
            config, place, std::move(hooks)));
      },
      texts);
  if (!answer) co_return std::move(answer).error();
  co_return WorkerOutput<Answer>{std::move(answer->value), answer->duration, place.batch_index};
}

}  // namespace zorvane::detail
