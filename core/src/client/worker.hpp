// A worker: one request of a call, from its permit to its decoded answer. The exchange runs on
// the shard that owns its client's connections; large answers are decoded on another shard.
// Used by both engines.
#pragma once

#include <chrono>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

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
  bool decode_while_arriving = false;      // embeddings answers decoded as their bytes come
  std::string api_key;                     // kept out of every failure's message
  bool accept_encoding = false;            // the requests ask for compressed answers
};

template <class Answer>
struct WorkerOutput {
  Answer answer;
  std::chrono::nanoseconds duration;
  std::size_t start_index;
  std::size_t batch_index;
};

inline SendRequestConfig send_config_of(const CallShared& call) {
  return SendRequestConfig{defaults::kMaxRetries,
                           defaults::kInitialBackoff,
                           call.retry_budget,
                           call.cancel_token,
                           call.hedge,
                           call.counters,
                           call.accept_encoding};
}

// An answer decoded as its body arrives: the HTTP/2 client feeds it on the connection's shard,
// it decodes on a shard of its own (in place when that is the connection's), and the worker
// reads the answer there once `flush` has handed over the rest.
template <class Answer>
class AnswerDecoder : public BodyDecoder {
 public:
  virtual void flush() noexcept = 0;
  virtual Executor executor() const = 0;
  virtual Result<Answer, std::string> finish() = 0;
};

// A call keeps only a few connections busy, so decoding where their bytes arrive would load a few
// shards and leave the rest idle; the bytes cross to the decoding shard in pieces of this size,
// in order (post_across keeps it), and only the last piece is left to decode once the body ends.
// Each hand-over wakes the decoding shard: pieces of 256 KiB made 4-7 % less CPU and more answers
// a second than pieces of 128 KiB; larger ones gained nothing more and held more memory.
inline constexpr std::size_t kDecodeHandOverBytes = 256 * 1024;

// The pieces' buffers, used again rather than freed: allocated on one shard and freed on another,
// they came from malloc's per-thread arenas, which handed their pages back to the system and
// faulted them in again, about 35 pages for each large answer. Keeps at most kKept (20 MB), about
// what 32 answers in flight use: one gathering each, and the pieces queued at their decoders.
class PieceBuffers {
 public:
  static constexpr std::size_t kCapacity = kDecodeHandOverBytes + 64 * 1024;

  static std::string take() {
    {
      PieceBuffers& buffers = instance();
      std::lock_guard lock{buffers.mutex_};
      if (!buffers.spare_.empty()) {
        std::string piece = std::move(buffers.spare_.back());
        buffers.spare_.pop_back();
        return piece;
      }
    }
    std::string piece;
    piece.reserve(kCapacity);
    return piece;
  }

  static void give_back(std::string&& piece) noexcept {
    if (piece.capacity() < kCapacity || piece.capacity() > 2 * kCapacity) return;
    piece.clear();
    PieceBuffers& buffers = instance();
    std::lock_guard lock{buffers.mutex_};
    if (buffers.spare_.size() < kKept) buffers.spare_.push_back(std::move(piece));
  }

 private:
  static constexpr std::size_t kKept = 64;

  static PieceBuffers& instance() {
    static auto* buffers = new PieceBuffers{};  // never destroyed: shards use it until exit
    return *buffers;
  }

  PieceBuffers() { spare_.reserve(kKept); }

  std::mutex mutex_;
  std::vector<std::string> spare_;
};

class EmbeddingsDecoder final : public AnswerDecoder<CoreOpenAIEmbeddingsResponse>,
                                public std::enable_shared_from_this<EmbeddingsDecoder> {
 public:
  explicit EmbeddingsDecoder(Executor where) : where_{where}, in_place_{runs_here(where)} {}
  ~EmbeddingsDecoder() override { PieceBuffers::give_back(std::move(gathered_)); }

  static std::shared_ptr<BodyDecoder> make() noexcept {
    try {
      return std::make_shared<EmbeddingsDecoder>(runtime().next_executor());
    } catch (...) {
      return nullptr;
    }
  }

  // Called from nghttp2's callbacks, which nothing may unwind through.
  void feed(std::string_view bytes) noexcept override {
    if (in_place_) return decode(bytes);
    if (arrival_failed_) return;
    try {
      if (gathered_.capacity() < PieceBuffers::kCapacity) gathered_ = PieceBuffers::take();
      gathered_.append(bytes);
      if (gathered_.size() >= kDecodeHandOverBytes) hand_over();
    } catch (const std::exception& e) {
      arrival_failed_ = failure(e);
    }
  }

  void flush() noexcept override {
    if (in_place_ || arrival_failed_ || gathered_.empty()) return;
    try {
      hand_over();
    } catch (const std::exception& e) {
      arrival_failed_ = failure(e);
    }
  }

  Executor executor() const override { return where_; }

  Result<CoreOpenAIEmbeddingsResponse, std::string> finish() override {
    if (arrival_failed_) return std::move(*arrival_failed_);
    if (failed_) return std::move(*failed_);
    return std::move(stream_).finish();
  }

 private:
  static std::string failure(const std::exception& e) {
    return std::string{"the answer could not be decoded: "} + e.what();
  }

  void hand_over() {
    std::string piece = PieceBuffers::take();
    piece.swap(gathered_);
    post_across(where_, [self = shared_from_this(), piece = std::move(piece)]() mutable {
      self->decode(piece);
      PieceBuffers::give_back(std::move(piece));
    });
  }

  // On `where_` only.
  void decode(std::string_view bytes) noexcept {
    if (failed_) return;
    try {
      stream_.feed(bytes);
    } catch (const std::exception& e) {
      failed_ = failure(e);
    }
  }

  Executor where_;
  bool in_place_;
  // The connection's shard's side.
  std::string gathered_;
  std::optional<std::string> arrival_failed_;
  // The decoding shard's side.
  EmbeddingsAnswerStream stream_;
  std::optional<std::string> failed_;
};

