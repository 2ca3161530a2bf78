// Sending with retry: which failures are retried, the jittered backoff and the call's budget.
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <limits>
#include <random>

#include "diagnostics.hpp"
#include "limits.hpp"
#include "sending.hpp"
#include "zorvane/http_client.hpp"

namespace zorvane {

namespace detail {

namespace {

void write_line(int fd, std::string_view prefix, std::string_view text, std::string_view key) {
  std::string line;
  line.reserve(prefix.size() + text.size() + 1);
  line.append(prefix).append(text);
  line = redact_secret(std::move(line), key);
  line.push_back('\n');
  write_all(fd, line);
}

int diagnostics_fd() {
  const char* env = std::getenv("ZORVANE_DIAGNOSTICS");
  return env != nullptr && std::string_view{env} == "stderr" ? STDERR_FILENO : STDOUT_FILENO;
}

}  // namespace

void write_diagnostic_line(std::string_view prefix, std::string_view text, std::string_view key) {
  static const int fd = diagnostics_fd();
  write_line(fd, prefix, text, key);
}
void write_stderr_line(std::string_view prefix, std::string_view text, std::string_view key) {
  write_line(STDERR_FILENO, prefix, text, key);
}

unsigned random_below(unsigned bound) {
  thread_local std::minstd_rand generator{std::random_device{}()};
  return std::uniform_int_distribution<unsigned>{0, bound - 1}(generator);
}

}  // namespace detail

namespace {

using std::chrono::nanoseconds;

nanoseconds next_backoff(nanoseconds backoff) {
  if (backoff.count() > std::numeric_limits<nanoseconds::rep>::max() / 4) return nanoseconds::max();
  return backoff * 4;
}

enum class Verdict { Done, Retry, Stop };

// The key a request carries as its bearer token, for the lines that quote its failures: a
// server may have echoed it into them.
std::string_view bearer_key(const PreparedRequest& request) {
  constexpr std::string_view kScheme = "Bearer ";
  for (const HttpHeader& header : request.headers) {
    std::string_view value = header.value;
    if (header.name == "authorization" && value.substr(0, kScheme.size()) == kScheme)
      return value.substr(kScheme.size());
  }
  return {};
}

// What one outcome means for the request; writes the diagnostic lines, without `key`, and draws
// on the budget.
// `elsewhere`: another endpoint is left to try, so a refused connection is no reason to stop.
Verdict classify(const Result<HttpResponse>& outcome, std::uint32_t retries_done,
                 const SendRequestConfig& config, std::string_view key, bool elsewhere) {
  if (outcome) {
    std::uint16_t status = outcome->status;
    if (detail::is_successful(status)) return Verdict::Done;
    if (status == 429 || (status >= 500 && status <= 599)) return Verdict::Retry;
    // A definite refusal of one request stops the whole call.
    raise(config.cancel_token);
    return Verdict::Stop;
  }
  const ClientError& error = outcome.error();
  switch (error.kind()) {
    case ErrorKind::Timeout:
      detail::write_diagnostic_line("client timeout error: ", error.display(), key);
      return try_take(*config.retry_budget) ? Verdict::Retry : Verdict::Stop;
    case ErrorKind::Network:
      // The first network error is most likely a pooled connection the server closed.
      if (retries_done == 0) return Verdict::Retry;
      detail::write_diagnostic_line(
          "client network error (likely re-use expired http connection): ", error.display(), key);
      return try_take(*config.retry_budget) ? Verdict::Retry : Verdict::Stop;
    case ErrorKind::Connection:
      return retries_done < 2 || elsewhere ? Verdict::Retry : Verdict::Stop;
    case ErrorKind::Protocol:
      // The same server answers the next attempt the same way.
      raise(config.cancel_token);
      return Verdict::Stop;
    default:
      detail::write_stderr_line(
          "unexpected client error, no retry: this should not happen: ", error.display(), key);
      return Verdict::Stop;
  }
}

using PacingClock = std::chrono::steady_clock;

PacingClock::time_point pacing_now(const CallPacing& pacing) {
  return pacing.limiter ? pacing.limiter->now() : PacingClock::now();
}

// The attempt's latency and what it says of the load, to the call's limiter and window.
void report(const CallPacing& pacing, PacingClock::time_point started, std::size_t texts,
            const Result<HttpResponse>& outcome) {
  const AttemptEnd end = attempt_end(outcome);
  if (pacing.limiter) pacing.limiter->record(started, texts, end);
  if (pacing.latencies && end == AttemptEnd::Answered)
    pacing.latencies->add(pacing_now(pacing) - started, texts);
}

asio::awaitable<bool> aborted() {
  asio::cancellation_state state = co_await asio::this_coro::cancellation_state;
  co_return state.cancelled() != asio::cancellation_type::none;
}

Result<HttpResponse> finish(Result<HttpResponse> outcome, const Router* router) {
  if (outcome) outcome = ensure_successful_response(std::move(outcome).value());
  if (outcome || router == nullptr) return outcome;
  return router->final_error(std::move(outcome).error());
}

}  // namespace

AttemptEnd attempt_end(const Result<HttpResponse>& outcome) noexcept {
  if (!outcome)
    return outcome.error().kind() == ErrorKind::Timeout ? AttemptEnd::Overloaded
                                                        : AttemptEnd::Other;
  const std::uint16_t status = outcome->status;
  if (status == 429 || status == 503) return AttemptEnd::Overloaded;
  return status >= 500 ? AttemptEnd::Other : AttemptEnd::Answered;
}

Result<HttpResponse> convert_send_outcome(Result<HttpResponse, TransportFailure> sent) {
  if (sent) return std::move(sent).value();
  return from_transport_failure(std::move(sent).error());
}

asio::awaitable<bool> attempt_aborted() { return aborted(); }

namespace {

std::chrono::nanoseconds per_text(std::chrono::steady_clock::time_point sent_at,
                                  std::size_t texts) {
  if (sent_at == std::chrono::steady_clock::time_point{}) return nanoseconds{0};
  return (std::chrono::steady_clock::now() - sent_at) / static_cast<std::int64_t>(texts);
}

}  // namespace

void Route::release() noexcept {
  if (!router_) return;
  router_->release(endpoint_, reported_ ? nanoseconds{0} : per_text(sent_at_, texts_));
  router_.reset();
}

Route& Route::operator=(Route&& other) noexcept {
  if (this == &other) return *this;
  release();
  router_ = std::move(other.router_);
  endpoint_ = other.endpoint_;
  sent_at_ = other.sent_at_;
  texts_ = other.texts_;
  reported_ = other.reported_;
  return *this;
}

Route::~Route() { release(); }

EndpointGate* Route::gate() const noexcept { return router_ ? &router_->gate(endpoint_) : nullptr; }

void Route::sending(std::size_t texts) noexcept {
  sent_at_ = std::chrono::steady_clock::now();
  texts_ = std::max<std::size_t>(texts, 1);
}

void Route::report(const Result<HttpResponse>& outcome) {
  if (!router_ || reported_) return;
  reported_ = true;
  router_->report(endpoint_, outcome, per_text(sent_at_, texts_));
}

void Route::withdraw() noexcept {
  if (!router_) return;
  router_->withdraw(endpoint_);
  reported_ = true;
  release();
}

namespace {

using Clock = std::chrono::steady_clock;

// The outage's probe of one endpoint's gate, held by the request that sends it: let go when the
// request ends without an answer or goes to another endpoint, so that another request probes next.
// The outage's unit of budget stays spent until an answer, wherever the request probes next.
class ProbeHold {
 public:
  ProbeHold() = default;
  ProbeHold(const ProbeHold&) = delete;
  ProbeHold& operator=(const ProbeHold&) = delete;
  ~ProbeHold() { release(); }
  void take(EndpointGate* gate) noexcept { gate_ = gate; }
  EndpointGate* gate() const noexcept { return gate_; }
  bool held() const noexcept { return gate_ != nullptr; }
  bool held_at(const EndpointGate* gate) const noexcept { return gate_ == gate; }
  void release() noexcept {
    if (gate_) gate_->release_probe();
    gate_ = nullptr;
  }
  void answered() noexcept {
    if (gate_) gate_->end_outage();
    gate_ = nullptr;
    spent_ = false;
  }
  // The outage's one unit of the call's budget: false when there is none left.
  bool spend(const Budget& budget) noexcept {
    if (!spent_) spent_ = try_take(*budget);
    return spent_;
  }

