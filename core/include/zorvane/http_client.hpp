// The HTTP clients (HTTP/2 with prior knowledge on nghttp2, HTTP/1.1 on Beast, or whichever the
// server speaks, all over Asio
// with TLS verified against built-in roots), prepared requests and responses, and the sending
// policy on top of them: retry with jittered backoff inside the call's budget, and hedging.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "zorvane/errors.hpp"
#include "zorvane/pacing.hpp"
#include "zorvane/runtime.hpp"
#include "zorvane/utils.hpp"
#include "zorvane/version.hpp"

namespace zorvane {

struct HttpHeader {
  std::string name;   // as the peer sent it (HTTP/2: lower case)
  std::string value;  // raw bytes, not necessarily UTF-8
};

// A successful answer's content-encoding, for a decoder that undoes it on its own thread: over
// the few connections a call keeps busy, undoing it where the bytes arrive would load only their
// threads. Counts the decoded bytes against the body limit. Used from one thread at a time.
class BodyCoding {
 public:
  virtual ~BodyCoding() = default;
  // Takes each decoded block, in order; false stops the decoding.
  using Sink = std::function<bool(std::string_view block)>;
  // Undoes `piece`, handing the decoded bytes to `sink`; `end`: the body has ended here (it may
  // be truncated). False once nothing more is to be decoded (it failed, or the sink stopped it).
  virtual bool undo(std::string_view piece, bool end, const Sink& sink) noexcept = 0;
  // Why the body cannot be read (corrupt, truncated, past the limit), as the clients word a body
  // they could not read; none while it can, or when the sink stopped it.
  virtual std::optional<TransportFailure> failure() const = 0;
};

// Takes a successful (2xx) answer's body as it arrives, in place of the response keeping it: a
// large answer is then decoded while it comes, and its bytes are never held whole.
class BodyDecoder {
 public:
  virtual ~BodyDecoder() = default;
  // Never throws: what cannot be decoded is remembered and told when the answer is read.
  virtual void feed(std::string_view bytes) noexcept = 0;
  // Whether it undoes a content-encoding itself: it is then given the coding before the first
  // byte and fed the bytes as they came. Otherwise the client feeds it the decoded bytes.
  virtual bool undoes_coding() const noexcept { return false; }
  virtual void take_coding(std::unique_ptr<BodyCoding> coding) noexcept { (void)coding; }
};

// A request ready to send, cheap to copy: the body bytes are shared, serialized once.
struct PreparedRequest {
  std::string url;                  // absolute http:// or https:// URL
  std::vector<HttpHeader> headers;  // besides user-agent, content-length and the pseudo-headers
  std::shared_ptr<const std::string> body;
  std::chrono::nanoseconds timeout{0};  // per attempt, from its start, connecting included; 0: none
  // Optional: a decoder for each attempt's successful answer, fed its bytes as they arrive over
  // either HTTP; null when out of memory, and then the exchange fails.
  std::shared_ptr<BodyDecoder> (*make_decoder)() noexcept = nullptr;
  // Optional: the address (an IP literal) to connect to instead of resolving the URL's host,
  // which still names the server in TLS and :authority. Connections are pooled per address.
  std::string connect_address = {};

  // A copy for one more attempt. Always succeeds for our shared bodies; the optional keeps the
  // callers' "cannot replay" path honest.
  std::optional<PreparedRequest> try_clone() const { return *this; }
};

struct HttpResponse {
  std::uint16_t status = 0;
  std::vector<HttpHeader> headers;  // every header in the order received, repeats included
  std::string body;
  // Set when the request's decoder took the body as it arrived; `body` is then empty.
  std::shared_ptr<BodyDecoder> decoded;
  // Set when the body could not be read after the head had arrived (reset, lost connection,
  // truncation, timeout): the send succeeded and the status stands; `body` is what arrived.
  std::optional<TransportFailure> body_error;
};

// Whether `value` may stand as a header value: no control character but HTAB, no DEL, so that
// it can neither end nor split the header block.
bool is_valid_header_value(std::string_view value) noexcept;

// Asks for a compressed answer: accept-encoding names the codings the clients decode (zstd,
// gzip). Whether asked or not, an answer's content-encoding is undone before its body is read.
void accept_compressed_answers(PreparedRequest& request);

// A POST with a JSON body and bearer authentication. Fails for a key that would not be a
// valid header value (control characters), so no input can add or split headers.
Result<PreparedRequest> prepare_json_post(std::string url, std::string_view api_key,
                                          std::shared_ptr<const std::string> body,
                                          std::chrono::nanoseconds timeout);

namespace defaults {
// Sent by every request that brings no user agent of its own.
inline constexpr const char* kUserAgent = "kestrix-zorvane-client/" ZORVANE_VERSION;
}  // namespace defaults

// Auto: over TLS whatever the server picks by ALPN from "h2" and "http/1.1"; over cleartext
// HTTP/2 first, then HTTP/1.1 for an origin that answered the preface in HTTP/1.x or closed on it.
enum class HttpVersion : std::uint8_t { Http1, Http2, Auto };

// The origins (scheme, host, port) found to speak only HTTP/1.1, shared by the clients of one
// pool so that each origin is probed once. Thread-safe; looked at once per new connection.
class ProtocolMemory {
 public:
  bool speaks_http1(const std::string& origin_key) const;
  void remember_http1(const std::string& origin_key);

