// The core client: base URL, API key and the pool of HTTP clients, immutable after
// construction and shared by every call; and the four operations behind the JS methods.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "zorvane/defaults.hpp"
#include "zorvane/errors.hpp"
#include "zorvane/http.hpp"
#include "zorvane/http_client.hpp"
#include "zorvane/runtime.hpp"
#include "zorvane/split_policy.hpp"

namespace zorvane {

namespace defaults {
inline constexpr std::size_t kPoolSize = 64;
inline constexpr std::size_t kPreferredInUse = 8;
}  // namespace defaults

// Gives a pooled client back when destroyed: holds the entry's in-use counter, or nothing.
class ClientGuard {
 public:
  ClientGuard() = default;
  explicit ClientGuard(std::shared_ptr<std::atomic<std::size_t>> in_use)
      : in_use_{std::move(in_use)} {}
  ClientGuard(ClientGuard&&) noexcept = default;
  ClientGuard& operator=(ClientGuard&& other) noexcept {
    release();
    in_use_ = std::move(other.in_use_);
    return *this;
  }
  ~ClientGuard() { release(); }

 private:
  void release() noexcept {
    if (in_use_) in_use_->fetch_sub(1);
    in_use_.reset();
  }
  std::shared_ptr<std::atomic<std::size_t>> in_use_;
};

// One client, or a pool of 64 with in-use counters. Copies share everything.
class HttpClientWrapper {
 public:
  struct Entry {
    std::shared_ptr<std::atomic<std::size_t>> in_use;
    std::shared_ptr<HttpClient> client;
  };
  using Pool = std::shared_ptr<const std::vector<Entry>>;

  explicit HttpClientWrapper(std::shared_ptr<HttpClient> single) : holder_{std::move(single)} {}
  explicit HttpClientWrapper(Pool pool) : holder_{std::move(pool)} {}

  // The first entry carrying fewer than 8 requests, else the least loaded (earliest on a tie).
  // Never waits, never fails, takes no lock.
  std::pair<std::shared_ptr<HttpClient>, ClientGuard> get_client() const;

  bool is_pool() const noexcept { return holder_.index() == 1; }
  // HttpClient::drop_idle on every client.
  void drop_idle() const;
  const Pool* pool() const noexcept { return std::get_if<Pool>(&holder_); }

 private:
  std::variant<std::shared_ptr<HttpClient>, Pool> holder_;
};

// What the engine measures: per-request durations in batch order and the call's total. The
// operations write it into their record's `total_time` and `individual_request_times` (seconds)
// and keep it nowhere else.
struct CallTimings {
  std::vector<std::chrono::nanoseconds> request_durations;
  std::chrono::nanoseconds total{0};
};

struct BatchPostEntry {
  JsonValue answer;
  HeaderMap headers;
  std::chrono::nanoseconds duration{0};
};

struct BatchPostResult {
  std::vector<BatchPostEntry> entries;  // payload order
  std::chrono::nanoseconds total{0};
};

// The settings of embed, rerank and classify, defaults filled in; validated by the operation.
struct BatchSettings {
  std::size_t max_concurrent_requests = defaults::kMaxConcurrentRequests;
  std::size_t batch_size = defaults::kBatchSize;
  std::optional<std::size_t> max_chars_per_request;
  double timeout_s = defaults::kTimeoutS;
  std::optional<double> hedge_delay;
  bool accept_encoding = false;  // the requests ask for compressed answers
  // 'auto': `max_concurrent_requests` is then the most in flight, and `hedge_delay` the least
  // delay (pacing.hpp).
  bool concurrency_auto = false;
  bool hedge_delay_auto = false;
};

// The one rule for taking a call's texts while they are still being read: its batches are cut
// by count alone (a character budget needs every text before the first cut).
bool texts_may_be_fed(std::size_t batch_size,
                      std::optional<std::size_t> max_chars_per_request) noexcept;

// A call's texts handed over while they are still being read (on the JS thread, say), so its
// first requests go out meanwhile. The reader sends them in order, in chunks of whole batches
// (the last may be short) sized by `next_chunk`; the call takes them on its own task.
class TextFeed {
 public:
  TextFeed(std::size_t total, std::size_t batch_size);
  TextFeed(const TextFeed&) = delete;
  TextFeed& operator=(const TextFeed&) = delete;

  std::size_t total() const noexcept { return total_; }
  std::size_t batch_size() const noexcept { return batch_size_; }