using MakeDecoder = std::shared_ptr<BodyDecoder> (*)() noexcept;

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

template <class Answer>
Result<Answer, std::string> read_body(HttpResponse& response) {
  if constexpr (std::is_same_v<Answer, CoreOpenAIEmbeddingsResponse>) {
    // Only embeddings requests are given a decoder (see batched_worker).
    if (response.decoded) return static_cast<AnswerDecoder<Answer>&>(*response.decoded).finish();
  }
  return read_json<Answer>(response.body);
}

template <class Answer>
Result<Answer> decode_answer(HttpResponse& response) {
  if (response.body_error) {
    return ClientError::serialization(
        "Failed to parse response JSON: error decoding response body: " +
        from_transport_failure(std::move(*response.body_error)).message());
  }
  Result<Answer, std::string> answer = read_body<Answer>(response);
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

// Optional: given each answer where it was decoded, before the worker hands it on. An error fails
// the request, and is not retried.
template <class Answer>
using OnDecoded = std::function<Result<Unit>(Answer& answer)>;

template <class Answer>
Result<Answer> decode_and_hand_on(HttpResponse& response, std::size_t texts,
                                  const OnDecoded<Answer>& on_decoded) {
  Result<Answer> answer = decode_batch_answer<Answer>(response, texts);
  if (answer && on_decoded) {
    if (Result<Unit> taken = on_decoded(*answer); !taken) return std::move(taken).error();
  }
  return answer;
}

template <class Answer>
asio::awaitable<Result<Answer>> decode_here(HttpResponse response, std::size_t texts,
                                            OnDecoded<Answer> on_decoded) {
  co_return decode_and_hand_on<Answer>(response, texts, on_decoded);
}

// The whole exchange of a batched request of `texts` texts: the decoded answer or the error.
template <class Answer, class Request>
asio::awaitable<Result<Answer>> send_http_request_with_retry(
    std::shared_ptr<HttpClient> client, std::string url, Request body, std::size_t texts,
    std::string api_key, std::chrono::nanoseconds timeout, const SendRequestConfig& config,
    MakeDecoder make_decoder, OnDecoded<Answer> on_decoded) {
  Result<HttpResponse> response =
      co_await post_json(std::move(client), std::move(url), std::move(body), std::move(api_key),
                         timeout, config, make_decoder);
  if (!response) co_return std::move(response).error();
  std::optional<Executor> elsewhere;
  if constexpr (std::is_same_v<Answer, CoreOpenAIEmbeddingsResponse>) {
    if (response->decoded) {
      auto& decoder = static_cast<AnswerDecoder<Answer>&>(*response->decoded);
      decoder.flush();
      elsewhere = decoder.executor();  // behind every piece handed over, so all of them are in
    }
  }
  if (!elsewhere && response->body.size() >= kDecodeElsewhereBytes)
    elsewhere = runtime().next_executor();
  if (elsewhere)
    co_return co_await run_on(*elsewhere, [response = std::move(*response), texts,
                                           on_decoded = std::move(on_decoded)]() mutable {
      return decode_here<Answer>(std::move(response), texts, std::move(on_decoded));
    });
  co_return decode_and_hand_on<Answer>(*response, texts, on_decoded);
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
                                                 Exchange exchange) {
  std::optional<const SendRequestConfig> config{send_config_of(call)};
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
                                              Exchange exchange) {
  auto [client, guard] = call->clients.get_client();
  Executor where = client->executor();
  // The permit is released there, or read back here once the exchange has ended.
  Result<T> answer =
      co_await run_on(where, [&call = *call, &permit, client = std::move(client),
                              guard = std::move(guard), exchange = std::move(exchange)]() mutable {
        return exchange_then_release<T>(call, std::move(client), std::move(guard), permit,
                                        std::move(exchange));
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
    Request body, std::size_t texts, PermitTicket ticket, std::size_t start_index,
    std::size_t batch_index, OnDecoded<Answer> on_decoded = {}) {
  Result<Permit> permit = co_await acquire_permit_or_cancel(std::move(ticket), call->cancel_token);
  if (!permit) co_return std::move(permit).error();
  const std::chrono::nanoseconds timeout = call->timeout;
  MakeDecoder make_decoder = nullptr;
  if constexpr (std::is_same_v<Answer, CoreOpenAIEmbeddingsResponse>)
    if (call->decode_while_arriving) make_decoder = &EmbeddingsDecoder::make;
  Result<Timed<Answer>> answer = co_await exchange_on_client<Timed<Answer>>(
      std::move(call), std::move(permit).value(),
      [url = std::string{*url}, body = std::move(body), texts, key = std::move(api_key), timeout,
       make_decoder, on_decoded = std::move(on_decoded)](std::shared_ptr<HttpClient> client,
                                                         const SendRequestConfig& config) mutable {
        return timed(send_http_request_with_retry<Answer>(
            std::move(client), std::move(url), std::move(body), texts, std::move(key), timeout,
            config, make_decoder, on_decoded));
      });
  if (!answer) co_return std::move(answer).error();
  co_return WorkerOutput<Answer>{std::move(answer->value), answer->duration, start_index,
                                 batch_index};
}

}  // namespace zorvane::detail