 private:
  mutable std::mutex mutex_;
  std::vector<std::string> http1_;  // a handful at most: a client talks to one server
};

struct HttpClientOptions {
  HttpVersion version = HttpVersion::Http2;
  std::string user_agent = defaults::kUserAgent;
  std::chrono::nanoseconds idle_timeout = std::chrono::seconds{30};
  std::size_t max_idle_per_host = 8192;
  bool tcp_nodelay = true;
  std::uint32_t h2_stream_window = 2 * 1024 * 1024;
  std::uint32_t h2_connection_window = 2 * 1024 * 1024;
  std::uint32_t h2_max_frame_size = 64 * 1024;
  // PEM certificates trusted in addition to the built-in roots.
  std::string extra_roots_pem;
  // The certificate presented when a server asks for one (PEM, the leaf then its chain) and its
  // private key (PEM; decrypted with the passphrase when encrypted): both or neither.
  std::string client_cert_pem;
  std::string client_key_pem;
  std::optional<std::string> client_key_passphrase;
  // Sent in SNI and checked against the server's certificate instead of the URL's host.
  std::string server_name;
  // Auto only: what the pool has learned; null gives the client a memory of its own.
  std::shared_ptr<ProtocolMemory> learned;
};

// Why `pem` cannot be trusted as certificates, "holds no PEM certificate" or "holds a PEM
// certificate that cannot be parsed" (the caller puts the option's name before it); nothing when
// it holds one or more, all well formed.
std::optional<std::string> pem_certificates_problem(std::string_view pem);

// Why the client certificate of `options` cannot be used, in a sentence that names the option
// (`cert`, `key`, `passphrase`) and quotes none of its text; nothing when there is none or the
// pair is usable.
std::optional<std::string> client_certificate_problem(const HttpClientOptions& options);

// One client: its own connections, all served on one shard. Thread-safe: send() may be awaited
// from any shard. Opens no connection before the first request.
class HttpClient {
 public:
  virtual ~HttpClient() = default;

  // The whole response (any status) or a transport failure. Aborting the awaiting task
  // abandons the exchange at once (HTTP/2: RST_STREAM CANCEL, flushed; HTTP/1.1: the
  // connection is closed); nothing of it fires afterwards.
  virtual asio::awaitable<Result<HttpResponse, TransportFailure>> send(PreparedRequest request) = 0;

  virtual Executor executor() const = 0;

  // Closes every connection that carries no exchange, and each other one once it carries none,
  // instead of keeping it for idle_timeout: after a call failed because a connection could not
  // be made (out of descriptors, say), what it left open would keep the next calls failing.
  // Thread-safe; done on the client's executor, after this returns.
  virtual void drop_idle() {}
};

// Builds one client on `executor`. Fails only when the TLS context cannot be set up.
Result<std::shared_ptr<HttpClient>, TransportFailure> make_http_client(HttpClientOptions options,
                                                                       Executor executor);

// What one request of a call needs besides the request itself.
struct HedgeConfig {
  Budget hedge_budget;
  // With `measured`, the floor under a delay taken from the call's recent latencies
  // (`SendRequestConfig::pacing`), and no hedge until they are enough to say.
  std::chrono::nanoseconds hedge_delay;
  bool measured = false;
};

// The call's part in an endpoint's waits: how long it has been held back, as wall time (requests
// held together count once), for progress; a stretch counts once its last request passes. Any
// thread.
class WaitClock {
 public:
  // A request held back from `at`, and let through at `at` (each begin has its end).
  void begin(std::chrono::steady_clock::time_point at);
  void end(std::chrono::steady_clock::time_point at);
  std::chrono::nanoseconds total() const noexcept {
    return std::chrono::nanoseconds{total_.load(std::memory_order_relaxed)};
  }