  // How many texts the chunk after the first `sent` carries: one batch first, so the first
  // request waits for its own texts alone, then twice as many each time, up to a bound.
  std::size_t next_chunk(std::size_t sent) const noexcept;

  // Reader side, any thread. `send` never waits; `fail` says nothing more will come.
  void send(PackedTexts chunk);
  void fail();

  // The call's side: the next chunk, or nothing once the reading has failed.
  asio::awaitable<std::optional<PackedTexts>> take();

 private:
  using Channel =
      asio::experimental::concurrent_channel<void(boost::system::error_code, PackedTexts)>;
  std::size_t total_;
  std::size_t batch_size_;
  Channel channel_;
};

// What one base URL saw during one call, summed over its addresses.
struct EndpointFigures {
  std::string url;
  std::size_t requests = 0;  // attempts sent, retries and hedges included
  std::size_t failures = 0;  // refused or lost connections and 5xx answers: what ejects
  double ejected_s = 0;      // time its addresses spent ejected during the call, summed
};

// Where a call's figures per endpoint are read, the call's balancer. Thread-safe.
class EndpointFiguresSource {
 public:
  virtual ~EndpointFiguresSource() = default;
  // One row per base URL, in the order given.
  virtual std::vector<EndpointFigures> figures() const = 0;
};

// A caller's hold on one running call, shared with it: abandons the call from any thread (its
// requests in flight are reset and nothing more is sent) and counts what its requests spent.
class CallControl {
 public:
  CallControl();
  CallControl(const CallControl&) = delete;
  CallControl& operator=(const CallControl&) = delete;

  // Any thread, any number of times. A call still running fails with a cancellation error.
  void abort() noexcept;
  // The call's in-flight limit: set once by the call before its first request, read after.
  void watch_concurrency(std::shared_ptr<const ConcurrencyLimiter> limiter, std::size_t fixed) {
    limiter_ = std::move(limiter);
    fixed_ = fixed;
  }
  ConcurrencyHistory concurrency() const {
    if (limiter_) return limiter_->history();
    return {fixed_, fixed_, fixed_, 0};
  }
  bool aborted() const noexcept { return aborted_.load(); }
  const std::shared_ptr<SendCounters>& counters() const noexcept { return counters_; }

  // The call's side: true once abort() has been called; false when the wait is cancelled.
  asio::awaitable<bool> until_aborted();

  // Set by the call as it begins when it spreads over endpoints; any thread.
  void watch_endpoints(std::shared_ptr<const EndpointFiguresSource> source);
  // The call's figures per endpoint so far; empty when it has none (yet).
  std::vector<EndpointFigures> endpoint_figures() const;

 private:
  mutable std::mutex endpoints_mutex_;
  std::shared_ptr<const EndpointFiguresSource> endpoints_;
  using Channel = asio::experimental::concurrent_channel<void(boost::system::error_code)>;
  std::atomic<bool> aborted_{false};
  std::shared_ptr<SendCounters> counters_;
  std::shared_ptr<const ConcurrencyLimiter> limiter_;
  std::size_t fixed_ = 0;
  Channel channel_;
};

// How a call heeds its endpoint's word (http_client.hpp: send_request_with_retry).
struct WaitSettings {
  bool respect_retry_after = true;  // Retry-After, retry-after-ms and the x-ratelimit pace
  double max_retry_wait_s = defaults::kMaxRetryWaitS;  // the longest announced wait honoured
};

// What a call of one kind does besides sending its batches and folding their answers back, handed
// by the operation to the engine. Every member is optional. `Answer` is one batch's answer.
template <class Answer>
struct CallHooks {
  // Sees one batch's answer, its indices already those of the whole input, and the batch's index;
  // it may take the rows out, and the combined answer keeps what it leaves. An error fails the
  // call as a failed request would, and is not retried.
  using OnBatch = std::function<Result<Unit>(Answer& answer, std::size_t batch_index)>;