 private:
  EndpointGate* gate_ = nullptr;
  bool spent_ = false;
};

enum class Heed { Classify, Resend, Stop };

// What the word of the endpoint behind `gate` makes of an outcome, before the fixed rules: a
// wait the server announced, or a connection refused. `backoff` and `retries_done` advance only
// for the probe of an outage; everything else that waits here spends nothing of the request or
// the call. `elsewhere`: another endpoint is left to try, so a lost connection is that endpoint's
// health's business (its ejection and probe), not an outage that holds this request.
Heed heed(const Result<HttpResponse>& outcome, EndpointGate& gate, std::size_t in_flight,
          bool elsewhere, Clock::time_point attempt_start,
          std::optional<Clock::time_point> deadline, const SendRequestConfig& config,
          ProbeHold& probe, std::uint32_t& retries_done, nanoseconds& backoff) {
  const ServerWaits& waits = *config.server_waits;
  const Clock::time_point now = Clock::now();
  const bool lost = !outcome && (outcome.error().kind() == ErrorKind::Connection ||
                                 outcome.error().kind() == ErrorKind::Network);
  if (!lost) {
    probe.answered();
    if (!outcome || !waits.respect_retry_after) return Heed::Classify;
    ServerWord word = read_server_word(*outcome, std::chrono::system_clock::now());
    gate.observe(word, now, in_flight);
    const std::uint16_t status = outcome->status;
    if (!word.retry_after || (status != 429 && status != 503)) return Heed::Classify;
    const nanoseconds wait = std::min(*word.retry_after, waits.max_retry_wait);
    // The server will refuse until after this request's time is up: its refusal is the answer.
    if ((deadline && now + wait >= *deadline) || is_raised(config.cancel_token)) return Heed::Stop;
    gate.hold_until(now + wait);
    if (config.counters) config.counters->retries.fetch_add(1, std::memory_order_relaxed);
    return Heed::Resend;
  }
  if (!probe.held()) {
    // A refused connection says nothing of the other endpoints: the next one is tried at once,
    // for nothing of the request's (the hops end once every endpoint has been tried).
    if (elsewhere && outcome.error().kind() == ErrorKind::Connection) {
      if (config.counters) config.counters->retries.fetch_add(1, std::memory_order_relaxed);
      return Heed::Resend;
    }
    if (elsewhere) return Heed::Classify;
    // Sent before the outage began, or while another request probes it: the outage's failure.
    if (attempt_start < gate.outage_began() || gate.in_outage()) return Heed::Resend;
    // A lost exchange on a connection that was up is a network error by the fixed rules.
    if (outcome.error().kind() != ErrorKind::Connection) return Heed::Classify;
    if (!gate.begin_outage(now)) return Heed::Resend;
    probe.take(&gate);
    if (!probe.spend(config.retry_budget)) return Heed::Stop;
  }
  if (is_raised(config.cancel_token) || retries_done >= config.max_retries) return Heed::Stop;
  ++retries_done;
  if (config.counters) config.counters->retries.fetch_add(1, std::memory_order_relaxed);
  const nanoseconds wait = std::min<nanoseconds>(backoff, std::chrono::seconds{60}) +
                           std::chrono::milliseconds{detail::random_below(100)};
  gate.hold_until(now + wait);
  backoff = next_backoff(backoff);
  return Heed::Resend;
}

}  // namespace

asio::awaitable<Result<HttpResponse>> send_request_with_retry(std::shared_ptr<HttpClient> client,
                                                              PreparedRequest request,
                                                              const SendRequestConfig& config) {
  nanoseconds backoff = config.initial_backoff;
  Router* router = config.router.get();
  const std::string path =
      router ? request.url.substr(std::min(router->base_size(), request.url.size())) : "";
  std::uint64_t tried = 0;
  const ServerWaits* waits = config.server_waits ? &*config.server_waits : nullptr;
  ProbeHold probe;
  // A request's tokens, for a pace in tokens: its body's characters over four.
  const std::uint64_t tokens = request.body ? request.body->size() / 4 : 0;
  std::optional<Clock::time_point> deadline;
  std::optional<Result<HttpResponse>> last;
  for (std::uint32_t retries_done = 0;;) {
    std::optional<PreparedRequest> attempt = request.try_clone();
    if (!attempt) co_return ClientError::network("Failed to clone request builder for retry");

    // An outage's probe waits out its backoff before it goes anywhere: another endpoint open now
    // is no reason to hurry the schedule (with one endpoint, the wait the aimed gate would make).
    if (waits && probe.held()) {
      EndpointGate::Pass pass = co_await probe.gate()->wait_until_open(
          config.cancel_token, tokens, waits->respect_retry_after, true,
          config.counters ? &config.counters->waited : nullptr);
      if (!pass.open) {
        if (last) co_return finish(std::move(*last), router);
        co_return ClientError::cancellation(kCancelledByPreviousError);
      }
    }
    Route route;
    if (router) {
      route = router->aim(*attempt, path, tried);
      tried |= Router::bit_of(route.endpoint());
    }
    const std::size_t endpoint = route.endpoint();
    // Each endpoint has its own gate: a wait one server asked for holds nobody sent elsewhere.
    EndpointGate* gate = nullptr;
    if (waits) {
      gate = route.gate() ? route.gate() : waits->gate.get();
      if (!probe.held_at(gate)) probe.release();
      EndpointGate::Pass pass = co_await gate->wait_until_open(
          config.cancel_token, tokens, waits->respect_retry_after, probe.held(),
          config.counters ? &config.counters->waited : nullptr);
      if (pass.probing) probe.take(gate);
      if (!pass.open) {
        if (last) co_return finish(std::move(*last), router);
        co_return ClientError::cancellation(kCancelledByPreviousError);
      }
    }
    const Clock::time_point attempt_start = Clock::now();
    if (!deadline && request.timeout.count() > 0) deadline = attempt_start + request.timeout;

    Result<HttpResponse> outcome = ClientError::network("no attempt made");
    const PacingClock::time_point started = pacing_now(config.pacing);
    route.sending(config.texts);
    if (retries_done <= 1 && config.hedge) {
      outcome = co_await send_request_with_hedging(client, std::move(*attempt), config,
                                                   std::move(route), path, &tried);
    } else {
      outcome = convert_send_outcome(co_await client->send(std::move(*attempt)));
      if (!co_await aborted()) route.report(outcome);
      route = Route{};
    }

    // An attempt cut short because this request is being abandoned is nobody's failure:
    // no line, no budget.
    if (co_await aborted()) co_return outcome;
    report(config.pacing, started, config.texts, outcome);
    const bool untried_left = router != nullptr && router->another_left(tried);
    if (waits) {
      // This attempt's route is given back: what is outstanding there is the others.
      const std::size_t in_flight = router ? router->outstanding(endpoint) : 0;
      Heed heeded = heed(outcome, *gate, in_flight, untried_left, attempt_start, deadline, config,
                         probe, retries_done, backoff);
      if (heeded == Heed::Stop) co_return finish(std::move(outcome), router);
      if (heeded == Heed::Resend) {
        last.emplace(std::move(outcome));
        continue;
      }
    }
    Verdict verdict = classify(outcome, retries_done, config, bearer_key(request), untried_left);
    if (verdict == Verdict::Done) co_return outcome;
    if (verdict == Verdict::Stop) co_return finish(std::move(outcome), router);

    // The fixed schedule reads the flag only here: never before the first attempt, never after
    // the wait.
    if (is_raised(config.cancel_token) || retries_done >= config.max_retries)
      co_return finish(std::move(outcome), router);
    ++retries_done;
    if (config.counters) config.counters->retries.fetch_add(1, std::memory_order_relaxed);
    nanoseconds wait = std::min<nanoseconds>(backoff, std::chrono::seconds{60}) +
                       std::chrono::milliseconds{detail::random_below(100)};
    // Aborted (nobody listens), or no timer to wait with: this failure is the answer.
    if (!co_await sleep_for(wait)) co_return finish(std::move(outcome), router);
    backoff = next_backoff(backoff);
    // Every endpoint tried once: from here on, only the last one is avoided.
    if (router && !untried_left) tried = Router::bit_of(endpoint);
  }
}

}  // namespace zorvane