 private:
  std::mutex mutex_;
  std::size_t holding_ = 0;                      // requests held now
  std::chrono::steady_clock::time_point since_;  // when the first of them was
  std::atomic<std::int64_t> total_{0};
};

// What a call's requests have spent, for a caller that reports progress.
struct SendCounters {
  std::atomic<std::size_t> retries{0};
  std::atomic<std::size_t> hedges{0};
  WaitClock waited;  // held back by the endpoint's gate
};

// What one answer's headers say of when its endpoint may be sent to again.
struct RateWindow {
  std::uint64_t remaining = 0;        // requests (or tokens) left before the reset
  std::chrono::nanoseconds reset{0};  // from the answer's arrival
};
struct ServerWord {
  // `retry-after-ms`, else `Retry-After` (delta seconds or an HTTP date), on a 429 or 503: how
  // long to hold off. Absent when missing, unreadable or not in the future.
  std::optional<std::chrono::nanoseconds> retry_after;
  // `x-ratelimit-remaining-requests` with `x-ratelimit-reset-requests`, and the same of tokens.
  std::optional<RateWindow> requests;
  std::optional<RateWindow> tokens;
};

// Header names compared without regard to case (HTTP/1.1 answers keep the server's spelling).
ServerWord read_server_word(const HttpResponse& response,
                            std::chrono::system_clock::time_point now);
// "1s", "6m0s", "20ms", "1h2m3.5s", or plain seconds ("2", "0.5"); nothing when unreadable.
std::optional<std::chrono::nanoseconds> parse_rate_duration(std::string_view text);
// Delta seconds or an IMF-fixdate ("Sun, 06 Nov 1994 08:49:37 GMT") measured from `now`; a date
// in the past is no wait (zero). Nothing when unreadable.
std::optional<std::chrono::nanoseconds> parse_retry_after(
    std::string_view text, std::chrono::system_clock::time_point now);

// One endpoint's sending gate, shared by every request of the options API sent there: a "not
// before" time (a server's Retry-After, an outage's backoff), an outage probed by one request
// at a time, and a pace from the x-ratelimit headers. Lock-free and thread-safe: requests on
// every shard pass through it. Knows nothing of how its endpoint was found.
class EndpointGate {
 public:
  using Clock = std::chrono::steady_clock;

  EndpointGate() noexcept;

  // No request passes before `until`; a later hold wins, an earlier one changes nothing.
  void hold_until(Clock::time_point until) noexcept;
  Clock::time_point not_before() const noexcept;

  // The endpoint refused a connection: from now on one request at a time (the probe) is let
  // through until an answer comes. The request that starts the outage holds the probe; true
  // then. False when an outage was already on.
  bool begin_outage(Clock::time_point now) noexcept;
  // When the latest outage began (the epoch when none ever did): a connection failure of an
  // attempt sent before it is the outage's, not its request's.
  Clock::time_point outage_began() const noexcept;
  bool in_outage() const noexcept { return in_outage_.load(); }
  bool probe_taken() const noexcept { return probe_taken_.load(); }
  // Whether a request sent now would wait: held, or in an outage whose probe is out.
  bool closed(Clock::time_point now) const noexcept {
    return not_before() > now || (in_outage() && probe_taken());
  }
  // The probe answered: everyone may go again.
  void end_outage() noexcept;
  // The probe's request ended without an answer: another waiting request probes next.
  void release_probe() noexcept { probe_taken_.store(false); }

  // What an answer's headers say of the pace: spread what is left over the time to the reset.
  // `in_flight`: requests on their way there besides the answered one. A new window takes them
  // off what it has left, for they went out under no window (none known, or the last one over)
  // and count against this one.
  void observe(const ServerWord& word, Clock::time_point now, std::size_t in_flight = 0) noexcept;