  // On the call's task as each batch's answer is collected (completion order), so the caller can
  // convert rows while the rest are in flight.
  OnBatch on_batch;
  // On the thread that decoded each answer, as soon as it is decoded, before `on_batch`: for
  // several batches at once, so it must be safe to call so. The call's task then only folds what
  // it leaves, and a call's answers are taken in parallel.
  OnBatch on_decoded;
  // Each answer decoded as its bytes arrive, never held whole, where the answer type has a
  // decoder of its own (embeddings); the others read the whole body. Its wording for a body that
  // is not JSON differs from the buffered reader's; the answers read are the same.
  bool decode_while_arriving = false;
  // Aborts the call from outside and counts its retries and hedges, for progress.
  std::shared_ptr<CallControl> control;
  // A stream's limiter and latencies, shared by the calls of its chunks, in place of the call's
  // own: the stream sets how many calls are in flight from the limiter.
  CallPacing pacing;
  // Heed the endpoint's word (EndpointGate): the options API's; absent, the fixed schedule.
  std::optional<WaitSettings> server_waits;
};

struct EmbedArgs {
  std::vector<std::string> input;
  std::shared_ptr<TextFeed> input_feed;  // when set, the texts come through it instead
  std::optional<std::string> model;      // left out of the requests when absent
  std::optional<std::string> encoding_format;
  std::optional<std::uint32_t> dimensions;
  std::optional<std::string> user;
  BatchSettings settings;
  CallHooks<CoreOpenAIEmbeddingsResponse> hooks;
};

struct RerankArgs {
  std::string query;
  std::vector<std::string> texts;
  std::shared_ptr<TextFeed> texts_feed;  // when set, the texts come through it instead
  bool raw_scores = false;
  bool return_text = false;
  bool truncate = false;
  std::string truncation_direction = "Right";
  BatchSettings settings;
  CallHooks<RerankAnswer> hooks;  // read whole: rerank answers have no decoder of their own
};

struct ClassifyArgs {
  std::vector<std::string> inputs;
  std::shared_ptr<TextFeed> inputs_feed;  // when set, the texts come through it instead
  bool raw_scores = false;
  bool truncate = false;
  std::string truncation_direction = "Right";
  BatchSettings settings;
};

struct BatchPostArgs {
  std::string url_path;
  std::vector<JsonValue> payloads;
  std::size_t max_concurrent_requests = defaults::kMaxConcurrentRequests;
  double timeout_s = defaults::kTimeoutS;
  bool accept_encoding = false;  // the requests ask for compressed answers
};

// Which HTTP the client speaks: HTTP/2 with prior knowledge (the default), HTTP/1.1, or
// whichever the server answers in.
enum class HttpMode : std::uint8_t { h2, http1, automatic };

// How the client reaches its server: the constructor's options object, read by the binding.
struct CoreOptions {
  HttpMode http = HttpMode::h2;
  // `ca`: PEM texts of one or more certificates each, trusted in addition to the built-in roots
  // and to those of NODE_EXTRA_CA_CERTS.
  std::vector<std::string> ca;
  // `cert` and `key`: a client certificate (PEM, the leaf then its chain) and its private key,
  // both or neither; `passphrase` decrypts an encrypted key.
  std::string cert;
  std::string key;
  std::optional<std::string> passphrase;
  // `servername`: sent in SNI and checked against the server's certificate instead of the
  // URL's host; empty for the URL's host.
  std::optional<std::string> servername;
  // Whether requests ask for compressed answers: true or false for every method; absent, each
  // method's own default (the binding's to apply).
  std::optional<bool> accept_encoding;
  // `endpoints`: more base URLs of the same service, over which the options API spreads its
  // requests beside the first; each is checked as the base URL is, a repeat counts once.
  std::vector<std::string> endpoints;
};

namespace detail {
class EndpointSet;
}

class ZorvaneClientCore {
 public:
  // Resolves the key, checks the TLS options (InvalidParameter naming the option), builds the
  // clients (for selector 2, a pool of 64 speaking the HTTP of `options.http`; for any other
  // selector, one HTTP/1.1 client), prints the slow-base-URL warning when it applies. Opens no
  // connection. NODE_EXTRA_CA_CERTS is read at the first call.
  static Result<std::shared_ptr<const ZorvaneClientCore>> make(std::string base_url,
                                                               std::optional<std::string> api_key,
                                                               std::uint8_t http_version,
                                                               CoreOptions options = {});

  // The argument, else KESTRIX_API_KEY, else OPENAI_API_KEY (each if valid UTF-8).
  static Result<std::string> get_api_key(std::optional<std::string> api_key);
  // One client of the pool; `learned` is the pool's memory of HTTP/1.1 origins (auto only).
  static Result<std::shared_ptr<HttpClient>> get_http_client(
      std::uint8_t http_version, const CoreOptions& options = {},
      std::shared_ptr<ProtocolMemory> learned = nullptr);