  struct Pass {
    bool open = false;     // false: the task was aborted or `cancel` raised meanwhile
    bool probing = false;  // this request holds the outage's probe (release or end it)
  };
  // Waits until a request of about `tokens` tokens may be sent: past every hold (plus 0..99 ms
  // of jitter, so a pause does not end in one burst), the probe free or held by this request
  // already (`probing`), and, when `paced`, its turn in the pace. Time held back is added to
  // `waited` when given.
  asio::awaitable<Pass> wait_until_open(CancelToken cancel, std::uint64_t tokens, bool paced,
                                        bool probing, WaitClock* waited);

 private:
  std::int64_t since_epoch(Clock::time_point t) const noexcept;
  // The time this send may go, or `now` when it took its turn.
  std::int64_t take_turn(std::int64_t now, std::uint64_t tokens) noexcept;

  const Clock::time_point epoch_;
  std::atomic<std::int64_t> not_before_{0};  // ns since epoch_
  std::atomic<std::int64_t> outage_began_{-1};
  std::atomic<bool> in_outage_{false};
  std::atomic<bool> probe_taken_{false};
  std::atomic<std::int64_t> next_send_{0};
  // remaining (high 32 bits) and the reset (low 32 bits, ms since epoch_) of each window; 0: none.
  std::atomic<std::uint64_t> requests_window_{0};
  std::atomic<std::uint64_t> tokens_window_{0};
};

// How the options API's requests treat their endpoint's word; absent, the positional methods'
// fixed schedule.
struct ServerWaits {
  std::shared_ptr<EndpointGate> gate;
  // Honour Retry-After and the x-ratelimit pace; false: 429 and 503 keep the fixed schedule.
  bool respect_retry_after = true;
  std::chrono::nanoseconds max_retry_wait = std::chrono::seconds{60};
};

class Router;

// One attempt's hold on the endpoint a Router chose for it: its outstanding count, given back
// when the route is dropped, and the time its request took there. Move-only; an empty route
// holds nothing.
class Route {
 public:
  Route() = default;
  Route(std::shared_ptr<Router> router, std::size_t endpoint) noexcept
      : router_{std::move(router)}, endpoint_{endpoint} {}
  Route(Route&& other) noexcept = default;
  Route& operator=(Route&& other) noexcept;
  ~Route();

  std::size_t endpoint() const noexcept { return endpoint_; }
  // The sending gate of its endpoint; null for an empty route. Lives as long as the router.
  EndpointGate* gate() const noexcept;
  // Its request leaves now with `texts` texts: the time to its outcome is the endpoint's latency.
  void sending(std::size_t texts) noexcept;
  // The attempt's outcome, for the endpoint's health and the call's figures; at most once.
  void report(const Result<HttpResponse>& outcome);
  // No request went: the endpoint's figures forget the attempt, and the route is empty.
  void withdraw() noexcept;

 private:
  void release() noexcept;

  std::shared_ptr<Router> router_;
  std::size_t endpoint_ = 0;
  std::chrono::steady_clock::time_point sent_at_{};  // the epoch: not sent
  std::size_t texts_ = 1;
  bool reported_ = false;
};

// Spreads one call's attempts over the endpoints of one service (several base URLs, several
// addresses of one name). Thread-safe: every request of the call aims through it at once.
class Router : public std::enable_shared_from_this<Router> {
 public:
  virtual ~Router() = default;

  // Points `request` (its URL and connect address) at the endpoint for its next attempt, the path
  // after the base URL kept: one that can serve and is not in `tried` (bit i % 64 for endpoint
  // i) when there is one. Never fails: with every endpoint ejected, the soonest back is probed.
  virtual Route aim(PreparedRequest& request, std::string_view path, std::uint64_t tried) = 0;
  // How much of the request URLs the call builds is the base URL: the rest is the path.
  virtual std::size_t base_size() const noexcept = 0;
  // True when an endpoint outside `tried` could take another attempt.
  virtual bool another_left(std::uint64_t tried) const noexcept = 0;
  // The request's last failure, reworded when no endpoint could serve it.
  virtual ClientError final_error(ClientError error) const = 0;
  // The endpoint's own sending gate (its server's waits, outage and pace), shared by every call
  // sent there; lives as long as the router.
  virtual EndpointGate& gate(std::size_t endpoint) noexcept = 0;
  // Requests on their way to the endpoint now, of every call sent there.
  virtual std::size_t outstanding(std::size_t endpoint) const noexcept { return 0; }