  static Result<std::size_t> validate_concurrency_parameters(std::size_t max_concurrent_requests,
                                                             std::size_t batch_size) {
    return zorvane::validate_concurrency_parameters(max_concurrent_requests, batch_size);
  }
  static Result<std::chrono::nanoseconds> validate_and_get_timeout_duration(double timeout_s) {
    return zorvane::validate_and_get_timeout_duration(timeout_s);
  }
  static Result<std::pair<std::size_t, std::chrono::nanoseconds>> validate_request_parameters(
      std::size_t max_concurrent_requests, std::size_t batch_size, double timeout_s) {
    return zorvane::validate_request_parameters(max_concurrent_requests, batch_size, timeout_s);
  }
  static std::vector<Batch> create_batches_with_config(std::vector<std::string> texts,
                                                       const RequestProcessingConfig& config) {
    return zorvane::create_batches_with_config(std::move(texts), config);
  }

  // The operations. `self` is shared so a call keeps the client alive to its end, whatever
  // happens to the JS object meanwhile.
  // The record's `total_time` and `individual_request_times` are the call's own, in seconds.
  static asio::awaitable<Result<CoreOpenAIEmbeddingsResponse>> process_embeddings_requests(
      std::shared_ptr<const ZorvaneClientCore> self, EmbedArgs args);
  static asio::awaitable<Result<CoreRerankResponse>> process_rerank_requests(
      std::shared_ptr<const ZorvaneClientCore> self, RerankArgs args);
  static asio::awaitable<Result<CoreClassificationResponse>> process_classify_requests(
      std::shared_ptr<const ZorvaneClientCore> self, ClassifyArgs args);
  static asio::awaitable<Result<BatchPostResult>> process_batch_post_requests(
      std::shared_ptr<const ZorvaneClientCore> self, BatchPostArgs args);

  const HttpClientWrapper& http_client_wrapper() const noexcept { return http_client_wrapper_; }
  const std::string& api_key() const noexcept { return api_key_; }
  const std::shared_ptr<const std::string>& base_url() const noexcept { return base_url_; }
  std::optional<bool> accept_encoding() const noexcept { return accept_encoding_; }
  // The base URL and the `endpoints`, split into addresses, for the options API; null for a
  // client made without (the calls then go to the base URL alone).
  const std::shared_ptr<detail::EndpointSet>& endpoints() const noexcept { return endpoints_; }
  // The base URL's gate, shared by every options-API call of this client: a server's limit is
  // its key's and its endpoint's, not one call's, and what one call learnt paces the next.
  const std::shared_ptr<EndpointGate>& endpoint_gate() const noexcept { return endpoint_gate_; }
  // What this client's 'auto' calls learnt of the server's pace: the next one starts from it.
  const std::shared_ptr<PacingMemory>& pacing_memory() const noexcept { return pacing_memory_; }

  ZorvaneClientCore(HttpClientWrapper wrapper, std::string api_key,
                    std::shared_ptr<const std::string> base_url,
                    std::optional<bool> accept_encoding = std::nullopt,
                    std::shared_ptr<detail::EndpointSet> endpoints = nullptr)
      : http_client_wrapper_{std::move(wrapper)},
        api_key_{std::move(api_key)},
        base_url_{std::move(base_url)},
        accept_encoding_{accept_encoding},
        endpoints_{std::move(endpoints)} {}

 private:
  HttpClientWrapper http_client_wrapper_;
  std::string api_key_;
  std::shared_ptr<const std::string> base_url_;
  std::optional<bool> accept_encoding_;  // CoreOptions::accept_encoding
  std::shared_ptr<detail::EndpointSet> endpoints_;
  std::shared_ptr<EndpointGate> endpoint_gate_ = std::make_shared<EndpointGate>();
  std::shared_ptr<PacingMemory> pacing_memory_ = std::make_shared<PacingMemory>();
};

namespace slow_hosts {
// Host names of other providers whose endpoints are slow for this traffic, and our own.
inline constexpr const char* kNames[3] = {"api.openai.com", "api.groq.com", "api.deepinfra.com"};
inline constexpr const char* kOwnDomain = "api.kestrix.ai";
}  // namespace slow_hosts

// The warning line for `base_url`, or nothing when it names none of the slow hosts.
std::optional<std::string> slow_base_url_warning(const std::string& base_url);

}  // namespace zorvane