  static std::uint64_t bit_of(std::size_t endpoint) noexcept {
    return std::uint64_t{1} << (endpoint % 64);
  }

 private:
  friend class Route;
  // `per_text`: the attempt's time from sending to its outcome over its texts; zero if unsent.
  virtual void report(std::size_t endpoint, const Result<HttpResponse>& outcome,
                      std::chrono::nanoseconds per_text) noexcept = 0;
  // `unanswered_per_text`: for an attempt sent and abandoned before its outcome (a race lost),
  // the time it had waited over its texts, a floor under its latency; else zero.
  virtual void release(std::size_t endpoint,
                       std::chrono::nanoseconds unanswered_per_text) noexcept = 0;
  virtual void withdraw(std::size_t endpoint) noexcept = 0;
};

struct SendRequestConfig {
  std::uint32_t max_retries = 4;
  std::chrono::nanoseconds initial_backoff = std::chrono::milliseconds{125};
  Budget retry_budget;
  CancelToken cancel_token;
  std::optional<HedgeConfig> hedge;
  std::shared_ptr<SendCounters> counters;  // optional
  bool accept_encoding = false;            // the requests ask for compressed answers
  // Optional: each attempt goes where it says, a retry or a hedge elsewhere than the attempts
  // before it; without one, every attempt goes to the request's URL.
  std::shared_ptr<Router> router;
  CallPacing pacing;      // what each attempt reports to, if anything
  std::size_t texts = 1;  // the request's, for latencies per text
  std::optional<ServerWaits> server_waits;
};

// What an attempt's outcome says of the server's load: 429, 503 and timeouts are overload.
AttemptEnd attempt_end(const Result<HttpResponse>& outcome) noexcept;

// Retries 429, 5xx, timeouts, network and connection errors by their rules, with waits of
// 125 ms x 4^n (+0..99 ms); the first two attempts are hedged when `config.hedge` is set.
// With `config.server_waits`, every attempt first passes its endpoint's gate (the router's for
// the endpoint aimed at, else the call's); a 429 or 503 that announces a wait holds that gate
// that long (capped by max_retry_wait) and retries without spending a retry or budget, for as
// long as the request's own time (its `timeout`, from its first attempt) lasts; a refused
// connection goes on at once to an endpoint the request has not tried, else holds the gate for
// the backoff, and only one request probes it until an answer comes (the outage takes one unit
// of budget, and its probe waits out the backoff wherever it goes next).
// `config` is borrowed: the calling worker keeps it alive to the end.
asio::awaitable<Result<HttpResponse>> send_request_with_retry(std::shared_ptr<HttpClient> client,
                                                              PreparedRequest request,
                                                              const SendRequestConfig& config);

// One hedged attempt: the request as a task of its own, a duplicate after `hedge_delay` if the
// budget allows, the first to finish wins and the other is aborted. With a router, the request
// is aimed already (`route`, whose endpoint joins `tried`) and the duplicate goes elsewhere.
asio::awaitable<Result<HttpResponse>> send_request_with_hedging(
    std::shared_ptr<HttpClient> client, PreparedRequest request, const SendRequestConfig& config,
    Route route = {}, std::string_view path = {}, std::uint64_t* tried = nullptr);

// The response itself for 2xx, otherwise an Http error carrying the status text and the body
// ("Unknown error" when the body could not be read).
Result<HttpResponse> ensure_successful_response(HttpResponse response);

// "404 Not Found"; "599 <unknown status code>" for codes without a standard phrase.
std::string status_text(std::uint16_t status);

// Bytes as UTF-8, each invalid sequence replaced by U+FFFD.
std::string utf8_lossy(std::string_view bytes);

// True when the authority of `url` (after "://", or from its start without one, up to the first
// "/", "?" or "#") holds user information, "user:password@": the client refuses such a URL.
bool url_has_userinfo(std::string_view url) noexcept;

// The addresses the host of `url` resolves to, as IP literals (an IP literal host: itself),
// on the calling task's executor; or why not, in words that quote nothing of the URL.
asio::awaitable<Result<std::vector<std::string>, std::string>> resolve_url_host(std::string url);

// `url` as a message may show it: its user information, if any, replaced by "[redacted]@".
std::string url_for_display(std::string_view url);

}  // namespace zorvane
